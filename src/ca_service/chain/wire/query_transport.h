#pragma once

// Control queries over the gateway link, and the restart reconcile that uses them.
//
// PermQueryHandler answers "perm_query_request" on either CA through its QueryResponder;
// WsQueryPort is the asking side; ReconcileSupervisor is the active CA's loop that, after every
// start, asks its standby a signed restart_reconcile question and clears the restart lock only
// when the verified answer shows the two chains agree (or applies the one record the standby
// holds beyond this CA's head first).
//
// Messages (every byte value standard padded base64):
//   perm_query_request   type, request_id ("query-" + 24 lowercase hex), canonical (ctlq1), sig
//   perm_query_response  type, request_id, status "answered" with canonical (ctla1), sig,
//                        suffix [[record pack, command pack, ACK pack] ...], attached [pack ...]
//                        and manifest ({"canonical": base64} or null); or "not_accepting" alone
// A pack is the base64 of compact JSON {"canonical", "sig"} (and for a command also "sigs",
// the complete signature map; its "sig" is the signature named sig, or "" when it has none).

#include <memory>
#include <mutex>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/wire/ack_transport.h"
#include "ca_service/chain/wire/perm_link.h"
#include "ca_service/chain/wire/retry_timing.h"

namespace ca_service::chain {

inline constexpr std::string_view QUERY_REQUEST = "perm_query_request";
inline constexpr std::string_view QUERY_RESPONSE = "perm_query_response";

// Answers queries; never throws. Any refusal or error is logged ("permission query refused:
// ...") and answered "not_accepting" with nothing else. Thread-safe (the responder reads the
// store in one transaction; the nonce sets lock themselves). `store` and `signer` must outlive
// the handler; the nonce sets are shared with the control intake.
class PermQueryHandler {
 public:
  PermQueryHandler(PermStore& store, const RecordSigner& signer,
                   std::shared_ptr<FloorNonces> floor_nonces,
                   std::shared_ptr<FloorNonces> begin_nonces,
                   std::shared_ptr<FloorNonces> prepare_nonces,
                   MonotonicClock clock = steady_seconds());

  Json handle(const Json& request);

  QueryResponder responder;
};

// The wire form of an answer (the "answered" response without type and request_id), and back.
// Decoding reads canonical, sig and suffix only (attached and manifest are not read) and checks
// nothing but the form: QueryError "bad_answer" "invalid suffix triple" for an entry that is not
// a list of three; ValueError "suffix bundle is not base64 text" / "invalid suffix bundle" for
// a pack that does not read; FormatError for canonical bytes that do not decode.
Json encode_answer(const QueryAnswer& answer);
QueryAnswer decode_answer(const Json& response);

// Where the active CA asks its standby a query.
class QueryPort {
 public:
  virtual ~QueryPort() = default;
  // The standby's answer with its suffix, unverified, or an exception.
  virtual QueryAnswer request(const Query& query) = 0;
};

// The query port over the gateway link. Throws PermLinkError "permission query transport is not
// bound" before bind and "permission query response is not correlated" for a response of
// another type or request_id; QueryError "bad_answer" "query was not answered" for any status
// but "answered"; decode_answer's errors pass on, and every failure of the link becomes a
// PermLinkError with the link's message.
// Thread-safe like WsStandbyPort.
class WsQueryPort final : public QueryPort {
 public:
  explicit WsQueryPort(double timeout = 5.0) : timeout_(timeout) {}

  void bind(std::shared_ptr<PermLink> link);
  QueryAnswer request(const Query& query) override;

 private:
  const double timeout_;
  std::mutex mutex_;
  std::shared_ptr<PermLink> link_;  // guarded by mutex_
};

// Clears the restart lock of an active CA after a reconcile with its standby, on a thread of
// its own. Each attempt: read the state (no state or lock clear ends the run), issue a fresh
// restart_reconcile challenge naming this CA's head, ask through the port, verify the answer
// through the intake and decide with `reconcile`. CLEAR clears the lock (and starts the retry
// loop when the CA is PENDING with a command in flight); APPLY_ONE applies the standby's one
// extra record, then clears the lock; either ends the run and resets the delay to 1 s.
// STAY_CLOSED and every error are logged once per distinct reason through the intake's
// stay-closed log and retried after 1, 2, 4, 8, 16, 30, 30 ... seconds; the delay persists
// across runs and only success resets it.
// Thread-safe: start and wait_idle from any thread. `intake`, `store`, `port` and `retry` (may be
// null) must outlive the supervisor; the destructor stops the run (cutting its wait short)
// and joins it (BackgroundLoop), so no thread that holds the intake lock may destroy it (an
// attempt may be waiting for it).
class ReconcileSupervisor {
 public:
  ReconcileSupervisor(PermIntake& intake, PermStore& store, QueryPort& port,
                      PendingRetryLoop* retry, Sleeper sleeper = {},
                      double max_delay = MAX_DELAY_SECONDS);
  ReconcileSupervisor(const ReconcileSupervisor&) = delete;
  ReconcileSupervisor& operator=(const ReconcileSupervisor&) = delete;

  // Starts a run when the store holds a state with the restart lock set and no run is going;
  // true when a run is going afterwards. A store that cannot be read starts nothing.
  bool start();
  bool running() const;
  // Waits until no run is going (tests; the run must be able to end).
  void wait_idle();
  // The wait that follows the next failed attempt.
  double delay() const;

 private:
  void run();
  // One attempt; true when the run is over (done, or nothing to do).
  bool attempt();
  bool try_attempt();

  PermIntake& intake_;
  PermStore& store_;
  QueryPort& port_;
  PendingRetryLoop* const retry_;
  const double max_delay_;
  mutable std::mutex mutex_;
  double delay_ = FIRST_DELAY_SECONDS;  // guarded by mutex_
  BackgroundLoop loop_;  // last: its destructor ends the run before the members it uses go
};

}  // namespace ca_service::chain
