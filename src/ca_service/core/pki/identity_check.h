#pragma once

// Judging an identity certificate that the gateway is about to store for a signer.
//
// The gateway acts on the reason code: "chain_invalid" means the certificate does not chain yet
// (its root may not be imported), the other invalid codes are hard refusals, and "role_missing"
// and "role_mismatch" are valid certificates whose role the gateway may still refuse.

#include <cstddef>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/core/pki/cert_chain.h"

namespace ca_service::core {

// Bounds on the untrusted pool of candidate issuers sent with an identity check.
inline constexpr std::size_t MAX_POOL_CERTS = 2048;
inline constexpr std::size_t MAX_POOL_ENTRY_BYTES = 16384;
// Longest base64 text that can hold MAX_POOL_ENTRY_BYTES (with slack for padding).
inline constexpr std::size_t MAX_POOL_ENTRY_CHARS = MAX_POOL_ENTRY_BYTES * 4 / 3 + 4;

struct IdentityVerdict {
  bool valid = false;
  std::string reason_code;  // cert_required, decode_failed, ..., chain_invalid, role_missing, role_mismatch, ok
  std::string reason;       // for people; empty for "ok"
  bool role_matches = false;

  // {"valid", "reason_code", "reason", "role_matches"} in this order.
  Json to_json() const;
};

// Judges `cert` (base64 text or JSON bytes) for the signer whose public key is `signer_public_key`
// (hex text), of type `signer_key_type`, claiming `signer_role` (may be absent). `pool` offers
// candidate issuers: only a list counts, at most MAX_POOL_CERTS elements are read, oversized,
// undecodable and repeated elements are skipped. Never throws for any input: every outcome is a
// verdict. Certificate validity is judged at the system clock. Thread-safe for concurrent calls.
IdentityVerdict validate_identity_cert(const Json& cert, const Json& signer_public_key, const Json& signer_key_type,
                                       const Json& signer_role, const RootStore& roots,
                                       const RevocationList* revoked, const Json& pool = nullptr);

}  // namespace ca_service::core
