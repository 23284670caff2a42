// Activation and CA replacement as the surviving CA and the standby see them: the reads of
// replacement data, the manifest the surviving CA fixes at begin, and the commits of begin,
// prepare, abort, activation, commit and the new CA's acknowledgement. Each commit reads like
// its list of checks (first failure wins), then writes everything, the CA-state change
// included, in one transaction; every refusal comes before the transaction. The snapshot and
// the new CA's commits are in perm_store_snapshot.cpp.

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/store/perm_store_internal.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {

using detail::field_of;
using detail::is_ctl1;
using detail::key_fp;
using detail::signature_fault;
using detail::text_of;

namespace detail {

// The signature is checked over the object's canonical bytes, so sender and verifier must agree on
// that exact form. Decoding the key is the step caught here; its failure becomes an ordinary
// failure code, so callers have one refusal path instead of an exception to handle.
std::optional<std::string> signature_fault(std::string_view pub_hex, const DecodedObject& object,
                                           ByteView sig, std::string_view signer_fp) {
  Bytes pub;
  try {
    pub = hex_decode(pub_hex);
  } catch (const ValueError&) {
    return std::string("bad_signature");
  }
  return verify_with_identity(pub, object.canonical(), sig, signer_fp);
}

// Folds a malformed key into a plain value, so callers can compare the result with a known
// fingerprint or pass it on as a signer identity without a try block.
std::string key_fp(std::string_view pub_hex) {
  try {
    return fingerprint_hex(pub_hex);
  } catch (const ValueError&) {
    return {};
  }
}

}  // namespace detail

namespace {

// A decimal text as an unsigned integer, when it is one.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars skips no whitespace and takes no plus sign, and for an unsigned target no minus
  // sign. It stops at the first non-digit, hence the end check below: "12x" parses 12 but leaves
  // end at the x and is refused. "18446744073709551616" is one past the 64-bit maximum and sets
  // ec. Leading zeros pass, so "007" gives 7.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- reads ----

std::optional<ReplacementRow> PermStore::read_replacement(std::string_view replacement_id) {
  // Takes no lock of its own; the callers here already hold mutex_. The columns that begin does
  // not insert are filled in by the later steps, and those steps use an empty prepare_hash or
  // cack_canonical to tell that a step has not happened yet.
  auto stmt = db_.cached(
      "SELECT replacement_id, state, pre_state, begin_control_id, closed_by, prepare_hash, "
      "next_generation, next_epoch, new_ca_id, new_record_pub, new_ssh_fp, failed_ca_id, "
      "failed_record_fp, prepare_canonical, prepare_sig, ready_canonical, ready_sig, commit_hash, "
      "cack_canonical, cack_sig FROM perm_replacement WHERE replacement_id = ?");
  stmt->bind(1, replacement_id);
  if (!stmt->step()) return std::nullopt;
  ReplacementRow r;
  // The order of these pointers must match the SELECT list above position by position, and the
  // loop bound must match both. Each target is a string, so a swapped pair would compile and
  // silently put values in the wrong fields.
  std::string* const columns[] = {
      &r.replacement_id,   &r.state,          &r.pre_state,         &r.begin_control_id,
      &r.closed_by,        &r.prepare_hash,   &r.next_generation,   &r.next_epoch,
      &r.new_ca_id,        &r.new_record_pub, &r.new_ssh_fp,        &r.failed_ca_id,
      &r.failed_record_fp, &r.prepare_canonical, &r.prepare_sig,    &r.ready_canonical,
      &r.ready_sig,        &r.commit_hash,    &r.cack_canonical,    &r.cack_sig};
  for (int i = 0; i < 20; ++i) *columns[i] = stmt->column_text(i);
  return r;
}

std::optional<ReplacementRow> PermStore::replacement(std::string_view replacement_id) {
  const std::lock_guard lock(mutex_);
  return read_replacement(replacement_id);
}

std::optional<std::string> PermStore::latest_replacement_id() {
  const std::lock_guard lock(mutex_);
  // The highest rowid stands for the newest replacement, since SQLite normally gives a new row a
  // larger rowid than the existing ones. The acknowledgement commit relies on this to refuse an
  // older replacement.
  auto stmt = db_.cached("SELECT replacement_id FROM perm_replacement ORDER BY rowid DESC LIMIT 1");
  if (!stmt->step()) return std::nullopt;
  return stmt->column_text(0);
}

// Unlike the optional reads around it, this one throws when there is no row, because its result
// feeds directly into the ready object that the commit step expects.
DecodedObject PermStore::manifest_for(std::string_view replacement_id) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, hash FROM perm_manifest WHERE replacement_id = ?");
  stmt->bind(1, replacement_id);
  if (!stmt->step()) throw StoreNotInitialized("replacement has no manifest");
  DecodedObject manifest = decode(stmt->column_text(0));
  // The hash is recomputed from the decoded bytes and compared with the one stored beside them at
  // begin, so a change to either column alone is caught before the manifest is used.
  if (manifest.hash() != stmt->column_text(1)) {
    throw StoreCorrupt("stored manifest hash does not match its bytes");
  }
  return manifest;
}

std::optional<SignedObject> PermStore::ctlready(std::string_view replacement_id) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, sig FROM perm_ctlready WHERE replacement_id = ?");
  stmt->bind(1, replacement_id);
  if (!stmt->step()) return std::nullopt;
  DecodedObject object = decode(stmt->column_text(0));
  // The canonical form is stored as text and decoded as it is, while the signature is raw bytes
  // and therefore kept as base64.
  return SignedObject{std::move(object), b64decode(stmt->column_text(1))};
}

std::optional<WaitingPending> PermStore::waiting_pending() {
  const std::lock_guard lock(mutex_);
  // The table is read as a single slot, id 1. Here the canonical column holds base64, unlike the
  // control objects, whose canonical text is stored directly. Activation uses only the presence of
  // this row, as a reason to refuse.
  auto stmt = db_.cached(
      "SELECT replacement_id, cmd_hash, cmd_id, received_at, canonical, signatures_json "
      "FROM perm_waiting_pending WHERE id = 1");
  if (!stmt->step()) return std::nullopt;
  return WaitingPending{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                        stmt->column_text(3), b64decode(stmt->column_text(4)),
                        detail::parse_signatures_json(stmt->column_text(5))};
}

// ---- shared writers ----

DecodedObject PermStore::build_manifest(std::string_view replacement_id) {
  // Reads the live head, profile, pending command and control log, then stores what it finds, so
  // it belongs inside the caller's transaction. Begin calls it after logging its own control step,
  // which means control_log_hash() is taken with those entries already inserted; reordering the
  // two would change the log the manifest describes.
  const StoreState s = require_state();
  ossl::Sha256 evidence;
  // The digest runs over the decoded hash bytes in chain order, each record followed by its ACK.
  // With head_seq 2 the input is record 1, ACK 1, record 2, ACK 2. With head_seq 0 the loop does
  // not run and the digest is that of empty input. The work grows with the length of the chain.
  for (std::int64_t seq = 1; seq <= s.head_seq; ++seq) {
    const StoredRecord record = read_record(seq);
    const std::optional<StoredAck> stored_ack = ack(seq);
    // A chain with a gap in its ACKs cannot be frozen. When begin is the caller, the exception
    // leaves write_in before own.commit() is reached.
    if (!stored_ack) throw StoreNotInitialized("missing ACK at " + std::to_string(seq));
    evidence.feed(hex_decode(record.hash()));
    evidence.feed(hex_decode(stored_ack->object.hash()));
  }
  // With no pending command the manifest still carries both command fields, as empty text, so its
  // shape does not depend on whether something was in flight.
  const std::optional<StoredPending> p = pending();
  const DecodedObject current = profile();
  DecodedObject manifest = manifest_object(
      current.get("deployment_id"), replacement_id, std::to_string(s.head_seq), s.head_hash,
      s.state_hash, evidence.hex(), control_log_hash(), p ? p->cmd_hash : "",
      p ? p->received_at : "");
  db_.cached("INSERT INTO perm_manifest (replacement_id, canonical, hash) VALUES (?, ?, ?)")
      ->bind(1, replacement_id)
      .bind(2, text_of(manifest.canonical()))
      .bind(3, manifest.hash())
      .run();
  return manifest;
}

// Must run inside the caller's write_in so that the log entries and the state change they justify
// are committed together. The ctl1 and its reply are logged under the same control_id and told
// apart by the entry type. Begin, prepare and activation pass with_nonce as true; abort and commit
// pass false.
void PermStore::log_control_step(const DecodedObject& ctl1, ByteView ctl1_sig,
                                 const DecodedObject& reply, ByteView reply_sig, bool with_nonce) {
  const std::string& control_id = ctl1.get("control_id");
  if (with_nonce) {
    const std::string& nonce = ctl1.get("nonce");
    // The nonce is logged under its own value, with a fingerprint of its decoded bytes where the
    // other entries carry an object hash.
    insert_control_log("nonce", nonce, fingerprint_raw(hex_decode(nonce)));
  }
  insert_control_log("ctl1", control_id, ctl1.hash());
  insert_control_object(ctl1, ctl1_sig);
  insert_control_log("reply", control_id, reply.hash());
  insert_control_object(reply, reply_sig);
}

// Replaces the single current row and also adds to the history, linked to the control object that
// caused the change. It does not touch perm_state, so the caller must update profile_hash and
// epoch there in the same transaction, or the two tables would disagree about the current profile.
void PermStore::set_current_profile(const DecodedObject& profile, std::string_view ctl1_hash) {
  db_.cached("INSERT OR REPLACE INTO perm_profile (id, canonical, hash) VALUES (1, ?, ?)")
      ->bind(1, text_of(profile.canonical()))
      .bind(2, profile.hash())
      .run();
  insert_profile_history(profile, ctl1_hash);
}

namespace {

// The reply a control step must carry: the `ctlr1` that this CA, in state `s`, gives to
// `ctl1` under the profile `profile_hash`.
DecodedObject expected_reply(const StoreState& s, std::string_view deployment_id,
                             const DecodedObject& ctl1, std::string_view kind,
                             std::string_view nonce, std::string_view profile_hash) {
  // The nonce and the profile hash are parameters because the steps differ: abort passes an empty
  // nonce, and activation answers under the profile it is about to install rather than the current
  // one. The state must be the one read before the write, since the reply names the head at that
  // moment.
  return make_control_reply(deployment_id, ctl1.get("control_id"), kind, ctl1.hash(), nonce,
                            "stored", "", s.ca_id, s.ca_record_fp, profile_hash,
                            std::to_string(s.head_seq), s.head_hash);
}

// Refuses `reply` unless it is exactly `expected` and signed by the profile's active key as
// this CA; `what` names the step in the messages.
void require_reply(const DecodedObject& reply, ByteView reply_sig, const DecodedObject& expected,
                   const DecodedObject& profile, const StoreState& s, const std::string& what) {
  // Comparing canonical bytes checks the whole reply at once, so a wrong head, nonce or profile
  // hash gives the same refusal. The signature is checked only after the content matches.
  if (reply.canonical() != expected.canonical()) {
    throw ValueError(what + " ctlr1 does not match the object and state");
  }
  if (const auto code =
          signature_fault(profile.get("active_record_pub"), reply, reply_sig, s.ca_record_fp)) {
    throw ValueError(what + " ctlr1 signature: " + *code);
  }
}

}  // namespace

// ---- begin, prepare, abort ----

DecodedObject PermStore::commit_replacement_begin(const DecodedObject& ctl1, ByteView ctl1_sig,
                                                  const DecodedObject& reply, ByteView reply_sig) {
  // The lock is held from the first check to the commit, so the state that was checked is the
  // state that is changed. write_in locks mutex_ again on the same thread, as do the public reads
  // called from these commits, so the mutex has to be a recursive one.
  const std::lock_guard lock(mutex_);
  if (!is_ctl1(ctl1, "replace.begin")) {
    throw ValueError("replacement begin needs ctl1 kind=replace.begin");
  }
  const std::string& replacement_id = ctl1.get("replacement_id");
  // A row in any state blocks reuse of the identifier, including one closed by an abort.
  if (read_replacement(replacement_id)) throw ValueError("replacement already exists");
  const std::optional<StoreState> s = read_state();
  // RECONFIGURING is not in the list, so a second replacement cannot begin while this CA is frozen
  // by an earlier one. A standby is refused as well.
  if (!s || (s->ca_state != "READY" && s->ca_state != "DEGRADED" && s->ca_state != "PENDING")) {
    throw ValueError("replacement begin needs an active CA");
  }
  const DecodedObject current = profile();
  require_reply(reply, reply_sig,
                expected_reply(*s, current.get("deployment_id"), ctl1, "replace.begin",
                               ctl1.get("nonce"), current.hash()),
                current, *s, "replacement begin");

  // The manifest can only be built inside the transaction but is returned after it. It is filled
  // whenever write_in returns normally, so the dereference at the end is valid.
  std::optional<DecodedObject> manifest;
  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, reply, reply_sig, true);
    // pre_state keeps the state the CA is leaving, so that an abort can put it back: a CA that was
    // DEGRADED at begin becomes DEGRADED again, not READY.
    db_.cached(
           "INSERT INTO perm_replacement (replacement_id, state, pre_state, begin_control_id) "
           "VALUES (?, 'open', ?, ?)")
        ->bind(1, replacement_id)
        .bind(2, s->ca_state)
        .bind(3, ctl1.get("control_id"))
        .run();
    manifest.emplace(build_manifest(replacement_id));
    db_.cached("UPDATE perm_state SET ca_state = 'RECONFIGURING' WHERE id = 1")->run();
  });
  return std::move(*manifest);
}

void PermStore::commit_replacement_prepare(const DecodedObject& ctl1, ByteView ctl1_sig,
                                           const DecodedObject& reply, ByteView reply_sig) {
  const std::lock_guard lock(mutex_);
  if (!is_ctl1(ctl1, "replace.prepare")) {
    throw ValueError("replacement prepare needs ctl1 kind=replace.prepare");
  }
  const std::string& replacement_id = ctl1.get("replacement_id");
  const std::optional<ReplacementRow> row = read_replacement(replacement_id);
  const std::optional<StoreState> s = read_state();
  if (!row || row->state != "open" || !s || s->ca_state != "RECONFIGURING") {
    throw ValueError("replacement is not the open frozen replacement");
  }
  // The prepare hash doubles as the marker that this step is done. A replacement is therefore
  // prepared at most once, and the values the commit is later checked against cannot be swapped by
  // a second prepare.
  if (!row->prepare_hash.empty()) throw ValueError("replacement already prepared");
  const DecodedObject current = profile();
  require_reply(reply, reply_sig,
                expected_reply(*s, current.get("deployment_id"), ctl1, "replace.prepare",
                               ctl1.get("nonce"), current.hash()),
                current, *s, "replacement prepare");

  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, reply, reply_sig, true);
    // The prepared values are copied into their own columns so that the commit checks can compare
    // them without decoding the object again. The row stays 'open' and the CA stays RECONFIGURING,
    // so both commit and abort remain possible.
    db_.cached(
           "UPDATE perm_replacement SET prepare_hash = ?, next_generation = ?, next_epoch = ?, "
           "new_ca_id = ?, new_record_pub = ?, new_ssh_fp = ?, failed_ca_id = ?, "
           "failed_record_fp = ?, prepare_canonical = ?, prepare_sig = ? WHERE replacement_id = ?")
        ->bind(1, ctl1.hash())
        .bind(2, ctl1.get("next_generation"))
        .bind(3, ctl1.get("next_epoch"))
        .bind(4, ctl1.get("new_ca_id"))
        .bind(5, ctl1.get("new_record_pub"))
        .bind(6, ctl1.get("new_ssh_fp"))
        .bind(7, ctl1.get("failed_ca_id"))
        .bind(8, ctl1.get("failed_record_fp"))
        .bind(9, text_of(ctl1.canonical()))
        .bind(10, b64encode(ctl1_sig))
        .bind(11, replacement_id)
        .run();
  });
}

void PermStore::commit_replacement_abort(const DecodedObject& ctl1, ByteView ctl1_sig,
                                         const DecodedObject& reply, ByteView reply_sig) {
  const std::lock_guard lock(mutex_);
  if (!is_ctl1(ctl1, "replace.abort")) {
    throw ValueError("replacement abort needs ctl1 kind=replace.abort");
  }
  const std::string& replacement_id = ctl1.get("replacement_id");
  const std::optional<ReplacementRow> row = read_replacement(replacement_id);
  // Prepare leaves the row open, so an abort is accepted before or after it. Once the replacement
  // is committed the row is no longer open and this check refuses.
  if (!row || row->state != "open") throw ValueError("replacement is not open");
  const std::optional<StoreState> s = read_state();
  if (!s || s->ca_state != "RECONFIGURING") {
    throw ValueError("replacement abort needs RECONFIGURING");
  }
  // A row opened by an import has no state to return to; an abort there is not this commit's.
  if (std::find(CA_STATES.begin(), CA_STATES.end(), row->pre_state) == CA_STATES.end()) {
    throw ValueError("replacement abort needs RECONFIGURING");
  }
  const DecodedObject current = profile();
  // An abort carries no nonce: the expected reply has an empty one, and the step is logged below
  // without a nonce entry.
  require_reply(reply, reply_sig,
                expected_reply(*s, current.get("deployment_id"), ctl1, "replace.abort", "",
                               current.hash()),
                current, *s, "replacement abort");

  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, reply, reply_sig, false);
    db_.cached(
           "UPDATE perm_replacement SET state = 'closed', closed_by = ? WHERE replacement_id = ?")
        ->bind(1, ctl1.get("control_id"))
        .bind(2, replacement_id)
        .run();
    // Undoes the freeze by restoring the state saved at begin. The closed row stays in the table,
    // which keeps its identifier taken.
    db_.cached("UPDATE perm_state SET ca_state = ? WHERE id = 1")->bind(1, row->pre_state).run();
  });
}

// ---- activation ----

void PermStore::commit_activation(const DecodedObject& ctl1, ByteView ctl1_sig,
                                  const DecodedObject& reply, ByteView reply_sig) {
  const std::lock_guard lock(mutex_);
  if (!is_ctl1(ctl1, "activate")) throw ValueError("activation needs a ctl1 kind=activate");
  if (reply.tag() != "ctlr1" || reply.get("kind") != "activate") {
    throw ValueError("activation needs a ctlr1 kind=activate");
  }
  if (waiting_pending()) throw ValueError("a CA holding a waiting P cannot be activated");
  const std::optional<StoreState> s = read_state();
  if (!s) throw StoreNotInitialized("activation needs a genesis");
  if (s->ca_state != "STANDBY") throw ValueError("activation is only accepted on a standby");
  if (s->restart_lock) throw ValueError("activation is refused while the restart lock is set");

  const DecodedObject new_profile = profile_from_ctl1(ctl1, ctl1.get("deployment_id"));
  const DecodedObject current = profile();
  // Ties the activation to one exact predecessor. Once it is committed the current profile has
  // changed, so the same object would fail here as well as on the STANDBY check.
  if (ctl1.get("prev_profile_hash") != current.hash()) {
    throw ValueError("activation prev_profile_hash is not the current profile");
  }
  if (new_profile.get("pair_generation") != current.get("pair_generation")) {
    throw ValueError("activation changes pair_generation");
  }
  const auto epoch = decimal(current.get("epoch"));
  const auto new_epoch = decimal(new_profile.get("epoch"));
  // The order of the tests matters: both values must have parsed before they are dereferenced, and
  // the maximum is excluded before adding 1, which would otherwise wrap to 0. From epoch 7 only 8
  // is accepted; 7 and 9 are refused.
  if (!epoch || !new_epoch || *epoch == UINT64_MAX || *new_epoch != *epoch + 1) {
    throw ValueError("activation epoch is not current + 1");
  }
  if (new_profile.get("active_ca_id") != s->ca_id) {
    throw ValueError("activation does not name this CA as active");
  }
  // Matching the CA id is not enough: the key in the new profile must also hash to this CA's own
  // fingerprint. The reply signature below is verified under that key.
  if (key_fp(new_profile.get("active_record_pub")) != s->ca_record_fp) {
    throw ValueError("activation active key is not this CA's key");
  }
  // The reply names the hash of the new profile, although that profile is not yet stored, together
  // with the head as it stands now.
  if (reply.canonical() != expected_reply(*s, ctl1.get("deployment_id"), ctl1, "activate",
                                          ctl1.get("nonce"), new_profile.hash())
                               .canonical()) {
    throw ValueError("activation ctlr1 does not match the object, state and head");
  }
  if (const auto code = signature_fault(new_profile.get("active_record_pub"), reply, reply_sig,
                                        s->ca_record_fp)) {
    throw ValueError("activation ctlr1 signature: " + *code);
  }

  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, reply, reply_sig, true);
    set_current_profile(new_profile, ctl1.hash());
    // pair_generation is left out of this update because it was checked above to be unchanged. The
    // CA leaves STANDBY for DEGRADED in the same transaction that installs the profile.
    db_.cached(
           "UPDATE perm_state SET ca_state = 'DEGRADED', profile_hash = ?, epoch = ? WHERE id = 1")
        ->bind(1, new_profile.hash())
        .bind(2, new_profile.get("epoch"))
        .run();
  });
}

// ---- replacement commit on the surviving CA ----

ReplacementRow PermStore::check_commit_profile(const DecodedObject& ctl1,
                                              const DecodedObject& new_profile,
                                              CommitSide side) {
  // The side affects only the wording of some refusals; the checks themselves are the same for
  // both. The function takes no lock and writes nothing, so the caller must hold mutex_ through
  // its own write for the returned row to stay true.
  const bool survivor = side == CommitSide::SURVIVOR;
  if (!is_ctl1(ctl1, "replace.commit")) {
    throw ValueError("replacement commit needs ctl1 kind=replace.commit");
  }
  if (new_profile.tag() != "pairprof1") throw ValueError("new profile must be pairprof1");
  std::optional<ReplacementRow> row = read_replacement(ctl1.get("replacement_id"));
  if (!row || row->state != "open") throw ValueError("replacement is not the open replacement");
  // Binds the commit to the one stored prepare, so a commit made for a different set of prepared
  // values is refused.
  if (row->prepare_hash != ctl1.get("prepare_hash")) throw ValueError("commit prepare_hash mismatch");
  const DecodedObject current = profile();
  if (ctl1.get("prev_profile_hash") != current.hash()) {
    throw ValueError("commit does not follow the current profile");
  }
  // The control object and the profile each name a predecessor, and both must be the current
  // profile.
  if (new_profile.get("prev_profile_hash") != current.hash()) {
    throw ValueError(survivor ? "new profile does not follow the current profile"
                              : "commit does not follow the current profile");
  }
  // Generation and epoch are compared as text with what prepare stored, so "8" and "08" do not
  // match.
  if (new_profile.get("pair_generation") != row->next_generation ||
      new_profile.get("epoch") != row->next_epoch) {
    throw ValueError(survivor ? "new profile generation/epoch mismatch"
                              : "commit profile is not the prepared generation/epoch");
  }
  // The profile made current must be the one the root signed, not merely one that follows.
  if (new_profile.canonical() !=
      profile_from_ctl1(ctl1, new_profile.get("deployment_id")).canonical()) {
    throw ValueError("new profile is not the one the commit object makes");
  }
  return std::move(*row);
}

void PermStore::commit_replacement_commit(const DecodedObject& ctl1, ByteView ctl1_sig,
                                          const DecodedObject& ready, ByteView ready_sig,
                                          const DecodedObject& reply, ByteView reply_sig,
                                          const DecodedObject& new_profile) {
  const std::lock_guard lock(mutex_);
  const std::optional<StoreState> s = read_state();
  if (!s || s->ca_state != "RECONFIGURING") throw ValueError("commit needs a RECONFIGURING store");
  const ReplacementRow row = check_commit_profile(ctl1, new_profile, CommitSide::SURVIVOR);
  const std::string& replacement_id = ctl1.get("replacement_id");
  // Taken from the key fixed at prepare, not from the ready object, so the ready object cannot
  // choose the identity it is checked against.
  const std::string new_fp = key_fp(row.new_record_pub);
  // The expected object is rebuilt from this CA's own rows: the stored manifest hash, the current
  // state hash and the prepared identity of the new CA. A ready made against another snapshot or
  // another prepare differs in at least one of these and fails the comparison.
  const DecodedObject expected_ready =
      make_ctlready(new_profile.get("deployment_id"), replacement_id, row.prepare_hash,
                    manifest_for(replacement_id).hash(), s->state_hash, row.new_ca_id, new_fp);
  if (ready.canonical() != expected_ready.canonical()) {
    throw ValueError("ready does not match the frozen state");
  }
  if (signature_fault(row.new_record_pub, ready, ready_sig, new_fp)) {
    throw ValueError("ready signature is bad");
  }
  const DecodedObject expected_cst =
      make_ctlcst(new_profile.get("deployment_id"), replacement_id, ctl1.hash(), s->ca_id,
                  s->ca_record_fp, new_profile.hash());
  if (reply.canonical() != expected_cst.canonical()) {
    throw ValueError("ctlcst1 does not match the commit");
  }
  // The confirmation is verified under the active key of the new profile but with this CA's stored
  // fingerprint as the signer, so the new profile has to keep this CA as the active one.
  if (signature_fault(new_profile.get("active_record_pub"), reply, reply_sig, s->ca_record_fp)) {
    throw ValueError("ctlcst1 signature is bad");
  }

  // ca_state is deliberately absent from these writes: the CA stays RECONFIGURING under its new
  // profile until the new CA's acknowledgement is committed. The row moves to 'committed' in the
  // same transaction, after which neither an abort nor a second commit finds it open.
  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, reply, reply_sig, false);
    db_.cached(
           "UPDATE perm_replacement SET state = 'committed', ready_canonical = ?, ready_sig = ?, "
           "commit_hash = ? WHERE replacement_id = ?")
        ->bind(1, text_of(ready.canonical()))
        .bind(2, b64encode(ready_sig))
        .bind(3, ctl1.hash())
        .bind(4, replacement_id)
        .run();
    set_current_profile(new_profile, ctl1.hash());
    db_.cached(
           "UPDATE perm_state SET pair_generation = ?, epoch = ?, profile_hash = ? WHERE id = 1")
        ->bind(1, new_profile.get("pair_generation"))
        .bind(2, new_profile.get("epoch"))
        .bind(3, new_profile.hash())
        .run();
  });
}

void PermStore::commit_replacement_cack(std::string_view replacement_id, const DecodedObject& cack,
                                        ByteView cack_sig, const std::optional<Recommit>& recommit) {
  const std::lock_guard lock(mutex_);
  const std::optional<StoreState> s = read_state();
  if (!s || s->ca_state != "RECONFIGURING") throw ValueError("cack needs a RECONFIGURING CA");
  const std::optional<ReplacementRow> row = read_replacement(replacement_id);
  // A filled cack_canonical means an acknowledgement was already accepted, so a second one is
  // refused.
  if (!row || row->state != "committed" || !row->cack_canonical.empty() ||
      latest_replacement_id() != replacement_id) {
    throw ValueError("cack is not for the latest committed replacement");
  }
  if (cack.tag() != "ctlcack1" || cack.get("replacement_id") != replacement_id) {
    throw ValueError("cack does not name the replacement");
  }
  const DecodedObject current = profile();
  // The acknowledgement must name both the commit object and the profile that commit installed,
  // which shows that the two CAs ended on the same configuration.
  if (cack.get("commit_hash") != row->commit_hash || cack.get("profile_hash") != current.hash()) {
    throw ValueError("cack does not name the current commit/profile");
  }
  if (signature_fault(row->new_record_pub, cack, cack_sig, key_fp(row->new_record_pub))) {
    throw ValueError("cack signature is bad");
  }
  const std::optional<StoredInflight> flight = inflight();
  // Both directions are refused: a recommit with nothing in flight, and an in-flight command
  // without a recommit. Past this point, having a recommit guarantees that flight has a value,
  // which the dereferences below depend on.
  if (recommit.has_value() != flight.has_value()) {
    throw ValueError("a recommit is required exactly when a command is pending");
  }
  // Covers the remaining case, a pending row with no in-flight copy. Without this check the CA
  // would go to READY with that command still recorded as pending.
  if (!flight && db_.cached("SELECT 1 FROM perm_pending WHERE id = 1")->step()) {
    throw ValueError("a pending command without its bytes cannot be recommitted");
  }
  std::string rows_json;
  if (recommit) {
    const DecodedObject& record = recommit->record;
    const DecodedObject old_record = decode(flight->record_canonical);
    // The record must be the same command in the same chain position, restated under the new
    // profile. Command fields come from the in-flight copy; generation, epoch and active CA come
    // from perm_state, which the commit step has already updated. With head_seq 41 the seq must be
    // "42". The INT64_MAX test comes before the addition, which could otherwise overflow. A
    // missing field compares as absent and never equals a plain string.
    const bool matches =
        record.tag() == "permrec1" && s->head_seq < INT64_MAX &&
        field_of(record, "seq") == std::to_string(s->head_seq + 1) &&
        field_of(record, "prev_hash") == s->head_hash &&
        field_of(record, "cmd_hash") == flight->cmd_hash &&
        field_of(record, "cmd_id") == flight->cmd_id &&
        field_of(record, "cmd_kind") == field_of(old_record, "cmd_kind") &&
        field_of(record, "received_at") == flight->received_at &&
        field_of(record, "deployment_id") == s->deployment_id &&
        field_of(record, "pair_generation") == s->pair_generation &&
        field_of(record, "epoch") == s->epoch &&
        field_of(record, "active_ca_id") == s->ca_id &&
        field_of(record, "active_record_fp") == s->ca_record_fp &&
        field_of(record, "state_hash") == recommit->table.state_hash();
    if (!matches) {
      throw ValueError("recommit record is not the pending command on the current profile");
    }
    if (signature_fault(current.get("active_record_pub"), record, recommit->record_sig,
                        s->ca_record_fp)) {
      throw ValueError("recommit record signature is bad");
    }
    // Computed against the table at the stored head, before the transaction opens, so a failure
    // here leaves nothing half written.
    rows_json = detail::table_changes_json(table(), recommit->table);
  }

  write_in(nullptr, [&] {
    db_.cached(
           "UPDATE perm_replacement SET cack_canonical = ?, cack_sig = ? WHERE replacement_id = ?")
        ->bind(1, text_of(cack.canonical()))
        .bind(2, b64encode(cack_sig))
        .bind(3, replacement_id)
        .run();
    if (recommit) {
      // Only the record, its signature and the table changes are replaced. The command hash, id
      // and received time in the row stay, because the checks above proved that the new record
      // carries the same values.
      db_.cached(
             "UPDATE perm_inflight SET record_canonical = ?, record_sig = ?, table_rows_json = ? "
             "WHERE id = 1")
          ->bind(1, text_of(recommit->record.canonical()))
          .bind(2, b64encode(recommit->record_sig))
          .bind(3, rows_json)
          .run();
      // The command now has a record valid under the new profile but is still unfinished, so the
      // CA returns to PENDING; with nothing in flight it goes straight to READY.
      db_.cached("UPDATE perm_state SET ca_state = 'PENDING' WHERE id = 1")->run();
    } else {
      db_.cached("UPDATE perm_state SET ca_state = 'READY' WHERE id = 1")->run();
    }
    // The new standby holds exactly this CA's frozen chain, and nothing else: there is nothing
    // left to reconcile, also for a CA that began the replacement locked.
    db_.cached("UPDATE perm_state SET restart_lock = 0 WHERE id = 1")->run();
  });
}

}  // namespace ca_service::chain
