/*
 * Encodes CA keys, fingerprints and Ed25519 user certificates in SSH wire form. A certificate
 * takes three steps: build_cert_body lays out the signed fields, the key source signs those exact
 * bytes or their digest, and assemble_certificate appends the blob made by wrap_signature. The
 * functions share no mutable state, but each body carries fresh random bytes, so equal inputs do
 * not give equal certificates.
 */
#include "ca_service/core/signing/ssh_cert.h"

#include <openssl/ecdsa.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/ssh_wire.h"

namespace ca_service::core {
namespace {

// The only extensions ever issued, sorted by name as the format requires.
constexpr std::string_view kExtensions[] = {"permit-agent-forwarding", "permit-pty"};

}  // namespace

std::string_view key_type_text(CAKeyType type) {
  return type == CAKeyType::ED25519 ? "ed25519" : "p256";
}

std::string_view ssh_key_type_name(CAKeyType type) {
  return type == CAKeyType::ED25519 ? "ssh-ed25519" : "ecdsa-sha2-nistp256";
}

// With a 32-byte Ed25519 key the blob is 4 + 11 + 4 + 32 = 51 bytes; with a 65-byte P-256 point it
// is 4 + 19 + 4 + 8 + 4 + 65 = 104.
Bytes encode_ca_public_key(CAKeyType type, ByteView raw_key) {
  SshWriter w;
  w.string(ssh_key_type_name(type));
  if (type == CAKeyType::P256) w.string(std::string_view("nistp256"));
  w.string(raw_key);
  return std::move(w).take();
}

std::string blob_fingerprint(ByteView public_key_blob) {
  return "SHA256:" + ossl::sha256_hex(public_key_blob);
}

std::string key_fingerprint(CAKeyType type, ByteView raw_key) {
  return blob_fingerprint(encode_ca_public_key(type, raw_key));
}

std::string ssh_style_fingerprint(ByteView public_key_blob) {
  // A 32-byte digest encodes to 44 characters, the last being one padding sign, so 43 remain.
  std::string b64 = base64_encode(ossl::sha256(public_key_blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Bytes user_key_raw(ByteView user_public_key) {
  if (user_public_key.size() == 32) return Bytes(user_public_key.begin(), user_public_key.end());
  SshReader r(user_public_key);
  (void)r.string();  // the type name is not examined
  // The view points into the caller's bytes, so the key is copied before it is returned.
  const ByteView key = r.string();
  return Bytes(key.begin(), key.end());
}

Bytes build_cert_body(ByteView user_public_key, std::string_view key_id,
                      const std::vector<std::string>& principals, std::int64_t valid_seconds,
                      ByteView ca_public_key_blob, CAKeyType /*ca_key_type*/, std::int64_t now_unix) {
  // Principals are strings nested in one outer string: alice and bob take 4 + 5 + 4 + 3 = 16
  // bytes, and the outer length is 16.
  SshWriter principal_list;
  for (const auto& p : principals) principal_list.string(std::string_view(p));
  SshWriter extensions;
  // Each extension is a name followed by a data string, empty here because these are plain flags;
  // leaving it out would shift every later field.
  for (const auto name : kExtensions) {
    extensions.string(name);
    extensions.string(std::string_view());
  }

  SshWriter w;
  w.string(USER_CERT_TYPE);
  w.string(ossl::random_bytes(32));
  w.string(user_key_raw(user_public_key));
  w.u64(0);  // serial
  w.u32(1);  // user certificate
  w.string(key_id);
  w.string(principal_list.bytes());
  // With now at 1000000 and a lifetime of 300, the window runs from 999700 to 1000300, 600 seconds
  // in all.
  w.u64(static_cast<std::uint64_t>(now_unix - USER_CERT_BACKDATE_SECONDS));
  w.u64(static_cast<std::uint64_t>(now_unix + valid_seconds));
  w.string(std::string_view());  // critical options: none, ever
  w.string(extensions.bytes());
  w.string(std::string_view());  // reserved
  w.string(ca_public_key_blob);
  return std::move(w).take();
}

Bytes wrap_signature(ByteView signature, CAKeyType ca_key_type) {
  SshWriter w;
  w.string(ssh_key_type_name(ca_key_type));
  if (ca_key_type == CAKeyType::ED25519) {
    if (signature.size() != 64) throw ValueError("Ed25519 signature must be 64 bytes");
    w.string(signature);
    return std::move(w).take();
  }
  const unsigned char* p = signature.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  // d2i_ECDSA_SIG moves p past what it parsed, so a p short of the end means trailing bytes, which
  // are refused too.
  if (!sig || p != signature.data() + signature.size()) {
    throw ValueError("signature is not a DER ECDSA signature");
  }
  // r and s still belong to sig and must not be freed here.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  auto to_bytes_be = [](const BIGNUM* n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
  };
  SshWriter rs;
  rs.mpint(to_bytes_be(r));
  rs.mpint(to_bytes_be(s));
  w.string(rs.bytes());
  return std::move(w).take();
}

Bytes assemble_certificate(ByteView body, ByteView signature_blob) {
  SshWriter w;
  // The body goes in raw because its fields already carry their lengths; only the signature blob
  // gets a new prefix.
  w.raw(body);
  w.string(signature_blob);
  return std::move(w).take();
}

std::string certificate_line(ByteView certificate, std::string_view comment) {
  std::string line = std::string(USER_CERT_TYPE) + " " + base64_encode(certificate);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

}  // namespace ca_service::core
