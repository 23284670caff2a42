// The restart reconciliation's two writes: applying the one record by which the standby is
// ahead, and clearing the restart lock once the standby's head is proven equal to ours.

#include <exception>
#include <optional>
#include <string>

#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/intake/stored_state.h"
#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain {
namespace {

[[noreturn]] void fail(std::string message) { throw ReconcileError(std::move(message)); }

using intake_state::is_active;
using intake_state::require;

}  // namespace

StoredReceipt PermIntake::apply_reconcile(const VerifiedAnswer& answer) {
  if (answer.issuer_id() != challenges_.id()) fail("answer came from a different challenge issuer");
  const std::lock_guard guard(lock_);
  const StoreState state = require(store_);
  if (!state.restart_lock) fail("restart lock is not set");
  if (!is_active(state.ca_state)) fail("CA is not an active signing state");

  const Head head{static_cast<std::uint64_t>(state.head_seq), state.head_hash};
  const ReconcileOutcome outcome = reconcile(head, store_.inflight(), answer);
  if (outcome.kind != ReconcileOutcome::APPLY_ONE) {
    fail(outcome.reason.empty() ? "answer is not APPLY_ONE" : outcome.reason);
  }
  if (answer.suffix().empty()) fail("answer is not APPLY_ONE");

  // The standby's record is checked as if it had been offered to us: our profile's active key
  // signed it, it extends our head, its command passes our check to its state hash, and the
  // standby's ACK of it verifies.
  const SuffixEntry& entry = answer.suffix().front();
  const DecodedObject& record = entry.record.object;
  const DecodedObject profile = store_.profile();
  if (record.tag() != "permrec1") fail("suffix record is not permrec1");
  if (record.get("deployment_id") != profile.get("deployment_id")) {
    fail("suffix deployment mismatch");
  }
  if (record.get("epoch") != profile.get("epoch")) fail("suffix epoch mismatch");
  if (record.get("prev_hash") != state.head_hash) fail("suffix record does not extend the head");
  if (const auto code = verify_with_identity(
          hex_decode(profile.get("active_record_pub")), record.canonical(), entry.record.sig,
          profile_key_fp(profile, "active_record_pub"))) {
    fail("suffix record signature: " + *code);
  }

  std::optional<Command> command;
  try {
    SignatureInputs inputs;
    for (const auto& [name, sig] : entry.command.signatures) inputs.emplace(name, sig);
    command = parse_command(entry.command.canonical(), inputs);
  } catch (const std::exception& e) {
    fail(std::string("suffix command cannot be parsed: ") + e.what());
  }
  const CheckResult checked =
      check_command(store_.table(), *command, head, record.get("received_at"));
  if (!checked.accepted()) fail("suffix check_command: " + checked.refusal);
  if (checked.table->state_hash() != record.get("state_hash")) {
    fail("suffix table state_hash mismatch");
  }
  const AckObject ack(entry.ack.object, entry.ack.sig);
  try {
    verify_ack(profile, record, command->obj(), ack);
  } catch (const std::exception& e) {
    fail(std::string("suffix ACK: ") + e.what());
  }
  StoredReceipt receipt = commit(state, record, entry.record.sig, *command, ack, *checked.table);
  note_reconcile("APPLY_ONE", "");
  return receipt;
}

void PermIntake::clear_restart_lock_after_reconcile(const VerifiedAnswer& answer) {
  if (answer.role() != "standby") fail("only the current standby can clear the lock");
  if (answer.issuer_id() != challenges_.id()) fail("answer came from a different challenge issuer");
  const std::lock_guard guard(lock_);
  const StoreState state = require(store_);
  if (!state.restart_lock) return;
  if (!is_active(state.ca_state)) fail("CA is not an active signing state");

  const Head current{static_cast<std::uint64_t>(state.head_seq), state.head_hash};
  if (answer.head() != current) {
    fail("answer head does not match the store's current head");
  }
  const std::optional<Head>& asker = answer.asker_head();
  if (!asker || *asker != current) {
    // Our head moved since the question: only by the one record apply_reconcile committed,
    // which must be exactly the answer's suffix and be stored with its ACK and our receipt.
    const std::vector<SuffixEntry>& suffix = answer.suffix();
    if (answer.from_seq() != state.head_seq || suffix.size() != 1 ||
        suffix.front().record.seq != state.head_seq ||
        suffix.front().record.hash() != state.head_hash) {
      fail("answer is not the applied one-record suffix");
    }
    try {
      std::optional<StoredRecord> record;
      try {
        record = store_.record(state.head_seq);
      } catch (const NotFoundError&) {
      }
      if (!record || record->hash() != state.head_hash) fail("committed suffix record missing");
      if (!store_.ack(state.head_seq)) fail("committed suffix ACK missing");
      if (!store_.receipt(record->get("cmd_id"))) fail("committed suffix receipt missing");
    } catch (const ReconcileError&) {
      throw;
    } catch (const std::exception& e) {
      fail(std::string("committed suffix is not stored: ") + e.what());
    }
  }
  store_.set_restart_lock(false);
  // After an APPLY_ONE the note already names the record applied; it stays.
  const std::optional<ReconcileNote> before = last_reconcile();
  if (!before || before->kind != "APPLY_ONE") note_reconcile("CLEAR", "");
}

}  // namespace ca_service::chain
