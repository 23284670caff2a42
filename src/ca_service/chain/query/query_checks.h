#pragma once

// The asker-side checks of an answer and its suffix, used by ChallengeIssuer::verify. Internal
// to the query code; callers use ChallengeIssuer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ca_service/chain/query/query.h"

namespace ca_service::chain::detail {

// The value of decimal text without sign or leading zero that fits 63 bits, else absent.
std::optional<std::int64_t> seq_value(std::string_view text);

// What the checks established about an answer.
struct CheckedAnswer {
  Head head;
  std::optional<Head> asker_head;
  std::optional<std::int64_t> from_seq;
};

// Every check of an answer to `query` under `profile`, in a fixed order; the first failure is
// QueryError "bad_answer". `profiles` finds the profile of each suffix record. Errors raised
// inside (format, not-found, invalid-value, AckError) propagate for the caller to convert.
CheckedAnswer check_answer(const Query& query, const QueryAnswer& answer,
                           const DecodedObject& profile, const ProfileLookupFn& profiles);

}  // namespace ca_service::chain::detail
