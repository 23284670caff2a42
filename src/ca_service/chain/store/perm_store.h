#pragma once

// The durable store of the permission chain on one CA: one SQLite file holding the chain
// records with their commands and ACKs, the receipts, the table at the head, the pair profile
// and its history, the control log and the CA's own state.
//
// File format: the tables and indexes of the creation script in perm_store_schema.cpp. The
// column set, the texts written into them and the hashes they carry are written to disk and
// must not change; a file that already holds the tables is used as it is (no versions, no
// migrations).
//
// Integrity: every read decodes from the stored text and checks it against the hashes stored
// beside it; nothing is cached between calls. A stored text that no longer decodes surfaces as
// FormatError, a hash that disagrees as StoreCorrupt, a stored signature that is not
// canonical base64 as ValueError. The store never repairs what it finds.
//
// Atomicity: every write is one SQLite transaction with the data and the CA-state change
// together, in WAL mode with synchronous FULL, so a committed write is durable when the call
// returns and a crash leaves all of it or none of it. Every refusal of a commit comes before its
// transaction: a refused commit writes nothing. A violated UNIQUE, PRIMARY KEY, CHECK or
// foreign-key constraint surfaces as core::SqliteError and rolls the whole write back.
//
// Thread safety: one connection serves every thread; each call runs under the store's own
// mutex, so calls from several threads never corrupt each other. The mutex does not make a
// read-then-write sequence atomic: callers hold their own lock (the intake lock, the standby's
// lock) from their first read through the commit. A StoreTransaction holds the mutex while it
// is open, so no other thread's statement lands inside it.
//
// Failures that are not the store's own: argument and precondition refusals are ValueError, a
// missing record or command is NotFoundError, database failures are core::SqliteError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/core/sqlite.h"
#include "ca_service/chain/store/store_error.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// Every CA state the file may hold, in this order.
inline constexpr std::array<std::string_view, 7> CA_STATES = {
    "READY", "DEGRADED", "PENDING", "RECONFIGURING", "PREPARED", "STANDBY", "RETIRED"};

// The prev_hash of record 1.
inline constexpr std::string_view GENESIS_PREV_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Most query nonces perm_answered_nonce keeps; past it the oldest-recorded leave first. Only
// distinct queries that the root signed enter it, so nobody but the root can push a nonce out,
// and only by asking this many floor queries after it.
inline constexpr std::size_t ANSWERED_NONCE_CAP = 4096;

// The separator of the key fields in perm_row.row_key (U+001F, unit separator).
inline constexpr char ROW_KEY_SEPARATOR = '\x1f';

// The key of a row in perm_row: its key fields (ROW_KEYS) joined with U+001F; the
// empty text for a row without key fields (row.transition).
std::string row_key(const Row& row);
// The same from the key fields themselves.
std::string join_row_key(const std::vector<std::string>& key_fields);

// A pair profile's place in the history: (pair_generation, epoch) as their decimal texts.
using ProfileKey = std::pair<std::string, std::string>;

// Finds the pair profile of a (pair_generation, epoch); throws when there is none.
using ProfileLookupFn =
    std::function<DecodedObject(std::string_view pair_generation, std::string_view epoch)>;

// The CA's own state: one field per perm_state column, in column order.
struct StoreState {
  std::string deployment_id;
  std::string ca_id;
  std::string ca_record_fp;
  std::string pair_generation;
  std::string epoch;
  std::int64_t head_seq = 0;
  std::string head_hash;
  std::string state_hash;
  std::string ca_state;
  bool restart_lock = false;
  bool genesis_done = false;
  std::string profile_hash;
};

// One chain record (`permrec1`) and the active CA's signature of it.
struct StoredRecord {
  std::int64_t seq = 0;
  DecodedObject object;
  Bytes sig;

  const Bytes& canonical() const { return object.canonical(); }
  std::string hash() const { return object.hash(); }
  const std::string& get(std::string_view name) const { return object.get(name); }
};

// The command that a record carries (`permv1`, `devenroll1`, `phonenroll1`, or the genesis
// `ctl1` at seq 1) with its named signatures.
struct StoredCommand {
  std::int64_t seq = 0;
  DecodedObject object;
  Signatures signatures;

  const Bytes& canonical() const { return object.canonical(); }
  const std::string& get(std::string_view name) const { return object.get(name); }
};

// The standby's ACK (`permack1`) of the record at `seq` and its signature.
struct StoredAck {
  std::int64_t seq = 0;
  DecodedObject object;
  Bytes sig;

  const Bytes& canonical() const { return object.canonical(); }
};

// A receipt (`permrcpt1`) that this CA issued, and its signature.
struct StoredReceipt {
  std::string cmd_id;
  DecodedObject object;
  Bytes sig;

  const Bytes& canonical() const { return object.canonical(); }
};

// A signed control object or reply (`ctl1`, `ctlr1`, `ctlready1`, `ctlcack1`, `ctlcst1`).
struct SignedObject {
  DecodedObject object;
  Bytes sig;
};

// One control log entry. kind 'nonce': object_id is the nonce (64 hex), hash the SHA-256 of its
// 32 raw bytes; kind 'ctl1': the control_id and the ctl1's hash; kind 'reply': the control_id
// answered and the reply's hash.
struct ControlLogEntry {
  std::string kind;
  std::string object_id;
  std::string hash;
};

// The command that holds the active CA in PENDING.
struct StoredPending {
  std::string cmd_id;
  std::string cmd_hash;
  std::string received_at;
};

// The write-ahead copy of a command in flight: the exact bytes the active CA signed and is
// about to send to its standby, the head they extend and the table they produce, so that a
// retry can commit them without signing or checking again.
struct StoredInflight {
  std::string cmd_id;
  std::string cmd_hash;
  std::int64_t pre_seq = 0;
  std::string pre_hash;
  Bytes record_canonical;
  Bytes record_sig;
  Bytes command_canonical;
  Signatures command_signatures;
  Table table;
  std::string received_at;
};

// One row of perm_replacement: a replacement as this CA saw it. `state` is 'open', 'closed' or
// 'committed'; `pre_state` the CA state before begin, or 'IMPORTED' on a CA that imported a
// snapshot. The columns that a step has not reached yet are empty text; signatures are base64.
struct ReplacementRow {
  std::string replacement_id, state, pre_state, begin_control_id, closed_by, prepare_hash,
      next_generation, next_epoch, new_ca_id, new_record_pub, new_ssh_fp, failed_ca_id,
      failed_record_fp, prepare_canonical, prepare_sig, ready_canonical, ready_sig, commit_hash,
      cack_canonical, cack_sig;
};

// The command that was in flight on the surviving CA when it fixed its snapshot manifest, kept
// by the CA that imported the snapshot until it stores that very command as a standby.
struct WaitingPending {
  std::string replacement_id, cmd_hash, cmd_id, received_at;
  Bytes canonical;
  Signatures signatures;
};

// One control log entry as a snapshot carries it: kind "nonce" with `nonce` (64 hex), or kind
// "ctl1" / "reply" with the object's canonical bytes and signature.
struct ControlLogExport {
  std::string kind;
  std::string nonce;
  Bytes canonical;
  Bytes sig;
};

// One history profile as a snapshot carries it.
struct ProfileExport {
  ProfileKey key;
  Bytes canonical;
};

// The command in flight as a snapshot carries it.
struct PendingExport {
  std::string cmd_hash, received_at;
  Bytes canonical;
  Signatures signatures;
};

// Everything a new CA needs to rebuild and check the surviving CA's chain: the manifest bytes,
// records, commands and ACKs from seq 1 to the head (same length, same order), the control log
// up to the manifest, the profile history in (generation, epoch) order and the command in
// flight. Nothing in it is trusted until verify_snapshot (snapshot.h) has passed.
struct SnapshotBundle {
  Bytes manifest;
  std::vector<StoredRecord> records;
  std::vector<StoredCommand> commands;
  std::vector<StoredAck> acks;
  std::vector<ControlLogExport> control_log;
  std::vector<ProfileExport> profiles;
  std::optional<PendingExport> pending;
};

// A window of a snapshot bundle as one message carries it: the items from position `from` on,
// where positions 0 .. control_log_size - 1 are the control log entries and position
// control_log_size + k - 1 is chain record k with its command and ACK. `items` always holds the
// manifest, then the control log entries and chain entries of the window in order; the profile
// history and the command in flight only in the piece from position 0.
struct SnapshotPiece {
  std::int64_t from = 0;
  std::int64_t control_log_size = 0;
  SnapshotBundle items;
};

// A snapshot's chain as an import reads it: the entries in seq order from 1, each record with
// its command and ACK. The bundle's own lists are one; a new CA that fetched a long chain
// stages it on disk instead (StagedChain), so that it never holds the chain in memory.
class SnapshotChain {
 public:
  using Visitor =
      std::function<void(const StoredRecord&, const StoredCommand&, const StoredAck&)>;
  virtual ~SnapshotChain() = default;
  virtual std::int64_t size() const = 0;
  // Calls `visit` for every entry, seq 1 first; what `visit` throws propagates.
  virtual void for_each(const Visitor& visit) const = 0;
};

// The command in flight re-signed on the profile a replacement commit made: its new record,
// the record's signature and the table the command produces.
struct Recommit {
  DecodedObject record;
  Bytes record_sig;
  Table table;
};

class PermStore;

// One open transaction on a store, begun by PermStore::transaction(). Writers that take a
// StoreTransaction* run inside it, so they commit or roll back with the caller's other writes.
// commit() makes it durable; leaving the scope without commit() rolls everything back. Holds
// the store's mutex while open: use it on one thread, and keep it in the scope that made it.
class StoreTransaction {
 public:
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  void commit() { tx_.commit(); }

 private:
  friend class PermStore;
  StoreTransaction(PermStore& store, std::recursive_mutex& mutex, core::Connection& db)
      : store_(store), lock_(mutex), tx_(db) {}

  PermStore& store_;
  std::unique_lock<std::recursive_mutex> lock_;  // taken before the transaction begins
  core::Transaction tx_;
};

class PermStore {
 public:
  // Opens (creating when absent; parent folders are not created) the store at `path`, or an
  // in-memory store for ":memory:". Busy timeout 30 s, then journal mode WAL, synchronous FULL
  // and foreign keys ON; then the creation script runs and commits. Throws core::SqliteError
  // when the file cannot be opened or is not a database.
  explicit PermStore(const std::filesystem::path& path);
  // Opens an existing store file for reading only, beside a CA that may be writing it: no
  // pragma that writes, no creation script; every write fails (core::SqliteError, SQLITE_READONLY).
  // Throws core::SqliteError when the file is absent or not a database.
  struct ReadOnly {};
  PermStore(const std::filesystem::path& path, ReadOnly);
  ~PermStore();
  PermStore(const PermStore&) = delete;
  PermStore& operator=(const PermStore&) = delete;

  // Closes the connection. Idempotent; the destructor closes too. Every later call throws
  // core::SqliteError("database connection is closed").
  void close();

  // A transaction for the writers below that take one. See StoreTransaction.
  [[nodiscard]] StoreTransaction transaction();

  // ---- state ----

  // The state row, or absent on an empty store.
  std::optional<StoreState> state();
  // (head_seq, head_hash). StoreNotInitialized "the permission chain has no genesis" when empty.
  Head head();
  // The stored state_hash; same error when empty.
  std::string state_hash();
  // ValueError "unknown CA state '<x>'" for a value outside CA_STATES (before any read);
  // StoreNotInitialized when empty; else one transaction. The running system's transitions are
  // made by the commits, never through this.
  void set_ca_state(std::string_view ca_state);
  // StoreNotInitialized when empty; else one transaction writing 1 or 0.
  void set_restart_lock(bool locked);

  // ---- profiles ----

  // The current pair profile. StoreNotInitialized "the permission chain has no profile";
  // StoreCorrupt "stored profile hash does not match its bytes".
  DecodedObject profile();
  // The history profile under (pair_generation, epoch). StoreNotInitialized "profile (<g>, <e>)
  // is not in the history"; StoreCorrupt "stored profile history hash does not match its
  // bytes", "stored profile history entry is not pairprof1", or "profile history ctl1_hash must
  // be 64 lowercase hex characters".
  DecodedObject profile_for(std::string_view pair_generation, std::string_view epoch);
  // Adds `profile` to the history under its own generation and epoch, made effective by the
  // control object `ctl1_hash`. ValueError "profile history entry must be pairprof1" or
  // "ctl1_hash must be 64 lowercase hex characters"; a second entry for the same generation and
  // epoch violates the primary key.
  void append_profile_history(const DecodedObject& profile, std::string_view ctl1_hash,
                              StoreTransaction* tx = nullptr);

  // ---- table and chain ----

  // The table at the head, as perm_row holds it (ordered by tag, then row_key). The table this
  // store last read or wrote is kept in memory and served while the stored state_hash still
  // names it and no other connection (another process included) has committed to the file
  // since; otherwise it is read again and checked, so a table altered behind the store's back
  // is never served from memory.
  // StoreNotInitialized when empty; FormatError for a row text that does not decode;
  // StoreCorrupt "stored table row is invalid: <reason>" or "stored table does not match the
  // stored state_hash".
  Table table();
  // NotFoundError "no chain record at seq <seq>"; StoreCorrupt "stored record hash does not
  // match its bytes" or "stored record seq does not match its key".
  StoredRecord record(std::int64_t seq);
  // NotFoundError "no command at seq <seq>"; the record's checks; StoreCorrupt "stored command
  // hash does not match its record".
  StoredCommand command(std::int64_t seq);
  // Absent when that seq has none. Decoding only.
  std::optional<StoredAck> ack(std::int64_t seq);
  // Absent when that command has none. Decoding only.
  std::optional<StoredReceipt> receipt(std::string_view cmd_id);

  // ---- control log ----

  // ValueError "unknown control log kind '<k>'", "control log hash must be 64 lowercase hex
  // characters" or "control log entry needs an object_id". A second nonce, or a second 'ctl1'
  // for one control id, violates a unique index.
  void append_control_log(std::string_view kind, std::string_view object_id,
                          std::string_view hash, StoreTransaction* tx = nullptr);
  // ValueError "control nonce must be 32 bytes lowercase hex" unless 64 lowercase hex digits.
  void append_nonce(std::string_view nonce, StoreTransaction* tx = nullptr);
  // Every entry in append order.
  std::vector<ControlLogEntry> entries();
  // Lowercase hex SHA-256 over the 32 raw bytes of every entry hash in append order (of nothing
  // for an empty log). StoreCorrupt "control log hash must be 64 lowercase hex characters" for
  // a malformed stored hash.
  std::string control_log_hash();
  // Keeps a control object's bytes and signature under its hash. ValueError "control object
  // must be ctl1 or ctlr1" for a tag other than ctl1, ctlr1, ctlready1, ctlcack1, ctlcst1.
  void store_control_object(const DecodedObject& object, ByteView sig,
                            StoreTransaction* tx = nullptr);
  std::optional<SignedObject> control_object(std::string_view hash);
  // Every object stored under `control_id` (a replacement's replies under its replacement_id),
  // in insertion order.
  std::vector<SignedObject> control_objects(std::string_view control_id);
  // The signed genesis reply kept for an identical answer to a resent genesis. ValueError
  // "control reply needs a control_id"; a second reply for one id violates the primary key.
  void store_control_reply(std::string_view control_id, ByteView canonical, ByteView sig,
                           StoreTransaction* tx = nullptr);
  std::optional<SignedObject> control_reply(std::string_view control_id);

  // ---- answered query nonces ----

  // Remembers that this CA answered a query of `purpose` carrying `nonce`, so that a query seen
  // once never arms its nonce again, also after a restart. True when the nonce is new; false,
  // with nothing written, when it was recorded before. Keeps the ANSWERED_NONCE_CAP latest,
  // dropping the oldest-recorded. ValueError "query nonce must be 32 bytes lowercase hex"
  // unless 64 lowercase hex digits.
  bool record_answered_nonce(std::string_view purpose, std::string_view nonce,
                             StoreTransaction* tx = nullptr);

  // ---- chain commits ----
  // Each checks the objects against each other and against the stored head (in a fixed order,
  // first failure wins, ValueError unless named otherwise), then writes everything in one
  // transaction. Signatures are not verified here: the callers verify them before they commit.
  // `command` is the decoded command object, `command_sigs` its named signatures; `ack` and
  // `ack_sig` are the standby's `permack1` and its signature.

  // The first record, on an empty store. `state` is the complete new state; `control_reply`
  // (the signed `ctlr1`) is given by the active CA and never by the standby. A store that
  // already has a genesis gives StoreAlreadyInitialized, after every object check has passed.
  void commit_genesis(const DecodedObject& record, ByteView record_sig,
                      const DecodedObject& command,
                      const Signatures& command_sigs,
                      const DecodedObject& profile, const Table& table,
                      const StoreState& state, const DecodedObject& ack,
                      ByteView ack_sig, const std::optional<SignedObject>& control_reply);

  // The standby's commit of the record after its head; ca_state must be STANDBY and stays so.
  // Completes a waiting pending that names this very command. Returns the stored ACK.
  StoredAck commit_standby(const DecodedObject& record, ByteView record_sig,
                           const DecodedObject& command,
                           const Signatures& command_sigs,
                           const DecodedObject& ack, ByteView ack_sig,
                           const Table& table);

  // The active CA's commit of one accepted command with its ACK and receipt. Clears the inflight
  // copy and the pending marker; ca_state becomes READY. Returns the stored receipt.
  StoredReceipt commit_command(const DecodedObject& record, ByteView record_sig,
                               const DecodedObject& command,
                               const Signatures& command_sigs,
                               const DecodedObject& ack, ByteView ack_sig,
                               const DecodedObject& receipt, ByteView receipt_sig,
                               const Table& table);

  // ---- write-ahead ----

  // Makes the signed record, its command and the resulting table durable before the record
  // leaves the process, and enters PENDING; overwrites an earlier inflight copy and removes the
  // pending marker. The table is kept as what it changes in the table at the head. StoreNotInitialized when empty; ValueError "inflight predecessor does not
  // match the stored head" unless (pre_seq, pre_hash) is the head. The current ca_state is not
  // examined.
  void begin_inflight(std::string_view cmd_id, std::string_view cmd_hash, std::int64_t pre_seq,
                      std::string_view pre_hash, ByteView record_canonical, ByteView record_sig,
                      ByteView command_canonical, const Signatures& command_sigs,
                      const Table& table, std::string_view received_at);
  // The inflight copy read back, or absent. Its table is the table at the head (read as table()
  // reads it) with the kept changes applied; no hash is checked, the retry path compares the
  // table's state hash with the record's before it sends.
  std::optional<StoredInflight> inflight();
  // From the inflight copy when there is one, else from the pending marker, else absent.
  std::optional<StoredPending> pending();
  // Writes or overwrites the pending marker, which names a command without its bytes.
  void set_pending(std::string_view cmd_id, std::string_view cmd_hash,
                   std::string_view received_at);
  // Deletes the inflight copy.
  void clear_inflight();
  // Deletes the pending marker and the inflight copy.
  void clear_pending();

  // ---- replacement: reads ----

  // The replacement row, or absent.
  std::optional<ReplacementRow> replacement(std::string_view replacement_id);
  // The replacement_id of the most recently inserted row, or absent.
  std::optional<std::string> latest_replacement_id();
  // The manifest fixed when the replacement began. StoreNotInitialized "replacement has no
  // manifest"; StoreCorrupt "stored manifest hash does not match its bytes".
  DecodedObject manifest_for(std::string_view replacement_id);
  // This CA's own signed `ctlready1` for the replacement (after an import), or absent.
  std::optional<SignedObject> ctlready(std::string_view replacement_id);
  // The waiting pending imported with a snapshot, or absent.
  std::optional<WaitingPending> waiting_pending();
  // One consistent read of everything a new CA needs (see SnapshotBundle), on the surviving CA
  // of an open, prepared replacement while RECONFIGURING. ValueError "unknown replacement",
  // "replacement is closed", "replacement is not prepared", "CA is not RECONFIGURING",
  // "control log does not reach the manifest's control_log_hash", "pending command does not
  // match the manifest", "pending command has no stored command bytes"; StoreNotInitialized
  // "missing ACK at <seq>". The control log is exported up to the manifest's control_log_hash,
  // so entries logged after begin are left out.
  SnapshotBundle export_snapshot(std::string_view replacement_id);
  // One piece of that bundle (see SnapshotPiece), read in one call under the store's lock:
  // the items from position `from` on while their canonical bytes and signatures stay within
  // `max_bytes` (the first item always goes in). The same refusals, and ValueError "piece
  // starts outside the snapshot". export_snapshot is the piece from 0 without a limit.
  SnapshotPiece export_snapshot_piece(std::string_view replacement_id, std::int64_t from,
                                      std::size_t max_bytes);

  // ---- replacement and activation: commits ----
  // Each checks in a fixed order (first failure wins; ValueError with the message in
  // perm_store_replacement.cpp, or perm_store_snapshot.cpp for the new CA's two, unless named
  // otherwise), verifies the signatures of the replies it is handed, then writes everything,
  // the CA-state change included, in one transaction.
  // A duplicate nonce, control id or profile violates the store's constraints inside the
  // transaction and rolls all of it back. `ctl1` is the root-signed control object; the root
  // signature is stored, not verified (the control channel verifies it first).

  // Surviving CA: READY, DEGRADED or PENDING -> RECONFIGURING. Logs the step, opens the
  // replacement row and fixes the manifest in the same transaction; returns the manifest.
  DecodedObject commit_replacement_begin(const DecodedObject& ctl1,
                                                    ByteView ctl1_sig,
                                                    const DecodedObject& reply,
                                                    ByteView reply_sig);
  // Surviving CA, RECONFIGURING: records the prepare's fields in the open row.
  void commit_replacement_prepare(const DecodedObject& ctl1, ByteView ctl1_sig,
                                  const DecodedObject& reply, ByteView reply_sig);
  // Surviving CA: closes the open row; the CA returns to the row's pre_state.
  void commit_replacement_abort(const DecodedObject& ctl1, ByteView ctl1_sig,
                                const DecodedObject& reply, ByteView reply_sig);
  // Standby: STANDBY -> DEGRADED on the profile the `activate` object makes.
  void commit_activation(const DecodedObject& ctl1, ByteView ctl1_sig,
                         const DecodedObject& reply, ByteView reply_sig);
  // Surviving CA, RECONFIGURING: the new profile becomes current; `ready` is the new CA's
  // `ctlready1`, `reply` this CA's `ctlcst1`.
  void commit_replacement_commit(const DecodedObject& ctl1, ByteView ctl1_sig,
                                 const DecodedObject& ready, ByteView ready_sig,
                                 const DecodedObject& reply, ByteView reply_sig,
                                 const DecodedObject& new_profile);
  // Surviving CA: the new CA's `ctlcack1` ends the replacement: READY, or PENDING with the
  // inflight copy re-signed as `recommit` when a command was in flight.
  void commit_replacement_cack(std::string_view replacement_id,
                               const DecodedObject& cack, ByteView cack_sig,
                               const std::optional<Recommit>& recommit);
  // New CA: PREPARED -> STANDBY on the new profile; `cack` is its own `ctlcack1`.
  void commit_replacement_commit_new(const DecodedObject& ctl1, ByteView ctl1_sig,
                                     const DecodedObject& cack, ByteView cack_sig,
                                     const DecodedObject& new_profile);
  // New CA: empty -> PREPARED with the verified snapshot (verify_snapshot has passed; `table`
  // and `profile_ctl1_hashes` are its results) and its own signed `ready`.
  void commit_snapshot_import(const SnapshotBundle& bundle, const DecodedObject& prepare,
                              ByteView prepare_sig, const DecodedObject& ready,
                              ByteView ready_sig, const Table& table,
                              const std::map<ProfileKey, std::string>& profile_ctl1_hashes,
                              std::string_view pinned_root_fp, std::string_view own_record_pub_hex);
  // The same with the chain read from `chain` (once, inside the transaction) instead of from
  // the bundle, whose records, commands and ACKs are then not read: `header` gives the
  // manifest, control log, profile history and pending.
  void commit_snapshot_import(const SnapshotBundle& header, const SnapshotChain& chain,
                              const DecodedObject& prepare, ByteView prepare_sig,
                              const DecodedObject& ready, ByteView ready_sig, const Table& table,
                              const std::map<ProfileKey, std::string>& profile_ctl1_hashes,
                              std::string_view pinned_root_fp, std::string_view own_record_pub_hex);

 private:
  // Runs `write` inside `tx` when given (after checking that it belongs to this store), else in
  // a transaction of its own that it commits.
  template <class Write>
  void write_in(StoreTransaction* tx, Write&& write);
  std::optional<StoreState> read_state();
  StoreState require_state();
  StoredRecord read_record(std::int64_t seq);
  void insert_chain_entry(std::int64_t seq, const DecodedObject& record,
                          ByteView record_sig, const DecodedObject& command,
                          const Signatures& command_sigs,
                          const DecodedObject& ack, ByteView ack_sig);
  void replace_rows(const Table& table);
  void insert_control_log(std::string_view kind, std::string_view object_id,
                          std::string_view hash);
  void insert_control_object(const DecodedObject& object, ByteView sig);
  void insert_control_reply(std::string_view control_id, ByteView canonical, ByteView sig);
  void insert_profile_history(const DecodedObject& profile,
                              std::string_view ctl1_hash);
  // The manifest of the store as it stands (head, state, evidence, control log, pending),
  // written into perm_manifest; runs inside the begin transaction.
  DecodedObject build_manifest(std::string_view replacement_id);
  // The control log entries a snapshot carries: those up to the manifest's control_log_hash.
  std::vector<ControlLogEntry> exported_control_log(const DecodedObject& manifest);
  // The profile history in (generation, epoch) order and the command in flight, into `out`.
  void export_history_and_pending(const DecodedObject& manifest, SnapshotBundle& out);
  std::optional<ReplacementRow> read_replacement(std::string_view replacement_id);
  // The logging of one control step: nonce (when given), 'ctl1' entry, object, 'reply' entry,
  // reply. Inside the caller's transaction.
  void log_control_step(const DecodedObject& ctl1, ByteView ctl1_sig,
                        const DecodedObject& reply, ByteView reply_sig,
                        bool with_nonce);
  void set_current_profile(const DecodedObject& profile, std::string_view ctl1_hash);
  // Which CA runs check_commit_profile: the two CAs word two of its refusals differently.
  enum class CommitSide { SURVIVOR, NEW_CA };
  // The checks both CAs make of a replace.commit and the profile it makes current, in order:
  // the kind, a pairprof1 profile, the open replacement it names with the prepare it names,
  // both following the current profile, the prepared generation and epoch, and the profile
  // being exactly the one the object makes. Throws ValueError at the first that fails; the
  // replacement's row otherwise.
  ReplacementRow check_commit_profile(const DecodedObject& ctl1,
                                      const DecodedObject& new_profile,
                                      CommitSide side);

  // Changes whenever another connection commits to the file (SQLite's data_version).
  std::int64_t others_version();
  // The cached table when it is still the one stored for `state`, read with others_version()
  // `version` taken before `state`; else null.
  const Table* cached_table(const StoreState& state, std::int64_t version);

  std::recursive_mutex mutex_;
  core::Connection db_;
  // The last table read and checked, or written by replace_rows (whose transaction may still
  // roll back: then the stored state_hash no longer names it and it is not served). Under
  // mutex_.
  struct CachedTable {
    std::int64_t others_version = -1;
    std::string state_hash;
    Table table;
  };
  std::optional<CachedTable> table_cache_;
};

}  // namespace ca_service::chain
