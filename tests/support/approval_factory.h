#pragma once

// A small approval world for tests, the development gateway and the load driver: a root
// identity, an admin identity issued by it, and sign requests carrying version-2 approvals that
// this CA accepts once the root is imported.

#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/identity_cert.h"

namespace ca_service::testing {

class ApprovalFactory {
 public:
  // Fresh Ed25519 root and admin keys and certificates.
  ApprovalFactory();

  const core::Cert& root_cert() const { return root_cert_; }
  const core::Cert& admin_cert() const { return admin_cert_; }
  // The root certificate's bytes, as a root file holds them.
  Bytes root_cert_bytes() const { return root_cert_.encode(); }

  // A ca_sign_request for `user_key_hex` (hex of the 32-byte Ed25519 key or its SSH blob), with
  // one version-2 approval (tier 1) by the admin, signed now. Not gateway-signed.
  Json sign_request(const std::string& request_id, const std::string& user_key_hex,
                    const std::string& principal, std::int64_t valid_seconds = 300,
                    const std::string& target_host = "host.example") const;

 private:
  ossl::EvpPkey root_key_;
  ossl::EvpPkey admin_key_;
  core::Cert root_cert_;
  core::Cert admin_cert_;
};

}  // namespace ca_service::testing
