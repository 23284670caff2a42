#pragma once

// The key that signs every object a CA puts on the permission chain (records, ACKs, receipts,
// control replies, queries and answers). It is a P-256 key of its own, separate from the SSH
// certificate key; the SHA-256 of its raw public key is the CA's record identity.

#include <memory>
#include <stdexcept>
#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"

namespace ca_service::chain {

// A signer that cannot be used in this build or configuration. Not an invalid-argument error:
// callers that answer the network treat it as an internal failure, not as a bad request.
class SignerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Implementations must be safe to call from several threads at once; every role of a process
// shares one signer.
class RecordSigner {
 public:
  virtual ~RecordSigner() = default;
  // DER ECDSA-P256 signature over SHA-256 of `canonical` (an object's exact canonical bytes).
  virtual Bytes sign(ByteView canonical) const = 0;
  // The 65-byte uncompressed P-256 public key (0x04, X, Y).
  virtual Bytes public_key_raw() const = 0;
};

// 64 lowercase hex digits of SHA-256 of the signer's raw public key. Propagates the signer's
// error.
std::string signer_fingerprint(const RecordSigner& signer);

// A P-256 private key held in memory. Immutable after construction; thread-safe.
class SoftwareRecordSigner final : public RecordSigner {
 public:
  // ValueError "the CA record key must be P-256" for a key that is not an elliptic-curve key,
  // "unsupported curve: <name>" for a curve other than P-256.
  explicit SoftwareRecordSigner(ossl::EvpPkey private_key);
  // An unencrypted PEM private key (PKCS#8 or SEC1). An encrypted or unreadable PEM is refused
  // with ValueError; no pass phrase is ever asked for.
  static SoftwareRecordSigner from_pem(ByteView pem);

  Bytes sign(ByteView canonical) const override;
  Bytes public_key_raw() const override { return public_raw_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  Bytes public_raw_;
  std::string fingerprint_;
};

// Stands where a record key on the CA's hardware token would be. Until one is configured both
// operations throw SignerUnavailable, so every role fails at its first use of the signer.
class HardwareRecordSigner final : public RecordSigner {
 public:
  static constexpr const char* UNAVAILABLE =
      "the CA record signer is not configured (set permchain_record_key)";
  Bytes sign(ByteView canonical) const override;
  Bytes public_key_raw() const override;
};

}  // namespace ca_service::chain
