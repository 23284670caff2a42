#pragma once

// The active CA's gate for permission commands. Under the intake lock a command is
// de-duplicated, checked against this CA's state and the permission table, carried by a newly
// signed chain record that is written ahead to the store, acknowledged by the standby, and
// committed with a signed receipt in one store transaction. The submitter gets exactly one of:
//
//   StoredReceipt  committed (a repeated command gets the first receipt again, byte for byte)
//   Refused        a signed `permref1` with a refusal code; nothing is stored
//   NotAccepting   unsigned: this CA cannot take or sign anything for this command now
//   Pending        unsigned: the command is written ahead and waits for the standby's ACK
//
// A CA signs a refusal only when its genesis is done, its state is READY, DEGRADED or PENDING
// and the restart lock is clear; in every other case a refusal becomes NotAccepting, so a
// locked, uninitialised or inactive CA never signs anything.
//
// The intake also owns the restart lock: constructing it sets the lock durably (unless the
// wiring rebuilds it after a role change with the lock already clear), and only a
// reconciliation with the standby (apply_reconcile, then clear_restart_lock_after_reconcile)
// clears it, besides the commit acknowledgement that ends a replacement. While it is set no
// command is taken. The lock guards against a standby that holds a record this CA lacks, or a
// store restored from an old copy; a CA whose profile names no standby (the last CA standing
// after an activation) has no such peer and nobody who could ever answer, so it starts
// unlocked. A CA frozen for a replacement (RECONFIGURING) has sent nothing since the begin and
// keeps its lock as it was: the root may begin a replacement on a locked CA whose standby is
// lost for good, and an abort must bring that CA back locked.
//
// A pending command is never dropped: the record, its signature, the command and the new table
// stay in the store's inflight copy, and every retry sends exactly those bytes. The record is
// never signed again and the command check is never re-run for it.
//
// Thread safety: submit, retry_pending, apply_reconcile and clear_restart_lock_after_reconcile
// hold the intake lock from their first store read through their last write, the exchange with
// the standby included. The lock is shared (by reference) with the control channel and the SSH
// signing path, so no certificate is signed while a command changes the chain. The standby
// port must therefore never wait for this lock. record_stay_closed, new_challenge and
// verify_challenge may be called from any thread without it.
//
// Errors: store errors (StoreNotInitialized, StoreCorrupt, the commit's own checks) and signer
// failures propagate; a failure before the write-ahead changes nothing, one after it leaves the
// command written ahead and the CA PENDING. A failure of the exchange with the standby, of any
// kind, is Pending and never an error.

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/intake/chain_objects.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/intake/reconcile.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"

namespace ca_service::chain {

// The CA state of a CA that waits for its standby's ACK.
inline constexpr std::string_view PENDING = "PENDING";
// Trust changes that a DEGRADED CA refuses.
inline constexpr std::array<std::string_view, 2> TRUST_ACTIONS = {"server.trust_attest",
                                                                  "server.trust_revoke"};

// A signed refusal; nothing was stored.
struct Refused {
  std::string code;
  DecodedObject object;  // the permref1
  Bytes sig;
  std::string received_at;
  const Bytes& canonical() const { return object.canonical(); }
};

struct NotAccepting {
  std::string code = "not_accepting";
};

struct Pending {
  std::string code = "pending";
};

using IntakeResult = std::variant<StoredReceipt, Refused, NotAccepting, Pending>;

// The latest outcome of the restart reconciliation as this intake saw it, for the operator:
// kind CLEAR or APPLY_ONE once the lock was cleared, STAY_CLOSED with the reason while it is
// held (a decision to stay closed, or an attempt that failed); `at` is the intake clock's time.
struct ReconcileNote {
  std::string kind;
  std::string reason;
  std::string at;
};

// Signatures as they arrive: base64 text or raw bytes per name.
using SignatureInputs = std::map<std::string, SignatureInput, std::less<>>;

class PermIntake {
 public:
  // `store`, `signer`, `standby` and `lock` must outlive the intake. `clock` returns the current
  // UTC time as a chain timestamp; `challenge_clock` is the monotonic clock of the challenge
  // issuer. Throws StoreNotInitialized "the permission chain has no genesis" for an empty store
  // and ValueError "the record signer does not match the active CA record key" unless the
  // signer's fingerprint is the store's ca_record_fp. Then sets the restart lock durably, unless
  // `unlocked_after_transition` (a rebuild after a role change that found the lock clear). In
  // READY, DEGRADED or PENDING under a profile that names no standby it clears the lock instead
  // (also one left set by an earlier start); in RECONFIGURING it leaves the lock as stored. A
  // failed write of the lock propagates.
  PermIntake(PermStore& store, const RecordSigner& signer, StandbyPort& standby,
             std::function<std::string()> clock, MonotonicClock challenge_clock,
             IntakeLock& lock, bool unlocked_after_transition = false);
  PermIntake(const PermIntake&) = delete;
  PermIntake& operator=(const PermIntake&) = delete;

  // The process's intake lock (re-entrant).
  IntakeLock& lock() { return lock_; }

  // Takes one command: its canonical bytes and its named signatures. Throws ValueError
  // "clock must return a normalized timestamp: <reason>" when the clock's text is not a chain
  // timestamp, and the store and signer errors described above.
  IntakeResult submit(ByteView canonical, const SignatureInputs& signatures);
  IntakeResult submit(ByteView canonical, const Signatures& signatures);

  // Re-sends the inflight copy, byte for byte, and commits it once the standby acknowledges.
  // Returns StoredReceipt, Pending, or NotAccepting (not PENDING, restart lock set, no inflight
  // copy, or a stored copy that does not parse). Throws StoreCorrupt "stored inflight does not
  // match the current head" when the copy no longer extends the head (logged once per process).
  IntakeResult retry_pending();

  // Applies the one record by which the standby is ahead (the reconcile decision APPLY_ONE),
  // after checking it as the standby's own suffix: signed by the profile's active key,
  // extending our head, passing the command check with the record's state hash, and
  // acknowledged. Commits it with a fresh receipt and returns that; the restart lock stays set.
  // Throws ReconcileError with the reason and leaves the store unchanged otherwise.
  StoredReceipt apply_reconcile(const VerifiedAnswer& answer);

  // Clears the restart lock when the standby's answer (to a challenge of this intake) shows its
  // head equal to ours, or shows the one record that apply_reconcile has just committed. Throws
  // ReconcileError and changes nothing otherwise; returns at once when the lock is already
  // clear. When that record is not fully stored the error says "committed suffix record
  // missing", "committed suffix ACK missing" or "committed suffix receipt missing".
  void clear_restart_lock_after_reconcile(const VerifiedAnswer& answer);

  // Logs "restart reconcile stays closed: <reason>" at warning level, once per distinct reason
  // for the life of the intake. Never writes the store.
  void record_stay_closed(std::string_view reason);

  // The latest reconcile outcome of this intake (see ReconcileNote); absent before the first.
  // Thread-safe; takes no lock but its own.
  std::optional<ReconcileNote> last_reconcile() const;

  // Challenges of this intake's issuer; verification checks against the store's current profile.
  Query new_challenge(std::string_view purpose, const QueryFields& fields = {});
  VerifiedAnswer verify_challenge(const QueryAnswer& answer);
  const ChallengeIssuer& challenges() const { return challenges_; }

 private:
  // Everything submit needs to answer with a refusal.
  struct Intake;

  IntakeResult retry_locked();
  IntakeResult refuse(const Intake& in, std::string_view code, std::string_view cmd_id,
                      std::string_view cmd_hash) const;
  // Asks the standby for the ACK of `record` and verifies it; absent on any failure.
  std::optional<AckObject> exchange(const DecodedObject& profile, const DecodedObject& record,
                                    ByteView record_sig, const Command& command);
  StoredReceipt commit(const StoreState& state, const DecodedObject& record, ByteView record_sig,
                       const Command& command, const AckObject& ack,
                       const Table& table);

  PermStore& store_;
  const RecordSigner& signer_;
  StandbyPort& standby_;
  std::function<std::string()> clock_;
  IntakeLock& lock_;
  ChallengeIssuer challenges_;
  bool inflight_error_logged_ = false;  // under lock_
  std::mutex stay_closed_mutex_;
  std::set<std::string, std::less<>> stay_closed_logged_;  // under stay_closed_mutex_
  mutable std::mutex note_mutex_;
  std::optional<ReconcileNote> note_;  // under note_mutex_
  // Replaces the note; never throws past a clock failure (the time is then left empty).
  void note_reconcile(std::string_view kind, std::string_view reason);
};

}  // namespace ca_service::chain
