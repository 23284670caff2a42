/*
 * Checks the key, signature, base64 and hash helpers against freshly generated OpenSSL keys and
 * fixed malformed inputs. Signing and fingerprints work on raw public keys, and verification,
 * identity checks and signer recovery then take those same bytes. The failure style differs by
 * group: key handling, decoding and hash joining throw ValueError with an exact message, while
 * verification answers with false, a reason code or an empty optional.
 */
#include "ca_service/chain/objects/chain_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"

namespace ca_service::chain {
namespace {

using ::testing::ThrowsMessage;

TEST(Fingerprints, AreSha256OfTheRawKeyWhateverItsSource) {
  const ossl::EvpPkey p256 = ossl::generate_p256();
  const Bytes point = ossl::p256_uncompressed_point(p256.get());
  const auto [type, raw] = private_key_public(p256.get());
  EXPECT_EQ(type, "p256");
  EXPECT_EQ(raw, point);
  EXPECT_EQ(fingerprint_p256(point), ossl::sha256_hex(point));
  EXPECT_EQ(fingerprint_hex(hex_encode(point)), fingerprint_p256(point));
  EXPECT_EQ(fingerprint_key("p256", raw), fingerprint_raw(point));

  const ossl::EvpPkey ed = ossl::generate_ed25519();
  const auto [ed_type, ed_raw] = private_key_public(ed.get());
  EXPECT_EQ(ed_type, "ed25519");
  EXPECT_EQ(fingerprint_key("ed25519", ed_raw), ossl::sha256_hex(ed_raw));

  // One byte short, 64 in place of 65. The next check passes the 65-byte point where 32 bytes are
  // required.
  EXPECT_THAT([&] { fingerprint_p256(Bytes(point.begin(), point.end() - 1)); },
              ThrowsMessage<ValueError>("p256 public key must be a 65-byte uncompressed point"));
  EXPECT_THAT([&] { fingerprint_ed25519(point); },
              ThrowsMessage<ValueError>("ed25519 public key must be 32 bytes"));
  EXPECT_THAT([&] { fingerprint_key("rsa", point); },
              ThrowsMessage<ValueError>("unsupported key type: rsa"));
}

TEST(Signatures, SignAndVerifyBothKeyTypesAndNeverThrowOnGarbage) {
  const Bytes data = to_bytes("row.group|4:ops1|4:live");
  const ossl::EvpPkey p256 = ossl::generate_p256();
  const Bytes p_raw = ossl::p256_uncompressed_point(p256.get());
  const Bytes p_sig = sign_with_key(p256.get(), data);
  EXPECT_TRUE(verify_p256(p_raw, data, p_sig));
  EXPECT_TRUE(verify_key("p256", p_raw, data, p_sig));
  EXPECT_FALSE(verify_p256(p_raw, to_bytes("other"), p_sig));

  // Raw r||s instead of DER is not a P-256 signature here.
  const ossl::EcdsaSig parsed([&] {
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it reads, so it gets a local
    // copy.
    const unsigned char* p = p_sig.data();
    return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(p_sig.size()));
  }());
  Bytes rs(64);
  // Pads with leading zeros to 32 bytes. Without the padding a short r or s would be misplaced in
  // its half, and the refusal below could be due to that and not to the format.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), rs.data() + 32, 32);
  EXPECT_FALSE(verify_p256(p_raw, data, rs));

  const ossl::EvpPkey ed = ossl::generate_ed25519();
  const Bytes e_raw = ossl::ed25519_raw_public(ed.get());
  const Bytes e_sig = sign_with_key(ed.get(), data);
  // Fatal on purpose: the next checks cut this to 63 bytes and extend it to 65, which makes sense
  // only from 64.
  ASSERT_EQ(e_sig.size(), 64u);
  EXPECT_TRUE(verify_ed25519(e_raw, data, e_sig));
  EXPECT_FALSE(verify_ed25519(e_raw, data, Bytes(e_sig.begin(), e_sig.end() - 1)));
  Bytes longer = e_sig;
  longer.push_back(0);
  EXPECT_FALSE(verify_ed25519(e_raw, data, longer));
  EXPECT_FALSE(verify_key("rsa", e_raw, data, e_sig));

  // Malformed keys and signatures are false, not errors.
  Bytes off_curve(65, 0x11);
  // Length and the 0x04 prefix of an uncompressed point are now right, so the curve equation is
  // what has to reject it.
  off_curve[0] = 0x04;
  EXPECT_FALSE(verify_p256(off_curve, data, p_sig));
  EXPECT_FALSE(verify_p256(Bytes{}, data, p_sig));
  // An empty DER sequence: well-formed as DER, but with no r and s inside.
  EXPECT_FALSE(verify_p256(p_raw, data, Bytes{0x30, 0x00}));
  EXPECT_FALSE(verify_ed25519(Bytes(31, 1), data, e_sig));
}

TEST(Signatures, IdentityRuleReportsBadSignatureBeforeMismatch) {
  const Bytes data = to_bytes("payload");
  const ossl::EvpPkey k = ossl::generate_p256();
  const ossl::EvpPkey other = ossl::generate_p256();
  const Bytes k_raw = ossl::p256_uncompressed_point(k.get());
  const std::string k_fp = fingerprint_p256(k_raw);
  const std::string other_fp = fingerprint_p256(ossl::p256_uncompressed_point(other.get()));
  const Bytes good = sign_with_key(k.get(), data);
  const Bytes forged = sign_with_key(other.get(), data);

  EXPECT_EQ(verify_with_identity(k_raw, data, good, k_fp), std::nullopt);
  EXPECT_EQ(verify_with_identity(k_raw, data, good, other_fp), "identity_mismatch");
  EXPECT_EQ(verify_with_identity(k_raw, data, forged, k_fp), "bad_signature");
  // Both the signature and the identity are wrong here, and the signature is the one reported. A
  // mismatch therefore means that the signature itself did verify.
  EXPECT_EQ(verify_with_identity(k_raw, data, forged, other_fp), "bad_signature");
  // The signature is good, but a key type that is not supported counts as one that cannot be
  // verified.
  EXPECT_EQ(verify_with_identity(k_raw, data, good, k_fp, "dsa"), "bad_signature");

  const ossl::EvpPkey ed = ossl::generate_ed25519();
  const Bytes ed_raw = ossl::ed25519_raw_public(ed.get());
  const Bytes ed_sig = sign_with_key(ed.get(), data);
  EXPECT_EQ(verify_with_identity(ed_raw, data, ed_sig, ossl::sha256_hex(ed_raw), "ed25519"), std::nullopt);
  EXPECT_EQ(verify_with_identity(ed_raw, data, ed_sig, k_fp, "ed25519"), "identity_mismatch");
}

TEST(Signatures, TheSignerKnownOnlyByFingerprintIsRecoveredFromItsSignature) {
  const Bytes data = to_bytes("ctl1|4:dep1|4:r-01");
  // A P-256 signature fits more than one public key, depending on the parity of the point R, and
  // the fingerprint picks the right one. With 16 fresh signatures the chance that all have the
  // same parity is 2 in 65536.
  for (int i = 0; i < 16; ++i) {  // both parities of R occur among a few signatures
    const ossl::EvpPkey k = ossl::generate_p256();
    const Bytes raw = ossl::p256_uncompressed_point(k.get());
    const Bytes sig = sign_with_key(k.get(), data);
    EXPECT_EQ(recover_p256_signer(data, sig, fingerprint_p256(raw)), raw);
  }

  const ossl::EvpPkey k = ossl::generate_p256();
  const ossl::EvpPkey other = ossl::generate_p256();
  const std::string k_fp = fingerprint_p256(ossl::p256_uncompressed_point(k.get()));
  const Bytes sig = sign_with_key(k.get(), data);
  Bytes trailing = sig;
  trailing.push_back(0);
  Bytes flipped = sig;
  // The last byte is the low end of s, so the DER still parses and only the value is wrong.
  flipped[flipped.size() - 1] ^= 0x01;
  struct Case {
    const char* name;
    Bytes data;
    Bytes sig;
  };
  const Case cases[] = {
      {"another signer", data, sign_with_key(other.get(), data)},
      {"other data", to_bytes("ctl1|4:dep1|4:r-02"), sig},
      {"altered signature", data, flipped},
      {"trailing byte", data, trailing},
      {"not DER", data, to_bytes("not a signature")},
      {"empty", data, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recover_p256_signer(c.data, c.sig, k_fp), std::nullopt) << c.name;
  }
}

TEST(Signatures, RefuseUnsupportedKeys) {
  ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0);
  // An EC key on another curve, which shows that the key type alone is not enough and the curve is
  // checked too.
  ASSERT_GT(EVP_PKEY_CTX_set_group_name(ctx.get(), "secp384r1"), 0);
  EVP_PKEY* raw = nullptr;
  ASSERT_GT(EVP_PKEY_keygen(ctx.get(), &raw), 0);
  // Takes ownership of the raw pointer that keygen filled in, so the key is freed at the end of
  // the test.
  const ossl::EvpPkey p384(raw);
  EXPECT_THAT([&] { private_key_public(p384.get()); },
              ThrowsMessage<ValueError>("unsupported curve: secp384r1"));

  // X25519 is for key agreement and cannot sign, so it must be refused by type before any signing
  // is tried.
  const ossl::EvpPkey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(x25519);
  EXPECT_THAT([&] { sign_with_key(x25519.get(), to_bytes("x")); },
              ThrowsMessage<ValueError>("unsupported private key type: X25519"));
  EXPECT_THAT([&] { private_key_public(x25519.get()); },
              ThrowsMessage<ValueError>("unsupported private key type: X25519"));
}

TEST(StrictBase64, AcceptsExactlyWhatTheEncoderProduces) {
  // The lengths 0, 1, 2, 3 and 71 cover no padding, one and two padding signs. The bytes fb ff
  // encode to +/8=, which brings in both special characters of the standard alphabet.
  for (const Bytes& b : {Bytes{}, Bytes{0}, Bytes{0xfb, 0xff}, Bytes{1, 2, 3}, Bytes(71, 0xab)}) {
    EXPECT_EQ(b64decode(b64encode(b)), b);
  }
  struct Case { std::string text; std::string error; };
  // Zm8= is the one accepted text for its two bytes. The digit 8 stands for 111100 and 9 for
  // 111101, and the last two bits are unused, so a lenient decoder would read Zm9= as the same
  // bytes and one signature would have two spellings.
  const Case cases[] = {
      {"Zm8=\n", "base64 must not contain whitespace"},
      {"Zm 8=", "base64 must not contain whitespace"},
      {"Zm8=\xc2\xa0", "base64 must not contain whitespace"},  // no-break space
      {"Zm8", "base64 holds a character outside the alphabet or has incorrect padding"},
      {"Zm-_", "base64 holds a character outside the alphabet or has incorrect padding"},
      {"Zm==Zm8=", "base64 holds a character outside the alphabet or has incorrect padding"},
      {"Zm9=", "base64 is not canonical"},  // unused low bits set
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { b64decode(c.text); }, ThrowsMessage<ValueError>(c.error)) << c.text;
  }
  EXPECT_EQ(coerce_signature(SignatureInput{Bytes{1, 2}}), (Bytes{1, 2}));
  // AQI= decodes to the bytes 1 and 2, so both input forms give the same signature.
  EXPECT_EQ(coerce_signature(SignatureInput{std::string("AQI=")}), (Bytes{1, 2}));
}

TEST(HashConcat, HashesDigestsInTheGivenOrder) {
  EXPECT_EQ(hash_concat({}), ossl::sha256_hex({}));
  const Bytes a = ossl::sha256(to_bytes("a"));
  const Bytes b = ossl::sha256(to_bytes("b"));
  Bytes ab = a;
  // The digests are joined as raw bytes, 64 in all, and not as hex text.
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(hash_concat(std::vector<Bytes>{a, b}), ossl::sha256_hex(ab));
  EXPECT_NE(hash_concat(std::vector<Bytes>{b, a}), ossl::sha256_hex(ab));
  // The 32-byte rule keeps the borders between digests fixed, so one joined string cannot be split
  // in two ways.
  EXPECT_THAT([&] { hash_concat(std::vector<Bytes>{Bytes(31, 0)}); },
              ThrowsMessage<ValueError>("a hash to concatenate must be 32 raw bytes"));
  // The text form of a hash is exactly 64 lowercase hex digits, so one hash has one spelling and
  // can be compared as a string.
  EXPECT_TRUE(is_hash(std::string(64, 'f')));
  EXPECT_FALSE(is_hash(std::string(64, 'F')));
  EXPECT_FALSE(is_hash(std::string(63, 'f')));
}

}  // namespace
}  // namespace ca_service::chain
