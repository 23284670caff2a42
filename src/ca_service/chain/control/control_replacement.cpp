// CA replacement: the surviving CA (begin, prepare, abort, commit and the commit
// acknowledgement) and the new CA (prepare with the snapshot import, and commit). Every step is
// signed by the root; the new CA trusts the surviving CA's chain only after replaying it itself.

#include <string>
#include <utility>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/control/control_intake_internal.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/snapshot/snapshot_fetch.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain {

using namespace control_detail;

namespace {

// A new CA logs its progress through a fetched snapshot every so many records.
constexpr std::int64_t SNAPSHOT_PROGRESS_RECORDS = 5000;

// The states from which an active CA may freeze for a replacement.
bool may_freeze_for_replacement(std::string_view ca_state) {
  // RECONFIGURING is left out, so a second replacement cannot begin while one is frozen. PENDING
  // is allowed: the command in flight is named in the prepare and signed again when the
  // acknowledgement is taken.
  return ca_state == "READY" || ca_state == "DEGRADED" || ca_state == "PENDING";
}

// (cmd_hash, received_at) of the command holding the CA in PENDING, both empty without one.
std::pair<std::string, std::string> pending_fields(PermStore& store) {
  // Two empty strings stand for "no command", and they must then match the two pending fields of
  // the prepare.
  const std::optional<StoredPending> pending = store.pending();
  if (!pending) return {};
  return {pending->cmd_hash, pending->received_at};
}

// The `permrec1` that carries the command in flight again, on the CA's current (new) profile
// and head.
DecodedObject recommit_record(const StoreState& state, const Command& command,
                              std::string_view state_hash, std::string_view received_at) {
  // The record takes the position after the head: with head_seq 41 it gets 42 and names the hash
  // of record 41 as its predecessor. The values must stay in the field order of permrec1. The
  // original received_at is kept, not the present time.
  const std::vector<std::string> values = {state.deployment_id,
                                           state.pair_generation,
                                           state.epoch,
                                           std::to_string(state.head_seq + 1),
                                           state.head_hash,
                                           command.cmd_id(),
                                           command.tag(),
                                           command.hash(),
                                           std::string(state_hash),
                                           std::string(received_at),
                                           state.ca_id,
                                           state.ca_record_fp};
  return decode(encode("permrec1", values));
}

}  // namespace

// ---- the surviving CA ----

ControlResult ControlIntake::replace_begin(ByteView canonical, const Signatures& signatures) {
  // Held until the answer is returned, so the head, state and nonces that were checked cannot
  // change before the commit.
  const std::lock_guard guard(lock_);
  return run_guarded("replacement begin", [&]() -> ControlResult {
    const std::optional<Authenticated> auth = authenticate(canonical, signatures, "replace.begin");
    if (!auth) return ControlResult::not_accepting();
    // Comes before the state check: a begin that is resent after it froze the chain finds
    // RECONFIGURING and would otherwise be rejected with wrong_state.
    if (std::optional<ControlResult> stored = replay_stored(*auth, false)) return *stored;

    const StoreState& state = auth->state;
    // A replacement_id can be used once. This also catches a new control_id that names a
    // replacement the store already knows, whatever became of it.
    if (store_.replacement(auth->get("replacement_id"))) return reject(*auth, "already_closed");
    // Only the active CA can begin a replacement: its signer must hold the active key of the
    // profile and the key recorded in the store.
    if (!may_freeze_for_replacement(state.ca_state) || own_record_fp_ != profile_key_fp(auth->profile, "active_record_pub") ||
        own_record_fp_ != state.ca_record_fp) {
      return reject(*auth, "wrong_state");
    }
    // Ties the request to the profile it was signed for, so a begin made before a profile change
    // is not applied after it.
    if (auth->get("prev_profile_hash") != auth->profile.hash()) {
      return reject(*auth, "wrong_profile");
    }
    const std::string& nonce = auth->get("nonce");
    if (nonce_in_log(nonce)) return reject(*auth, "nonce_used");
    if (!begin_nonces_ || !begin_nonces_->answered(nonce)) return reject(*auth, "nonce_unknown");

    // Begin leaves the profile as it is, so the reply names the current profile hash, where an
    // activation names the next one. It is signed first because the store takes it in the same
    // commit.
    ControlResult answer = reply(*auth, ControlResult::STORED, "", auth->profile.hash());
    try {
      store_.commit_replacement_begin(auth->ctl1, auth->sig, *answer.object(), *answer.sig());
    } catch (const std::exception& e) {
      logger()->error("replacement begin refused after all checks: {}", e.what());
      return ControlResult::not_accepting();
    }
    // Dropped only once the commit stands, so a begin that failed in the store can be retried with
    // the same nonce.
    begin_nonces_->forget(nonce);
    logger()->info("replacement {} begun: the chain is frozen", auth->get("replacement_id"));
    return answer;
  });
}

// Fixes on the surviving CA which new CA may join and which frozen chain it must import. The
// object is checked against the open replacement, the profile, the head and the manifest, and the
// later commit is compared with what is stored here.
ControlResult ControlIntake::replace_prepare(ByteView canonical, const Signatures& signatures) {
  const std::lock_guard guard(lock_);
  return run_guarded("replacement prepare", [&]() -> ControlResult {
    const std::optional<Authenticated> auth =
        authenticate(canonical, signatures, "replace.prepare");
    if (!auth) return ControlResult::not_accepting();
    if (std::optional<ControlResult> stored = replay_stored(*auth, false)) return *stored;

    const StoreState& state = auth->state;
    const DecodedObject& profile = auth->profile;
    const std::string& replacement_id = auth->get("replacement_id");
    const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
    if (!row) return reject(*auth, "wrong_state");
    // One prepare per replacement: a non-empty prepare_hash means another one was already stored.
    // An identical resend has been answered by replay_stored before this point.
    if (row->state != "open" || !row->prepare_hash.empty()) {
      return reject(*auth, "already_closed");
    }
    if (state.ca_state != "RECONFIGURING") {
      return reject(*auth, "wrong_state");
    }
    if (auth->get("prev_profile_hash") != profile.hash()) return reject(*auth, "wrong_profile");
    // Both numbers must go up by exactly one: generation 3 and epoch 7 require next_generation 4
    // and next_epoch 8.
    if (auth->get("generation") != profile.get("pair_generation") ||
        auth->get("epoch") != profile.get("epoch") ||
        successor(profile.get("pair_generation")) != auth->get("next_generation") ||
        successor(profile.get("epoch")) != auth->get("next_epoch")) {
      return reject(*auth, "wrong_epoch");
    }
    // The prepare names the failed CA by key fingerprint, so the standby key of the profile has to
    // be converted before it can be compared.
    const std::string failed_fp = profile_key_fp(profile, "standby_record_pub");
    const std::string& new_ca_id = auth->get("new_ca_id");
    const std::string& new_pub = auth->get("new_record_pub");
    // The survivor must be the active CA of the profile and the failed one its standby. The new CA
    // must differ from both in id and in key, so neither member of the old pair can be named as
    // its own replacement.
    if (auth->get("survivor_ca_id") != profile.get("active_ca_id") ||
        auth->get("survivor_record_pub") != profile.get("active_record_pub") ||
        auth->get("survivor_ssh_fp") != profile.get("active_ssh_fp") ||
        auth->get("failed_ca_id") != profile.get("standby_ca_id") ||
        auth->get("failed_record_fp") != failed_fp || new_ca_id == profile.get("active_ca_id") ||
        new_ca_id == profile.get("standby_ca_id") || new_pub == profile.get("active_record_pub") ||
        new_pub == profile.get("standby_record_pub")) {
      return reject(*auth, "identity_mismatch");
    }
    const auto [pending_hash, pending_at] = pending_fields(store_);
    // The prepare must describe the frozen chain exactly, including the snapshot manifest and the
    // command in flight. With no command in flight both pending fields must be empty.
    if (auth->get("seq") != std::to_string(state.head_seq) ||
        auth->get("hash") != state.head_hash ||
        auth->get("manifest_hash") != store_.manifest_for(replacement_id).hash() ||
        auth->get("pending_cmd_hash") != pending_hash ||
        auth->get("pending_received_at") != pending_at) {
      return reject(*auth, "head_moved");
    }
    const std::string& nonce = auth->get("nonce");
    // A spent nonce is looked up in the log before the in-memory set, which gives it its own code.
    if (nonce_in_log(nonce)) return reject(*auth, "nonce_used");
    if (!prepare_nonces_ || !prepare_nonces_->answered(nonce)) {
      return reject(*auth, "nonce_unknown");
    }

    // The profile does not change until the replacement commit, so the current hash is reported.
    ControlResult answer = reply(*auth, ControlResult::STORED, "", profile.hash());
    try {
      store_.commit_replacement_prepare(auth->ctl1, auth->sig, *answer.object(), *answer.sig());
    } catch (const std::exception& e) {
      logger()->error("replacement prepare refused after all checks: {}", e.what());
      return ControlResult::not_accepting();
    }
    prepare_nonces_->forget(nonce);
    logger()->info("replacement {} prepared for new CA {}", replacement_id, new_ca_id);
    return answer;
  });
}

// Closes an open replacement, whether or not a prepare was stored for it, and answers with the
// unchanged profile.
ControlResult ControlIntake::replace_abort(ByteView canonical, const Signatures& signatures) {
  const std::lock_guard guard(lock_);
  return run_guarded("replacement abort", [&]() -> ControlResult {
    const std::optional<Authenticated> auth = authenticate(canonical, signatures, "replace.abort");
    if (!auth) return ControlResult::not_accepting();
    if (std::optional<ControlResult> stored = replay_stored(*auth, false)) return *stored;

    // The row is judged before the CA state, so that aborting a replacement that is already closed
    // gives already_closed even though the CA may have left RECONFIGURING.
    const std::optional<ReplacementRow> row = store_.replacement(auth->get("replacement_id"));
    if (!row) return reject(*auth, "wrong_state");
    if (row->state != "open") return reject(*auth, "already_closed");
    if (auth->state.ca_state != "RECONFIGURING") return reject(*auth, "wrong_state");

    ControlResult answer = reply(*auth, ControlResult::STORED, "", auth->profile.hash());
    try {
      store_.commit_replacement_abort(auth->ctl1, auth->sig, *answer.object(), *answer.sig());
    } catch (const std::exception& e) {
      logger()->error("replacement abort refused after all checks: {}", e.what());
      return ControlResult::not_accepting();
    }
    // The row was read before the commit and still holds the state from before the freeze, which
    // is where the log line gets it.
    logger()->info("replacement {} aborted: back to {}", auth->get("replacement_id"),
                   row->pre_state);
    return answer;
  });
}

// Runs in two stages: the commit of the new profile, then, if one is attached, the new CA's
// acknowledgement. The acknowledgement can also come later with a resend of the same commit, so
// both paths end in answer_with_cack.
ControlResult ControlIntake::replace_commit(ByteView canonical, const Signatures& signatures,
                                            const ControlAttachments& attachments) {
  const std::lock_guard guard(lock_);
  return run_guarded("replacement commit", [&]() -> ControlResult {
    const std::optional<Authenticated> auth =
        authenticate(canonical, signatures, "replace.commit");
    if (!auth) return ControlResult::not_accepting();
    const std::string& replacement_id = auth->get("replacement_id");
    const std::string commit_hash = auth->ctl1.hash();

    // A resent commit: the stored ctlcst1, and the acknowledgement it may now carry.
    for (const SignedObject& object : store_.control_objects(auth->get("control_id"))) {
      // replay_stored does not fit here, because it looks for a ctlr1 under the control_id, while
      // the answer to a commit is a ctlcst1 found under the replacement_id.
      if (object.object.tag() != "ctl1") continue;
      if (object.object.canonical() != auth->ctl1.canonical()) {
        return reject(*auth, "already_closed");
      }
      for (const SignedObject& reply : store_.control_objects(replacement_id)) {
        // The replacement_id may have other objects filed under it, so both the tag and the hash
        // of this very commit must match.
        if (reply.object.tag() != "ctlcst1" || reply.object.get("commit_hash") != commit_hash) {
          continue;
        }
        return answer_with_cack(*auth, attachments,
                                ControlResult::stored(reply.object, reply.sig));
      }
      logger()->error("stored commit ctl1 has no ctlcst1");
      return ControlResult::not_accepting();
    }

    const StoreState& state = auth->state;
    const DecodedObject& profile = auth->profile;
    const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
    if (!row) return reject(*auth, "wrong_state");
    if (row->state != "open") return reject(*auth, "already_closed");
    // An empty prepare_hash means no prepare was stored, so there is no new CA that a commit could
    // admit.
    if (state.ca_state != "RECONFIGURING" || row->prepare_hash.empty()) {
      return reject(*auth, "wrong_state");
    }
    if (auth->get("prev_profile_hash") != profile.hash()) return reject(*auth, "wrong_profile");
    // The row holds the numbers fixed by the prepare; the commit must repeat them instead of
    // choosing its own.
    if (auth->get("pair_generation") != row->next_generation ||
        auth->get("epoch") != row->next_epoch) {
      return reject(*auth, "wrong_epoch");
    }
    // The active side must equal the current profile, since the survivor stays active, and the
    // standby side must equal the new CA named in the prepare.
    if (auth->get("prepare_hash") != row->prepare_hash ||
        auth->get("active_ca_id") != profile.get("active_ca_id") ||
        auth->get("active_record_pub") != profile.get("active_record_pub") ||
        auth->get("active_ssh_fp") != profile.get("active_ssh_fp") ||
        auth->get("standby_ca_id") != row->new_ca_id ||
        auth->get("standby_record_pub") != row->new_record_pub ||
        auth->get("standby_ssh_fp") != row->new_ssh_fp) {
      return reject(*auth, "identity_mismatch");
    }
    if (auth->get("seq") != std::to_string(state.head_seq) ||
        auth->get("hash") != state.head_hash) {
      return reject(*auth, "head_moved");
    }

    // The new CA's ready must describe exactly the frozen state this CA holds.
    const Bytes new_pub = hex_decode(row->new_record_pub);
    const std::string new_fp = fingerprint_p256(new_pub);
    // Built from this CA's own manifest and state hash, not read from the attachment. If the new
    // CA arrived at another table, its bytes differ and the commit is rejected.
    const DecodedObject expected_ready =
        make_ctlready(profile.get("deployment_id"), replacement_id, row->prepare_hash,
                      store_.manifest_for(replacement_id).hash(), state.state_hash,
                      row->new_ca_id, new_fp);
    const auto ready = attachments.find("ready");
    // Four conditions are needed: the ready is attached, its bytes equal the expected ones, the
    // commit names its hash, and the new CA's key signed it. The missing attachment is tested
    // first because the later terms use the iterator.
    if (ready == attachments.end() || ready->second.canonical != expected_ready.canonical() ||
        auth->get("ready_hash") != expected_ready.hash() ||
        verify_with_identity(new_pub, expected_ready.canonical(), ready->second.sig,
                                        new_fp)) {
      return reject(*auth, "identity_mismatch");
    }

    const DecodedObject next = profile_from_ctl1(auth->ctl1, profile.get("deployment_id"));
    // States the commit under the hash of the next profile, so the survivor's signature covers the
    // profile it is about to adopt.
    DecodedObject cst = make_ctlcst(profile.get("deployment_id"), replacement_id, commit_hash,
                                    state.ca_id, state.ca_record_fp, next.hash());
    Bytes cst_sig = signer_.sign(cst.canonical());
    try {
      // Commit, ready, statement and profile go to the store in one call, so a resend can find the
      // ctlcst1 next to the ctl1.
      store_.commit_replacement_commit(auth->ctl1, auth->sig, expected_ready, ready->second.sig,
                                       cst, cst_sig, next);
    } catch (const std::exception& e) {
      logger()->error("replacement commit refused after all checks: {}", e.what());
      return ControlResult::not_accepting();
    }
    logger()->info("replacement {} committed: new profile epoch {}", replacement_id,
                   next.get("epoch"));
    // auth still holds the state and profile from before the commit; answer_with_cack and
    // apply_cack read both again where they need them.
    return answer_with_cack(*auth, attachments,
                            ControlResult::stored(std::move(cst), std::move(cst_sig)));
  });
}

// By now the commit is already stored, so a refused acknowledgement does not undo it. The same
// commit can be sent again with another acknowledgement.
ControlResult ControlIntake::answer_with_cack(const Authenticated& auth,
                                              const ControlAttachments& attachments,
                                              ControlResult stored_cst) {
  const auto attached = attachments.find("cack");
  // Without an acknowledgement the commit statement alone is the answer.
  if (attached == attachments.end()) return stored_cst;
  std::optional<std::string> refusal;
  try {
    // Malformed bytes and failed checks come back as a code and lead to a signed rejection; an
    // exception is treated as a failure of this CA and is answered unsigned.
    refusal = apply_cack(auth, attached->second);
  } catch (const std::exception& e) {
    logger()->error("cack refused after all checks: {}", e.what());
    return ControlResult::not_accepting();
  }
  if (!refusal) return stored_cst;
  // The commit itself may have changed the profile in this very operation: the rejection
  // speaks for the state as it is now.
  Authenticated now = auth;
  // Only the state and profile are replaced. The ctl1 stays, so the rejection still names the
  // control object that was sent.
  now.state = *store_.state();
  now.profile = store_.profile();
  return reject(now, *refusal);
}

// Builds the one acknowledgement this CA would accept and compares the attached bytes with it,
// then signs a command in flight again on the new profile and stores both together.
std::optional<std::string> ControlIntake::apply_cack(const Authenticated& auth,
                                                     const ControlAttachment& attached) {
  std::optional<DecodedObject> cack;
  try {
    cack = decode(attached.canonical);
  } catch (const ValueError&) {
    // Caught here because the commit was properly signed: a broken attachment should give a signed
    // rejection, not the unsigned answer of run_guarded.
    return "identity_mismatch";
  }
  const std::string& replacement_id = auth.get("replacement_id");
  const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
  // The replacement must already be committed, which holds on both paths into this method when the
  // store kept the commit.
  if (!row || row->state != "committed") return "wrong_state";
  // Taken before: in effect, as long as it is the very acknowledgement that was taken.
  if (!row->cack_canonical.empty()) {
    if (row->cack_canonical == to_string(cack->canonical())) return std::nullopt;
    return "identity_mismatch";
  }
  // Re-read: a commit earlier in this operation has changed the state and the profile.
  const std::optional<StoreState> state = store_.state();
  // Only the latest replacement can be acknowledged. An older commit that is resent would
  // otherwise end a freeze that belongs to a newer replacement.
  if (!state || state->ca_state != "RECONFIGURING" ||
      store_.latest_replacement_id() != replacement_id) {
    return "wrong_state";
  }
  const DecodedObject profile = store_.profile();
  const Bytes new_pub = hex_decode(row->new_record_pub);
  const std::string new_fp = fingerprint_p256(new_pub);
  // The profile read above is the new one, so the expected bytes carry its hash; the new CA put
  // next.hash() in the same place when it signed.
  const DecodedObject expected = make_ctlcack(profile.get("deployment_id"), replacement_id,
                                              row->commit_hash, row->new_ca_id, new_fp,
                                              profile.hash());
  if (cack->canonical() != expected.canonical() ||
      verify_with_identity(new_pub, expected.canonical(), attached.sig, new_fp)) {
    return "identity_mismatch";
  }

  // Stays absent when no command is in flight; the acknowledgement is then stored without a new
  // record.
  std::optional<Recommit> recommit;
  if (const std::optional<StoredInflight> inflight = store_.inflight()) {
    const Command command =
        parse_command(inflight->command_canonical, inflight->command_signatures);
    const Table table = store_.table();
    // The command was received before the freeze and is checked again against the present table
    // and head. Its original received_at is used, so the time spent frozen does not count against
    // it.
    const CheckResult checked =
        check_command(table, command,
                      Head{static_cast<std::uint64_t>(state->head_seq), state->head_hash},
                      inflight->received_at);
    if (!checked.accepted()) {
      // Returning here leaves the acknowledgement unstored, so it can be sent again.
      logger()->error("pending command no longer passes check_command ({}); S stays frozen",
                      checked.refusal);
      return "wrong_state";
    }
    // The record carries the hash of the table that results from the command, not of the table as
    // it is now. That resulting table goes into the Recommit beside it.
    DecodedObject record =
        recommit_record(*state, command, checked.table->state_hash(), inflight->received_at);
    Bytes record_sig = signer_.sign(record.canonical());
    recommit = Recommit{std::move(record), std::move(record_sig), *checked.table};
  }
  // The acknowledgement and the new record go in with one call, so the store is not asked to take
  // one without the other.
  store_.commit_replacement_cack(replacement_id, expected, attached.sig, recommit);
  logger()->info("replacement {} acknowledged by the new standby: {}", replacement_id,
                 recommit ? "the command in flight is signed again on the new profile"
                          : "ready");
  return std::nullopt;
}

// ---- the new CA ----

ControlResult ControlIntake::new_ca_prepare(ByteView canonical, const Signatures& signatures) {
  {
    // The mutex protects only the flag and is released at once, so a second prepare is refused
    // here instead of waiting for the fetch to end.
    const std::lock_guard fetch_guard(fetch_mutex_);
    if (fetching_) return ControlResult::not_accepting();
    fetching_ = true;
  }
  // Clears the flag on each way out, exceptions included. It is declared after the flag was set,
  // so a prepare refused above does not clear the flag of the one still fetching.
  struct ClearFetch {
    ControlIntake& intake;
    ~ClearFetch() {
      const std::lock_guard fetch_guard(intake.fetch_mutex_);
      intake.fetching_ = false;
    }
  } clear_fetch{*this};
  return run_guarded("new CA prepare", [&]() -> ControlResult {
    const DecodedObject prepare = decode(canonical);
    const auto sig = signatures.find("sig");
    // These checks cover only whether the prepare names the pinned root and this CA's own key. The
    // signature is checked in new_ca_fetch before the surviving CA is asked for anything.
    if (sig == signatures.end() || prepare.tag() != "ctl1" || prepare.kind() != "replace.prepare" ||
        prepare.get("root_fp") != expected_root_fp_ ||
        fingerprint_p256(hex_decode(prepare.get("new_record_pub"))) != own_record_fp_) {
      return ControlResult::not_accepting();
    }
    {
      // The inner block ends the lock before the fetch; a guard at function level would hold it
      // throughout.
      const std::lock_guard guard(lock_);
      if (std::optional<ControlResult> stored = new_ca_prepare_stored(prepare)) return *stored;
    }
    // The fetch runs without the intake lock: it may take minutes for a long chain, and the
    // signing gate, which shares the lock, must go on refusing by the state meanwhile.
    std::optional<FetchedSnapshot> fetched = new_ca_fetch(prepare, sig->second);
    if (!fetched) return ControlResult::not_accepting();
    // Taken again for the import. The store was last seen empty before the fetch, which is why the
    // import has to test that once more.
    const std::lock_guard guard(lock_);
    return new_ca_import(prepare, sig->second, *fetched);
  });
}

// The caller must hold lock_. An absent result lets the caller go on to the fetch, so each refusal
// has to be returned as a filled result.
std::optional<ControlResult> ControlIntake::new_ca_prepare_stored(const DecodedObject& prepare) {
  const std::optional<StoreState> state = store_.state();
  if (!state) {
    // Checked here because new_ca_fetch dereferences the port without a test of its own.
    if (!snapshots_) return ControlResult::not_accepting();
    return std::nullopt;
  }
  // A prepare resent after the import gets the stored ready; anything else is refused.
  if (state->ca_state != "PREPARED") return ControlResult::not_accepting();
  const std::string& replacement_id = prepare.get("replacement_id");
  const std::optional<SignedObject> ready = store_.ctlready(replacement_id);
  const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
  // The stored prepare must equal the resent one byte for byte, so another prepare for the same
  // replacement does not obtain this ready.
  if (!ready || !row || row->prepare_canonical != to_string(prepare.canonical())) {
    return ControlResult::not_accepting();
  }
  return ControlResult::stored(ready->object, ready->sig);
}

// Runs without the intake lock and writes nothing to the store. An absent result covers a bad
// signature, an unavailable snapshot and one that fails verification; the log tells them apart.
std::optional<FetchedSnapshot> ControlIntake::new_ca_fetch(const DecodedObject& prepare,
                                                           ByteView prepare_sig) {
  const std::string& replacement_id = prepare.get("replacement_id");
  const std::string own_pub_hex = hex_encode(signer_.public_key_raw());
  try {
    // Nothing is asked of the surviving CA for a prepare the root did not sign.
    authenticate_prepare(prepare, prepare_sig, expected_root_fp_, own_pub_hex);
  } catch (const ChainError& e) {
    logger()->warn("new CA prepare not accepted: {}", e.what());
    return std::nullopt;
  }
  // The callback captures this count by reference and runs during fetch_snapshot, so it must be
  // declared outside the lambda to survive between calls.
  std::int64_t logged = 0;
  const SnapshotProgress progress = [&](std::int64_t verified, std::int64_t total) {
    // A count of zero announces the total; later calls are thinned out. If 12000 records were
    // reported one at a time, lines would appear at 5000, 10000 and 12000.
    if (verified == 0) {
      logger()->info("fetching the snapshot of replacement {}: {} records to verify",
                     replacement_id, total);
    } else if (verified == total || verified - logged >= SNAPSHOT_PROGRESS_RECORDS) {
      logged = verified;
      logger()->info("snapshot of replacement {}: {} of {} records verified", replacement_id,
                     verified, total);
    }
  };
  try {
    // SnapshotUnavailable has its own handler ahead of the general one, so a snapshot that is not
    // available is a warning and other failures are errors.
    return fetch_snapshot(*snapshots_, prepare, prepare_sig, expected_root_fp_, own_pub_hex,
                          progress);
  } catch (const SnapshotUnavailable& e) {
    logger()->warn("snapshot for replacement {} is not available: {}", replacement_id, e.what());
  } catch (const std::exception& e) {
    logger()->error("snapshot import refused: {}", e.what());
  }
  return std::nullopt;
}

// The caller must hold lock_. Signs the readiness statement and stores it with the verified chain,
// so a ready is handed out only when the import behind it is stored.
ControlResult ControlIntake::new_ca_import(const DecodedObject& prepare, ByteView prepare_sig,
                                           const FetchedSnapshot& fetched) {
  const std::string& replacement_id = prepare.get("replacement_id");
  try {
    const std::string own_pub_hex = hex_encode(signer_.public_key_raw());
    const VerifiedSnapshot& verified = fetched.verified;
    // The state hash comes from the table obtained by verifying the snapshot. The surviving CA
    // compares it with its own in replace_commit, which shows whether both hold the same table.
    DecodedObject ready = make_ctlready(prepare.get("deployment_id"), replacement_id,
                                        prepare.hash(), verified.manifest.hash(),
                                        verified.table.state_hash(), prepare.get("new_ca_id"),
                                        own_record_fp_);
    Bytes ready_sig = signer_.sign(ready.canonical());
    // The store refuses unless it is still empty: nothing else may have begun on it meanwhile.
    store_.commit_snapshot_import(fetched.header, *fetched.chain, prepare, prepare_sig, ready,
                                  ready_sig, verified.table, verified.profile_ctl1_hashes,
                                  expected_root_fp_, own_pub_hex);
    logger()->info("snapshot of replacement {} verified and imported: {} records",
                   replacement_id, fetched.chain->size());
    // The same object and signature that the store received, so a later resend returns the same
    // answer from ctlready.
    return ControlResult::stored(std::move(ready), std::move(ready_sig));
  } catch (const std::exception& e) {
    logger()->error("snapshot import refused: {}", e.what());
    return ControlResult::not_accepting();
  }
}

// Makes the new CA the standby once the root has signed the commit. Authentication is written out
// here because authenticate refuses a CA in PREPARED, and each refusal is unsigned. The only
// object signed is the acknowledgement at the end.
ControlResult ControlIntake::new_ca_commit(ByteView canonical, const Signatures& signatures) {
  const std::lock_guard guard(lock_);
  try {
    const DecodedObject commit = decode(canonical);
    const auto sig = signatures.find("sig");
    const std::optional<StoreState> state = store_.state();
    // PREPARED is the state for a first commit; STANDBY is accepted for a resend. The signature
    // lookup is tested first because sig is dereferenced further down.
    if (sig == signatures.end() || commit.tag() != "ctl1" || commit.kind() != "replace.commit" ||
        !state || (state->ca_state != "PREPARED" && state->ca_state != "STANDBY")) {
      return ControlResult::not_accepting();
    }
    const DecodedObject profile = store_.profile();
    const std::optional<Row> root = store_.table().root();
    // The root comes from the table that was imported with the snapshot, and the import was tied
    // to the pinned fingerprint.
    if (!root || root->get("root_fp") != commit.get("root_fp") ||
        commit.get("deployment_id") != profile.get("deployment_id") ||
        verify_with_identity(hex_decode(root->get("root_pubkey_hex")),
                                        commit.canonical(), sig->second, root->get("root_fp"))) {
      return ControlResult::not_accepting();
    }
    const std::string& replacement_id = commit.get("replacement_id");
    const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
    if (!row) return ControlResult::not_accepting();
    // The commit took effect earlier. Only the identical commit gets the stored acknowledgement;
    // another one for the same replacement gets nothing.
    if (row->state == "committed") {
      bool same_commit = false;
      for (const SignedObject& object : store_.control_objects(commit.get("control_id"))) {
        if (object.object.tag() == "ctl1") {
          // The first ctl1 under the control_id decides. If none is found, same_commit stays false
          // and the commit is refused.
          same_commit = object.object.canonical() == commit.canonical();
          break;
        }
      }
      if (!same_commit) return ControlResult::not_accepting();
      for (const SignedObject& object : store_.control_objects(replacement_id)) {
        if (object.object.tag() == "ctlcack1") return ControlResult::stored(object.object, object.sig);
      }
      return ControlResult::not_accepting();
    }
    // The commit must build on the very prepare that led to the import.
    if (row->state != "open" || row->prepare_hash.empty() ||
        commit.get("prepare_hash") != row->prepare_hash) {
      return ControlResult::not_accepting();
    }
    const std::optional<SignedObject> ready = store_.ctlready(replacement_id);
    // Shows that the root saw the readiness this CA signed, and so the table hash in it, before it
    // admitted this CA.
    if (!ready || commit.get("ready_hash") != ready->object.hash()) {
      return ControlResult::not_accepting();
    }
    if (commit.get("prev_profile_hash") != profile.hash()) return ControlResult::not_accepting();
    const DecodedObject next = profile_from_ctl1(commit, profile.get("deployment_id"));
    // The next generation and epoch were fixed by the prepare, and the commit may not move them.
    if (next.get("pair_generation") != row->next_generation ||
        next.get("epoch") != row->next_epoch) {
      return ControlResult::not_accepting();
    }
    const DecodedObject prepare = decode(row->prepare_canonical);
    // The survivor is compared with the prepare kept from the import, and the standby fields with
    // the row. The imported profile still names the failed CA as standby, so it cannot serve for
    // that half.
    if (next.get("active_ca_id") != prepare.get("survivor_ca_id") ||
        next.get("active_record_pub") != prepare.get("survivor_record_pub") ||
        next.get("active_ssh_fp") != prepare.get("survivor_ssh_fp") ||
        next.get("standby_ca_id") != row->new_ca_id ||
        next.get("standby_record_pub") != row->new_record_pub ||
        next.get("standby_ssh_fp") != row->new_ssh_fp) {
      return ControlResult::not_accepting();
    }
    // The chain must still end where the snapshot ended; with a later head this CA would become
    // standby without the records in between.
    if (commit.get("seq") != std::to_string(state->head_seq) ||
        commit.get("hash") != state->head_hash) {
      return ControlResult::not_accepting();
    }
    // Carries the hash of the next profile. apply_cack on the surviving CA rebuilds these bytes
    // from its own data, so each field must come out the same on both sides.
    DecodedObject cack = make_ctlcack(
        profile.get("deployment_id"), replacement_id, commit.hash(), row->new_ca_id,
        fingerprint_p256(hex_decode(row->new_record_pub)), next.hash());
    Bytes cack_sig = signer_.sign(cack.canonical());
    // Stores the commit, the acknowledgement and the new profile in one call; a resend then finds
    // the acknowledgement under the replacement_id.
    store_.commit_replacement_commit_new(commit, sig->second, cack, cack_sig, next);
    logger()->info("replacement {} committed: this CA is now the standby", replacement_id);
    return ControlResult::stored(std::move(cack), std::move(cack_sig));
  } catch (const std::exception& e) {
    logger()->error("new CA commit refused: {}", e.what());
    return ControlResult::not_accepting();
  }
}

}  // namespace ca_service::chain
