/*
 * Tests identity certificates: their binary encoding, the strict decoder, the signatures over them
 * and the rules for issuing them. A certificate is encoded as its signed part (TBS) followed by
 * the issuer's signature, so a decoded certificate must encode back to the very bytes that were
 * signed. issue_cert fills in and signs a certificate, and verify_signature checks signatures
 * against raw public key bytes. Refusals are ValueErrors, and most tests pin their exact text.
 */
#include "ca_service/core/pki/identity_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/time.h"
#include "pki_fixtures.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using namespace ca_service::core::testing;

// Appends v with the highest byte first, as the wire format has it: 1 becomes 00 00 00 01.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

TEST(CertCodec, RoundTripsByteForByteForBothKeyTypes) {
  for (const auto type : {KEY_TYPE_ED25519, KEY_TYPE_P256}) {
    const Identity root = make_root("Ops — é", type);
    Cert c = root.cert;
    // Changed after the certificate was made, so the old signature no longer fits. The round trip
    // must still hold, because decoding does not verify signatures.
    c.scope = "team:ops";
    const Bytes wire = c.encode();
    const Cert back = Cert::decode(wire);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.encode(), wire);
    // TBS is the prefix; the signature string closes the certificate.
    const Bytes tbs = c.tbs();
    ASSERT_LT(tbs.size(), wire.size());
    EXPECT_TRUE(std::equal(tbs.begin(), tbs.end(), wire.begin()));
    // The 4 is the length prefix of the signature string.
    EXPECT_EQ(wire.size(), tbs.size() + 4 + c.issuer_signature.size());
  }
}

TEST(CertCodec, KnownLayout) {
  Cert c;
  c.subject_id = Bytes(32, 0x11);
  c.subject_name = "n";
  c.subject_key_type = "ed25519";
  c.subject_public_key = Bytes(32, 0x22);
  c.role = "root";
  c.not_before = 1;
  // Eight different bytes, so a wrong byte order would show in the output.
  c.not_after = 0x0102030405060708;
  c.issuer_id = c.subject_id;
  c.issuer_signature = {0xaa};
  const std::string hex = hex_encode(c.encode());
  // The version is a plain 32-bit number and the two times are 64-bit numbers; the other fields
  // are a 32-bit length followed by their bytes. The unset scope still takes its place as 00000000
  // after the role. 32 bytes of 0x11 print as 64 characters '1'.
  EXPECT_EQ(hex, "00000001" "00000020" + std::string(64, '1') + "00000001" "6e" "00000007" +
                     hex_encode(as_bytes("ed25519")) + "00000020" + std::string(64, '2') +
                     "00000004" + hex_encode(as_bytes("root")) + "00000000" "0000000000000001"
                     "0102030405060708" "00000020" + std::string(64, '1') + "00000001" "aa");
}

TEST(CertCodec, StrictDecodeRefusals) {
  const Cert good = make_root().cert;
  struct Case {
    std::string name;
    Bytes wire;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Bytes b = good.encode();
    b.push_back(0);
    cases.push_back({"one extra byte", b, "1 trailing bytes after cert"});
  }
  {
    // Has two faults at once, so the message shows which check runs first.
    Cert v2 = good;
    v2.version = 2;
    Bytes b = v2.encode();
    b.push_back(0);
    cases.push_back({"trailing bytes checked before version", b, "1 trailing bytes after cert"});
    cases.push_back({"version 2", v2.encode(), "unsupported cert version 2"});
  }
  {
    // encode writes wrong lengths without complaint, which lets the test build these bytes;
    // refusing them is the decoder's job.
    Cert c = good;
    c.subject_id.pop_back();
    cases.push_back({"31-byte subject id", c.encode(), "subject_id must be 32 bytes"});
    c = good;
    c.issuer_id.push_back(0);
    cases.push_back({"33-byte issuer id", c.encode(), "issuer_id must be 32 bytes"});
    c = good;
    c.subject_name = "\xc3\x28";
    cases.push_back({"invalid UTF-8 name", c.encode(), "subject_name is not valid UTF-8"});
  }
  {
    Bytes b;
    put_u32(b, 1);
    // Promises far more than the 100 bytes that follow. The string starts at offset 8, and in 32
    // bits 8 + 0xFFFFFFFF would wrap to 7 and look in range, so the length must be held against
    // what remains.
    put_u32(b, 0xFFFFFFFF);
    b.resize(b.size() + 100, 0x41);
    cases.push_back({"length 0xFFFFFFFF", b, "truncated string"});
  }
  cases.push_back({"empty", {}, "truncated uint32"});
  {
    const Bytes full = good.encode();
    const Bytes tbs = good.tbs();
    // Cut inside not_after: TBS ends with not_before(8) not_after(8) issuer_id(4+32).
    Bytes b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(tbs.size() - 36 - 4));
    // Dropping 36 bytes removes issuer_id, and 4 more leave only half of not_after.
    cases.push_back({"cut inside a uint64", b, "truncated uint64"});
    // The length prefix is intact but promises one byte more than is left.
    Bytes c(full.begin(), full.end() - 1);
    cases.push_back({"cut inside the signature", c, "truncated string"});
  }
  for (const auto& c : cases) {
    EXPECT_THAT([&] { Cert::decode(c.wire); }, ThrowsMessage<ValueError>(c.error)) << c.name;
  }
}

TEST(Signatures, VerifyBothFormsAndRefuseBadInput) {
  const Bytes msg = to_bytes("message");
  for (const auto type : {KEY_TYPE_ED25519, KEY_TYPE_P256}) {
    Identity id = new_key(type);
    const Bytes sig = type == KEY_TYPE_ED25519 ? sign_ed25519(id.key.get(), msg) : sign_p256(id.key.get(), msg);
    EXPECT_NO_THROW(verify_signature(type, id.public_key, msg, sig));
    EXPECT_THAT([&] { verify_signature(type, id.public_key, to_bytes("other"), sig); },
                ThrowsMessage<ValueError>(std::string(type) + " signature invalid"));
    // A malformed signature gives the same error as a well-formed one over another message, so
    // callers need not tell them apart.
    EXPECT_THAT([&] { verify_signature(type, id.public_key, msg, to_bytes("\x30\x02junk")); },
                ThrowsMessage<ValueError>(std::string(type) + " signature invalid"));
  }
  const Identity ed = new_key();
  EXPECT_EQ(sign_ed25519(ed.key.get(), msg).size(), 64u);
  EXPECT_THAT([&] { verify_signature("ed25519", Bytes(31, 1), msg, Bytes(64)); },
              ThrowsMessage<ValueError>("ed25519 pubkey must be 32 bytes, got 31"));
  // Certificates carry the 65-byte uncompressed point, so the 33-byte compressed length is refused
  // here.
  EXPECT_THAT([&] { verify_signature("p256", Bytes(33, 2), msg, Bytes(64)); },
              ThrowsMessage<ValueError>("p256 pubkey must be 65-byte uncompressed point"));
  // Length and prefix are right, so only the check that the point lies on the curve can refuse it.
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  EXPECT_THROW(verify_signature("p256", off_curve, msg, Bytes(64)), ValueError);
  EXPECT_THAT([&] { verify_signature("rsa", Bytes(32), msg, Bytes(64)); },
              ThrowsMessage<ValueError>("unsupported key type: rsa"));
}

// Parsed keys are kept and shared between verifications: a kept key still refuses what it did
// not sign, a point that does not parse is refused every time, and a key pushed out of the cache
// by many others verifies as before.
TEST(Signatures, KeptKeysNeverChangeAVerdict) {
  const Bytes msg = to_bytes("message");
  const Identity first = new_key();
  const Bytes sig = sign_ed25519(first.key.get(), msg);
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  // The second round meets the first key again after 1100 others have been used.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NO_THROW(verify_signature(KEY_TYPE_ED25519, first.public_key, msg, sig));
    EXPECT_THROW(verify_signature(KEY_TYPE_ED25519, first.public_key, to_bytes("other"), sig),
                 ValueError);
    EXPECT_THROW(verify_signature(KEY_TYPE_P256, off_curve, msg, Bytes(64)), ValueError);
    for (int i = 0; i < 1100; ++i) {
      const Identity other = new_key();
      // The signature belongs to first, so accepting it here would mean that a kept key was mixed
      // up with another.
      EXPECT_THROW(verify_signature(KEY_TYPE_ED25519, other.public_key, msg, sig), ValueError);
    }
  }
}

TEST(PublicKeyBytes, NamesTheKeyTypeAndRefusesOthers) {
  EXPECT_EQ(new_key(KEY_TYPE_ED25519).public_key.size(), 32u);
  const Identity p = new_key(KEY_TYPE_P256);
  EXPECT_EQ(p.key_type, "p256");
  ASSERT_EQ(p.public_key.size(), 65u);
  EXPECT_EQ(p.public_key[0], 0x04);

  // A P-384 key has the same general type as P-256, so the curve name has to be checked as well.
  ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0);
  ASSERT_GT(EVP_PKEY_CTX_set_group_name(ctx.get(), "secp384r1"), 0);
  EVP_PKEY* raw = nullptr;
  ASSERT_GT(EVP_PKEY_keygen(ctx.get(), &raw), 0);
  // Takes ownership of the key that EVP_PKEY_keygen allocated.
  ossl::EvpPkey p384(raw);
  EXPECT_THAT([&] { public_key_bytes(p384.get()); }, ThrowsMessage<ValueError>("unsupported curve: secp384r1"));
  // The issuer's key is checked too, so an unsupported one cannot sign a certificate for an
  // otherwise acceptable subject.
  EXPECT_THAT([&] { issue_cert(p384.get(), {.subject_public_key = Bytes(32), .subject_key_type = "ed25519",
                                            .role = "root"}); },
              ThrowsMessage<ValueError>(HasSubstr("unsupported issuer key: ")));

  // X25519 public keys are 32 bytes like Ed25519 ones but cannot sign, so size alone would not
  // tell them apart.
  ossl::EvpPkeyCtx xctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  ASSERT_TRUE(xctx && EVP_PKEY_keygen_init(xctx.get()) > 0);
  // Must be cleared first: EVP_PKEY_keygen reuses a key it is handed, and raw still points at the
  // one p384 owns.
  raw = nullptr;
  ASSERT_GT(EVP_PKEY_keygen(xctx.get(), &raw), 0);
  ossl::EvpPkey x(raw);
  EXPECT_THAT([&] { public_key_bytes(x.get()); },
              ThrowsMessage<ValueError>(HasSubstr("unsupported private key type: ")));
}

TEST(IssueCert, DefaultsAndRefusals) {
  const Identity key = new_key();
  // The clock is read before and after issuing, so the bounds below hold even if a second passes
  // in between.
  const auto before = static_cast<std::uint64_t>(unix_seconds(system_now()));
  const Cert c = issue_cert(key.key.get(), {.subject_public_key = key.public_key,
                                            .subject_key_type = "ed25519",
                                            .subject_name = "me",
                                            .role = "admin"});
  const auto after = static_cast<std::uint64_t>(unix_seconds(system_now()));
  // No issuer was named, so the subject becomes its own issuer.
  EXPECT_TRUE(c.is_self_signed());
  EXPECT_EQ(c.subject_id, compute_subject_id(key.public_key));
  // Validity starts 60 s before the time of issue, while the lifetime counts from the time of
  // issue itself. Issued at 1000, a certificate is valid from 940 until 1000 plus the default
  // lifetime.
  EXPECT_GE(c.not_before, before - 60);
  EXPECT_LE(c.not_before, after - 60);
  EXPECT_GE(c.not_after, before + DEFAULT_CERT_TTL_SECONDS);
  EXPECT_LE(c.not_after, after + DEFAULT_CERT_TTL_SECONDS);
  EXPECT_NO_THROW(verify_signature("ed25519", key.public_key, c.tbs(), c.issuer_signature));

  EXPECT_THAT([&] { issue_cert(key.key.get(), {.subject_public_key = key.public_key,
                                               .subject_key_type = "ed25519", .role = "operator"}); },
              ThrowsMessage<ValueError>("invalid role: operator"));
  EXPECT_THAT([&] { issue_cert(key.key.get(), {.subject_public_key = key.public_key,
                                               .subject_key_type = "rsa", .role = "admin"}); },
              ThrowsMessage<ValueError>("invalid key type: rsa"));
}

TEST(Roles, LevelsAndWhoMayIssueWhom) {
  EXPECT_EQ(role_level("root"), 4);
  EXPECT_EQ(role_level("super_admin"), 3);
  EXPECT_EQ(role_level("admin"), 2);
  EXPECT_EQ(role_level("user_device"), 1);
  // Role names are case-sensitive, and an unknown one has level 0, below the four known roles.
  EXPECT_EQ(role_level("Root"), 0);
  struct Case {
    const char* issuer;
    const char* subject;
    bool may;
  };
  // Root may issue any role, even another root or an unknown name. The others may issue only below
  // their own level: super_admin (3) may issue admin (2) but not super_admin. An unknown issuer at
  // level 0 may not issue user_device.
  const Case cases[] = {
      {"root", "root", true},          {"root", "anything", true},       {"super_admin", "admin", true},
      {"super_admin", "user_device", true}, {"super_admin", "super_admin", false}, {"admin", "user_device", true},
      {"admin", "admin", false},       {"user_device", "user_device", false}, {"other", "user_device", false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_issue(c.issuer, c.subject), c.may) << c.issuer << "->" << c.subject;
}

}  // namespace
}  // namespace ca_service::core
