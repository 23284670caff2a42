#pragma once

// Keys and identity certificates for tests: a root, then anything it (or its descendants) issues.

#include <string>
#include <utility>

#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/cert_chain.h"
#include "ca_service/core/pki/identity_cert.h"

namespace ca_service::core::testing {

// Validity window used by every fixture certificate unless a test says otherwise.
inline constexpr std::uint64_t kNotBefore = 1'000'000'000;  // 2001
inline constexpr std::uint64_t kNotAfter = 4'000'000'000;   // 2096
inline constexpr std::int64_t kNow = 1'700'000'000;

struct Identity {
  ossl::EvpPkey key;
  std::string key_type;
  Bytes public_key;
  Cert cert;
};

inline Identity new_key(std::string_view key_type = KEY_TYPE_ED25519) {
  Identity id;
  id.key = key_type == KEY_TYPE_P256 ? ossl::generate_p256() : ossl::generate_ed25519();
  auto [type, pub] = public_key_bytes(id.key.get());
  id.key_type = type;
  id.public_key = pub;
  return id;
}

inline Identity make_root(std::string name = "root", std::string_view key_type = KEY_TYPE_ED25519) {
  Identity id = new_key(key_type);
  id.cert = issue_cert(id.key.get(), {.subject_public_key = id.public_key,
                                      .subject_key_type = id.key_type,
                                      .subject_name = std::move(name),
                                      .role = std::string(ROLE_ROOT),
                                      .not_before = kNotBefore,
                                      .not_after = kNotAfter});
  return id;
}

inline Identity issue_child(const Identity& issuer, std::string role, std::string name = "child",
                            std::string_view key_type = KEY_TYPE_ED25519,
                            std::uint64_t not_before = kNotBefore, std::uint64_t not_after = kNotAfter) {
  Identity id = new_key(key_type);
  id.cert = issue_cert(issuer.key.get(), {.subject_public_key = id.public_key,
                                          .subject_key_type = id.key_type,
                                          .subject_name = std::move(name),
                                          .role = std::move(role),
                                          .issuer_id = issuer.cert.subject_id,
                                          .not_before = not_before,
                                          .not_after = not_after});
  return id;
}

// Re-signs `cert` (after edits) with `key`.
inline Cert resign(Cert cert, const EVP_PKEY* key) {
  cert.issuer_signature = EVP_PKEY_is_a(key, "ED25519") == 1 ? sign_ed25519(key, cert.tbs())
                                                              : sign_p256(key, cert.tbs());
  return cert;
}

}  // namespace ca_service::core::testing
