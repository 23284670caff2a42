#pragma once

// The value rule of every field and the cross-field checks of every tag and kind. The encoder
// and the decoder apply them identically, so whatever one CA can encode every CA can decode.
// Pure: reads no clock and no configuration.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "ca_service/chain/objects/specs.h"

namespace ca_service::chain {

enum class RuleClass { id, hostname, timestamp, hash, p256, hex, hex64, integer, boolean, list,
                       context };

inline constexpr std::array<std::string_view, 18> ID_FIELDS = {
    "active_ca_id",   "ca_id",          "cmd_id",         "commit_ca_id",     "control_id",
    "deployment_id",  "failed_ca_id",   "group_id",       "issuer_ca_id",     "lookup_id",
    "new_ca_id",      "replacement_id", "responder_ca_id", "reuse_old_server_id", "server_id",
    "standby_ca_id",  "survivor_ca_id", "to_group_id"};
inline constexpr std::array<std::string_view, 2> HOSTNAME_FIELDS = {"hostname",
                                                                   "reuse_old_hostname"};
inline constexpr std::array<std::string_view, 12> TIMESTAMP_FIELDS = {
    "attestation_ts",  "checked_ts",          "expires_ts",  "issued_ts",
    "max_revoked_attestation_ts", "max_valid_before", "pending_received_at", "received_at",
    "refused_at",      "reuse_after",         "reuse_statement_ts", "ts"};
inline constexpr std::array<std::string_view, 45> HASH_FIELDS = {
    "active_record_fp", "active_ssh_fp",    "asker_fp",          "asker_hash",
    "attached_hash",    "attestation_cmd_hash", "base_hash",     "ca_record_fp",
    "ca_ssh_fp",        "cmd_hash",         "commit_hash",       "commit_record_fp",
    "control_log_hash", "device_fp",        "evidence_hash",     "failed_record_fp",
    "hash",             "inviter_fp",       "issuer_record_fp",  "manifest_hash",
    "new_hash",         "new_record_fp",    "new_ssh_fp",        "object_hash",
    "owner_fp",         "pending_cmd_hash", "phone_fp",          "prepare_hash",
    "prev_hash",        "prev_profile_hash", "profile_hash",     "ready_hash",
    "responder_record_fp", "root_fp",       "signer_fp",         "sshd_config_hash",
    "standby_record_fp", "standby_ssh_fp",  "state_hash",        "subject_fp",
    "suffix_hash",      "super_admin_fp",   "survivor_record_fp", "survivor_ssh_fp",
    "transition_cmd_hash"};
inline constexpr std::array<std::string_view, 6> P256_FIELDS = {
    "active_record_pub", "new_record_pub", "phone_pubkey_hex", "root_pubkey_hex",
    "standby_record_pub", "survivor_record_pub"};
inline constexpr std::array<std::string_view, 1> HEX_FIELDS = {"device_pubkey_hex"};
inline constexpr std::array<std::string_view, 5> HEX64_FIELDS = {"enroll_nonce", "invite_id",
                                                                 "nonce", "reuse_nonce", "value"};
inline constexpr std::array<std::string_view, 15> INT_FIELDS = {
    "asker_epoch", "asker_pair_generation", "asker_seq", "base_seq", "commit_epoch",
    "commit_pair_generation", "epoch", "expected_epoch", "from_seq", "generation", "new_seq",
    "next_epoch", "next_generation", "pair_generation", "seq"};
inline constexpr std::array<std::string_view, 4> BOOL_FIELDS = {"bound", "isolation_confirmed",
                                                               "new_isolated", "reissued"};
inline constexpr std::array<std::string_view, 1> LIST_FIELDS = {"ca_ssh_fps"};
inline constexpr std::array<std::string_view, 10> CONTEXT_FIELDS = {
    "action", "cmd_kind", "code", "device_key_type", "kind", "purpose", "result",
    "reuse_old_state", "role", "state"};

// The class of a field name. A name outside every class is a programming error
// (std::logic_error), not a format error.
RuleClass rule_class(std::string_view name);
// Every name of every class.
const std::set<std::string_view, std::less<>>& rule_names();

// True when `name` may hold the empty value in objects of this tag and kind.
bool may_be_empty(std::string_view tag, std::optional<std::string_view> kind,
                  std::string_view name);

// Checks one value against its field's rule. Throws FormatError naming the field.
void check_field(std::string_view tag, std::optional<std::string_view> kind,
                 std::string_view name, std::string_view value);

// The values of one object by name, for the cross-field checks.
class FieldValues {
 public:
  FieldValues(const FieldList& names, std::span<const std::string> values)
      : names_(names), values_(values) {}
  // The value of `name`; throws std::out_of_range for a name the object does not have.
  std::string_view get(std::string_view name) const;

 private:
  const FieldList& names_;
  std::span<const std::string> values_;
};

// The cross-field checks of the tag and kind; run only after every field passed check_field.
// Throws FormatError.
void check_cross_fields(std::string_view tag, std::optional<std::string_view> kind,
                        const FieldValues& values);

// The value of an int field, or absent when it does not fit in 64 bits. `text` must already
// have passed the int rule.
std::optional<std::uint64_t> int_value(std::string_view text);

}  // namespace ca_service::chain
