/*
 * Fixed lists of allowed strings, held as compile-time arrays, with one linear search that tests a
 * value against whichever list the caller passes. Matching is by exact bytes, so case and length
 * count.
 */
#pragma once

// The enumerated values that context fields draw from. These strings travel on the wire and are
// stored in every CA's chain: they must never change.

#include <algorithm>
#include <array>
#include <string_view>

namespace ca_service::chain {

// The declared size must equal the number of strings. Too many strings do not compile; too few
// leave empty views at the end, and contains() would then accept an empty value.
inline constexpr std::array<std::string_view, 27> REFUSAL_CODES = {
    "attestation_revoked", "attestation_window", "bad_format",
    "bad_signature",       "bad_target",         "cmd_id_reused",
    "conflict",            "degraded",           "device_exists",
    "group_not_empty",     "hostname_taken",     "id_reused",
    "identity_mismatch",   "invite_expired",     "no_right",
    "nonce_reused",        "not_accepting",      "phone_exists",
    "reuse_needs_root",    "reuse_needs_statement", "reuse_needs_transition",
    "reuse_too_early",     "still_device_owner", "still_super_admin",
    "superseded",          "unknown_key",        "wrong_deployment"};

inline constexpr std::array<std::string_view, 11> CTL_REJECT_CODES = {
    "already_closed", "bad_format",    "bad_signature", "head_moved",
    "identity_mismatch", "nonce_unknown", "nonce_used",  "not_isolated",
    "wrong_epoch",    "wrong_profile", "wrong_state"};

inline constexpr std::array<std::string_view, 6> POLICY_PURPOSES = {
    "head", "begin_check", "prepare_floor", "activate_floor", "lookup_control",
    "restart_reconcile"};

inline constexpr std::array<std::string_view, 3> USED_KINDS = {"invite_id", "reuse_nonce",
                                                               "enroll_nonce"};
inline constexpr std::array<std::string_view, 4> CMD_KINDS = {"permv1", "genesis", "devenroll1",
                                                              "phonenroll1"};
inline constexpr std::array<std::string_view, 3> ROLES = {"user", "admin", "super_admin"};
// Leaves out super_admin, so a value that is valid in ROLES can fail here; the two lists are not
// interchangeable.
inline constexpr std::array<std::string_view, 2> GROUP_ROLES = {"admin", "user"};
inline constexpr std::array<std::string_view, 2> ACTIVE_ROLES = {"active", "standby"};
inline constexpr std::array<std::string_view, 2> STATES = {"live", "tomb"};
inline constexpr std::array<std::string_view, 2> DEVICE_KEY_TYPES = {"p256", "ed25519"};
inline constexpr std::array<std::string_view, 2> REUSE_OLD_STATES = {"off", "keys_removed"};
inline constexpr std::array<std::string_view, 2> RESULTS = {"stored", "rejected"};

// N is deduced from the argument, so lists of different lengths share this one function.
// contains(GROUP_ROLES, "admin") is true, while "Admin" and "super_admin" give false.
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace ca_service::chain
