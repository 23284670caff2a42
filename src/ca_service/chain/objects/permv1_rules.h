#pragma once

// Internal to the command check: the rules and effects of each command tag, shared by
// command_check.cpp and permv1_rules.cpp.

#include <optional>
#include <string_view>

#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain::detail {

using Refusal = std::optional<std::string_view>;

// True when the command was made against `head`.
bool base_matches(const Command& cmd, const Head& head);
// The role of `subject_fp` in `group_id`, absent when it has no member row there.
std::optional<std::string> role_in(const Table& table, std::string_view group_id,
                                   std::string_view subject_fp);
// An enrolled phone or the root.
bool is_principal(const Table& table, std::string_view fp);

// The stages of a permv1 after its signature: authority, target, collision, base, the action's
// own checks, then its effects on `next` (a private copy that nothing else sees). Returns the
// first refusal, or absent with the effects applied. FormatError passes to the caller.
Refusal apply_permv1(Table& next, const Command& cmd, const Head& head,
                     std::string_view received_at);

}  // namespace ca_service::chain::detail
