// The snapshot that carries a surviving CA's chain to the new CA of a replacement: its export
// on the surviving CA, and on the new CA its import and the commit that makes it the standby.
// Each commit reads like its list of checks (first failure wins), then writes everything, the
// CA-state change included, in one transaction; every refusal comes before the transaction.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/store/perm_store_internal.h"

namespace ca_service::chain {

using detail::field_of;
using detail::is_ctl1;
using detail::key_fp;
using detail::RunningDigest;
using detail::signature_fault;
using detail::text_of;

namespace {

// Orders decimal texts without leading zeros as the integers they spell.
bool decimal_less(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number, and equal lengths compare digit by
  // digit. So "9" sorts before "10", which a plain text comparison would reverse.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

// ---- export ----

SnapshotBundle PermStore::export_snapshot(std::string_view replacement_id) {
  // Held until the bundle is complete, so the state, chain, control log and pending command are
  // read with no other holder of mutex_ writing in between.
  const std::lock_guard lock(mutex_);
  const std::optional<ReplacementRow> row = read_replacement(replacement_id);
  if (!row) throw ValueError("unknown replacement");
  if (row->state != "open") throw ValueError("replacement is closed");
  if (row->prepare_hash.empty()) throw ValueError("replacement is not prepared");
  const std::optional<StoreState> s = read_state();
  if (!s || s->ca_state != "RECONFIGURING") throw ValueError("CA is not RECONFIGURING");

  SnapshotBundle bundle;
  // The manifest is the fixed reference for the rest of the export: its control_log_hash decides
  // where the control log ends, and its pending fields must agree with the stored pending command.
  const DecodedObject manifest = manifest_for(replacement_id);
  bundle.manifest = manifest.canonical();

  // Sequence numbers start at 1 and must run to head_seq without a gap. The bundle carries them
  // only as positions, and the import numbers the records again from those positions.
  for (std::int64_t seq = 1; seq <= s->head_seq; ++seq) {
    bundle.records.push_back(read_record(seq));
    bundle.commands.push_back(command(seq));
    std::optional<StoredAck> stored_ack = ack(seq);
    if (!stored_ack) throw StoreNotInitialized("missing ACK at " + std::to_string(seq));
    bundle.acks.push_back(std::move(*stored_ack));
  }

  // The log is exported only up to the entry at which the running digest equals the manifest's
  // hash. With five entries and a match after the third, three are exported and the later two are
  // left out. The comparison happens only after an entry is fed, so an empty log is refused as not
  // reaching the target.
  const std::string& target = manifest.get("control_log_hash");
  RunningDigest digest;
  bool reached = false;
  for (const ControlLogEntry& entry : entries()) {
    // Checked before the hash is hex-decoded into the digest below.
    if (!is_hash(entry.hash)) {
      throw StoreCorrupt(detail::hash_format_message("control log hash"));
    }
    // A nonce has no stored object, so only its text travels; the import computes the entry's hash
    // again from it.
    if (entry.kind == "nonce") {
      bundle.control_log.push_back(ControlLogExport{"nonce", entry.object_id, {}, {}});
    } else {
      // The entry's object_id is not exported for a signed object. The import takes the id from
      // the object's own fields.
      std::optional<SignedObject> object = control_object(entry.hash);
      if (!object) throw StoreCorrupt("control log entry has no stored object");
      bundle.control_log.push_back(
          ControlLogExport{entry.kind, "", object->object.canonical(), std::move(object->sig)});
    }
    // The digest takes the decoded bytes of each entry's hash, not its hex text, and depends on
    // the order of the entries.
    digest.feed(hex_decode(entry.hash));
    if (digest.hex() == target) {
      reached = true;
      break;
    }
  }
  if (!reached) throw ValueError("control log does not reach the manifest's control_log_hash");

  {
    auto stmt = db_.cached("SELECT pair_generation, epoch, canonical, hash FROM perm_profile_history");
    while (stmt->step()) {
      ProfileExport p{{stmt->column_text(0), stmt->column_text(1)}, to_bytes(stmt->column_text(2))};
      // The hash is computed again from the stored text, so a profile whose bytes and hash
      // disagree never enters a bundle.
      if (object_hash(p.canonical) != stmt->column_text(3)) {
        throw StoreCorrupt("stored profile history hash does not match its bytes");
      }
      bundle.profiles.push_back(std::move(p));
    }
  }
  // Generation and epoch are TEXT columns and the query names no order, so the numeric order is
  // made here: generation first, then epoch. The import takes the last profile as the current one,
  // so this order must stay ascending.
  std::sort(bundle.profiles.begin(), bundle.profiles.end(),
            [](const ProfileExport& a, const ProfileExport& b) {
              if (a.key.first != b.key.first) return decimal_less(a.key.first, b.key.first);
              return decimal_less(a.key.second, b.key.second);
            });

  const std::optional<StoredPending> p = pending();
  const std::string& want_hash = manifest.get("pending_cmd_hash");
  const std::string& want_at = manifest.get("pending_received_at");
  // Both directions are checked. A stored pending command must match the manifest's hash and time,
  // and when none is stored both manifest fields must be empty.
  if (p ? (p->cmd_hash != want_hash || p->received_at != want_at)
        : (!want_hash.empty() || !want_at.empty())) {
    throw ValueError("pending command does not match the manifest");
  }
  if (p) {
    // The pending row has only ids, a hash and a time. The command's bytes and signatures come
    // from the in-flight row, which must be for the same command hash.
    std::optional<StoredInflight> flight = inflight();
    if (!flight || flight->cmd_hash != p->cmd_hash) {
      throw ValueError("pending command has no stored command bytes");
    }
    bundle.pending = PendingExport{p->cmd_hash, p->received_at,
                                   std::move(flight->command_canonical),
                                   std::move(flight->command_signatures)};
  }
  return bundle;
}

// ---- the new CA ----

void PermStore::commit_snapshot_import(const SnapshotBundle& bundle, const DecodedObject& prepare,
                                       ByteView prepare_sig, const DecodedObject& ready,
                                       ByteView ready_sig, const Table& table,
                                       const std::map<ProfileKey, std::string>& profile_ctl1_hashes,
                                       std::string_view pinned_root_fp,
                                       std::string_view own_record_pub_hex) {
  const std::lock_guard lock(mutex_);
  // Either a state row or a single chain record is enough to refuse, so an import never mixes with
  // an existing chain.
  if (read_state() || db_.cached("SELECT 1 FROM perm_record LIMIT 1")->step()) {
    throw ValueError("store is not empty");
  }
  if (!is_ctl1(prepare, "replace.prepare")) throw ValueError("import needs a replace.prepare");
  if (ready.tag() != "ctlready1") throw ValueError("ctlready1 is required");
  // Both hashes are computed from the table and manifest bytes passed in, so the ready object is
  // measured against the data at hand and not against a claim in the bundle.
  const std::string state_hash = table.state_hash();
  const std::string manifest_hash = object_hash(bundle.manifest);
  if (ready.get("state_hash") != state_hash) throw ValueError("ctlready1 state_hash mismatch");
  if (ready.get("prepare_hash") != prepare.hash()) throw ValueError("ctlready1 prepare_hash mismatch");
  if (ready.get("manifest_hash") != manifest_hash) {
    throw ValueError("ctlready1 manifest_hash mismatch");
  }
  if (ready.get("new_record_fp") != key_fp(prepare.get("new_record_pub"))) {
    throw ValueError("ctlready1 new_record_fp mismatch");
  }
  if (prepare.get("root_fp") != pinned_root_fp) throw ValueError("prepare is not for the pinned root");
  if (prepare.get("new_record_pub") != own_record_pub_hex) {
    throw ValueError("prepare does not name this CA's key");
  }
  const std::string own_fp = key_fp(own_record_pub_hex);
  // The checks above give a precise message for single fields. This one rebuilds the whole object
  // and compares canonical bytes, which also covers the fields not compared one by one, such as
  // the deployment, replacement and new CA ids.
  const DecodedObject expected =
      make_ctlready(prepare.get("deployment_id"), prepare.get("replacement_id"), prepare.hash(),
                    manifest_hash, state_hash, prepare.get("new_ca_id"), own_fp);
  if (ready.canonical() != expected.canonical()) {
    throw ValueError("ctlready1 is not what this prepare and snapshot produce");
  }
  // signature_fault yields a code when something is wrong and nothing when the signature holds, so
  // a value here means refusal.
  if (const auto code = signature_fault(own_record_pub_hex, ready, ready_sig, own_fp)) {
    throw ValueError("ctlready1 signature: " + *code);
  }
  // The ready object was tied to the bundle's manifest above; this ties the same manifest to the
  // prepare, so all three name one snapshot.
  if (manifest_hash != prepare.get("manifest_hash")) {
    throw ValueError("snapshot manifest is not the prepare's");
  }
  // What the transaction writes is decoded and matched up first, so a malformed bundle is
  // refused before anything is written.
  if (bundle.records.empty() || bundle.records.size() != bundle.commands.size() ||
      bundle.records.size() != bundle.acks.size()) {
    throw ValueError("snapshot segment length mismatch");
  }
  if (bundle.profiles.empty()) throw ValueError("snapshot has no profile history");
  // Each decoded profile is paired with the hash of the ctl1 behind it. The bundle's profiles have
  // no such hash, so the caller supplies it by generation and epoch, and a profile without one is
  // refused.
  std::vector<std::pair<DecodedObject, std::string>> history;
  for (const ProfileExport& p : bundle.profiles) {
    const auto made_by = profile_ctl1_hashes.find(p.key);
    if (made_by == profile_ctl1_hashes.end()) {
      throw ValueError("history profile has no ctl1 hash");
    }
    history.emplace_back(decode(p.canonical), made_by->second);
  }
  // Runs parallel to bundle.control_log, index by index; an empty element marks a nonce. Both
  // branches must append exactly one element, or the writing loop below would pair entries with
  // the wrong objects.
  std::vector<std::optional<DecodedObject>> log_objects;
  for (const ControlLogExport& e : bundle.control_log) {
    if (e.kind == "nonce") {
      if (!is_lower_hex(e.nonce, 64)) throw ValueError("control nonce must be 32 bytes lowercase hex");
      log_objects.emplace_back();
    } else {
      log_objects.emplace_back(decode(e.canonical));
    }
  }
  // The last profile is the current one. Nothing is sorted here, so the bundle has to arrive in
  // the export's ascending order. The reference points into history, which must not grow after
  // this.
  const DecodedObject& current = history.back().first;
  const StoredRecord& last = bundle.records.back();
  std::optional<std::string> pending_cmd_id;
  if (bundle.pending) {
    // The id is read from the command's own bytes, because the bundle's pending part holds only
    // the command's hash, time, bytes and signatures.
    pending_cmd_id = field_of(decode(bundle.pending->canonical), "cmd_id");
    if (!pending_cmd_id) throw ValueError("pending command has no cmd_id");
  }

  write_in(nullptr, [&] {
    for (std::size_t i = 0; i < bundle.records.size(); ++i) {
      // Position i becomes sequence number i + 1, so the first record is stored as 1 and three
      // records end at 3, the head_seq written below.
      insert_chain_entry(static_cast<std::int64_t>(i + 1), bundle.records[i].object,
                         bundle.records[i].sig, bundle.commands[i].object,
                         bundle.commands[i].signatures, bundle.acks[i].object, bundle.acks[i].sig);
    }
    replace_rows(table);
    for (std::size_t i = 0; i < bundle.control_log.size(); ++i) {
      const ControlLogExport& e = bundle.control_log[i];
      if (!log_objects[i]) {
        // The hash is derived from the nonce's decoded bytes. It has to equal the one on the
        // exporting CA, since the control log digest runs over these hashes.
        insert_control_log("nonce", e.nonce, fingerprint_raw(hex_decode(e.nonce)));
        continue;
      }
      const DecodedObject& object = *log_objects[i];
      insert_control_object(object, e.sig);
      // The control_id is preferred, then the replacement_id; an object with neither is logged
      // under an empty id.
      const std::string control_id =
          field_of(object, "control_id").value_or(field_of(object, "replacement_id").value_or(""));
      // The kind follows the object's tag, not the kind named in the bundle: anything other than a
      // ctl1 is logged as a reply. The table accepts no further kinds besides nonce.
      insert_control_log(object.tag() == "ctl1" ? "ctl1" : "reply", control_id, object.hash());
    }
    for (const auto& [profile, ctl1_hash] : history) insert_profile_history(profile, ctl1_hash);
    db_.cached("INSERT INTO perm_profile (id, canonical, hash) VALUES (1, ?, ?)")
        ->bind(1, text_of(current.canonical()))
        .bind(2, current.hash())
        .run();
    if (bundle.pending) {
      // The surviving CA's pending command is parked in its own table, not in perm_pending,
      // together with the replacement it belongs to. Its bytes are stored as base64, unlike the
      // canonical texts of the other objects.
      db_.cached(
             "INSERT INTO perm_waiting_pending (id, replacement_id, cmd_hash, cmd_id, "
             "received_at, canonical, signatures_json) VALUES (1, ?, ?, ?, ?, ?, ?)")
          ->bind(1, prepare.get("replacement_id"))
          .bind(2, bundle.pending->cmd_hash)
          .bind(3, *pending_cmd_id)
          .bind(4, bundle.pending->received_at)
          .bind(5, b64encode(bundle.pending->canonical))
          .bind(6, detail::signatures_json(bundle.pending->signatures))
          .run();
    }
    db_.cached("INSERT INTO perm_ctlready (replacement_id, canonical, sig) VALUES (?, ?, ?)")
        ->bind(1, prepare.get("replacement_id"))
        .bind(2, text_of(ready.canonical()))
        .bind(3, b64encode(ready_sig))
        .run();
    // The row is built from the prepare alone. 'IMPORTED' stands where a surviving CA has its
    // earlier state, and begin_control_id stays empty. The commit later changes 'open' to
    // 'committed'.
    db_.cached(
           "INSERT INTO perm_replacement (replacement_id, state, pre_state, begin_control_id, "
           "prepare_hash, next_generation, next_epoch, new_ca_id, new_record_pub, new_ssh_fp, "
           "failed_ca_id, failed_record_fp, prepare_canonical, prepare_sig) "
           "VALUES (?, 'open', 'IMPORTED', '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind(1, prepare.get("replacement_id"))
        .bind(2, prepare.hash())
        .bind(3, prepare.get("next_generation"))
        .bind(4, prepare.get("next_epoch"))
        .bind(5, prepare.get("new_ca_id"))
        .bind(6, prepare.get("new_record_pub"))
        .bind(7, prepare.get("new_ssh_fp"))
        .bind(8, prepare.get("failed_ca_id"))
        .bind(9, prepare.get("failed_record_fp"))
        .bind(10, text_of(prepare.canonical()))
        .bind(11, b64encode(prepare_sig))
        .run();
    // Generation and epoch are still those of the last profile in the history; the prepare's next
    // values are kept in the replacement row until the commit. The head is the last imported
    // record, and its number equals the count of records. The CA id and key fingerprint are
    // already the new CA's own.
    db_.cached(
           "INSERT INTO perm_state (id, deployment_id, ca_id, ca_record_fp, pair_generation, "
           "epoch, head_seq, head_hash, state_hash, ca_state, restart_lock, genesis_done, "
           "profile_hash) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, 'PREPARED', 0, 1, ?)")
        ->bind(1, current.get("deployment_id"))
        .bind(2, prepare.get("new_ca_id"))
        .bind(3, own_fp)
        .bind(4, current.get("pair_generation"))
        .bind(5, current.get("epoch"))
        .bind(6, static_cast<std::int64_t>(bundle.records.size()))
        .bind(7, last.hash())
        .bind(8, state_hash)
        .bind(9, current.hash())
        .run();
  });
}

void PermStore::commit_replacement_commit_new(const DecodedObject& ctl1, ByteView ctl1_sig,
                                              const DecodedObject& cack, ByteView cack_sig,
                                              const DecodedObject& new_profile) {
  const std::lock_guard lock(mutex_);
  const std::optional<StoreState> s = read_state();
  // PREPARED is the state the import leaves behind, so a commit cannot run before an import. It
  // also cannot run twice, because the transaction below moves the state to STANDBY.
  if (!s || s->ca_state != "PREPARED") throw ValueError("commit needs a PREPARED store");
  // The returned row supplies the new CA's id and record key for the checks below, so they rest on
  // what the import stored and not on the acknowledgement itself.
  const ReplacementRow row = check_commit_profile(ctl1, new_profile, CommitSide::NEW_CA);
  const std::string& replacement_id = ctl1.get("replacement_id");
  const std::string new_fp = key_fp(row.new_record_pub);
  // The acknowledgement is rebuilt from the commit, the stored row and the new profile, then
  // compared as canonical bytes, so a difference in a single field refuses it.
  const DecodedObject expected = make_ctlcack(new_profile.get("deployment_id"), replacement_id,
                                              ctl1.hash(), row.new_ca_id, new_fp,
                                              new_profile.hash());
  if (cack.canonical() != expected.canonical()) {
    throw ValueError("ctlcack1 does not match the commit");
  }
  if (const auto code = signature_fault(row.new_record_pub, cack, cack_sig, new_fp)) {
    throw ValueError("ctlcack1 signature: " + *code);
  }

  write_in(nullptr, [&] {
    log_control_step(ctl1, ctl1_sig, cack, cack_sig, false);
    set_current_profile(new_profile, ctl1.hash());
    db_.cached("UPDATE perm_replacement SET state = 'committed' WHERE replacement_id = ?")
        ->bind(1, replacement_id)
        .run();
    // Generation and epoch move here from the last imported profile to the new one. The head
    // columns and state_hash are not touched by this update, so the standby keeps the chain
    // position it imported.
    db_.cached(
           "UPDATE perm_state SET ca_state = 'STANDBY', profile_hash = ?, pair_generation = ?, "
           "epoch = ? WHERE id = 1")
        ->bind(1, new_profile.hash())
        .bind(2, new_profile.get("pair_generation"))
        .bind(3, new_profile.get("epoch"))
        .run();
  });
}

}  // namespace ca_service::chain
