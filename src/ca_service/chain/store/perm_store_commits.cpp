// The commits that extend the chain, and the write-ahead of a command in flight. Each commit
// reads like its list of checks, then writes everything in one transaction; every refusal comes
// before the transaction, so a refused commit writes nothing.

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/base/quoted.h"
#include "ca_service/chain/control/genesis_reply.h"
#include "ca_service/chain/store/perm_store_internal.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {

using detail::field_of;
using detail::text_of;

namespace {

// One expected field value of an object.
struct Expected {
  // The name only borrows its text, so expectations here are built with string literals. The value
  // owns its text, so it can be built from a temporary such as std::string(GENESIS_PREV_HASH).
  std::string_view name;
  std::string value;
};

// Refuses the first field of `object` that differs from its expectation, with
// "<prefix> <name> is '<actual>', expected '<expected>'".
void require_fields(const DecodedObject& object, std::string_view prefix,
                    const std::vector<Expected>& expected) {
  // The list order decides which mismatch gets reported: checking stops at the first one, so with
  // a wrong epoch and a wrong cmd_id the message names whichever is listed earlier.
  for (const Expected& e : expected) {
    const std::optional<std::string> actual = field_of(object, e.name);
    // An absent field is an empty optional, which equals no string, not even "". A field expected
    // to be "" must therefore be present and empty.
    if (actual != e.value) {
      throw ValueError(std::string(prefix) + " " + std::string(e.name) + " is " +
                       detail::quoted(actual) + ", expected " + quote(e.value));
    }
  }
}

// The record's seq as an integer, when it is one.
std::optional<std::int64_t> seq_of(const DecodedObject& record) {
  const std::optional<std::string> text = field_of(record, "seq");
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  // The end pointer must reach the end of the text, so "12x" is refused although its leading
  // digits parse. An empty text or a number too large for 64 bits sets ec and is refused as well.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// True only for the direct successor: with head_seq 41 the record must say 42, while 41 (a repeat)
// and 43 (a gap) fail. A missing or malformed seq fails too. The INT64_MAX test comes before the
// addition, which would otherwise overflow, and it also covers the head_seq + 1 that the commit
// methods compute after this check.
bool follows(const DecodedObject& record, std::int64_t head_seq) {
  const auto seq = seq_of(record);
  return seq && head_seq < INT64_MAX && *seq == head_seq + 1;
}

// The command's own id: cmd_id of a command object; absent for a `ctl1`.
std::string field_or_empty(const DecodedObject& object, std::string_view name) {
  // Because an absent field becomes "", a command without a cmd_id can only be committed with a
  // record whose own cmd_id is present and empty.
  return field_of(object, name).value_or("");
}

}  // namespace

// Writes the three rows of one chain entry, all under the same seq. It opens no transaction, so it
// must run inside the caller's write_in; otherwise a failure between the inserts could leave a
// record without its command or ACK. The seq parameter must equal the record's own seq field,
// which every caller has checked beforehand.
void PermStore::insert_chain_entry(std::int64_t seq, const DecodedObject& record,
                                   ByteView record_sig, const DecodedObject& command,
                                   const Signatures& command_sigs, const DecodedObject& ack,
                                   ByteView ack_sig) {
  // The separate columns repeat fields that are also inside the canonical text, so they are read
  // from the record itself and cannot disagree with it.
  db_.cached(
         "INSERT INTO perm_record (seq, hash, prev_hash, cmd_id, cmd_kind, cmd_hash, state_hash, "
         "received_at, active_ca_id, active_record_fp, pair_generation, epoch, canonical, sig) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      ->bind(1, seq)
      .bind(2, record.hash())
      .bind(3, record.get("prev_hash"))
      .bind(4, record.get("cmd_id"))
      .bind(5, record.get("cmd_kind"))
      .bind(6, record.get("cmd_hash"))
      .bind(7, record.get("state_hash"))
      .bind(8, record.get("received_at"))
      .bind(9, record.get("active_ca_id"))
      .bind(10, record.get("active_record_fp"))
      .bind(11, record.get("pair_generation"))
      .bind(12, record.get("epoch"))
      .bind(13, text_of(record.canonical()))
      .bind(14, b64encode(record_sig))
      .run();
  db_.cached("INSERT INTO perm_command (seq, canonical, sigs_json) VALUES (?, ?, ?)")
      ->bind(1, seq)
      .bind(2, text_of(command.canonical()))
      .bind(3, detail::signatures_json(command_sigs))
      .run();
  db_.cached("INSERT INTO perm_ack (seq, canonical, sig) VALUES (?, ?, ?)")
      ->bind(1, seq)
      .bind(2, text_of(ack.canonical()))
      .bind(3, b64encode(ack_sig))
      .run();
}

// Makes perm_row equal to the given table, then remembers that table in table_cache_. Callers run
// it inside their transaction and before they write perm_state, because the state read here must
// still describe the rows that perm_row holds at this moment.
void PermStore::replace_rows(const Table& table) {
  // Only the rows that differ are written: a command changes a few rows of a table that grows
  // with the chain. perm_row's primary key is (tag, row_key).
  auto remove = db_.cached("DELETE FROM perm_row WHERE tag = ? AND row_key = ?");
  // One prepared statement serves all rows; the reset after each run makes it ready for the next
  // bind. Removing a key that is not stored changes nothing, which the callers below rely on.
  const auto remove_row = [&](std::string_view tag, std::string_view key) {
    remove->bind(1, tag).bind(2, key).run();
    remove->reset();
  };
  auto insert = db_.cached("INSERT INTO perm_row (tag, row_key, canonical, hash) VALUES (?, ?, ?, ?)");
  const auto insert_row = [&](const Row& row, std::string_view key) {
    insert->bind(1, row.tag())
        .bind(2, key)
        .bind(3, text_of(row.canonical()))
        .bind(4, row.hash())
        .run();
    insert->reset();
  };
  // Read once and used twice: to look up the cached table and to stamp the new one at the end, so
  // both refer to the same version.
  const std::int64_t version = others_version();
  // During genesis the perm_state row is inserted only after this call, so there is no state yet
  // and the slower comparison against the stored hashes is taken.
  const std::optional<StoreState> s = read_state();
  if (const Table* stored = s ? cached_table(*s, version) : nullptr) {
    // perm_row holds the cached table: the difference is the command's own.
    const Table::Changes changes = table.changes_from(*stored);
    for (const auto& [tag, key] : changes.removed) remove_row(tag, join_row_key(key));
    // A put row may be new or changed, and the two are not told apart. Deleting first is harmless
    // for a new key, and for a changed one it avoids a clash with the primary key on insert.
    for (const Row& row : changes.put) {
      const std::string key = row_key(row);
      remove_row(row.tag(), key);
      insert_row(row, key);
    }
  } else {
    // Nothing known in memory: the stored rows' hashes decide what differs.
    std::map<std::pair<std::string, std::string>, std::string> stored_hashes;
    {
      // Loads just the key and hash of each stored row, which is enough to detect a change. The
      // inner block ends this read before the loop below starts to modify the same table.
      auto stmt = db_.cached("SELECT tag, row_key, hash FROM perm_row");
      while (stmt->step()) {
        stored_hashes.emplace(std::pair{stmt->column_text(0), stmt->column_text(1)},
                              stmt->column_text(2));
      }
    }
    // Each row of the new table crosses its key off the stored set. Example: stored a=h1, b=h2,
    // c=h3 and new a=h1, b=h9, d=h4. Row a is skipped, b is removed and inserted again, d is
    // inserted, and c is left over for the final loop to delete.
    for (const Row& row : table.iter_rows()) {
      std::pair<std::string, std::string> key{row.tag(), row_key(row)};
      const auto found = stored_hashes.find(key);
      if (found != stored_hashes.end()) {
        // Compared before the erase, which invalidates the iterator.
        const bool same = found->second == row.hash();
        // Erased even when the row is unchanged: whatever stays in the map is deleted at the end,
        // so an unchanged row left there would be lost.
        stored_hashes.erase(found);
        if (same) continue;
        remove_row(key.first, key.second);
      }
      insert_row(row, key.second);
    }
    for (const auto& [key, hash] : stored_hashes) remove_row(key.first, key.second);
  }
  // Kept in key order, the order a fresh read of perm_row (by tag, then row_key) gives.
  table_cache_ = CachedTable{version, table.state_hash(), table.settled()};
}

// ---- genesis ----

void PermStore::commit_genesis(const DecodedObject& record, ByteView record_sig,
                               const DecodedObject& command, const Signatures& command_sigs,
                               const DecodedObject& profile, const Table& table,
                               const StoreState& state, const DecodedObject& ack, ByteView ack_sig,
                               const std::optional<SignedObject>& control_reply) {
  // Held from the first check to the end of the write, so no other thread taking this mutex can
  // store a genesis between the read_state check and the inserts.
  const std::lock_guard lock(mutex_);
  if (record.tag() != "permrec1") throw ValueError("genesis record must be permrec1");
  if (command.tag() != "ctl1" || command.kind() != "genesis") {
    throw ValueError("genesis command must be ctl1 kind=genesis");
  }
  if (profile.tag() != "pairprof1") throw ValueError("genesis profile must be pairprof1");
  if (ack.tag() != "permack1") throw ValueError("genesis ACK must be permack1");
  if (state.head_seq != 1) throw ValueError("genesis state must be seq 1");
  if (!state.genesis_done) throw ValueError("genesis_done must be set after the standby ACK");
  if (std::find(CA_STATES.begin(), CA_STATES.end(), state.ca_state) == CA_STATES.end()) {
    throw ValueError("unknown CA state " + quote(state.ca_state));
  }
  // Together with the checks that follow, this binds the parts to each other: the table to
  // state_hash, the record to head_hash and the profile to profile_hash. The record's own
  // state_hash and cmd_hash, compared further down, then tie the table and the command to the
  // head.
  if (table.state_hash() != state.state_hash) {
    throw ValueError("genesis table does not match the state_hash");
  }
  if (record.hash() != state.head_hash) {
    throw ValueError("genesis record hash does not match the head");
  }
  if (profile.hash() != state.profile_hash) {
    throw ValueError("genesis profile hash does not match the state");
  }

  const std::string& active_ca_id = profile.get("active_ca_id");
  // The profile carries public keys, not fingerprints, so both fingerprints are derived here for
  // comparison with the state and the record.
  const std::string active_fp = fingerprint_hex(profile.get("active_record_pub"));
  const std::string standby_fp = fingerprint_hex(profile.get("standby_record_pub"));
  // Both CAs of the pair store the same genesis through this method, so the state may name either
  // side.
  if (state.ca_id != active_ca_id && state.ca_id != profile.get("standby_ca_id")) {
    throw ValueError("genesis state ca_id is not in the pair profile");
  }
  if (state.ca_record_fp != active_fp && state.ca_record_fp != standby_fp) {
    throw ValueError("genesis state record key is not in the pair profile");
  }

  // The first record has no predecessor, so seq and prev_hash are fixed values rather than derived
  // from a stored head. The cmd_id comes from control_id because the genesis command is a ctl1.
  require_fields(record, "genesis record",
                 {{"deployment_id", state.deployment_id},
                  {"pair_generation", state.pair_generation},
                  {"epoch", state.epoch},
                  {"seq", "1"},
                  {"prev_hash", std::string(GENESIS_PREV_HASH)},
                  {"cmd_id", command.get("control_id")},
                  {"cmd_kind", "genesis"},
                  {"cmd_hash", command.hash()},
                  {"state_hash", state.state_hash},
                  {"active_ca_id", active_ca_id},
                  {"active_record_fp", active_fp}});

  // A separate exception type lets a caller tell an existing genesis from bad input. It comes
  // after the consistency checks above, so an inconsistent record is reported as a ValueError even
  // when the store already has a genesis.
  if (read_state()) throw StoreAlreadyInitialized("the permission chain already has a genesis");

  // The record key decides which side this store is, and with it whether a control reply is
  // required or forbidden.
  const bool active_side = state.ca_record_fp == active_fp;
  if (active_side && !control_reply) throw ValueError("an active genesis requires its signed ctlr1");
  if (!active_side && control_reply) throw ValueError("a standby genesis may not carry a ctlr1");
  if (control_reply) {
    const DecodedObject& reply = control_reply->object;
    if (reply.tag() != "ctlr1") throw ValueError("genesis control reply must be ctlr1");
    // The reply is rebuilt from the values about to be stored and compared as a whole, so a
    // difference anywhere in its canonical bytes is refused without listing its fields one by one.
    const Bytes expected = genesis_reply_canonical(
        state.deployment_id, command.get("control_id"), command.hash(), profile.hash(),
        state.ca_id, state.ca_record_fp, "1", record.hash());
    if (reply.canonical() != expected) throw ValueError("genesis ctlr1 does not match the stored genesis");
    // An empty result means the signature holds; otherwise it carries the error code used in the
    // message. The key comes from the profile's active side, which is this store's own key, since
    // only an active genesis reaches this point with a reply.
    if (const auto code = verify_with_identity(
            hex_decode(profile.get("active_record_pub")), reply.canonical(), control_reply->sig,
            active_fp)) {
      throw ValueError("genesis ctlr1 signature: " + *code);
    }
  }

  // The control object takes the single signature named "sig", or empty bytes when there is none.
  // The complete set of signatures goes into perm_command through insert_chain_entry.
  const auto root_sig = command_sigs.find("sig");
  const Bytes command_sig = root_sig != command_sigs.end() ? root_sig->second : Bytes{};
  write_in(nullptr, [&] {
    db_.cached("INSERT INTO perm_profile (id, canonical, hash) VALUES (1, ?, ?)")
        ->bind(1, text_of(profile.canonical()))
        .bind(2, profile.hash())
        .run();
    insert_profile_history(profile, command.hash());
    insert_chain_entry(1, record, record_sig, command, command_sigs, ack, ack_sig);
    // Must stay ahead of the perm_state insert: replace_rows treats a present state as a
    // description of the rows already stored.
    replace_rows(table);
    db_.cached(
           "INSERT INTO perm_state (id, deployment_id, ca_id, ca_record_fp, pair_generation, "
           "epoch, head_seq, head_hash, state_hash, ca_state, restart_lock, genesis_done, "
           "profile_hash) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind(1, state.deployment_id)
        .bind(2, state.ca_id)
        .bind(3, state.ca_record_fp)
        .bind(4, state.pair_generation)
        .bind(5, state.epoch)
        .bind(6, state.head_seq)
        .bind(7, state.head_hash)
        .bind(8, state.state_hash)
        .bind(9, state.ca_state)
        .bind(10, std::int64_t{state.restart_lock ? 1 : 0})
        .bind(11, std::int64_t{state.genesis_done ? 1 : 0})
        .bind(12, state.profile_hash)
        .run();
    // The genesis command is kept twice: as chain entry 1 and as a control object. Its log entry
    // and that of the reply share the same control_id.
    insert_control_log("ctl1", command.get("control_id"), command.hash());
    insert_control_object(command, command_sig);
    if (control_reply) {
      const DecodedObject& reply = control_reply->object;
      insert_control_log("reply", command.get("control_id"), reply.hash());
      insert_control_reply(command.get("control_id"), reply.canonical(), control_reply->sig);
      insert_control_object(reply, control_reply->sig);
    }
  });
}

// ---- standby ----

StoredAck PermStore::commit_standby(const DecodedObject& record, ByteView record_sig,
                                    const DecodedObject& command, const Signatures& command_sigs,
                                    const DecodedObject& ack, ByteView ack_sig,
                                    const Table& table) {
  const std::lock_guard lock(mutex_);
  const StoreState s = require_state();
  // Only a standby may append this way; an active CA goes through commit_command, which also needs
  // a receipt.
  if (s.ca_state != "STANDBY") throw ValueError("standby write requires ca_state=STANDBY");
  const DecodedObject profile = this->profile();
  const std::string active_fp = fingerprint_hex(profile.get("active_record_pub"));
  // Checked apart from the field list below because the seq is compared as a number. The list
  // therefore has no seq entry.
  if (!follows(record, s.head_seq)) {
    throw ValueError("standby record seq does not follow the stored head");
  }
  // Computed from the table that will be stored, then required of the record, so a record that
  // promises a different result is refused. The same value later goes into perm_state.
  const std::string new_state_hash = table.state_hash();
  // The pair's identity comes from the stored profile, since the record is the active side's while
  // the state row names this standby. The prev_hash ties the record to the stored head.
  require_fields(record, "standby record",
                 {{"deployment_id", profile.get("deployment_id")},
                  {"pair_generation", profile.get("pair_generation")},
                  {"epoch", profile.get("epoch")},
                  {"prev_hash", s.head_hash},
                  {"cmd_id", field_or_empty(command, "cmd_id")},
                  {"cmd_kind", command.tag()},
                  {"cmd_hash", command.hash()},
                  {"state_hash", new_state_hash},
                  {"active_ca_id", profile.get("active_ca_id")},
                  {"active_record_fp", active_fp}});
  if (record.tag() != "permrec1") throw ValueError("standby record must be permrec1");
  if (ack.tag() != "permack1") throw ValueError("standby ACK must be permack1");
  // The record has just been matched against the store, so matching the ACK against the record
  // ties it to the store as well. The last entry requires the ACK to name this CA's own record
  // key.
  require_fields(ack, "standby ACK",
                 {{"deployment_id", record.get("deployment_id")},
                  {"pair_generation", record.get("pair_generation")},
                  {"epoch", record.get("epoch")},
                  {"cmd_id", record.get("cmd_id")},
                  {"cmd_hash", record.get("cmd_hash")},
                  {"prev_hash", record.get("prev_hash")},
                  {"new_seq", record.get("seq")},
                  {"new_hash", record.hash()},
                  {"state_hash", record.get("state_hash")},
                  {"active_record_fp", active_fp},
                  {"standby_ca_id", profile.get("standby_ca_id")},
                  {"standby_record_fp", s.ca_record_fp}});

  const std::int64_t seq = s.head_seq + 1;
  write_in(nullptr, [&] {
    insert_chain_entry(seq, record, record_sig, command, command_sigs, ack, ack_sig);
    replace_rows(table);
    // Only the waiting entry with this hash and id is dropped; entries for other commands stay.
    db_.cached("DELETE FROM perm_waiting_pending WHERE cmd_hash = ? AND cmd_id = ?")
        ->bind(1, record.get("cmd_hash"))
        .bind(2, record.get("cmd_id"))
        .run();
    // The state row moves to the new head only after replace_rows has used the old one. The
    // ca_state is not touched, so the store stays STANDBY and can take the next record.
    db_.cached("UPDATE perm_state SET head_seq = ?, head_hash = ?, state_hash = ? WHERE id = 1")
        ->bind(1, seq)
        .bind(2, record.hash())
        .bind(3, new_state_hash)
        .run();
  });
  return StoredAck{seq, ack, Bytes(ack_sig.begin(), ack_sig.end())};
}

// ---- active command ----

StoredReceipt PermStore::commit_command(const DecodedObject& record, ByteView record_sig,
                                        const DecodedObject& command,
                                        const Signatures& command_sigs, const DecodedObject& ack,
                                        ByteView ack_sig, const DecodedObject& receipt,
                                        ByteView receipt_sig, const Table& table) {
  // The lock covers both the state read and the write, so the head that the record is checked
  // against is still the head being extended.
  const std::lock_guard lock(mutex_);
  const StoreState s = require_state();
  if (!follows(record, s.head_seq)) throw ValueError("record seq does not follow the stored head");
  const std::string cmd_id = field_or_empty(command, "cmd_id");
  const std::string cmd_hash = command.hash();
  const std::string new_state_hash = table.state_hash();
  // On the active side the store's own identity is the expected one: a record that names another
  // CA or record key as active is refused.
  require_fields(record, "record",
                 {{"deployment_id", s.deployment_id},
                  {"pair_generation", s.pair_generation},
                  {"epoch", s.epoch},
                  {"prev_hash", s.head_hash},
                  {"cmd_id", cmd_id},
                  {"cmd_kind", command.tag()},
                  {"cmd_hash", cmd_hash},
                  {"state_hash", new_state_hash},
                  {"active_ca_id", s.ca_id},
                  {"active_record_fp", s.ca_record_fp}});
  if (record.tag() != "permrec1") throw ValueError("accepted record must be permrec1");
  if (ack.tag() != "permack1") throw ValueError("accepted ACK must be permack1");
  const std::string record_hash = record.hash();
  if (ack.get("cmd_id") != cmd_id) throw ValueError("ACK cmd_id does not match the command");
  if (ack.get("cmd_hash") != cmd_hash) throw ValueError("ACK cmd_hash does not match the command");
  if (ack.get("new_seq") != record.get("seq")) throw ValueError("ACK new_seq does not match the record");
  // Ties the ACK to this exact record, not just to its sequence number.
  if (ack.get("new_hash") != record_hash) throw ValueError("ACK new_hash does not match the record");
  if (ack.get("state_hash") != record.get("state_hash")) {
    throw ValueError("ACK state_hash does not match the record");
  }
  if (receipt.tag() != "permrcpt1") throw ValueError("accepted receipt must be permrcpt1");
  // This is the first issue of the receipt, so the issuer fields and the commit fields must name
  // the same CA, key, generation and epoch, and reissued must be "0".
  require_fields(receipt, "receipt",
                 {{"deployment_id", s.deployment_id},
                  {"issuer_ca_id", s.ca_id},
                  {"issuer_record_fp", s.ca_record_fp},
                  {"pair_generation", s.pair_generation},
                  {"epoch", s.epoch},
                  {"cmd_id", cmd_id},
                  {"cmd_hash", cmd_hash},
                  {"seq", record.get("seq")},
                  {"hash", record_hash},
                  {"commit_ca_id", s.ca_id},
                  {"commit_record_fp", s.ca_record_fp},
                  {"commit_pair_generation", s.pair_generation},
                  {"commit_epoch", s.epoch},
                  {"reissued", "0"}});

  const std::int64_t seq = s.head_seq + 1;
  // Storing the result and removing the write-ahead belong in one transaction. After an
  // interruption the store shows either the command still in flight on the old head, or the
  // command committed with its receipt and nothing in flight.
  write_in(nullptr, [&] {
    insert_chain_entry(seq, record, record_sig, command, command_sigs, ack, ack_sig);
    db_.cached(
           "INSERT INTO perm_receipt (cmd_id, cmd_hash, seq, hash, canonical, sig) "
           "VALUES (?, ?, ?, ?, ?, ?)")
        ->bind(1, receipt.get("cmd_id"))
        .bind(2, receipt.get("cmd_hash"))
        .bind(3, seq)
        .bind(4, record_hash)
        .bind(5, text_of(receipt.canonical()))
        .bind(6, b64encode(receipt_sig))
        .run();
    replace_rows(table);
    db_.cached("DELETE FROM perm_inflight")->run();
    db_.cached("DELETE FROM perm_pending")->run();
    // Ends the PENDING state that begin_inflight set, in the same step that moves the head.
    db_.cached(
           "UPDATE perm_state SET ca_state = 'READY', head_seq = ?, head_hash = ?, state_hash = ? "
           "WHERE id = 1")
        ->bind(1, seq)
        .bind(2, record_hash)
        .bind(3, new_state_hash)
        .run();
  });
  return StoredReceipt{receipt.get("cmd_id"), receipt, Bytes(receipt_sig.begin(), receipt_sig.end())};
}

// ---- write-ahead ----

void PermStore::begin_inflight(std::string_view cmd_id, std::string_view cmd_hash,
                               std::int64_t pre_seq, std::string_view pre_hash,
                               ByteView record_canonical, ByteView record_sig,
                               ByteView command_canonical, const Signatures& command_sigs,
                               const Table& table, std::string_view received_at) {
  const std::lock_guard lock(mutex_);
  const StoreState s = require_state();
  // The caller prepared its record and table on top of a certain head. If the chain has moved
  // since, for example pre_seq 41 with a stored head of 42, the prepared result no longer applies
  // and nothing is written.
  if (pre_seq != s.head_seq || pre_hash != s.head_hash) {
    throw ValueError("inflight predecessor does not match the stored head");
  }
  const std::string sigs_json = detail::signatures_json(command_sigs);
  // Only the difference from the current table is saved. The inflight method rebuilds the full
  // table from it and the table stored at that time, so perm_row must not change while the command
  // is in flight.
  const std::string rows_json = detail::table_changes_json(this->table(), table);
  write_in(nullptr, [&] {
    db_.cached("UPDATE perm_state SET ca_state = 'PENDING' WHERE id = 1")->run();
    // The in-flight row takes over from the pending one, and the pending method reads it from
    // there.
    db_.cached("DELETE FROM perm_pending")->run();
    // The fixed id 1 keeps at most one command in flight; a new one replaces the row.
    db_.cached(
           "INSERT OR REPLACE INTO perm_inflight (id, cmd_id, cmd_hash, pre_seq, pre_hash, "
           "record_canonical, record_sig, command_canonical, command_sigs_json, table_rows_json, "
           "received_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind(1, cmd_id)
        .bind(2, cmd_hash)
        .bind(3, pre_seq)
        .bind(4, pre_hash)
        .bind(5, text_of(record_canonical))
        .bind(6, b64encode(record_sig))
        .bind(7, text_of(command_canonical))
        .bind(8, sigs_json)
        .bind(9, rows_json)
        .bind(10, received_at)
        .run();
  });
}

// Returns what begin_inflight saved, undoing each encoding, or nothing when no command is in
// flight. Column indexes follow the SELECT list, so both must change together.
std::optional<StoredInflight> PermStore::inflight() {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached(
      "SELECT cmd_id, cmd_hash, pre_seq, pre_hash, record_canonical, record_sig, "
      "command_canonical, command_sigs_json, table_rows_json, received_at "
      "FROM perm_inflight WHERE id = 1");
  if (!stmt->step()) return std::nullopt;
  StoredInflight f;
  f.cmd_id = stmt->column_text(0);
  f.cmd_hash = stmt->column_text(1);
  f.pre_seq = stmt->column_int64(2);
  f.pre_hash = stmt->column_text(3);
  f.record_canonical = to_bytes(stmt->column_text(4));
  f.record_sig = b64decode(stmt->column_text(5));
  f.command_canonical = to_bytes(stmt->column_text(6));
  f.command_signatures = detail::parse_signatures_json(stmt->column_text(7));
  // The saved JSON holds changes, not a whole table, so the current table is needed as the base to
  // apply them to.
  f.table = detail::parse_table_json(stmt->column_text(8), table());
  f.received_at = stmt->column_text(9);
  return f;
}

// Looks in two places in a fixed order: a command in flight hides a row in perm_pending, which is
// reported only when perm_inflight is empty.
std::optional<StoredPending> PermStore::pending() {
  const std::lock_guard lock(mutex_);
  {
    auto stmt = db_.cached("SELECT cmd_id, cmd_hash, received_at FROM perm_inflight WHERE id = 1");
    if (stmt->step()) return StoredPending{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  }
  auto stmt = db_.cached("SELECT cmd_id, cmd_hash, received_at FROM perm_pending WHERE id = 1");
  if (stmt->step()) return StoredPending{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  return std::nullopt;
}

// Records only the command's id, hash and arrival time, without the material that begin_inflight
// saves. With the fixed id 1, a later call replaces the earlier entry. The ca_state is left alone.
void PermStore::set_pending(std::string_view cmd_id, std::string_view cmd_hash,
                            std::string_view received_at) {
  write_in(nullptr, [&] {
    db_.cached(
           "INSERT OR REPLACE INTO perm_pending (id, cmd_id, cmd_hash, received_at) "
           "VALUES (1, ?, ?, ?)")
        ->bind(1, cmd_id)
        .bind(2, cmd_hash)
        .bind(3, received_at)
        .run();
  });
}

// Leaves perm_pending and ca_state as they are, so the pending method may still report a command
// afterwards.
void PermStore::clear_inflight() {
  write_in(nullptr, [&] { db_.cached("DELETE FROM perm_inflight")->run(); });
}

// Both rows go in one transaction. Deleting only perm_pending would not be enough, because the
// pending method also reports the in-flight row.
void PermStore::clear_pending() {
  write_in(nullptr, [&] {
    db_.cached("DELETE FROM perm_pending")->run();
    db_.cached("DELETE FROM perm_inflight")->run();
  });
}

}  // namespace ca_service::chain
