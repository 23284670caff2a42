/*
 * Checks the bytes of SSH user certificates, CA public key blobs, fingerprints and signature
 * blobs. The certificate tests sign with a generated in-process CA, split the result with parse()
 * into a ParsedCert and compare its fields. That reader also records where the signed part ends,
 * so the signature can be verified over exactly those bytes. The remaining tests feed fixed keys,
 * hand-built DER signatures and malformed lengths straight to the encoders and to SshReader.
 */
#include "ca_service/core/signing/ssh_cert.h"

#include <openssl/ecdsa.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/signing/ssh_wire.h"

namespace ca_service::core {
namespace {

using ::testing::ElementsAre;

// Fixed clock value for the CA, so the validity window can be compared exactly instead of within a
// tolerance.
constexpr std::int64_t kNow = 1'767'323'045;

struct ParsedCert {
  std::string type;
  Bytes nonce;
  Bytes user_key;
  std::uint64_t serial;
  std::uint32_t kind;
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after;
  std::uint64_t valid_before;
  Bytes critical_options;
  std::vector<std::string> extensions;
  Bytes reserved;
  Bytes signature_key;
  std::size_t body_size;
  Bytes signature_blob;
};

// An independent reader of the certificate layout, so the tests do not trust the writer.
ParsedCert parse(ByteView cert) {
  SshReader r(cert);
  ParsedCert p;
  // Copies the field out, so ParsedCert owns its bytes and stays usable when the certificate
  // passed in was a temporary.
  auto str = [&] { const auto v = r.string(); return Bytes(v.begin(), v.end()); };
  p.type = to_string(r.string());
  p.nonce = str();
  p.user_key = str();
  p.serial = r.u64();
  p.kind = r.u32();
  p.key_id = to_string(r.string());
  const Bytes principals = str();
  SshReader pr(principals);
  while (!pr.done()) p.principals.push_back(to_string(pr.string()));
  p.valid_after = r.u64();
  p.valid_before = r.u64();
  p.critical_options = str();
  const Bytes ext = str();
  SshReader er(ext);
  while (!er.done()) {
    p.extensions.push_back(to_string(er.string()));
    // An extension is a name followed by a value; the ones expected here are plain flags, so the
    // value must be empty.
    EXPECT_TRUE(er.string().empty());
  }
  p.reserved = str();
  p.signature_key = str();
  const ByteView sig = r.string();
  // The signature covers everything before its own 4-byte length field. For the 361-byte
  // certificate checked below that is 361 - 83 - 4 = 274 bytes.
  p.body_size = cert.size() - sig.size() - 4;
  p.signature_blob.assign(sig.begin(), sig.end());
  r.expect_end();
  return p;
}

TEST(UserCertificate, Ed25519LayoutIsExactAndSignatureVerifies) {
  auto ca = FileCertAuthority::generate([] { return SystemTime(std::chrono::seconds(kNow)); });
  const auto user = ossl::generate_ed25519();
  const Bytes user_raw = ossl::ed25519_raw_public(user.get());
  const Bytes cert = ca.sign_cert(user_raw, "req-1", {"alice"}, 60);

  // 351 fixed bytes plus key id and principal; the tail is the 4-byte length 83 and the blob.
  EXPECT_EQ(cert.size(), 351u + 5 + 5);
  const ParsedCert p = parse(cert);
  EXPECT_EQ(p.type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(p.nonce.size(), 32u);
  EXPECT_EQ(p.user_key, user_raw);
  EXPECT_EQ(p.serial, 0u);
  EXPECT_EQ(p.kind, 1u);
  EXPECT_EQ(p.key_id, "req-1");
  EXPECT_THAT(p.principals, ElementsAre("alice"));
  EXPECT_EQ(p.valid_after, static_cast<std::uint64_t>(kNow - 300));
  // The window opens 300 seconds before the clock and closes 60 seconds after it, the requested
  // lifetime, hence 360.
  EXPECT_EQ(p.valid_before - p.valid_after, 360u);
  EXPECT_TRUE(p.critical_options.empty());
  EXPECT_THAT(p.extensions, ElementsAre("permit-agent-forwarding", "permit-pty"));
  EXPECT_TRUE(p.reserved.empty());
  EXPECT_EQ(p.signature_key, ca.public_key_bytes());
  EXPECT_EQ(p.signature_key.size(), 51u);
  EXPECT_EQ(p.signature_blob.size(), 83u);

  SshReader sig(p.signature_blob);
  EXPECT_EQ(to_string(sig.string()), "ssh-ed25519");
  const ByteView raw_sig = sig.string();
  SshReader key(p.signature_key);
  // Skips the algorithm name, so that the next string read is the raw 32-byte key.
  key.string();
  const auto ca_pub = ossl::ed25519_public_from_raw(key.string());
  EXPECT_TRUE(ossl::ed25519_verify(ca_pub.get(), ByteView(cert).first(p.body_size), raw_sig));
}

TEST(UserCertificate, FreshNonceEveryTimeAndUserKeyFormsAgree) {
  auto ca = FileCertAuthority::generate();
  const auto user = ossl::generate_ed25519();
  const Bytes raw = ossl::ed25519_raw_public(user.get());
  SshWriter blob;
  blob.string(std::string_view("ssh-ed25519"));
  blob.string(raw);
  const ParsedCert a = parse(ca.sign_cert(raw, "id", {"u"}));
  // The same key as a wire blob (name, then raw key); the certificate must carry the bare 32 bytes
  // for either form.
  const ParsedCert b = parse(ca.sign_cert(blob.bytes(), "id", {"u"}));
  EXPECT_NE(a.nonce, b.nonce);
  // Ed25519 is deterministic: identical signed bytes would give an identical signature.
  EXPECT_NE(a.signature_blob, b.signature_blob);
  EXPECT_EQ(a.user_key, raw);
  EXPECT_EQ(b.user_key, raw);
  EXPECT_THROW(ca.sign_cert(Bytes{1, 2, 3}, "id", {"u"}), ValueError);
}

TEST(CaPublicKey, BlobSizesAndFingerprintForm) {
  const Bytes ed(32, 0x11);
  Bytes point(65, 0x22);
  point[0] = 0x04;
  EXPECT_EQ(encode_ca_public_key(CAKeyType::ED25519, ed).size(), 51u);
  // Name 4 + 19, curve name 4 + 8, point 4 + 65: 104 bytes. The Ed25519 blob is 4 + 11 + 4 + 32 =
  // 51.
  EXPECT_EQ(encode_ca_public_key(CAKeyType::P256, point).size(), 104u);
  const std::string fp = key_fingerprint(CAKeyType::ED25519, ed);
  EXPECT_EQ(fp, "SHA256:" + ossl::sha256_hex(encode_ca_public_key(CAKeyType::ED25519, ed)));
  EXPECT_EQ(fp.size(), 71u);
  EXPECT_EQ(ssh_style_fingerprint(encode_ca_public_key(CAKeyType::ED25519, ed)).find('='),
            std::string::npos);
}

// DER-encodes two big-endian integers as an ECDSA signature. ECDSA_SIG_set0 gives both numbers to
// `sig`, so they are not freed here; i2d_ECDSA_SIG allocates `buf`, which is released after the
// copy.
Bytes der_signature(const Bytes& r, const Bytes& s) {
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* buf = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &buf);
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

TEST(SignatureBlob, EcdsaIntegersBecomeMinimalMpints) {
  Bytes high_r(32, 0x01);
  high_r[0] = 0x80;                         // top bit set: one leading zero byte
  const Bytes short_s{0x00, 0x00, 0x7f, 0x01};  // leading zeros dropped
  const Bytes blob = wrap_signature(der_signature(high_r, short_s), CAKeyType::P256);
  SshReader r(blob);
  EXPECT_EQ(to_string(r.string()), "ecdsa-sha2-nistp256");
  SshReader rs(r.string());
  const ByteView r_mp = rs.string();
  const ByteView s_mp = rs.string();
  EXPECT_EQ(r_mp.size(), 33u);
  EXPECT_EQ(r_mp[0], 0x00);
  EXPECT_EQ(r_mp[1], 0x80);
  EXPECT_EQ(Bytes(s_mp.begin(), s_mp.end()), (Bytes{0x7f, 0x01}));
  EXPECT_TRUE(rs.done());
  // The DER sequence announces two content bytes but holds one. Below, 63 bytes are one short of
  // an Ed25519 signature.
  EXPECT_THROW(wrap_signature(Bytes{0x30, 0x02, 0x01}, CAKeyType::P256), ValueError);
  EXPECT_THROW(wrap_signature(Bytes(63, 0), CAKeyType::ED25519), ValueError);
}

TEST(SshReader, RefusesOverlongLengthsBeforeReading) {
  const Bytes huge{0xff, 0xff, 0xff, 0xff, 0x00};
  SshReader r(huge);
  EXPECT_THROW(r.string(), ValueError);
  SshReader short_int(Bytes{0x00, 0x01});
  EXPECT_THROW(short_int.u32(), ValueError);
}

}  // namespace
}  // namespace ca_service::core
