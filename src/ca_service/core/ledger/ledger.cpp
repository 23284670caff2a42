#include "ca_service/core/ledger/ledger.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/uuid.h"

namespace ca_service::core {
namespace {

// The schema is shared with the gateway's ledger; these texts are part of the file format.
constexpr std::string_view LEDGER_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS ledger (
    entry_id TEXT PRIMARY KEY,
    sequence INTEGER NOT NULL UNIQUE,
    prev_hash BLOB NOT NULL,
    entry_hash BLOB NOT NULL,
    action TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    payload TEXT,
    actor_key_id TEXT NOT NULL,
    actor_role TEXT NOT NULL,
    signatures TEXT NOT NULL,
    ca_timestamp TEXT NOT NULL,
    ca_sig BLOB,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_sequence ON ledger(sequence);
CREATE INDEX IF NOT EXISTS idx_ledger_resource ON ledger(resource_type, resource_id);
CREATE INDEX IF NOT EXISTS idx_ledger_action ON ledger(action);
CREATE INDEX IF NOT EXISTS idx_ledger_actor ON ledger(actor_key_id);
CREATE TRIGGER IF NOT EXISTS prevent_update_ledger
BEFORE UPDATE ON ledger
BEGIN
    SELECT RAISE(ABORT, 'LEDGER VIOLATION: UPDATE is forbidden on append-only ledger');
END;
CREATE TRIGGER IF NOT EXISTS prevent_delete_ledger
BEFORE DELETE ON ledger
BEGIN
    SELECT RAISE(ABORT, 'LEDGER VIOLATION: DELETE is forbidden on append-only ledger');
END;
CREATE TRIGGER IF NOT EXISTS enforce_sequence_ledger
BEFORE INSERT ON ledger
WHEN NEW.sequence != COALESCE((SELECT MAX(sequence) FROM ledger), 0) + 1
BEGIN
    SELECT RAISE(ABORT, 'LEDGER VIOLATION: sequence must be monotonically increasing without gaps');
END;
CREATE TABLE IF NOT EXISTS issued_requests (
    request_id TEXT PRIMARY KEY,
    state TEXT NOT NULL CHECK (state IN ('reserved', 'issued')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE IF NOT EXISTS approver_v2_seen (
    key_fp TEXT PRIMARY KEY,
    first_at TEXT NOT NULL
);
)sql";

constexpr std::string_view ENTRY_COLUMNS =
    "entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, "
    "actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at";

constexpr std::string_view UPSERT_V2_SEEN =
    "INSERT INTO approver_v2_seen (key_fp, first_at) VALUES (?1, ?2) "
    "ON CONFLICT(key_fp) DO UPDATE SET first_at = MIN(first_at, excluded.first_at)";

std::string select_entries(std::string_view tail) {
  return fmt::format("SELECT {} FROM ledger {}", ENTRY_COLUMNS, tail);
}

// Whether `db_path` names a file, not SQLite's empty or ":memory:" database.
bool names_a_file(const std::filesystem::path& db_path) {
  const std::string text = db_path.string();
  return !text.empty() && text != ":memory:";
}

std::string open_path(const std::filesystem::path& db_path) {
  if (names_a_file(db_path) && db_path.has_parent_path()) {
    std::filesystem::create_directories(db_path.parent_path());
  }
  return db_path.string();
}

void put_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_field(Bytes& out, ByteView field) {
  if (field.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw ValueError("ledger field too long for the entry hash");
  }
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

std::vector<Json> parse_signatures(const std::string& text, std::int64_t sequence) {
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const ValueError&) {
    parsed = nullptr;
  }
  if (!parsed.is_array()) {
    throw ValueError(fmt::format("ledger entry {} has malformed signatures", sequence));
  }
  return std::vector<Json>(parsed.begin(), parsed.end());
}

LedgerEntry read_entry(const Statement& row) {
  LedgerEntry entry;
  entry.entry_id = row.column_text(0);
  entry.sequence = row.column_int64(1);
  entry.prev_hash = row.column_blob(2);
  entry.entry_hash = row.column_blob(3);
  entry.action = row.column_text(4);
  entry.resource_type = row.column_text(5);
  entry.resource_id = row.column_text(6);
  entry.payload = row.column_optional_text(7);
  entry.actor_key_id = row.column_text(8);
  entry.actor_role = row.column_text(9);
  entry.signatures = parse_signatures(row.column_text(10), entry.sequence);
  entry.ca_timestamp = row.column_text(11);
  entry.ca_sig = row.column_optional_blob(12);
  entry.created_at = row.column_text(13);
  return entry;
}

std::string signatures_json(const std::vector<Signature>& signatures) {
  Json array = Json::array();
  for (const auto& s : signatures) {
    array.push_back(Json{{"cert_fp", s.cert_fp},
                         {"role", s.role},
                         {"sig", base64_encode(s.sig)},
                         {"signed_at", s.signed_at}});
  }
  return dump_default(array);
}

// Whole Unix seconds of a stored time text. Our own entries end in "+00:00"; a file written by
// another implementation may carry "Z" or another offset, which is applied.
std::int64_t stored_unix_seconds(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    return unix_seconds(parse_ca_timestamp(std::string(text.substr(0, text.size() - 1)) + "+00:00"));
  }
  if (text.size() < 6) throw ValueError("invalid timestamp");
  const std::string_view offset = text.substr(text.size() - 6);
  if ((offset[0] != '+' && offset[0] != '-') || offset[3] != ':') throw ValueError("invalid timestamp");
  const auto digit = [&](std::size_t i) {
    if (offset[i] < '0' || offset[i] > '9') throw ValueError("invalid timestamp");
    return offset[i] - '0';
  };
  const int hours = digit(1) * 10 + digit(2), minutes = digit(4) * 10 + digit(5);
  if (hours > 23 || minutes > 59) throw ValueError("invalid timestamp");
  const std::int64_t shift = (hours * 3600 + minutes * 60) * (offset[0] == '+' ? 1 : -1);
  const SystemTime local =
      parse_ca_timestamp(std::string(text.substr(0, text.size() - 6)) + "+00:00");
  // Flooring before the shift is exact because offsets are whole minutes.
  return unix_seconds(local) - shift;
}

}  // namespace

std::string entry_hash_payload(const std::optional<std::string>& payload) {
  return payload && !payload->empty() ? *payload : std::string("null");
}

std::array<std::uint8_t, LEDGER_HASH_SIZE> compute_entry_hash(
    std::int64_t sequence, std::string_view action, std::string_view resource_type,
    std::string_view resource_id, ByteView payload, std::string_view actor_key_id,
    ByteView prev_hash, std::int64_t unix_seconds) {
  if (prev_hash.size() != LEDGER_HASH_SIZE) throw ValueError("prev_hash must be 32 bytes");
  Bytes input;
  input.reserve(8 + 5 * 4 + action.size() + resource_type.size() + resource_id.size() +
                payload.size() + actor_key_id.size() + LEDGER_HASH_SIZE + 8);
  put_u64(input, static_cast<std::uint64_t>(sequence));
  put_field(input, as_bytes(action));
  put_field(input, as_bytes(resource_type));
  put_field(input, as_bytes(resource_id));
  put_field(input, payload);
  put_field(input, as_bytes(actor_key_id));
  input.insert(input.end(), prev_hash.begin(), prev_hash.end());
  put_u64(input, static_cast<std::uint64_t>(unix_seconds));

  std::array<std::uint8_t, LEDGER_HASH_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, ossl::sha256_md(),
                 nullptr) != 1 ||
      size != LEDGER_HASH_SIZE) {
    throw ValueError(ossl::last_error("SHA-256 failed"));
  }
  return digest;
}

Ledger::Ledger(const std::filesystem::path& db_path, ClockFn clock)
    : clock_(std::move(clock)), db_(open_path(db_path), Connection::Access::SYNCED_WRITER) {
  std::lock_guard lock(mutex_);
  // The journal mode cannot change inside a transaction, so the pragmas come first; the busy
  // timeout before the switch to WAL, which needs the write lock. Full sync makes every committed
  // reservation survive a power loss, not only a crash of this process: a reservation that
  // vanished would let a request be signed twice.
  db_.exec("PRAGMA busy_timeout=5000");
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=FULL");
  // Each write of a commit group runs in a savepoint, and the pages it changes are kept for a
  // rollback in a sub-journal. On the default temp store that journal moves to a temporary file
  // once one write outgrows 64 KiB, and then stays a file for the rest of the group: every later
  // write of the group pays a pwrite per page it touches, and the group creates and deletes a
  // file. In memory it is emptied at each release and never outgrows one write. It only ever
  // serves a rollback within the live transaction, so durability is unchanged.
  db_.exec("PRAGMA temp_store=MEMORY");
  Transaction txn(db_);
  open_schema();
  backfill();
  txn.commit();
  // The reader sees every committed transaction, and nothing uncommitted: a claim counts once it
  // is durable, and an attempt still in progress is held off by attempts_ instead.
  if (names_a_file(db_path)) {
    // An absolute path, so that a name beginning with "file:" is never read as a URI.
    reader_.emplace(std::filesystem::absolute(db_path).string(), Connection::Access::READ_ONLY);
    reader_->exec("PRAGMA busy_timeout=5000");
  }
}

template <typename Read>
auto Ledger::read_committed(Read read) {
  {
    std::lock_guard lock(reader_mutex_);
    if (reader_) return read(*reader_);
  }
  std::lock_guard lock(mutex_);
  return read(db_);
}

namespace {
// The ledger whose commit thread this is, if any. A write made on the commit thread (by a `then`
// it runs) cannot wait for that thread: it commits at once instead.
thread_local const Ledger* t_commit_thread_of = nullptr;
// Set on a commit thread whose ledger was destroyed by a completion it ran: the thread must not
// touch the ledger again.
thread_local bool t_commit_thread_outlived = false;
}  // namespace

Ledger::~Ledger() {
  {
    const std::lock_guard queue(pending_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  if (committer_.joinable()) {
    if (committer_.get_id() == std::this_thread::get_id()) {
      // A completion held the last owner of this ledger. Nothing else can be using it, so no
      // write is queued; the commit thread finishes its group's completions and ends without
      // touching the ledger again (see commit_loop).
      t_commit_thread_outlived = true;
      committer_.detach();
    } else {
      committer_.join();
    }
  }
  close();
}

void Ledger::open_schema() { db_.exec(LEDGER_SCHEMA); }

void Ledger::backfill() {
  // Every request an older file shows as issued must never be signable again.
  db_.exec(
      "INSERT OR IGNORE INTO issued_requests (request_id, state) "
      "SELECT DISTINCT resource_id, 'issued' FROM ledger "
      "WHERE action = 'CREATE' AND resource_type = 'session'");

  // The earliest time each approver key had a version-2 signature behind an issuance.
  std::map<std::string, std::string> first_seen;
  Statement rows = db_.prepare(
      "SELECT payload, ca_timestamp FROM ledger WHERE action = 'CREATE' "
      "AND resource_type = 'session' AND instr(payload, 'key_fp') > 0");
  while (rows.step()) {
    Json payload;
    try {
      payload = parse_json(rows.column_text(0));
    } catch (const ValueError&) {
      continue;
    }
    if (!payload.is_object()) continue;
    const auto approvals = payload.find("approvals");
    if (approvals == payload.end() || !approvals->is_array()) continue;
    const std::string at = rows.column_text(1);
    for (const auto& approval : *approvals) {
      if (!approval.is_object()) continue;
      const auto version = approval.find("sig_version");
      const auto key_fp = approval.find("key_fp");
      if (version == approval.end() || !version->is_string() || *version != "2") continue;
      if (key_fp == approval.end() || !key_fp->is_string()) continue;
      auto [it, inserted] = first_seen.emplace(key_fp->get<std::string>(), at);
      if (!inserted && at < it->second) it->second = at;
    }
  }
  for (const auto& [key_fp, at] : first_seen) {
    auto upsert = db_.cached(UPSERT_V2_SEEN);
    upsert->bind(1, key_fp).bind(2, at).run();
  }
}

// One write waiting for its group commit. `done`, `error` and `wake` are used under
// pending_mutex_; `wake` is notified under it, so a waiting writer cannot return and take the
// write with it while it is being notified. A write with `then` has no waiting writer: whoever
// committed it runs `then` afterwards, with no lock of the ledger held.
struct Ledger::PendingWrite {
  std::function<void()> work;
  std::function<void(std::exception_ptr)> then;
  bool done = false;
  std::exception_ptr error;
  std::condition_variable wake;
};

namespace {
void run_then(const std::function<void(std::exception_ptr)>& then, std::exception_ptr error) {
  try {
    then(std::move(error));
  } catch (const std::exception& e) {
    get_logger("ca_service.core.ledger")->error("A ledger write's completion failed: {}", e.what());
  } catch (...) {
    get_logger("ca_service.core.ledger")->error("A ledger write's completion failed");
  }
}
}  // namespace

void Ledger::write(const std::function<void()>& work) {
  const auto mine = std::make_shared<PendingWrite>();
  mine->work = work;
  std::unique_lock queue(pending_mutex_, std::defer_lock);
  if (!commit_here_or_queue(mine, queue, /*caller_waits=*/true)) {
    mine->wake.wait(queue, [&] { return mine->done; });
  }
  if (mine->error) std::rethrow_exception(mine->error);
}

void Ledger::write_then(std::function<void()> work, std::function<void(std::exception_ptr)> then) {
  const auto mine = std::make_shared<PendingWrite>();
  mine->work = std::move(work);
  mine->then = std::move(then);
  std::unique_lock queue(pending_mutex_, std::defer_lock);
  if (commit_here_or_queue(mine, queue, /*caller_waits=*/false)) {
    if (queue.owns_lock()) queue.unlock();
    run_then(mine->then, mine->error);
  }
}

bool Ledger::commit_here_or_queue(const std::shared_ptr<PendingWrite>& write,
                                  std::unique_lock<std::mutex>& queue, bool caller_waits) {
  if (hold_owner_.load() == std::this_thread::get_id() || t_commit_thread_of == this) {
    // The holder's read-then-write sequence must see no other write in between, and the commit
    // thread may be waiting for the mutex this thread holds; a write made by the commit thread
    // itself cannot wait for it. Either way the write runs alone, at once.
    std::lock_guard lock(mutex_);
    commit_group({write});
    return true;
  }
  queue.lock();
  if (caller_waits && !committing_ && pending_.empty()) {
    // Nothing else to commit, and the caller would only wait for it: this thread commits its
    // own write, without a hand-off. Writes that arrive meanwhile queue up for the commit
    // thread. A caller that does not wait always hands its write on, so that it never waits
    // for the disk.
    commit_released(queue, {write});
    if (!pending_.empty()) work_ready_.notify_one();
    return true;
  }
  if (!committer_.joinable()) committer_ = std::thread([this] { commit_loop(); });
  pending_.push_back(write);
  if (!committing_) work_ready_.notify_one();
  return false;
}

void Ledger::commit_loop() {
  t_commit_thread_of = this;
  std::unique_lock queue(pending_mutex_);
  for (;;) {
    work_ready_.wait(queue, [this] { return stopping_ || (!committing_ && !pending_.empty()); });
    if (pending_.empty()) return;
    std::vector<std::shared_ptr<PendingWrite>> group;
    group.swap(pending_);
    commit_released(queue, group);
    bool any_then = false;
    for (const auto& w : group) {
      w->done = true;
      if (w->then) {
        any_then = true;
      } else {
        w->wake.notify_one();
      }
    }
    if (any_then) {
      // The completions may log, answer and even write to the ledger (at once, see
      // commit_here_or_queue); writes queued meanwhile form the next group. A completion may also
      // drop the ledger's last owner: the rest of the group still gets its outcomes, and the
      // thread then ends without touching the destroyed ledger.
      queue.unlock();
      {
        // The group's lines leave in one write, and what the completions hand on waits for them.
        const LogBatch lines;
        for (auto& w : group) {
          if (w->then) run_then(w->then, w->error);
          w.reset();  // a completion's captures go with it, before the next one runs
        }
      }
      if (t_commit_thread_outlived) return;
      group.clear();
      queue.lock();
    }
  }
}

void Ledger::commit_released(std::unique_lock<std::mutex>& queue,
                             const std::vector<std::shared_ptr<PendingWrite>>& group) {
  committing_ = true;
  queue.unlock();
  {
    std::lock_guard lock(mutex_);
    commit_group(group);
  }
  queue.lock();
  committing_ = false;
}

void Ledger::commit_group(const std::vector<std::shared_ptr<PendingWrite>>& group) {
  std::exception_ptr group_error;
  try {
    Transaction txn(db_);
    for (const auto& w : group) {
      db_.cached("SAVEPOINT ledger_write")->run();
      try {
        w->work();
        db_.cached("RELEASE ledger_write")->run();
      } catch (...) {
        w->error = std::current_exception();
        // Some errors (disk full, I/O) end the whole transaction; then nothing of the group is
        // left to commit and every write of it fails.
        if (!db_.in_transaction()) throw;
        db_.cached("ROLLBACK TO ledger_write")->run();
        db_.cached("RELEASE ledger_write")->run();
      }
    }
    txn.commit();
  } catch (...) {
    group_error = std::current_exception();
  }
  if (group_error) {
    for (const auto& w : group) w->error = group_error;
  }
}

LedgerEntry Ledger::insert_entry(std::string_view action, std::string_view resource_type,
                                 std::string_view resource_id,
                                 const std::optional<std::string>& payload,
                                 std::string_view actor_key_id, std::string_view actor_role,
                                 const std::vector<Signature>& signatures) {
  LedgerEntry entry;
  entry.sequence = 1;
  entry.prev_hash.assign(LEDGER_HASH_SIZE, 0);
  {
    auto head = db_.cached("SELECT sequence, entry_hash FROM ledger ORDER BY sequence DESC LIMIT 1");
    if (head->step()) {
      entry.sequence = head->column_int64(0) + 1;
      entry.prev_hash = head->column_blob(1);
    }
  }

  // One reading of the clock gives both the stored time and the hashed seconds.
  const SystemTime now = clock_();
  entry.ca_timestamp = ca_timestamp(now);
  entry.created_at = entry.ca_timestamp;
  entry.entry_id = random_uuid4();
  entry.action = action;
  entry.resource_type = resource_type;
  entry.resource_id = resource_id;
  entry.payload = payload;
  entry.actor_key_id = actor_key_id;
  entry.actor_role = actor_role;
  const std::string hashed_payload = entry_hash_payload(payload);
  const auto hash = compute_entry_hash(entry.sequence, action, resource_type, resource_id,
                                       as_bytes(hashed_payload), actor_key_id, entry.prev_hash,
                                       unix_seconds(now));
  entry.entry_hash.assign(hash.begin(), hash.end());

  auto insert = db_.cached(
      "INSERT INTO ledger (entry_id, sequence, prev_hash, entry_hash, action, resource_type, "
      "resource_id, payload, actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, ?13)");
  insert->bind(1, entry.entry_id)
      .bind(2, entry.sequence)
      .bind(3, ByteView(entry.prev_hash))
      .bind(4, ByteView(entry.entry_hash))
      .bind(5, action)
      .bind(6, resource_type)
      .bind(7, resource_id)
      .bind(8, payload)
      .bind(9, actor_key_id)
      .bind(10, actor_role)
      .bind(11, signatures_json(signatures))
      .bind(12, entry.ca_timestamp)
      .bind(13, entry.created_at)
      .run();
  // The returned entry carries no signatures, as written by this CA (the caller's list is
  // stored, not echoed back).
  return entry;
}

void Ledger::insert_issued_mark(std::string_view request_id,
                                const std::vector<std::string>& v2_key_fps,
                                const std::string& seen_at) {
  {
    // An upsert rather than an update: an id that was issued must read as spent even if its
    // reservation row is somehow missing.
    auto mark = db_.cached(
        "INSERT INTO issued_requests (request_id, state) VALUES (?1, 'issued') "
        "ON CONFLICT(request_id) DO UPDATE SET state = 'issued'");
    mark->bind(1, request_id).run();
  }
  for (const auto& key_fp : v2_key_fps) {
    auto upsert = db_.cached(UPSERT_V2_SEEN);
    upsert->bind(1, key_fp).bind(2, seen_at).run();
  }
}

LedgerEntry Ledger::append(std::string_view action, std::string_view resource_type,
                           std::string_view resource_id, const std::optional<std::string>& payload,
                           std::string_view actor_key_id, std::string_view actor_role,
                           const std::vector<Signature>& signatures) {
  LedgerEntry entry;
  write([&] {
    entry = insert_entry(action, resource_type, resource_id, payload, actor_key_id, actor_role,
                         signatures);
  });
  return entry;
}

bool Ledger::insert_reservation(std::string_view request_id) {
  auto insert = db_.cached(
      "INSERT INTO issued_requests (request_id, state) VALUES (?1, 'reserved') "
      "ON CONFLICT(request_id) DO NOTHING");
  insert->bind(1, request_id).run();
  return db_.changes() != 0;  // false: claimed before, and nothing changed
}

bool Ledger::reserve_request(std::string_view request_id) {
  if (request_id.empty()) throw ValueError("request_id is required");
  bool claimed = false;
  write([&] { claimed = insert_reservation(request_id); });
  return claimed;
}

void Ledger::mark_issued(std::string_view request_id,
                         const std::optional<std::vector<std::string>>& v2_key_fps,
                         const std::optional<std::string>& seen_at) {
  if (request_id.empty()) throw ValueError("request_id is required");
  write([&] {
    const std::vector<std::string> none;
    const auto& keys = v2_key_fps ? *v2_key_fps : none;
    insert_issued_mark(request_id, keys,
                       keys.empty() ? std::string() : seen_at ? *seen_at : ca_timestamp(clock_()));
  });
}

LedgerEntry Ledger::record_issued(std::string_view request_id, const std::string& payload,
                                  std::string_view actor_key_id,
                                  const std::vector<std::string>& v2_key_fps) {
  if (request_id.empty()) throw ValueError("request_id is required");
  LedgerEntry entry;
  write([&] { entry = insert_issued(request_id, payload, actor_key_id, v2_key_fps); });
  return entry;
}

LedgerEntry Ledger::insert_issued(std::string_view request_id, const std::string& payload,
                                  std::string_view actor_key_id,
                                  const std::vector<std::string>& v2_key_fps) {
  LedgerEntry entry = insert_entry("CREATE", "session", request_id, payload, actor_key_id, "ca", {});
  insert_issued_mark(request_id, v2_key_fps, entry.ca_timestamp);
  return entry;
}

Ledger::Attempt::Attempt(Ledger& ledger, std::string request_id)
    : ledger_(&ledger), request_id_(std::move(request_id)) {}

Ledger::Attempt::Attempt(Attempt&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), request_id_(std::move(other.request_id_)) {}

Ledger::Attempt::~Attempt() {
  if (ledger_ == nullptr) return;
  const std::lock_guard lock(ledger_->attempts_mutex_);
  ledger_->attempts_.erase(request_id_);
}

std::optional<Ledger::Attempt> Ledger::begin_attempt(std::string_view request_id) {
  if (request_id.empty()) throw ValueError("request_id is required");
  {
    const std::lock_guard lock(attempts_mutex_);
    if (!attempts_.emplace(request_id).second) return std::nullopt;
  }
  // From here on no other attempt of this id can begin; its Attempt releases it on every path.
  Attempt attempt(*this, std::string(request_id));
  if (request_state(request_id)) return std::nullopt;
  return attempt;
}

std::optional<LedgerEntry> Ledger::claim_issued(std::string_view request_id,
                                                const std::string& payload,
                                                std::string_view actor_key_id,
                                                const std::vector<std::string>& v2_key_fps) {
  if (request_id.empty()) throw ValueError("request_id is required");
  std::optional<LedgerEntry> entry;
  write([&] {
    if (insert_reservation(request_id)) {
      entry = insert_issued(request_id, payload, actor_key_id, v2_key_fps);
    }
  });
  return entry;
}

void Ledger::claim_issued_then(Attempt attempt, std::string payload, std::string actor_key_id,
                               std::vector<std::string> v2_key_fps, ClaimDone done) {
  if (attempt.ledger_ != this) throw ValueError("the attempt belongs to another ledger");
  // Shared by the write and its completion, which std::function needs copyable.
  struct Claim {
    std::optional<Attempt> attempt;
    std::string payload;
    std::string actor_key_id;
    std::vector<std::string> v2_key_fps;
    std::optional<LedgerEntry> entry;
  };
  auto claim = std::make_shared<Claim>(Claim{std::move(attempt), std::move(payload),
                                             std::move(actor_key_id), std::move(v2_key_fps), {}});
  write_then(
      [this, claim] {
        const std::string& request_id = claim->attempt->request_id_;
        if (insert_reservation(request_id)) {
          claim->entry =
              insert_issued(request_id, claim->payload, claim->actor_key_id, claim->v2_key_fps);
        }
      },
      [claim, done = std::move(done)](std::exception_ptr error) {
        claim->attempt.reset();
        if (error) claim->entry.reset();
        done(std::move(claim->entry), std::move(error));
      });
}

LedgerEntry Ledger::claim_failed(std::string_view request_id, const std::string& payload,
                                 std::string_view actor_key_id) {
  if (request_id.empty()) throw ValueError("request_id is required");
  LedgerEntry entry;
  write([&] { entry = insert_failed(request_id, payload, actor_key_id, /*claim=*/true); });
  return entry;
}

LedgerEntry Ledger::insert_failed(std::string_view request_id, const std::string& payload,
                                  std::string_view actor_key_id, bool claim) {
  if (claim) insert_reservation(request_id);
  return insert_entry("FAILED", "session", request_id, payload, actor_key_id, "ca", {});
}

void Ledger::record_failed_then(std::string request_id, std::string payload,
                                std::string actor_key_id, bool claim,
                                std::function<void(std::exception_ptr)> done) {
  if (claim && request_id.empty()) throw ValueError("request_id is required");
  write_then(
      [this, claim, request_id = std::move(request_id), payload = std::move(payload),
       actor_key_id = std::move(actor_key_id)] {
        insert_failed(request_id, payload, actor_key_id, claim);
      },
      std::move(done));
}

bool Ledger::has_v2_evidence(std::string_view key_fp) {
  return read_committed([&](Connection& db) {
    auto query = db.cached("SELECT 1 FROM approver_v2_seen WHERE key_fp = ?1");
    return query->bind(1, key_fp).step();
  });
}

std::optional<std::string> Ledger::request_state(std::string_view request_id) {
  return read_committed([&](Connection& db) -> std::optional<std::string> {
    auto query = db.cached("SELECT state FROM issued_requests WHERE request_id = ?1");
    if (!query->bind(1, request_id).step()) return std::nullopt;
    return query->column_text(0);
  });
}

std::optional<LedgerEntry> Ledger::head() {
  std::lock_guard lock(mutex_);
  auto query = db_.cached(select_entries("ORDER BY sequence DESC LIMIT 1"));
  if (!query->step()) return std::nullopt;
  return read_entry(*query);
}

std::optional<LedgerEntry> Ledger::get_by_sequence(std::int64_t sequence) {
  std::lock_guard lock(mutex_);
  auto query = db_.cached(select_entries("WHERE sequence = ?1"));
  if (!query->bind(1, sequence).step()) return std::nullopt;
  return read_entry(*query);
}

std::int64_t Ledger::count() {
  std::lock_guard lock(mutex_);
  auto query = db_.cached("SELECT COUNT(*) FROM ledger");
  query->step();
  return query->column_int64(0);
}

std::optional<std::string> Ledger::validate_chain(std::int64_t from_seq,
                                                  std::optional<std::int64_t> to_seq) {
  // Only the hashed fields are read, so a damaged unhashed column cannot stop the walk.
  struct Hashed {
    Bytes prev_hash, entry_hash;
    std::string action, resource_type, resource_id, actor_key_id, ca_timestamp;
    std::optional<std::string> payload;
  };
  const auto read = [this](std::int64_t sequence) -> std::optional<Hashed> {
    std::lock_guard lock(mutex_);
    auto query = db_.cached(
        "SELECT prev_hash, entry_hash, action, resource_type, resource_id, payload, "
        "actor_key_id, ca_timestamp FROM ledger WHERE sequence = ?1");
    if (!query->bind(1, sequence).step()) return std::nullopt;
    return Hashed{query->column_blob(0),   query->column_blob(1),   query->column_text(2),
                  query->column_text(3),   query->column_text(4),   query->column_text(6),
                  query->column_text(7),   query->column_optional_text(5)};
  };

  const std::int64_t last = to_seq ? *to_seq : count();
  if (last == 0) return std::nullopt;

  Bytes expected_prev(LEDGER_HASH_SIZE, 0);
  if (from_seq > 1) {
    const auto before = read(from_seq - 1);
    if (!before) return fmt::format("missing entry at sequence {}", from_seq - 1);
    expected_prev = before->entry_hash;
  }
  for (std::int64_t seq = from_seq; seq <= last; ++seq) {
    const auto entry = read(seq);
    if (!entry) return fmt::format("missing entry at sequence {}", seq);
    if (entry->prev_hash != expected_prev) return fmt::format("prev_hash mismatch at sequence {}", seq);
    std::int64_t seconds = 0;
    try {
      seconds = stored_unix_seconds(entry->ca_timestamp);
    } catch (const ValueError&) {
      // A time that cannot be read cannot be the one that was hashed.
      return fmt::format("entry_hash mismatch at sequence {} (possible tampering)", seq);
    }
    const std::string payload = entry_hash_payload(entry->payload);
    const auto hash = compute_entry_hash(seq, entry->action, entry->resource_type,
                                         entry->resource_id, as_bytes(payload),
                                         entry->actor_key_id, entry->prev_hash, seconds);
    if (!std::equal(hash.begin(), hash.end(), entry->entry_hash.begin(), entry->entry_hash.end())) {
      return fmt::format("entry_hash mismatch at sequence {} (possible tampering)", seq);
    }
    expected_prev = entry->entry_hash;
  }
  return std::nullopt;
}

Ledger::Hold::Hold(Ledger& ledger) : lock_(ledger.mutex_), ledger_(ledger) {
  if (ledger_.holds_++ == 0) ledger_.hold_owner_ = std::this_thread::get_id();
}

Ledger::Hold::~Hold() {
  if (--ledger_.holds_ == 0) ledger_.hold_owner_ = std::thread::id();
}

void Ledger::close() {
  {
    std::lock_guard lock(reader_mutex_);
    if (reader_) reader_->close();
  }
  std::lock_guard lock(mutex_);
  db_.close();
}

}  // namespace ca_service::core
