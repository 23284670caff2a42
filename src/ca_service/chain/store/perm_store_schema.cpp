// Opening the permission store: the connection settings and the creation script.

#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain {
namespace {

// The creation script. It runs on every open and every statement is IF NOT EXISTS: there is no
// schema version and no migration. These tables, columns, checks and indexes are the file
// format shared by every CA of a deployment; never change them. A table may be added at the
// end: a store written before it gains the table, empty, when it is next opened.
constexpr std::string_view CREATE_SCRIPT = R"sql(
CREATE TABLE IF NOT EXISTS perm_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  deployment_id TEXT NOT NULL,
  ca_id TEXT NOT NULL,
  ca_record_fp TEXT NOT NULL,
  pair_generation TEXT NOT NULL,
  epoch TEXT NOT NULL,
  head_seq INTEGER NOT NULL,
  head_hash TEXT NOT NULL,
  state_hash TEXT NOT NULL,
  ca_state TEXT NOT NULL CHECK (ca_state IN ('READY', 'DEGRADED', 'PENDING', 'RECONFIGURING', 'PREPARED', 'STANDBY', 'RETIRED')),
  restart_lock INTEGER NOT NULL CHECK (restart_lock IN (0, 1)),
  genesis_done INTEGER NOT NULL CHECK (genesis_done IN (0, 1)),
  profile_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_profile (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  canonical TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_profile_history (
  pair_generation TEXT NOT NULL,
  epoch TEXT NOT NULL,
  canonical TEXT NOT NULL,
  hash TEXT NOT NULL,
  ctl1_hash TEXT NOT NULL,
  PRIMARY KEY (pair_generation, epoch)
);
CREATE TABLE IF NOT EXISTS perm_control_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('ctl1', 'reply', 'nonce')),
  object_id TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_control_reply (
  control_id TEXT PRIMARY KEY,
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS perm_control_log_nonce_unique
  ON perm_control_log (object_id) WHERE kind = 'nonce';
CREATE UNIQUE INDEX IF NOT EXISTS perm_control_log_ctl1_unique
  ON perm_control_log (object_id) WHERE kind = 'ctl1';
CREATE TABLE IF NOT EXISTS perm_replacement (
  replacement_id TEXT PRIMARY KEY,
  state TEXT NOT NULL CHECK (state IN ('open', 'closed', 'committed')),
  pre_state TEXT NOT NULL CHECK (pre_state IN ('READY', 'DEGRADED', 'PENDING', 'IMPORTED')),
  begin_control_id TEXT NOT NULL,
  closed_by TEXT NOT NULL DEFAULT '',
  prepare_hash TEXT NOT NULL DEFAULT '',
  next_generation TEXT NOT NULL DEFAULT '',
  next_epoch TEXT NOT NULL DEFAULT '',
  new_ca_id TEXT NOT NULL DEFAULT '',
  new_record_pub TEXT NOT NULL DEFAULT '',
  new_ssh_fp TEXT NOT NULL DEFAULT '',
  failed_ca_id TEXT NOT NULL DEFAULT '',
  failed_record_fp TEXT NOT NULL DEFAULT '',
  prepare_canonical TEXT NOT NULL DEFAULT '',
  prepare_sig TEXT NOT NULL DEFAULT '',
  ready_canonical TEXT NOT NULL DEFAULT '',
  ready_sig TEXT NOT NULL DEFAULT '',
  commit_hash TEXT NOT NULL DEFAULT '',
  cack_canonical TEXT NOT NULL DEFAULT '',
  cack_sig TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS perm_ctlready (
  replacement_id TEXT PRIMARY KEY,
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_waiting_pending (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  replacement_id TEXT NOT NULL,
  cmd_hash TEXT NOT NULL,
  cmd_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  canonical TEXT NOT NULL,
  signatures_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_manifest (
  replacement_id TEXT PRIMARY KEY,
  canonical TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_control_object (
  hash TEXT PRIMARY KEY,
  control_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('ctl1', 'reply')),
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_record (
  seq INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  prev_hash TEXT NOT NULL,
  cmd_id TEXT NOT NULL UNIQUE,
  cmd_kind TEXT NOT NULL,
  cmd_hash TEXT NOT NULL,
  state_hash TEXT NOT NULL,
  received_at TEXT NOT NULL,
  active_ca_id TEXT NOT NULL,
  active_record_fp TEXT NOT NULL,
  pair_generation TEXT NOT NULL,
  epoch TEXT NOT NULL,
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_command (
  seq INTEGER PRIMARY KEY REFERENCES perm_record(seq) ON DELETE CASCADE,
  canonical TEXT NOT NULL,
  sigs_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_ack (
  seq INTEGER PRIMARY KEY REFERENCES perm_record(seq) ON DELETE CASCADE,
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_receipt (
  cmd_id TEXT PRIMARY KEY,
  cmd_hash TEXT NOT NULL,
  seq INTEGER NOT NULL REFERENCES perm_record(seq) ON DELETE CASCADE,
  hash TEXT NOT NULL,
  canonical TEXT NOT NULL,
  sig TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_row (
  tag TEXT NOT NULL,
  row_key TEXT NOT NULL,
  canonical TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (tag, row_key)
);
CREATE TABLE IF NOT EXISTS perm_pending (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cmd_id TEXT NOT NULL,
  cmd_hash TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_inflight (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cmd_id TEXT NOT NULL,
  cmd_hash TEXT NOT NULL,
  pre_seq INTEGER NOT NULL,
  pre_hash TEXT NOT NULL,
  record_canonical TEXT NOT NULL,
  record_sig TEXT NOT NULL,
  command_canonical TEXT NOT NULL,
  command_sigs_json TEXT NOT NULL,
  table_rows_json TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_answered_nonce (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nonce TEXT NOT NULL UNIQUE,
  purpose TEXT NOT NULL
);
)sql";

}  // namespace

PermStore::PermStore(const std::filesystem::path& path)
    : db_(path.string(), core::Connection::Access::SYNCED_WRITER) {
  // The journal mode cannot change inside a transaction, so the settings come first.
  db_.exec("PRAGMA busy_timeout=30000");
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=FULL");
  db_.exec("PRAGMA foreign_keys=ON");
  core::Transaction tx(db_);
  db_.exec(CREATE_SCRIPT);
  tx.commit();
}

namespace {

// `path` as an SQLite "file:" URI, read-only. A reader of a store in WAL mode creates the log
// and shared-memory files when they are absent and leaves them behind, owned by whoever read:
// a CA of another user could then not open its own store. While no log is beside the file no
// connection has it open and the file holds every commit, so it is read as it stands
// (immutable) and nothing is created.
std::string read_only_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (const char c : std::filesystem::absolute(path).string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char HEX[] = "0123456789ABCDEF";
      uri += '%';
      uri += HEX[static_cast<unsigned char>(c) >> 4];
      uri += HEX[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro";
  std::filesystem::path wal = path;
  wal += "-wal";
  if (!std::filesystem::exists(wal)) uri += "&immutable=1";
  return uri;
}

}  // namespace

PermStore::PermStore(const std::filesystem::path& path, ReadOnly)
    : db_(read_only_uri(path), core::Connection::Access::READ_ONLY) {
  db_.exec("PRAGMA busy_timeout=30000");
}

PermStore::~PermStore() { close(); }

void PermStore::close() {
  const std::lock_guard lock(mutex_);
  db_.close();
}

StoreTransaction PermStore::transaction() { return StoreTransaction(*this, mutex_, db_); }

}  // namespace ca_service::chain
