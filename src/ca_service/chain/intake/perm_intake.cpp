/*
 * Takes a command from raw bytes to a stored receipt, a signed refusal, or an unsigned pending or
 * not-accepting answer. A new command is checked against the current table and head, becomes a
 * signed record, is stored as inflight, goes to the standby, and is committed once the ACK
 * verifies. Without an ACK the inflight data stays, and a retry sends the same bytes again through
 * the same exchange and commit steps. Submit and retry hold the intake lock throughout, while the
 * reconcile notes have their own mutexes.
 */
#include "ca_service/chain/intake/perm_intake.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include "ca_service/base/logging.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/intake/stored_state.h"
#include "ca_service/chain/objects/timestamp.h"

namespace ca_service::chain {
namespace {


std::shared_ptr<spdlog::logger> perm_intake_log() {
  static const auto log = get_logger("ca_service.chain.intake");
  return log;
}

using intake_state::is_active;
using intake_state::require;

// A profile made by an activation: the pair has no standby until a replacement brings one, so
// no other CA can hold a record this one lacks and no restart reconcile can ever be answered.
bool names_no_standby(const DecodedObject& profile) {
  // One filled field is enough to count as having a standby, which keeps the restart lock in use.
  for (const std::string_view field : {"standby_ca_id", "standby_record_pub", "standby_ssh_fp"}) {
    if (!profile.get(field).empty()) return false;
  }
  return true;
}

// A refusal is a signed statement, so a CA that is inactive, under restart lock or without a
// genesis must answer NotAccepting instead.
bool may_sign_refusal(const StoreState& state) {
  return state.genesis_done && is_active(state.ca_state) && !state.restart_lock;
}

Head head_of(const StoreState& state) {
  return Head{static_cast<std::uint64_t>(state.head_seq), state.head_hash};
}

SignatureInputs as_inputs(const Signatures& signatures) {
  SignatureInputs inputs;
  for (const auto& [name, sig] : signatures) inputs.emplace(name, sig);
  return inputs;
}

// A command without a kind is no trust action, so a DEGRADED CA still passes it on to the normal
// check.
bool is_trust_action(const Command& command) {
  return command.tag() == "permv1" && command.kind() &&
         std::find(TRUST_ACTIONS.begin(), TRUST_ACTIONS.end(), *command.kind()) !=
             TRUST_ACTIONS.end();
}

// The signer must hold the record key the store names as this CA's; checked before the
// intake touches anything.
std::string checked_deployment(PermStore& store, const RecordSigner& signer) {
  // Runs while challenges_ is being initialised, so a wrong signer throws before the constructor's
  // body can change the restart lock.
  const StoreState state = require(store);
  if (signer_fingerprint(signer) != state.ca_record_fp) {
    throw ValueError("the record signer does not match the active CA record key");
  }
  return state.deployment_id;
}

}  // namespace

// What one submit works from: a single state snapshot and a single clock reading, so the check,
// the record and any refusal agree on both.
struct PermIntake::Intake {
  StoreState state;
  std::string received_at;
  bool may_sign = false;
};

PermIntake::PermIntake(PermStore& store, const RecordSigner& signer, StandbyPort& standby,
                       std::function<std::string()> clock, MonotonicClock challenge_clock,
                       IntakeLock& lock, bool unlocked_after_transition)
    : store_(store),
      signer_(signer),
      standby_(standby),
      clock_(std::move(clock)),
      lock_(lock),
      challenges_(signer, checked_deployment(store, signer), std::move(challenge_clock)) {
  const std::lock_guard guard(lock_);
  const StoreState state = require(store_);
  // A CA frozen for a replacement has sent no record since its begin and its head cannot move,
  // so a restart leaves its lock as it was: the replacement's steps do not look at it, the
  // commit acknowledgement clears it, and an abort returns the CA to the state it had before
  // the begin, lock included.
  if (state.ca_state == "RECONFIGURING") return;
  if (is_active(state.ca_state) && names_no_standby(store_.profile())) {
    if (state.restart_lock) store_.set_restart_lock(false);
  } else if (!unlocked_after_transition) {
    // Until this lock is cleared, submit still returns receipts of committed commands but takes
    // nothing new, and retries stop too. With unlocked_after_transition the stored lock value is
    // kept as it is, not cleared.
    store_.set_restart_lock(true);
  }
}

IntakeResult PermIntake::submit(ByteView canonical, const Signatures& signatures) {
  return submit(canonical, as_inputs(signatures));
}

// The order of the checks matters: format, deployment, already committed, CA state, then the
// command's own rules. A resent command thus gets its receipt even from a CA that takes no new
// ones.
IntakeResult PermIntake::submit(ByteView canonical, const SignatureInputs& signatures) {
  const std::lock_guard guard(lock_);
  Intake in;
  // Read under the lock, so a submit that had to wait carries the time of its turn, not of its
  // arrival.
  in.received_at = clock_();
  try {
    parse_timestamp(in.received_at);
  } catch (const std::exception& e) {
    throw ValueError(std::string("clock must return a normalized timestamp: ") + e.what());
  }
  in.state = require(store_);
  in.may_sign = may_sign_refusal(in.state);
  const StoreState& state = in.state;

  std::optional<Command> parsed;
  try {
    parsed = parse_command(canonical, signatures);
  } catch (const ValueError&) {
    if (!in.may_sign) return NotAccepting{};
    // Name the command when the bytes are one, so the sender can match the refusal to it.
    std::string cmd_id;
    // Starts as the hash of the raw bytes with an empty cmd_id; both are replaced only if the
    // bytes decode to an object with a command tag.
    std::string cmd_hash = object_hash(canonical);
    try {
      const DecodedObject object = decode(canonical);
      if (std::find(COMMAND_TAGS.begin(), COMMAND_TAGS.end(),
                    object.tag()) != COMMAND_TAGS.end()) {
        cmd_id = object.get("cmd_id");
        cmd_hash = object.hash();
      }
    } catch (const ValueError&) {
    }
    return refuse(in, "bad_format", cmd_id, cmd_hash);
  }
  const Command& command = *parsed;
  const auto refuse_or_not = [&](std::string_view code) -> IntakeResult {
    if (!in.may_sign) return NotAccepting{};
    return refuse(in, code, command.cmd_id(), command.hash());
  };

  if (command.deployment_id() != state.deployment_id) return refuse_or_not("wrong_deployment");

  // A committed command is answered as it was the first time, whatever the CA's state now.
  const Table table = store_.table();
  const std::optional<std::string> row_hash = table.cmd_hash(command.cmd_id());
  // Row and receipt together decide: both mean a resend, a row alone means no receipt to give, a
  // receipt alone means a corrupt store, and neither means a new command.
  std::optional<StoredReceipt> receipt = store_.receipt(command.cmd_id());
  if (row_hash) {
    // The same cmd_id with other content must not get the earlier command's receipt.
    if (*row_hash != command.hash()) return refuse_or_not("cmd_id_reused");
    // Committed without a receipt of ours (for example while this CA was the standby).
    if (!receipt) return NotAccepting{};
    if (receipt->object.get("cmd_hash") != command.hash()) {
      throw StoreCorrupt("stored receipt names a different command hash");
    }
    return std::move(*receipt);
  }
  if (receipt) throw StoreCorrupt("a receipt exists without its row.cmd");

  if (!state.genesis_done || state.restart_lock) return NotAccepting{};
  if (state.ca_state == "STANDBY" || state.ca_state == "RECONFIGURING" ||
      state.ca_state == "RETIRED") {
    return NotAccepting{};
  }
  if (state.ca_state == PENDING) {
    // One command at a time: only the pending one itself gets anywhere.
    const std::optional<StoredPending> pending = store_.pending();
    if (!pending || pending->cmd_id != command.cmd_id()) return NotAccepting{};
    if (pending->cmd_hash != command.hash()) return refuse_or_not("cmd_id_reused");
    // Works from the stored inflight data, not the bytes just submitted. A retry that yields no
    // receipt is reported as Pending, since the command is still held; StoreCorrupt passes
    // through.
    IntakeResult retried = retry_locked();
    if (std::holds_alternative<StoredReceipt>(retried)) return retried;
    return Pending{};
  }
  // Lets in by name, so a state not handled above, such as PREPARED, is closed by default.
  if (state.ca_state != "READY" && state.ca_state != "DEGRADED") return NotAccepting{};
  if (state.ca_state == "DEGRADED" && is_trust_action(command)) return refuse_or_not("degraded");

  const Head head = head_of(state);
  CheckResult checked = check_command(table, command, head, in.received_at);
  if (!checked.accepted()) return refuse_or_not(checked.refusal);
  const Table& next = *checked.table;

  const DecodedObject record = build_record(identity_of(state), head, command, next,
                                            in.received_at);
  // Signed once: the signature is stored with the inflight data and a retry reuses it.
  const Bytes record_sig = signer_.sign(record.canonical());
  const DecodedObject profile = store_.profile();
  // Durable before the record leaves the process: from here on the command is never lost.
  store_.begin_inflight(command.cmd_id(), command.hash(), state.head_seq, state.head_hash,
                        record.canonical(), record_sig, command.canonical(),
                        command.signatures(), next, in.received_at);
  const std::optional<AckObject> ack = exchange(profile, record, record_sig, command);
  // A missing ACK is not a refusal. The standby may have stored the record and only its answer got
  // lost, so the inflight data must stay for a retry.
  if (!ack) return Pending{};
  return commit(state, record, record_sig, command, *ack, next);
}

IntakeResult PermIntake::retry_pending() {
  const std::lock_guard guard(lock_);
  return retry_locked();
}

// The caller must hold lock_. Does not sign the record again or read the clock, so the standby is
// offered the identical record, with its first intake time.
IntakeResult PermIntake::retry_locked() {
  const StoreState state = require(store_);
  if (state.ca_state != PENDING || state.restart_lock) return NotAccepting{};
  const std::optional<StoredInflight> inflight = store_.inflight();
  if (!inflight) return NotAccepting{};

  std::optional<DecodedObject> record;
  std::optional<Command> command;
  bool extends = false;
  try {
    record = decode(inflight->record_canonical);
    command = parse_command(inflight->command_canonical,
                                       as_inputs(inflight->command_signatures));
    // The stored record must still be the direct successor of the head. With the head at seq 7,
    // pre_seq must be 7, the record's seq 8, and both previous hashes the head's; the stored table
    // must hash to the record's state_hash.
    extends = record->tag() == "permrec1" &&
              inflight->table.state_hash() == record->get("state_hash") &&
              inflight->pre_seq == state.head_seq && inflight->pre_hash == state.head_hash &&
              record->get("seq") ==
                  next_seq_text(static_cast<std::uint64_t>(state.head_seq)) &&
              record->get("prev_hash") == state.head_hash;
  } catch (const std::exception& e) {
    perm_intake_log()->warn("stored inflight command cannot be read: {}", e.what());
    return NotAccepting{};
  }
  if (!extends) {
    // The flag limits the log to one entry per instance, but the throw below happens on each
    // retry.
    if (!inflight_error_logged_) {
      inflight_error_logged_ = true;
      perm_intake_log()->error(
          "stored inflight does not extend the current head; the CA stays PENDING and will not "
          "commit");
    }
    throw StoreCorrupt("stored inflight does not match the current head");
  }

  const DecodedObject profile = store_.profile();
  const std::optional<AckObject> ack = exchange(profile, *record, inflight->record_sig, *command);
  if (!ack) return Pending{};
  return commit(state, *record, inflight->record_sig, *command, *ack, inflight->table);
}

// Callers check may_sign first; this signs without looking at it. Nothing is stored, so the same
// command may be submitted again.
IntakeResult PermIntake::refuse(const Intake& in, std::string_view code, std::string_view cmd_id,
                                std::string_view cmd_hash) const {
  DecodedObject refusal =
      build_refusal(identity_of(in.state), cmd_id, cmd_hash, code, in.received_at);
  Bytes sig = signer_.sign(refusal.canonical());
  return Refused{std::string(code), std::move(refusal), std::move(sig), in.received_at};
}

std::optional<AckObject> PermIntake::exchange(const DecodedObject& profile,
                                              const DecodedObject& record, ByteView record_sig,
                                              const Command& command) {
  try {
    AckObject ack = standby_.ack(record, record_sig, command.canonical(), command.signatures());
    // Inside the try on purpose: an ACK that fails verification counts as no ACK, and the command
    // stays pending instead of being committed.
    verify_ack(profile, record, command.obj(), ack);
    return ack;
  } catch (const std::exception& e) {
    perm_intake_log()->warn("standby did not acknowledge record {} of command {}; pending: {}",
                   record.get("seq"), command.cmd_id(), e.what());
  } catch (...) {
    perm_intake_log()->warn("standby did not acknowledge record {} of command {}; pending",
                   record.get("seq"), command.cmd_id());
  }
  return std::nullopt;
}

StoredReceipt PermIntake::commit(const StoreState& state, const DecodedObject& record,
                                 ByteView record_sig, const Command& command, const AckObject& ack,
                                 const Table& table) {
  // The receipt is built and signed before the store is touched, so a signer failure leaves the
  // inflight data for a retry. Record, ACK, receipt and table then go to the store in one call.
  const DecodedObject receipt = build_receipt(identity_of(state), record);
  const Bytes receipt_sig = signer_.sign(receipt.canonical());
  return store_.commit_command(record, record_sig, command.obj(), command.signatures(),
                               ack.object(), ack.sig(), receipt, receipt_sig, table);
}

void PermIntake::record_stay_closed(std::string_view reason) {
  note_reconcile("STAY_CLOSED", reason);
  {
    const std::lock_guard guard(stay_closed_mutex_);
    // emplace reports false for a reason seen before, so each distinct reason is logged once,
    // although the note above is refreshed every time.
    if (!stay_closed_logged_.emplace(reason).second) return;
  }
  perm_intake_log()->warn("restart reconcile stays closed: {}", reason);
}

void PermIntake::note_reconcile(std::string_view kind, std::string_view reason) {
  std::string at;
  // A failing clock leaves the time empty rather than losing the note. It is read before
  // note_mutex_ is taken, so a slow clock does not block last_reconcile.
  try {
    at = clock_();
  } catch (const std::exception&) {
  }
  const std::lock_guard guard(note_mutex_);
  note_ = ReconcileNote{std::string(kind), std::string(reason), std::move(at)};
}

// Returns a copy, empty until the first note. It does not take lock_, so it need not wait for a
// submit that is waiting on the standby.
std::optional<ReconcileNote> PermIntake::last_reconcile() const {
  const std::lock_guard guard(note_mutex_);
  return note_;
}

Query PermIntake::new_challenge(std::string_view purpose, const QueryFields& fields) {
  return challenges_.new_challenge(purpose, fields);
}

// Checks against the profile stored now, which may differ from the one in force when the challenge
// was made.
VerifiedAnswer PermIntake::verify_challenge(const QueryAnswer& answer) {
  return challenges_.verify(answer, store_.profile());
}

}  // namespace ca_service::chain
