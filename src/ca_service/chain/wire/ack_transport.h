#pragma once

// The ACK exchange over the gateway link: the active CA's port (WsStandbyPort) sends a
// "perm_ack_request" for a chain record it has written ahead, the standby's handler
// (PermAckHandler) passes it to its StandbyCA and answers "perm_ack_response"; and the loop
// (PendingRetryLoop) that keeps re-sending a written-ahead command while the active CA is
// PENDING. Nothing in a response is trusted here: the intake verifies every ACK, and the
// standby re-verifies every record.
//
// Messages (every byte value standard padded base64):
//   perm_ack_request   type, request_id (32 lowercase hex, a fresh UUID without hyphens),
//                      record, record_sig, command, signatures {name: base64}
//   perm_ack_response  type, request_id, status: "accepted" with canonical and sig (the
//                      permack1 and its signature), or "conflict", "behind", "not_accepting".
//                      An accepted genesis that the standby had stored from an earlier
//                      request also carries record and record_sig: the stored record the ACK
//                      acknowledges, in place of the one offered (AckObject::stored_record).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/wire/perm_link.h"
#include "ca_service/chain/wire/retry_timing.h"

namespace ca_service::chain {

inline constexpr std::string_view ACK_REQUEST = "perm_ack_request";
inline constexpr std::string_view ACK_RESPONSE = "perm_ack_response";

// The standby side. Answers every request with a "perm_ack_response"; never throws. A request
// of the wrong shape, a record that does not decode or any error of the standby is
// "not_accepting"; a StandbyRefusal answers its own code. Thread-safe when the standby is (a
// StandbyCA serialises itself); `standby` (the StandbyCA, or null on a CA that is not a
// standby) must outlive the handler.
class PermAckHandler {
 public:
  explicit PermAckHandler(StandbyPort* standby) : standby_(standby) {}
  Json handle(const Json& request) const;

 private:
  StandbyPort* const standby_;
};

// The active side: the intake's StandbyPort over the gateway link. Until bound every ack throws
// PermLinkError "permission ACK transport is not connected". The link bounds the wait
// (`timeout` per request); its failures pass on unchanged. A response of another type or
// request_id throws PermLinkError "permission ACK response is not correlated"; a refusal
// status throws StandbyRefusal with that code; an unknown status PermLinkError. The returned
// ACK is decoded but not verified (the intake verifies it).
// Thread-safe: bind and ack may run concurrently from any threads; the port shares ownership
// of the link it is bound to.
class WsStandbyPort final : public StandbyPort {
 public:
  explicit WsStandbyPort(double timeout = 5.0) : timeout_(timeout) {}

  void bind(std::shared_ptr<PermLink> link);
  double timeout() const { return timeout_; }

  AckObject ack(const DecodedObject& record, ByteView record_sig,
                        ByteView command_canonical,
                        const Signatures& command_sigs) override;

 private:
  std::shared_ptr<PermLink> link() const;

  const double timeout_;
  mutable std::mutex mutex_;
  std::shared_ptr<PermLink> link_;  // guarded by mutex_
};

// The pending retry's back-off cap and its warning schedule, in seconds.
struct PendingRetryTiming {
  double max_delay = MAX_DELAY_SECONDS;
  double warn_after = 120.0;
  double warn_interval = 60.0;
};

// Re-sends the written-ahead command of a PENDING active CA until it commits, on a thread of
// its own (never the link's: each attempt waits for the link while holding the intake lock).
// Each run: while the store is PENDING with the restart lock clear, retry_pending, then wait
// 1, 2, 4, 8, 16, 30, 30 ... seconds. It never gives up on its own while the CA stays PENDING;
// it ends when the state leaves PENDING (the command committed, here or elsewhere), when the
// restart lock is set, or when retry_pending or a store read throws (logged). From 120 s after
// the pending command's received_at it logs a warning at most once per 60 s, at attempt times.
// Thread-safe: start, running and wait_idle may be called from any thread. `intake` and `store`
// must outlive the loop; the destructor stops the loop (cutting its wait short) and joins it
// (BackgroundLoop), so no thread that holds the intake lock may destroy it (a run may be waiting
// for it).
class PendingRetryLoop {
 public:
  using Timing = PendingRetryTiming;

  // `sleeper` waits between attempts (default: a real wait cut short by the destructor);
  // `clock` is the UTC clock the pending warning compares with received_at.
  PendingRetryLoop(PermIntake& intake, PermStore& store, Sleeper sleeper = {},
                   ClockFn clock = system_now, Timing timing = Timing());
  PendingRetryLoop(const PendingRetryLoop&) = delete;
  PendingRetryLoop& operator=(const PendingRetryLoop&) = delete;

  // Starts a run unless one is running (then nothing happens); the first attempt follows at
  // once. After a run has ended, a later start begins a new run.
  void start();
  bool running() const;
  // Waits until no run is going (tests; the run must be able to end).
  void wait_idle();

 private:
  void run();
  bool attempt_due() const;
  void warn_if_due();

  PermIntake& intake_;
  PermStore& store_;
  const ClockFn clock_;
  const Timing timing_;
  std::optional<SystemTime> last_warning_;  // used by the run's thread only
  BackgroundLoop loop_;  // last: its destructor ends the run before the members it uses go
};

}  // namespace ca_service::chain
