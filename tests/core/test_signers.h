#pragma once

// In-memory stand-ins for remote signers, for tests of the digest CA and its callers.

#include <functional>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/digest_ca.h"

namespace ca_service::testing {

// Holds a real P-256 key; `tamper` may replace each DER signature before it is returned.
class InMemoryP256Signer : public core::P256DigestSigner {
 public:
  InMemoryP256Signer() : key_(ossl::generate_p256()) {}
  Bytes public_key_spki_der() override { return ossl::public_key_spki_der(key_.get()); }
  Bytes sign_p256_digest_der(ByteView digest) override {
    Bytes sig = ossl::ecdsa_sign_digest(key_.get(), digest);
    return tamper ? tamper(std::move(sig), digest) : sig;
  }
  std::function<Bytes(Bytes, ByteView)> tamper;

 private:
  ossl::EvpPkey key_;
};

// Answers with fixed public key bytes (for construction refusals).
class FixedKeySigner : public core::P256DigestSigner {
 public:
  explicit FixedKeySigner(Bytes der) : der_(std::move(der)) {}
  Bytes public_key_spki_der() override { return der_; }
  Bytes sign_p256_digest_der(ByteView) override { throw ValueError("not used"); }

 private:
  Bytes der_;
};

}  // namespace ca_service::testing
