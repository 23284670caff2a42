#pragma once

// The responder side of control queries: answers a `ctlq1` about this CA's chain with a signed
// `ctla1`, the suffix of records the asker asked for, the control objects it looked up and, for
// `prepare_floor`, the replacement's manifest.
//
// Who may ask what:
//   head               READY/DEGRADED/PENDING; an enrolled phone or the table's root; no suffix
//   activate_floor     STANDBY; the root; nonce kept in the activate-floor set
//   begin_check        READY/DEGRADED/PENDING, locked or not; the root; begin set
//   prepare_floor      RECONFIGURING with the replacement `lookup_id` open; the root; prepare
//                      set; the replacement's manifest attached
//   lookup_control     any live role; the root; every control object stored under `lookup_id`
//   restart_reconcile  STANDBY; the profile's active record key; its view of the head checked
//
// A nonce enters its set only when the whole answer has been built, so a refused query never
// occupies a place in a set, and only the first time its query is answered: the store keeps
// the nonces of answered root queries (perm_answered_nonce), and the same query again, whether
// its nonce is still live, expired or was lost with a restart, is refused "query nonce was
// already answered". That record is the only write a query makes. Every refusal is an unsigned
// QueryError "not_accepting".

#include <memory>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::chain {

// Thread-safe as far as its parts are: the store and the nonce sets lock themselves, and each
// answer reads the store inside one store transaction, so state, profile, head and suffix come
// from one instant; two copies of one query racing each other arm its nonce once. `store` and
// `signer` must outlive the responder.
class QueryResponder {
 public:
  // Null sets are replaced by new ones; the wiring passes the sets the control intake reads.
  QueryResponder(PermStore& store, const RecordSigner& signer,
                 MonotonicClock clock = steady_seconds(),
                 std::shared_ptr<FloorNonces> activate_floor = nullptr,
                 std::shared_ptr<FloorNonces> begin_check = nullptr,
                 std::shared_ptr<FloorNonces> prepare_floor = nullptr);

  // The signed answer, or QueryError "not_accepting" with the reason. A store without genesis
  // raises StoreNotInitialized and a damaged store StoreCorrupt, unchanged; format, not-found
  // and invalid-value errors met while answering become QueryError with their message. A store
  // that cannot record an arming nonce raises its error and arms nothing.
  QueryAnswer answer(const Query& query);

  const std::shared_ptr<FloorNonces>& activate_floor() const { return activate_floor_; }
  const std::shared_ptr<FloorNonces>& begin_check() const { return begin_check_; }
  const std::shared_ptr<FloorNonces>& prepare_floor() const { return prepare_floor_; }

 private:
  QueryAnswer answer_checked(const Query& query);

  PermStore& store_;
  const RecordSigner& signer_;
  const MonotonicClock clock_;
  const std::shared_ptr<FloorNonces> activate_floor_;
  const std::shared_ptr<FloorNonces> begin_check_;
  const std::shared_ptr<FloorNonces> prepare_floor_;
};

}  // namespace ca_service::chain
