// The permission store's reads with their integrity checks, its state and profile writers, and
// the control log. The chain commits are in perm_store_commits.cpp.

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/base/json_text.h"
#include "ca_service/base/quoted.h"
#include "ca_service/chain/store/perm_store_internal.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {


namespace detail {

std::string hash_format_message(std::string_view label) {
  return std::string(label) + " must be 64 lowercase hex characters";
}

// Returns the first field of that name, or nothing when there is none. read_record and command
// compare the result directly with a text, so a missing field counts as a mismatch there.
std::optional<std::string> field_of(const DecodedObject& object, std::string_view name) {
  for (const auto& [field, value] : object.fields()) {
    if (field == name) return std::string(value);
  }
  return std::nullopt;
}

// An absent value prints as the bare word null.
std::string quoted(const std::optional<std::string>& value) {
  return value ? quote(*value) : "null";
}

// Signatures are raw bytes, which JSON text cannot carry directly, so each is stored as base64
// under its name. parse_signatures_json reverses this.
std::string signatures_json(const Signatures& signatures) {
  Json object = Json::object();
  for (const auto& [name, sig] : signatures) object[name] = b64encode(sig);
  return dump_default(object);
}

// Throws ValueError when the text is not an object of strings, so a stored value of another shape
// is not taken for an empty set.
Signatures parse_signatures_json(std::string_view text) {
  const Json object = parse_json(text);
  if (!object.is_object()) throw ValueError("stored signatures must be a JSON object");
  Signatures out;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_string()) throw ValueError("stored signature " + quote(name) + " must be text");
    out.emplace(name, b64decode(value.get<std::string>()));
  }
  return out;
}

// Writes the difference between two tables: "put" holds canonical row texts, and "removed" holds
// row identities. The text can be turned back into a table only together with the same head, which
// parse_table_json needs as its starting point.
std::string table_changes_json(const Table& head, const Table& next) {
  const Table::Changes changes = next.changes_from(head);
  Json put = Json::array();
  for (const Row& row : changes.put) put.push_back(std::string(text_of(row.canonical())));
  Json removed = Json::array();
  for (const auto& [tag, key] : changes.removed) {
    // The tag goes first and the key fields follow, so a row tagged "t" with key fields "a" and
    // "b" becomes ["t","a","b"].
    Json id = Json::array({tag});
    for (const std::string& field : key) id.push_back(field);
    removed.push_back(std::move(id));
  }
  return dump_default(Json{{"put", std::move(put)}, {"removed", std::move(removed)}});
}

namespace {

// Rebuilds a row from its canonical text through Row::make, which takes the tag and values from
// the decoded object.
Row row_of_text(const Json& text_row) {
  if (!text_row.is_string()) throw ValueError("stored table row must be text");
  const DecodedObject row = decode(text_row.get<std::string>());
  return Row::make(row.tag(), row.values());
}

}  // namespace

// Accepts two stored forms. An array is a complete table and ignores head, while an object is a
// change set applied to a copy of head. The caller must pass the head the change set was made
// from, or the result is a different table.
Table parse_table_json(std::string_view text, const Table& head) {
  const Json stored = parse_json(text);
  if (stored.is_array()) {
    Table table;
    for (const Json& text_row : stored) table.put_row(row_of_text(text_row));
    return table;
  }
  if (!stored.is_object() || !stored.contains("put") || !stored["put"].is_array() ||
      !stored.contains("removed") || !stored["removed"].is_array()) {
    throw ValueError("stored write-ahead table must be a JSON array or a change set");
  }
  Table table = head;
  for (const Json& id : stored["removed"]) {
    // The empty list is refused because front() is read below, and the tag must be there.
    if (!id.is_array() || id.empty() ||
        !std::all_of(id.begin(), id.end(), [](const Json& v) { return v.is_string(); })) {
      throw ValueError("stored removed row must be a list of texts");
    }
    std::vector<std::string> key;
    // Starts after the tag, so ["t","a","b"] removes the row with tag "t" and key fields "a" and
    // "b". A list holding the tag alone gives an empty key.
    for (auto it = std::next(id.begin()); it != id.end(); ++it) key.push_back(it->get<std::string>());
    table.remove(id.front().get<std::string>(), key);
  }
  // Rows are put after the removals, so a row named in both lists ends up in the table.
  for (const Json& text_row : stored["put"]) table.put_row(row_of_text(text_row));
  return table;
}

}  // namespace detail

using detail::text_of;

// Puts the separator between fields only: one field comes out unchanged, and no fields give empty
// text. The result is compared with the row_key column when the table is loaded, so changing the
// format would make stored rows fail that check.
std::string join_row_key(const std::vector<std::string>& key_fields) {
  std::string key;
  for (std::size_t i = 0; i < key_fields.size(); ++i) {
    if (i > 0) key += ROW_KEY_SEPARATOR;
    key += key_fields[i];
  }
  return key;
}

std::string row_key(const Row& row) { return join_row_key(row.key()); }

// ---- state ----

std::optional<StoreState> PermStore::read_state() {
  // The columns are read by position, so the SELECT list and the indexes below must change
  // together. This method takes no lock; the callers hold mutex_. A missing row means that no
  // genesis has been stored.
  auto stmt = db_.cached(
      "SELECT deployment_id, ca_id, ca_record_fp, pair_generation, epoch, head_seq, head_hash, "
      "state_hash, ca_state, restart_lock, genesis_done, profile_hash FROM perm_state WHERE id = 1");
  if (!stmt->step()) return std::nullopt;
  StoreState s;
  s.deployment_id = stmt->column_text(0);
  s.ca_id = stmt->column_text(1);
  s.ca_record_fp = stmt->column_text(2);
  s.pair_generation = stmt->column_text(3);
  s.epoch = stmt->column_text(4);
  s.head_seq = stmt->column_int64(5);
  s.head_hash = stmt->column_text(6);
  s.state_hash = stmt->column_text(7);
  s.ca_state = stmt->column_text(8);
  s.restart_lock = stmt->column_int64(9) != 0;
  s.genesis_done = stmt->column_int64(10) != 0;
  s.profile_hash = stmt->column_text(11);
  return s;
}

// Turns a missing state row into StoreNotInitialized, for callers that make no sense before
// genesis. Like read_state, it expects mutex_ to be held.
StoreState PermStore::require_state() {
  auto s = read_state();
  if (!s) throw StoreNotInitialized("the permission chain has no genesis");
  return std::move(*s);
}

std::optional<StoreState> PermStore::state() {
  const std::lock_guard lock(mutex_);
  return read_state();
}

// Takes seq and hash from a single read of the state row, so the two belong together.
Head PermStore::head() {
  const std::lock_guard lock(mutex_);
  const StoreState s = require_state();
  return Head{static_cast<std::uint64_t>(s.head_seq), s.head_hash};
}

std::string PermStore::state_hash() {
  const std::lock_guard lock(mutex_);
  return require_state().state_hash;
}

void PermStore::set_ca_state(std::string_view ca_state) {
  if (std::find(CA_STATES.begin(), CA_STATES.end(), ca_state) == CA_STATES.end()) {
    throw ValueError("unknown CA state " + quote(ca_state));
  }
  const std::lock_guard lock(mutex_);
  // An UPDATE that matches no row succeeds silently in SQLite, so the state row is required first
  // to make a call before genesis fail.
  require_state();
  write_in(nullptr, [&] {
    db_.cached("UPDATE perm_state SET ca_state = ? WHERE id = 1")->bind(1, ca_state).run();
  });
}

void PermStore::set_restart_lock(bool locked) {
  const std::lock_guard lock(mutex_);
  require_state();
  write_in(nullptr, [&] {
    // SQLite has no boolean type, so the flag is stored as 0 or 1, and read_state takes any
    // non-zero value as set.
    db_.cached("UPDATE perm_state SET restart_lock = ? WHERE id = 1")
        ->bind(1, std::int64_t{locked ? 1 : 0})
        .run();
  });
}

// ---- profiles ----

DecodedObject PermStore::profile() {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, hash FROM perm_profile WHERE id = 1");
  if (!stmt->step()) throw StoreNotInitialized("the permission chain has no profile");
  DecodedObject profile = decode(stmt->column_text(0));
  // The hash is recomputed from the decoded profile and compared with its own column, so a change
  // to just one of the two is noticed at the read.
  if (profile.hash() != stmt->column_text(1)) {
    throw StoreCorrupt("stored profile hash does not match its bytes");
  }
  return profile;
}

// Finds the profile that applied to one pair generation and epoch, which may differ from the
// current one that profile() returns. A pair missing from the history throws StoreNotInitialized.
DecodedObject PermStore::profile_for(std::string_view pair_generation, std::string_view epoch) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached(
      "SELECT canonical, hash, ctl1_hash FROM perm_profile_history "
      "WHERE pair_generation = ? AND epoch = ?");
  stmt->bind(1, pair_generation).bind(2, epoch);
  if (!stmt->step()) {
    throw StoreNotInitialized("profile (" + std::string(pair_generation) + ", " +
                              std::string(epoch) + ") is not in the history");
  }
  DecodedObject profile = decode(stmt->column_text(0));
  if (profile.hash() != stmt->column_text(1)) {
    throw StoreCorrupt("stored profile history hash does not match its bytes");
  }
  if (profile.tag() != "pairprof1") throw StoreCorrupt("stored profile history entry is not pairprof1");
  // The ctl1 hash is not returned, but a malformed one still marks the history row as corrupt.
  if (!is_hash(stmt->column_text(2))) {
    throw StoreCorrupt(detail::hash_format_message("profile history ctl1_hash"));
  }
  return profile;
}

// Writes the row without checking its arguments. append_profile_history checks tag and hash format
// before it calls this.
void PermStore::insert_profile_history(const DecodedObject& profile, std::string_view ctl1_hash) {
  db_.cached(
         "INSERT INTO perm_profile_history (pair_generation, epoch, canonical, hash, ctl1_hash) "
         "VALUES (?, ?, ?, ?, ?)")
      ->bind(1, profile.get("pair_generation"))
      .bind(2, profile.get("epoch"))
      .bind(3, text_of(profile.canonical()))
      .bind(4, profile.hash())
      .bind(5, ctl1_hash)
      .run();
}

void PermStore::append_profile_history(const DecodedObject& profile, std::string_view ctl1_hash,
                                       StoreTransaction* tx) {
  // Both checks come before write_in, so a bad argument is refused before any write begins.
  if (profile.tag() != "pairprof1") throw ValueError("profile history entry must be pairprof1");
  if (!is_hash(ctl1_hash)) throw ValueError(detail::hash_format_message("ctl1_hash"));
  write_in(tx, [&] { insert_profile_history(profile, ctl1_hash); });
}

// ---- table and chain ----

std::int64_t PermStore::others_version() {
  // SQLite changes this number when another connection commits to the database, but not for
  // commits on this connection. The cache therefore needs the state hash as well, to notice the
  // store's own writes.
  auto stmt = db_.cached("PRAGMA data_version");
  stmt->step();
  return stmt->column_int64(0);
}

// The version reveals commits by other connections, and the state hash reveals a changed table.
// The pointer refers into table_cache_, so it must be used before the cache is reset or replaced,
// with mutex_ held.
const Table* PermStore::cached_table(const StoreState& state, std::int64_t version) {
  if (table_cache_ && table_cache_->others_version == version &&
      table_cache_->state_hash == state.state_hash) {
    return &table_cache_->table;
  }
  return nullptr;
}

Table PermStore::table() {
  const std::lock_guard lock(mutex_);
  // Read before the state and the rows. If another connection commits in between, the new table is
  // cached under the old version, and the next call sees a different version and loads again.
  // Reading it last could label old rows with the new version.
  const std::int64_t version = others_version();
  const StoreState s = require_state();
  if (const Table* cached = cached_table(s, version)) return *cached;
  // Dropped before loading, so a failure below leaves no cached table behind.
  table_cache_.reset();
  std::vector<Row> rows;
  {
    auto stmt = db_.cached("SELECT tag, row_key, canonical FROM perm_row ORDER BY tag, row_key");
    while (stmt->step()) {
      const DecodedObject object = decode(stmt->column_text(2));
      try {
        Row row = Row::make(object.tag(), object.values());
        // The key columns are what the primary key holds the table by: a row filed under
        // another tag or key would let two copies of one row stand side by side.
        if (row.tag() != stmt->column_text(0) || row_key(row) != stmt->column_text(1)) {
          throw ValueError("row " + quote(row.tag()) + " is filed under another key");
        }
        rows.push_back(std::move(row));
      } catch (const ValueError& e) {
        throw StoreCorrupt(std::string("stored table row is invalid: ") + e.what());
      }
    }
  }
  Table table;
  try {
    // The rows were valid one by one; an error here concerns the set as a whole and is reported as
    // corruption too.
    table = Table(rows);
  } catch (const ValueError& e) {
    throw StoreCorrupt(std::string("stored table row is invalid: ") + e.what());
  }
  // The row checks above cannot notice a missing row: with one deleted from perm_row, the others
  // still pass, but the hash of the whole table changes.
  if (table.state_hash() != s.state_hash) {
    throw StoreCorrupt("stored table does not match the stored state_hash");
  }
  // The cache gets its own copy, so a caller that alters the returned table does not alter the
  // cached one.
  table_cache_ = CachedTable{version, s.state_hash, table};
  return table;
}

// Reads a record and checks it against its own columns. It takes no lock, because record and
// command call it with mutex_ already held.
StoredRecord PermStore::read_record(std::int64_t seq) {
  auto stmt = db_.cached("SELECT canonical, hash, sig FROM perm_record WHERE seq = ?");
  stmt->bind(1, seq);
  if (!stmt->step()) throw NotFoundError("no chain record at seq " + std::to_string(seq));
  DecodedObject object = decode(stmt->column_text(0));
  if (object.hash() != stmt->column_text(1)) {
    throw StoreCorrupt("stored record hash does not match its bytes");
  }
  // The hash alone would not show a row filed in the wrong place. A record saying seq 5 under key
  // 6 has a matching hash and fails here.
  if (detail::field_of(object, "seq") != std::to_string(seq)) {
    throw StoreCorrupt("stored record seq does not match its key");
  }
  Bytes sig = b64decode(stmt->column_text(2));
  return StoredRecord{seq, std::move(object), std::move(sig)};
}

StoredRecord PermStore::record(std::int64_t seq) {
  const std::lock_guard lock(mutex_);
  return read_record(seq);
}

StoredCommand PermStore::command(std::int64_t seq) {
  const std::lock_guard lock(mutex_);
  // Optional because the object is filled inside the block below, which ends the use of that
  // statement before read_record runs its own.
  std::optional<DecodedObject> object;
  Signatures signatures;
  {
    auto stmt = db_.cached("SELECT canonical, sigs_json FROM perm_command WHERE seq = ?");
    stmt->bind(1, seq);
    if (!stmt->step()) throw NotFoundError("no command at seq " + std::to_string(seq));
    object.emplace(decode(stmt->column_text(0)));
    signatures = detail::parse_signatures_json(stmt->column_text(1));
  }
  // This read has no hash column for the command, so the record's cmd_hash serves as the
  // reference. read_record also verifies the record itself, and it throws NotFoundError if the
  // command has no record.
  const StoredRecord rec = read_record(seq);
  if (detail::field_of(rec.object, "cmd_hash") != object->hash()) {
    throw StoreCorrupt("stored command hash does not match its record");
  }
  return StoredCommand{seq, std::move(*object), std::move(signatures)};
}

// A missing ACK is an ordinary answer here, unlike a missing record or command, which throws.
// Callers decide what the absence means; StandbyCA, for one, refuses when its head has none.
std::optional<StoredAck> PermStore::ack(std::int64_t seq) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, sig FROM perm_ack WHERE seq = ?");
  stmt->bind(1, seq);
  if (!stmt->step()) return std::nullopt;
  DecodedObject object = decode(stmt->column_text(0));
  return StoredAck{seq, std::move(object), b64decode(stmt->column_text(1))};
}

// Looks a receipt up by command id instead of seq, and returns nothing when that command has none.
std::optional<StoredReceipt> PermStore::receipt(std::string_view cmd_id) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT cmd_id, canonical, sig FROM perm_receipt WHERE cmd_id = ?");
  stmt->bind(1, cmd_id);
  if (!stmt->step()) return std::nullopt;
  DecodedObject object = decode(stmt->column_text(1));
  return StoredReceipt{stmt->column_text(0), std::move(object),
                       b64decode(stmt->column_text(2))};
}

// ---- control log ----

void PermStore::insert_control_log(std::string_view kind, std::string_view object_id,
                                   std::string_view hash) {
  // Appends without checking the arguments; append_control_log and append_nonce validate them
  // first. The row's place in the log is its id, by which entries() sorts.
  db_.cached("INSERT INTO perm_control_log (kind, object_id, hash) VALUES (?, ?, ?)")
      ->bind(1, kind)
      .bind(2, object_id)
      .bind(3, hash)
      .run();
}

void PermStore::append_control_log(std::string_view kind, std::string_view object_id,
                                   std::string_view hash, StoreTransaction* tx) {
  // The arguments are checked before write_in. A malformed hash let through here would make
  // control_log_hash throw later, as it demands the same format from each entry.
  if (kind != "ctl1" && kind != "reply" && kind != "nonce") {
    throw ValueError("unknown control log kind " + quote(kind));
  }
  if (!is_hash(hash)) throw ValueError(detail::hash_format_message("control log hash"));
  if (object_id.empty()) throw ValueError("control log entry needs an object_id");
  write_in(tx, [&] { insert_control_log(kind, object_id, hash); });
}

void PermStore::append_nonce(std::string_view nonce, StoreTransaction* tx) {
  if (!is_lower_hex(nonce, 64)) throw ValueError("control nonce must be 32 bytes lowercase hex");
  // The hash covers the 32 decoded bytes and not the 64 characters of text, while the text itself
  // is stored as the object id.
  const std::string hash = fingerprint_raw(hex_decode(nonce));
  write_in(tx, [&] { insert_control_log("nonce", nonce, hash); });
}

// Returns true when the nonce was not in the table and has now been added, and false when it was
// already there. Uniqueness is by nonce alone, so the same nonce under another purpose also counts
// as a repeat.
bool PermStore::record_answered_nonce(std::string_view purpose, std::string_view nonce,
                                      StoreTransaction* tx) {
  if (!is_lower_hex(nonce, 64)) throw ValueError("query nonce must be 32 bytes lowercase hex");
  bool added = false;
  write_in(tx, [&] {
    db_.cached(
           "INSERT INTO perm_answered_nonce (nonce, purpose) VALUES (?, ?) "
           "ON CONFLICT (nonce) DO NOTHING")
        ->bind(1, nonce)
        .bind(2, purpose)
        .run();
    // changes() reports the latest INSERT, UPDATE or DELETE, so it must be read before the DELETE
    // below. A conflicting insert leaves it at 0.
    added = db_.changes() == 1;
    if (!added) return;
    // Keeps at most ANSWERED_NONCE_CAP of the newest rows. Were the cap 1000 and the highest id
    // 1005, ids up to 5 would go and 6 to 1005 would stay; while the highest id is within the cap,
    // nothing is deleted.
    db_.cached(
           "DELETE FROM perm_answered_nonce "
           "WHERE id <= (SELECT MAX(id) FROM perm_answered_nonce) - ?")
        ->bind(1, static_cast<std::int64_t>(ANSWERED_NONCE_CAP))
        .run();
  });
  return added;
}

// Returns a copy of the log in id order. control_log_hash depends on that order, since it joins
// the digests as they come.
std::vector<ControlLogEntry> PermStore::entries() {
  const std::lock_guard lock(mutex_);
  std::vector<ControlLogEntry> out;
  auto stmt = db_.cached("SELECT kind, object_id, hash FROM perm_control_log ORDER BY id");
  while (stmt->step()) {
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
  }
  return out;
}

// Hashes the decoded digests of the log in order, so adding, dropping or reordering entries
// changes the input. The kind and object id are not hashed themselves. The lock is taken inside
// entries(), and the rest works on the returned copy.
std::string PermStore::control_log_hash() {
  std::vector<Bytes> digests;
  for (const ControlLogEntry& entry : entries()) {
    if (!is_hash(entry.hash)) {
      throw StoreCorrupt(detail::hash_format_message("control log hash"));
    }
    digests.push_back(hex_decode(entry.hash));
  }
  return hash_concat(digests);
}

namespace {

// (kind, control id) of a control object, from its tag.
std::pair<std::string, std::string> control_identity(const DecodedObject& object) {
  // The id column holds control_id for ctl1 and ctlr1, and replacement_id for the other three
  // tags. Replies share the kind "reply", so the tag of the stored object is what tells them
  // apart.
  const std::string& tag = object.tag();
  if (tag == "ctl1") return {"ctl1", object.get("control_id")};
  if (tag == "ctlr1") return {"reply", object.get("control_id")};
  if (tag == "ctlready1" || tag == "ctlcack1" || tag == "ctlcst1") {
    return {"reply", object.get("replacement_id")};
  }
  throw ValueError("control object must be ctl1 or ctlr1");
}

}  // namespace

// Files the object under its own hash, which control_object looks up, and under the id from
// control_identity, which control_objects looks up. Tags unknown to control_identity throw before
// the insert.
void PermStore::insert_control_object(const DecodedObject& object, ByteView sig) {
  const auto [kind, control_id] = control_identity(object);
  db_.cached(
         "INSERT INTO perm_control_object (hash, control_id, kind, canonical, sig) "
         "VALUES (?, ?, ?, ?, ?)")
      ->bind(1, object.hash())
      .bind(2, control_id)
      .bind(3, kind)
      .bind(4, text_of(object.canonical()))
      .bind(5, b64encode(sig))
      .run();
}

void PermStore::store_control_object(const DecodedObject& object, ByteView sig,
                                     StoreTransaction* tx) {
  control_identity(object);  // refuses before anything is written
  write_in(tx, [&] { insert_control_object(object, sig); });
}

std::optional<SignedObject> PermStore::control_object(std::string_view hash) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, sig FROM perm_control_object WHERE hash = ?");
  stmt->bind(1, hash);
  if (!stmt->step()) return std::nullopt;
  DecodedObject object = decode(stmt->column_text(0));
  return SignedObject{std::move(object), b64decode(stmt->column_text(1))};
}

// Returns the objects filed under one id in rowid order, and an empty list when there are none.
std::vector<SignedObject> PermStore::control_objects(std::string_view control_id) {
  const std::lock_guard lock(mutex_);
  std::vector<SignedObject> out;
  auto stmt = db_.cached(
      "SELECT canonical, sig FROM perm_control_object WHERE control_id = ? ORDER BY rowid");
  stmt->bind(1, control_id);
  while (stmt->step()) {
    DecodedObject object = decode(stmt->column_text(0));
    out.push_back(SignedObject{std::move(object), b64decode(stmt->column_text(1))});
  }
  return out;
}

// Takes the reply as canonical bytes and not as a decoded object. control_reply decodes them when
// it reads the row back.
void PermStore::insert_control_reply(std::string_view control_id, ByteView canonical,
                                     ByteView sig) {
  db_.cached("INSERT INTO perm_control_reply (control_id, canonical, sig) VALUES (?, ?, ?)")
      ->bind(1, control_id)
      .bind(2, text_of(canonical))
      .bind(3, b64encode(sig))
      .run();
}

void PermStore::store_control_reply(std::string_view control_id, ByteView canonical, ByteView sig,
                                    StoreTransaction* tx) {
  // The id is the key by which control_reply finds the reply again, so an empty one is refused
  // before the write.
  if (control_id.empty()) throw ValueError("control reply needs a control_id");
  write_in(tx, [&] { insert_control_reply(control_id, canonical, sig); });
}

// Returns the reply stored for this id together with its signature, or nothing if there is none
// yet.
std::optional<SignedObject> PermStore::control_reply(std::string_view control_id) {
  const std::lock_guard lock(mutex_);
  auto stmt = db_.cached("SELECT canonical, sig FROM perm_control_reply WHERE control_id = ?");
  stmt->bind(1, control_id);
  if (!stmt->step()) return std::nullopt;
  DecodedObject object = decode(stmt->column_text(0));
  return SignedObject{std::move(object), b64decode(stmt->column_text(1))};
}

}  // namespace ca_service::chain
