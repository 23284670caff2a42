#pragma once

// The one permission check of the chain. Given the current table, a parsed command, the chain
// head and the CA's intake time, it answers acceptance with the new table or exactly one
// refusal code; the first failing rule decides. It reads no clock, environment or
// configuration and never changes the table it is given, so every CA that holds the same table
// and head reaches the same answer and the same new state hash.
//
// Not decided here (the caller's part): that the command is for this deployment and that this
// CA may accept commands now (wrong_deployment, not_accepting, degraded).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// A decommissioned server's hostname may be reused this long after the decommission at the
// earliest; equal to the longest SSH certificate lifetime.
inline constexpr std::int64_t REUSE_AFTER_SECONDS = 300;
// Longest span from attestation_ts to expires_ts of a trust attestation.
inline constexpr std::int64_t ATTESTATION_MAX_AGE_SECONDS = 604800;
// Longest span from issued_ts to expires_ts of a phone invitation.
inline constexpr std::int64_t INVITE_MAX_LIFETIME_SECONDS = 604800;
inline constexpr std::array<std::string_view, 5> REUSE_FIELDS = {
    "reuse_old_server_id", "reuse_old_hostname", "reuse_statement_ts", "reuse_old_state",
    "reuse_nonce"};

// The last record of the caller's chain.
struct Head {
  std::uint64_t seq = 0;
  std::string hash;  // 64 lowercase hex

  bool operator==(const Head&) const = default;
};

struct CheckResult {
  std::optional<Table> table;  // the new table, when accepted
  std::string refusal;         // the refusal code, when refused
  bool accepted() const { return table.has_value(); }
};

// Throws ValueError (never a refusal) for a malformed head hash or received_at; every other
// outcome is a CheckResult.
CheckResult check_command(const Table& table, const Command& command, const Head& head,
                          std::string_view received_at);

// The decimal text of n + 1, exact even at the top of the 64-bit range.
std::string next_seq_text(std::uint64_t n);

}  // namespace ca_service::chain
