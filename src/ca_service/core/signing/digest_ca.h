#pragma once

// A P-256 CA whose private key lives elsewhere (AWS KMS): the key source signs SHA-256 digests
// remotely, and this CA checks every answer against the pinned public key before a certificate
// leaves it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/cert_authority.h"

namespace ca_service::core {

// A remote signer. Implementations say their own thread safety; DigestCertAuthority calls them
// from every signing thread.
class P256DigestSigner {
 public:
  virtual ~P256DigestSigner() = default;
  // The CA public key as DER SubjectPublicKeyInfo.
  virtual Bytes public_key_spki_der() = 0;
  // ECDSA P-256 over an already computed 32-byte SHA-256 digest, as DER (r, s).
  virtual Bytes sign_p256_digest_der(ByteView digest) = 0;
};

class DigestCertAuthority : public CertAuthority {
 public:
  // Reads the signer's key once; refuses a key that is not P-256 or whose fingerprint is not in
  // `allowed_fingerprints` (a JSON list of "SHA256:<64 hex>", required: absent or damaged
  // refuses construction). Errors of the signer's read other than a malformed key pass through.
  DigestCertAuthority(std::shared_ptr<P256DigestSigner> signer,
                      const std::optional<Json>& allowed_fingerprints, ClockFn clock = system_now);

  // Signs through the signer and verifies the answer; a signature that does not verify or is
  // not DER throws RemoteSignatureError and nothing is issued. Signer errors pass through.
  Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                  const std::vector<std::string>& principals,
                  std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) override;
  Bytes public_key_bytes() const override { return public_blob_; }
  std::string fingerprint() const override { return fingerprint_; }
  CAKeyType key_type() const override { return CAKeyType::P256; }

 protected:
  P256DigestSigner& signer() const { return *signer_; }

 private:
  std::shared_ptr<P256DigestSigner> signer_;
  ossl::EvpPkey public_key_;
  Bytes public_blob_;
  std::string fingerprint_;
};

}  // namespace ca_service::core
