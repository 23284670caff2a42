#pragma once

// The decision at the centre of an active CA's restart: given its own head, its write-ahead
// inflight copy and its standby's verified answer to a restart_reconcile query, do the two
// CAs agree (CLEAR), is the standby exactly one record ahead with a record that can be applied
// (APPLY_ONE), or must the CA stay closed (STAY_CLOSED, with the reason)?
//
// Pure: reads nothing else, writes nothing, logs nothing; the intake applies the outcome.
// Taking a VerifiedAnswer means the answer and its suffix already passed every asker check.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"

namespace ca_service::chain {

struct ReconcileOutcome {
  static constexpr std::string_view CLEAR = "CLEAR";
  static constexpr std::string_view APPLY_ONE = "APPLY_ONE";
  static constexpr std::string_view STAY_CLOSED = "STAY_CLOSED";

  std::string kind;
  std::string reason;  // empty except for STAY_CLOSED
};

// How the intake refuses to apply a record or clear its restart lock from an outcome that does
// not allow it. A runtime error, not an invalid-value error: the caller broke the sequence.
class ReconcileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decision table, first matching row wins. APPLY_ONE is only given when the answer holds
// the record that follows `own` as its first suffix entry; that record is what the intake
// applies. CLEAR with an inflight copy leaves the copy to the caller (the CA stays PENDING).
ReconcileOutcome reconcile(const Head& own,
                           const std::optional<StoredInflight>& inflight,
                           const VerifiedAnswer& answer);

}  // namespace ca_service::chain
