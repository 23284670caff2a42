#pragma once

// The control channel of one CA: where the deployment's root-signed control objects (`ctl1`)
// arrive, and the only way a CA pair is started, failed over and repaired.
//
// Trust comes from the pinned root and the stored table, never from the message: before genesis
// the root is the pinned fingerprint; after genesis it is the table's `row.root`. Every answer
// is a ControlResult:
//
//   "stored"         the operation is committed, or was: a resent object gets the answer stored
//                    for it the first time, byte for byte
//   "rejected"       a signed `ctlr1` naming why; given only for an object that has proven to be
//                    signed by the table's root, and never stored (asking again re-evaluates)
//   "not_accepting"  unsigned, for everything else: a forged, malformed or misdirected object
//                    never obtains a signed answer, and a new CA in PREPARED signs nothing but
//                    its `ctlready1` and `ctlcack1`
//
// Why an object was not accepted goes to the log only. A failure of the store after every check
// passed is logged at error level and answered "not_accepting"; nothing is stored then.
//
// Thread safety: every operation holds the process's intake lock from its first read through
// its commit, so control operations, command intake and the signing gate exclude each other.
// The exception is a new CA's prepare: its snapshot fetch, which may take minutes for a long
// chain, runs without the lock (the store is empty, and its import checks that it still is);
// a flag of its own, checked first, refuses a second prepare at once while one fetches.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/control/control_result.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::chain {

class PermStore;
class FloorNonces;
class SnapshotPort;
struct StoreState;
struct FetchedSnapshot;
class DecodedObject;

// An object attached to a `replace.commit` for the surviving CA: its canonical bytes and the
// signature over them.
struct ControlAttachment {
  Bytes canonical;
  Bytes sig;
};

// Attachments by name: "ready" (the new CA's `ctlready1`) and "cack" (its `ctlcack1`).
using ControlAttachments = std::map<std::string, ControlAttachment, std::less<>>;

class ControlIntake {
 public:
  // Every reference must outlive the intake. `expected_root_fp` is the pinned root: the one a
  // genesis and a new CA's prepare must name. The three nonce sets are the ones the query
  // responder fills (shared with it); an absent set makes the operation that consumes it answer
  // `nonce_unknown`. Without a snapshot port a new CA cannot be prepared.
  ControlIntake(PermStore& store, const RecordSigner& signer, StandbyPort& standby,
                std::function<std::string()> clock, std::string expected_root_fp,
                IntakeLock& lock, std::shared_ptr<FloorNonces> floor_nonces = nullptr,
                std::shared_ptr<FloorNonces> begin_nonces = nullptr,
                std::shared_ptr<FloorNonces> prepare_nonces = nullptr,
                SnapshotPort* snapshots = nullptr);
  ~ControlIntake();
  ControlIntake(const ControlIntake&) = delete;
  ControlIntake& operator=(const ControlIntake&) = delete;

  // Decodes the object and runs the operation its kind names. Never throws: every failure that
  // is not a signed rejection answers "not_accepting" (store and signer failures are logged at
  // error level, malformed input only at debug level).
  ControlResult handle(ByteView canonical, const Signatures& signatures,
                       const ControlAttachments& attachments = {});

  // The operations behind the dispatch; each is also safe to call directly.
  ControlResult genesis(ByteView canonical, const Signatures& signatures);
  ControlResult activate(ByteView canonical, const Signatures& signatures);
  ControlResult replace_begin(ByteView canonical, const Signatures& signatures);
  ControlResult replace_abort(ByteView canonical, const Signatures& signatures);
  ControlResult replace_prepare(ByteView canonical, const Signatures& signatures);
  ControlResult replace_commit(ByteView canonical, const Signatures& signatures,
                               const ControlAttachments& attachments);
  ControlResult new_ca_prepare(ByteView canonical, const Signatures& signatures);
  ControlResult new_ca_commit(ByteView canonical, const Signatures& signatures);

 private:
  struct Authenticated;

  ControlResult run_guarded(std::string_view operation, const std::function<ControlResult()>& op);
  std::optional<Authenticated> authenticate(ByteView canonical, const Signatures& signatures,
                                            std::string_view kind);
  std::optional<ControlResult> replay_stored(const Authenticated& auth, bool log_missing_reply);
  ControlResult reply(const Authenticated& auth, std::string_view result, std::string_view code,
                      std::string_view profile_hash);
  ControlResult reject(const Authenticated& auth, std::string_view code);
  bool nonce_in_log(std::string_view nonce);
  // The answer to a `replace.commit` whose ctlcst1 is `stored_cst`: that answer, unless a
  // commit acknowledgement is attached and is not in effect once apply_cack has run; then a
  // signed rejection naming why, so that "stored" always means the acknowledgement was taken.
  ControlResult answer_with_cack(const Authenticated& auth, const ControlAttachments& attachments,
                                 ControlResult stored_cst);
  // Applies the new CA's commit acknowledgement when everything about it fits. Absent when it
  // is in effect (now or from before, with these very bytes), else the rejection code:
  // `identity_mismatch` for an acknowledgement that is not the new CA's for this commit and
  // profile, `wrong_state` when this CA cannot take it (not the latest committed replacement,
  // not RECONFIGURING, or a command in flight that no longer passes the command check). A
  // failure of the store after these checks propagates.
  std::optional<std::string> apply_cack(const Authenticated& auth,
                                        const ControlAttachment& attached);
  // The new CA's prepare in its three steps: what the store already holds (under the intake
  // lock; absent when the store is empty and a fetch may begin), the authenticated fetch
  // (without the lock; absent when it fails, logged), and the import (under the lock).
  std::optional<ControlResult> new_ca_prepare_stored(const DecodedObject& prepare);
  std::optional<FetchedSnapshot> new_ca_fetch(const DecodedObject& prepare, ByteView prepare_sig);
  ControlResult new_ca_import(const DecodedObject& prepare, ByteView prepare_sig,
                              const FetchedSnapshot& fetched);

  PermStore& store_;
  const RecordSigner& signer_;
  StandbyPort& standby_;
  std::function<std::string()> clock_;
  const std::string expected_root_fp_;
  IntakeLock& lock_;
  const std::shared_ptr<FloorNonces> floor_nonces_;
  const std::shared_ptr<FloorNonces> begin_nonces_;
  const std::shared_ptr<FloorNonces> prepare_nonces_;
  SnapshotPort* const snapshots_;
  const std::string own_record_fp_;

  std::mutex fetch_mutex_;
  bool fetching_ = false;  // guarded by fetch_mutex_
};

}  // namespace ca_service::chain
