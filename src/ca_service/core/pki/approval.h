#pragma once

// Judging one sign request: every identity that touches it must chain to an imported root.
//
// verify_pki_sign_request checks, in a fixed order whose first failure is the answer: the
// offered intermediates, the user device's proof (optional), the access rule's signature
// (optional), then each approval proof (tier, signature version, identity certificate, time,
// payload signature, chain, role), the approval ages, and finally that every required tier was
// approved. Refusals are returned, never thrown or logged; the caller prefixes and reports them.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/core/pki/cert_chain.h"

namespace ca_service::core {

// The proof field value that marks a version-2 signature.
inline constexpr std::string_view APPROVAL_SIG_V2 = "2";
// accept: count every valid proof; floor: refuse version-1 proofs by keys that have signed
// version 2 before; v2_only: count version-2 proofs only.
inline constexpr std::array<std::string_view, 3> APPROVAL_SIG_POLICIES = {"accept", "floor", "v2_only"};

struct PkiVerdict {
  bool accepted = false;
  std::string reason;  // empty when accepted
};

struct PkiVerifyOptions {
  std::vector<std::int64_t> required_tiers{1};
  bool require_approver_identity = true;
  // When set (a JSON array or null), one record per counted proof is appended, in proof order.
  // Borrowed for the call.
  Json* approval_records = nullptr;
  // The time approvals are judged at; absent means the system clock. Certificate validity is
  // always judged at the system clock.
  std::optional<SystemTime> now;
  std::string approval_sig_policy = "accept";
  // Whether the key with this fingerprint (64 hex digits) has had a certificate issued on a
  // version-2 signature. Asked for every version-1 proof; absent means never.
  std::function<bool(const std::string& key_fp)> v2_seen;
};

// Judges `request` (a ca_sign_request object) against the trust anchors `roots` and the
// revocations `revoked` (may be null). Accepted, or refused with the first failing check's reason.
// Throws ValueError instead of refusing for input of the wrong JSON shape (a "cert_pool" or
// "approval_chain" that is not a list, a proof that is not an object, non-text
// "approver_key_id", "principal", "target_host" or "request_id") and for an approval signature
// that is not decodable base64. The chain walks are bounded per certificate.
// Thread-safe for concurrent calls; `roots` must not change during the call.
PkiVerdict verify_pki_sign_request(const Json& request, const RootStore& roots, const RevocationList* revoked,
                                   const PkiVerifyOptions& options = {});

}  // namespace ca_service::core
