#pragma once

// The audit ledger: an append-only, hash-chained log of what the CA did, in one SQLite file,
// together with the at-most-once reservation of sign requests and the record of approver keys
// that have signed with a version-2 approval signature.
//
// The `ledger` table and the entry hash are shared with the gateway's own ledger: a file written
// by either side validates in the other. Their column set, trigger texts and hash bytes are
// written to disk and compared across implementations; they must not change.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/core/sqlite.h"

namespace ca_service::core {

inline constexpr std::size_t LEDGER_HASH_SIZE = 32;

// One element of an entry's `signatures` array. This CA never writes one; the type exists so the
// array can carry the gateway's signatures. `sig` is written as standard base64.
struct Signature {
  std::string cert_fp;
  std::string role;
  Bytes sig;
  std::string signed_at;
};

// One ledger row as handed to callers; a copy, detached from the database.
struct LedgerEntry {
  std::string entry_id;            // random UUID, 36 characters
  std::int64_t sequence = 0;       // 1, 2, 3, ... without gaps
  Bytes prev_hash;                 // 32 bytes; all zero for sequence 1
  Bytes entry_hash;                // 32 bytes, see compute_entry_hash
  std::string action;              // "CREATE", "FAILED", "CHECKPOINT" from this CA
  std::string resource_type;       // "session" or "system" from this CA
  std::string resource_id;         // the request id, or "ledger" for checkpoints
  std::optional<std::string> payload;
  std::string actor_key_id;        // the CA key fingerprint
  std::string actor_role;          // "ca" from this CA
  std::vector<Json> signatures;    // the stored JSON array, elements not interpreted
  std::string ca_timestamp;        // time of the append, see ca_timestamp() in base/time.h
  std::optional<Bytes> ca_sig;     // always absent from this CA
  std::string created_at;
};

// The bytes of a payload as the entry hash covers them: the UTF-8 text, or "null" when the
// payload is absent or empty (so those two hash alike).
std::string entry_hash_payload(const std::optional<std::string>& payload);

// SHA-256 over: sequence (uint64 big-endian); action, resource type, resource id, payload bytes
// and actor key id, each as a uint32 big-endian byte length followed by the bytes; prev_hash
// (32 raw bytes, no length); the append time in whole Unix seconds (uint64 big-endian).
// `payload` is the already chosen byte form (see entry_hash_payload). Throws ValueError when
// `prev_hash` is not 32 bytes or a field is longer than a uint32 can count.
std::array<std::uint8_t, LEDGER_HASH_SIZE> compute_entry_hash(
    std::int64_t sequence, std::string_view action, std::string_view resource_type,
    std::string_view resource_id, ByteView payload, std::string_view actor_key_id,
    ByteView prev_hash, std::int64_t unix_seconds);

// The audit ledger over one SQLite file.
//
// Thread safety: every member may be called from any thread at once. All of them run on one
// connection under one internal recursive mutex; an append's read of the head and its insert
// happen under one hold, so two appends never take the same sequence. validate_chain takes the
// mutex per entry, not for its whole walk. The exceptions are the signing path's two lookups,
// request_state and has_v2_evidence: on a file ledger they read committed rows through a second,
// read-only connection, so they never wait behind a group's sync.
//
// Durability: every write (append, reserve_request, mark_issued, record_issued) returns only once
// its transaction is committed with full sync, and claim_issued_then() reports its outcome only
// then. Writes made by different threads at the same time are committed together (group commit). A
// waiting write that finds nothing else being committed commits on its own thread; other writes
// queue up, and the ledger's own commit thread (started for the first of them) runs every queued
// write in one transaction, each inside its own savepoint, so one write's failure undoes only that
// write, and a failed commit fails every write of the group. Under load, groups are thus committed
// by a thread that does nothing else, never by a worker that must first win the CPU back from the
// others; and claim_issued_then() always hands its write to that thread, so its caller never waits
// for the disk. A write made by the thread that holds hold(), or by a completion on the commit
// thread, runs alone, at once, on that thread.
//
// Failures: database errors (disk full, busy beyond the 5 s timeout, a trigger abort) propagate
// unchanged as SqliteError; a failed write leaves no row. Every call after close() throws
// SqliteError("database connection is closed").
class Ledger {
 public:
  // Opens or creates the database at `db_path` (creating missing parent folders unless the path
  // is empty or ":memory:"), turns on the write-ahead journal with full sync and a 5000 ms busy
  // timeout, adds whatever tables, indexes and triggers are missing, and back-fills reservations
  // and version-2 evidence from the entries of an older file. `clock` gives the time of appends
  // and of issue marks without an explicit time.
  explicit Ledger(const std::filesystem::path& db_path, ClockFn clock = system_now);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Appends one entry after the current head and answers it as stored. `payload` is stored as
  // given (NULL when absent); `signatures` is written as a JSON array ("[]" when empty).
  LedgerEntry append(std::string_view action, std::string_view resource_type,
                     std::string_view resource_id, const std::optional<std::string>& payload,
                     std::string_view actor_key_id, std::string_view actor_role,
                     const std::vector<Signature>& signatures = {});

  // Claims the one signing attempt `request_id` may ever get; true when this call claimed it,
  // false when it was claimed before. The claim is committed before this returns and is never
  // released. Throws ValueError("request_id is required") for an empty id.
  bool reserve_request(std::string_view request_id);

  // Records in one transaction that the certificate of `request_id` was signed (an id that was
  // somehow not reserved becomes 'issued' all the same), and that each key in `v2_key_fps` had a
  // version-2 signature behind it, first seen at `seen_at` (default: now, in ca_timestamp form);
  // a key already recorded keeps the earlier of the two times. Throws ValueError for an empty id.
  void mark_issued(std::string_view request_id,
                   const std::optional<std::vector<std::string>>& v2_key_fps = std::nullopt,
                   const std::optional<std::string>& seen_at = std::nullopt);

  // append() of a "CREATE" "session" entry for `request_id` and mark_issued() of the same id with
  // `v2_key_fps` first seen at the entry's time, in one transaction: the ledger never shows an
  // issued certificate without its entry, nor the reverse. Answers the entry as stored.
  LedgerEntry record_issued(std::string_view request_id, const std::string& payload,
                            std::string_view actor_key_id,
                            const std::vector<std::string>& v2_key_fps);

  // One signing attempt of a request id in this process, from before its signature until its
  // outcome is committed: while it lives, begin_attempt() of the same id answers absent, so
  // concurrent copies of one request never both sign. Writes nothing; the claim becomes durable
  // only with the outcome (claim_issued() or claim_failed()). Movable, not copyable.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

   private:
    friend class Ledger;
    Attempt(Ledger& ledger, std::string request_id);
    Ledger* ledger_;
    std::string request_id_;
  };
  // The attempt of `request_id`, or absent when the id was claimed before (a committed claim, or
  // an attempt of this process still in progress). Throws ValueError("request_id is required")
  // for an empty id.
  std::optional<Attempt> begin_attempt(std::string_view request_id);
  // In one transaction: claims `request_id` and records it issued with its "CREATE" "session"
  // entry, as record_issued(). Absent, with nothing written, when the id was claimed before, so a
  // certificate is never recorded twice for one id.
  std::optional<LedgerEntry> claim_issued(std::string_view request_id, const std::string& payload,
                                          std::string_view actor_key_id,
                                          const std::vector<std::string>& v2_key_fps);
  // What claim_issued_then() reports: the entry as stored, or absent with nothing written when
  // the id was claimed before; or, with no entry, why the write failed.
  using ClaimDone = std::function<void(std::optional<LedgerEntry> entry, std::exception_ptr error)>;
  // claim_issued() of the attempt's id without waiting for the commit: the calling thread never
  // waits for the disk. `done` runs exactly once, after the outcome is durable or has failed and
  // after the attempt has ended: on the ledger's commit thread, or on the calling thread before
  // this returns when that thread must commit at once (it holds the ledger, or is the commit
  // thread). On the commit thread it may log, hand on the outcome and write to the ledger (such
  // a write commits at once, alone), but must not wait for another thread's ledger write. What
  // `done` throws is logged and dropped. Throws ValueError, with `done` never called, for an
  // attempt of another ledger.
  void claim_issued_then(Attempt attempt, std::string payload, std::string actor_key_id,
                         std::vector<std::string> v2_key_fps, ClaimDone done);
  // In one transaction: claims `request_id` (when not claimed before) and appends a "FAILED"
  // "session" entry for it: an attempt that failed after its signature was tried still spends
  // the id. Answers the entry as stored.
  LedgerEntry claim_failed(std::string_view request_id, const std::string& payload,
                           std::string_view actor_key_id);
  // The "FAILED" "session" entry of `request_id` by the "ca", with its claim as claim_failed()
  // when `claim` is set, without waiting for the commit. `done` gets null once the entry is
  // durable, or the error; it runs where claim_issued_then()'s completion would, under the same
  // rules. Throws ValueError, with `done` never called, when `claim` is set and the id is empty.
  void record_failed_then(std::string request_id, std::string payload, std::string actor_key_id,
                          bool claim, std::function<void(std::exception_ptr)> done);

  // Whether an issuance has rested on a version-2 signature by the approver key `key_fp`.
  bool has_v2_evidence(std::string_view key_fp);
  // "reserved", "issued", or absent when the id was never claimed.
  std::optional<std::string> request_state(std::string_view request_id);

  // The entry with the largest sequence; absent for an empty ledger.
  std::optional<LedgerEntry> head();
  std::optional<LedgerEntry> get_by_sequence(std::int64_t sequence);
  std::int64_t count();

  // Walks entries `from_seq` to `to_seq` (default: the current count), checking that each links
  // to its predecessor and that its stored hash matches its fields. Answers the first break as
  // text ("missing entry at sequence 4", "prev_hash mismatch at sequence 4", "entry_hash
  // mismatch at sequence 4 (possible tampering)"), or absent when the range is valid. Never
  // changes the database.
  std::optional<std::string> validate_chain(std::int64_t from_seq = 1,
                                            std::optional<std::int64_t> to_seq = std::nullopt);

  // Holds the ledger's mutex while it lives, so that a read and an append made under it see no
  // other append of this process in between (a checkpoint names the head it follows this way).
  // Every member may still be called from the holding thread. Not movable: keep it in the scope
  // that took it.
  class Hold {
   public:
    explicit Hold(Ledger& ledger);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    Ledger& ledger_;
  };
  [[nodiscard]] Hold hold() { return Hold(*this); }

  // Closes the connection. Idempotent; the destructor closes too.
  void close();

 private:
  struct PendingWrite;

  void open_schema();
  void backfill();
  // Runs `work` inside a group-committed transaction (see "Durability" above) and returns once
  // that transaction is committed; rethrows what `work` threw, or the commit's failure.
  void write(const std::function<void()>& work);
  // write() without waiting: `then` gets what write() would have thrown (null on success) once
  // the group is committed, on the commit thread or on this one (see claim_issued_then).
  void write_then(std::function<void()> work, std::function<void(std::exception_ptr)> then);
  // Commits `write` at once on this thread (true), or queues it for the commit thread (false,
  // with `queue`, a deferred lock on pending_mutex_, then held). `caller_waits`: the caller
  // waits for the outcome anyway, so an idle ledger commits its write here, saving a hand-off.
  bool commit_here_or_queue(const std::shared_ptr<PendingWrite>& write,
                            std::unique_lock<std::mutex>& queue, bool caller_waits);
  // The commit thread: commits each batch of queued writes as one group until the destructor.
  void commit_loop();
  // Commits `group` with `queue` (a lock on pending_mutex_) released meanwhile, and committing_
  // set for the whole time.
  void commit_released(std::unique_lock<std::mutex>& queue,
                       const std::vector<std::shared_ptr<PendingWrite>>& group);
  void commit_group(const std::vector<std::shared_ptr<PendingWrite>>& group);
  LedgerEntry insert_entry(std::string_view action, std::string_view resource_type,
                           std::string_view resource_id, const std::optional<std::string>& payload,
                           std::string_view actor_key_id, std::string_view actor_role,
                           const std::vector<Signature>& signatures);
  // The "CREATE" "session" entry of `request_id` and its issued mark at the entry's time.
  LedgerEntry insert_issued(std::string_view request_id, const std::string& payload,
                            std::string_view actor_key_id,
                            const std::vector<std::string>& v2_key_fps);
  // The "FAILED" "session" entry of `request_id` by the "ca", after claiming the id (when not
  // claimed before) if `claim` is set.
  LedgerEntry insert_failed(std::string_view request_id, const std::string& payload,
                            std::string_view actor_key_id, bool claim);
  void insert_issued_mark(std::string_view request_id, const std::vector<std::string>& v2_key_fps,
                          const std::string& seen_at);

  // Inserts the reservation of `request_id` unless one exists; true when it inserted.
  bool insert_reservation(std::string_view request_id);

  // Runs `read` on the read-only connection when there is one, else on db_ under mutex_.
  template <typename Read>
  auto read_committed(Read read);

  ClockFn clock_;
  std::recursive_mutex mutex_;
  Connection db_;
  // A second connection to the same file for reads of committed rows; absent for ":memory:".
  std::mutex reader_mutex_;
  std::optional<Connection> reader_;  // under reader_mutex_
  int holds_ = 0;                               // live Hold objects; guarded by mutex_
  std::atomic<std::thread::id> hold_owner_{};  // the thread of the live Hold objects, if any

  // Group commit. pending_mutex_ guards pending_, committing_, stopping_ and each PendingWrite's
  // state; it is never held while waiting for mutex_. committer_ runs commit_loop() until the
  // destructor.
  std::mutex pending_mutex_;
  std::condition_variable work_ready_;  // a group can start, or stopping_
  std::vector<std::shared_ptr<PendingWrite>> pending_;
  bool committing_ = false;  // a write or a group is being committed
  bool stopping_ = false;
  std::thread committer_;

  std::mutex attempts_mutex_;
  std::unordered_set<std::string> attempts_;  // ids with a live Attempt; under attempts_mutex_
};

}  // namespace ca_service::core
