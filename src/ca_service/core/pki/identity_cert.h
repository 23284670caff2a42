#pragma once

// Identity certificates: the record, its byte form, the two signature forms and issuing.
//
// The byte form is shared with the gateway and the approvers' devices and must never change:
//   uint32 version | string subject_id | string subject_name | string subject_key_type |
//   string subject_public_key | string role | string scope | uint64 not_before |
//   uint64 not_after | string issuer_id                       (the to-be-signed part, "TBS")
//   string issuer_signature                                   (over the TBS bytes)
// Integers are big-endian; a string is a uint32 length followed by that many bytes.
//
// Everything here is pure computation on values; all functions are safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "ca_service/base/bytes.h"

namespace ca_service::core {

inline constexpr std::uint32_t VERSION = 1;
inline constexpr std::string_view KEY_TYPE_ED25519 = "ed25519";
inline constexpr std::string_view KEY_TYPE_P256 = "p256";
inline constexpr std::string_view ROLE_ROOT = "root";
inline constexpr std::string_view ROLE_SUPER_ADMIN = "super_admin";
inline constexpr std::string_view ROLE_ADMIN = "admin";
inline constexpr std::string_view ROLE_USER_DEVICE = "user_device";
// Five years of 365 days.
inline constexpr std::uint64_t DEFAULT_CERT_TTL_SECONDS = 157680000;
// A new certificate becomes valid this long before the moment it is issued (clock skew).
inline constexpr std::uint64_t CERT_BACKDATE_SECONDS = 60;

// An identity certificate. A value type: decoded or issued once, then only read.
// Decoding checks the framing, the version and the two id lengths only; key type, role, key
// length and validity are judged where the certificate is used (chain walk, approval checks).
struct Cert {
  std::uint32_t version = VERSION;
  Bytes subject_id;  // SHA-256 of subject_public_key, as carried (never recomputed)
  std::string subject_name;
  std::string subject_key_type;  // "ed25519" or "p256"
  Bytes subject_public_key;      // Ed25519: 32 raw bytes; P-256: 65-byte uncompressed point
  std::string role;
  std::string scope;  // carried, never interpreted
  std::uint64_t not_before = 0;  // first valid Unix second
  std::uint64_t not_after = 0;   // last valid Unix second
  Bytes issuer_id;               // subject_id of the issuer; equal to subject_id when self-signed
  Bytes issuer_signature;        // over tbs()

  // The to-be-signed bytes (fields 1 to 10).
  Bytes tbs() const;
  // The full certificate bytes: tbs() followed by issuer_signature.
  Bytes encode() const;
  // Strict decoding of encode()'s form. Throws ValueError ("truncated string", "{n} trailing
  // bytes after cert", "unsupported cert version {v}", "subject_id must be 32 bytes", ...).
  // Length fields are checked against the remaining input before anything is copied.
  static Cert decode(ByteView data);

  bool is_self_signed() const { return issuer_id == subject_id; }

  friend bool operator==(const Cert&, const Cert&) = default;
};

// The first 8 bytes of an id as 16 lowercase hex digits, the form every message shows.
std::string short_cert_id(ByteView id);

// SHA-256 of the public key bytes (32 bytes).
Bytes compute_subject_id(ByteView public_key);

// Ed25519 signature (64 bytes) and ECDSA-P-256-SHA-256 signature (DER) over `message`.
Bytes sign_ed25519(const EVP_PKEY* private_key, ByteView message);
Bytes sign_p256(const EVP_PKEY* private_key, ByteView message);

// Checks `signature` over `message` by the key of the given type ("ed25519": 32 raw bytes;
// "p256": 65-byte uncompressed point). Returns on success; throws ValueError otherwise
// ("ed25519 signature invalid", "unsupported key type: x", or the curve library's error for a
// point that is not on the curve).
void verify_signature(std::string_view key_type, ByteView public_key, ByteView message,
                      ByteView signature);

// The key type and raw public key of a private (or public) key: ("ed25519", 32 bytes) or
// ("p256", 65-byte uncompressed point). Throws ValueError for any other key.
std::pair<std::string, Bytes> public_key_bytes(const EVP_PKEY* key);

// Everything of a new certificate except what issuing computes.
struct CertRequest {
  Bytes subject_public_key;
  std::string subject_key_type;
  std::string subject_name;
  std::string role;
  std::optional<Bytes> issuer_id;  // absent: self-signed
  std::string scope;
  std::optional<std::uint64_t> not_before;  // absent: now - 60 s
  std::optional<std::uint64_t> not_after;   // absent: now + DEFAULT_CERT_TTL_SECONDS
};

// Issues a certificate signed by `issuer_key` (Ed25519 or P-256). Checks that role and key type
// are known ("invalid role: x", "invalid key type: x"); it checks neither can_issue nor that the
// key belongs to issuer_id: the chain walk judges that.
Cert issue_cert(const EVP_PKEY* issuer_key, const CertRequest& request);

// 4 root, 3 super_admin, 2 admin, 1 user_device, 0 anything else.
int role_level(std::string_view role);
// Root issues any role text at all; super_admin issues admin and user_device; admin issues
// user_device; nobody else issues anything.
bool can_issue(std::string_view issuer_role, std::string_view subject_role);

}  // namespace ca_service::core
