// The ledger's cost beside a bare SQLite insert with the same journal settings (write-ahead log,
// full sync, one commit per row). A commit's sync dominates all three; the ledger adds the head
// read, the hash, the UUID, the triggers and its indexes.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ca_service/base/uuid.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/sqlite.h"

namespace {

using namespace ca_service;

// A CREATE payload of a realistic size (about 400 bytes).
const std::string kPayload =
    R"({"request_id":"req-0123456789","principals":["alice"],"cert_serial":"1234567890123456789",)"
    R"("valid_after":1800000000,"valid_before":1800000300,"approvals":[{"key_fp":")" +
    std::string(64, 'a') + R"(","sig_version":"2","role":"admin"},{"key_fp":")" + std::string(64, 'b') +
    R"(","sig_version":"2","role":"admin"}]})";
const std::string kActor = "SHA256:" + std::string(64, 'c');

class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ca_ledger_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ScratchFile() { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "ca_ledger.db"; }

 private:
  std::filesystem::path dir_;
};

// One autocommit INSERT per row. Argument 0: a table with only its primary key; argument 1: the
// ledger's own columns, unique constraints and indexes, without its triggers, hash or head read
// (the pages a row touches, which the shared file format fixes, are most of a commit's cost).
void BM_BareInsert(benchmark::State& state) {
  ScratchFile file;
  core::Connection db(file.path().string());
  db.exec("PRAGMA busy_timeout=5000");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=FULL");
  if (state.range(0) == 0) {
    db.exec(
        "CREATE TABLE rows (entry_id TEXT PRIMARY KEY, sequence INTEGER NOT NULL, prev_hash BLOB, "
        "entry_hash BLOB, action TEXT, resource_type TEXT, resource_id TEXT, payload TEXT, "
        "actor_key_id TEXT, actor_role TEXT, signatures TEXT, ca_timestamp TEXT, ca_sig BLOB, "
        "created_at TEXT)");
  } else {
    db.exec(
        "CREATE TABLE rows (entry_id TEXT PRIMARY KEY, sequence INTEGER NOT NULL UNIQUE, "
        "prev_hash BLOB NOT NULL, entry_hash BLOB NOT NULL, action TEXT NOT NULL, "
        "resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, payload TEXT, "
        "actor_key_id TEXT NOT NULL, actor_role TEXT NOT NULL, signatures TEXT NOT NULL, "
        "ca_timestamp TEXT NOT NULL, ca_sig BLOB, created_at TEXT NOT NULL);"
        "CREATE UNIQUE INDEX idx_rows_sequence ON rows(sequence);"
        "CREATE INDEX idx_rows_resource ON rows(resource_type, resource_id);"
        "CREATE INDEX idx_rows_action ON rows(action);"
        "CREATE INDEX idx_rows_actor ON rows(actor_key_id)");
  }
  const Bytes hash(32, 0x5a);
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto insert = db.cached(
        "INSERT INTO rows VALUES (?1, ?2, ?3, ?4, 'CREATE', 'session', ?5, ?6, ?7, 'ca', '[]', "
        "'2027-01-15T08:00:00.123456+00:00', NULL, '2027-01-15T08:00:00.123456+00:00')");
    insert->bind(1, random_uuid4())
        .bind(2, seq)
        .bind(3, ByteView(hash))
        .bind(4, ByteView(hash))
        .bind(5, fmt::format("req-{}", seq))
        .bind(6, kPayload)
        .bind(7, kActor)
        .run();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsert)->ArgName("ledger_schema")->Arg(0)->Arg(1)->UseRealTime();

void BM_LedgerAppend(benchmark::State& state) {
  ScratchFile file;
  core::Ledger ledger(file.path());
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ledger.append("CREATE", "session", fmt::format("req-{}", ++n), kPayload, kActor, "ca"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LedgerAppend)->UseRealTime();

// The sign pipeline's ledger work per certificate: the attempt (the in-memory guard and the
// check that the id is new), then one commit of the claim with the CREATE entry and the issue
// mark. With several threads, as with requests in flight, concurrent writes are committed
// together, so one sync serves several certificates.
std::unique_ptr<ScratchFile> g_file;
std::unique_ptr<core::Ledger> g_ledger;

void BM_LedgerClaimAndRecord(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_file = std::make_unique<ScratchFile>();
    g_ledger = std::make_unique<core::Ledger>(g_file->path());
  }
  const std::vector<std::string> keys{std::string(64, 'a'), std::string(64, 'b')};
  std::int64_t n = 0;
  for (auto _ : state) {
    // The barrier at the loop's start orders this after thread 0's set-up.
    const std::string id = fmt::format("req-{}-{}", state.thread_index(), ++n);
    const std::optional<core::Ledger::Attempt> attempt = g_ledger->begin_attempt(id);
    if (!attempt || !g_ledger->claim_issued(id, kPayload, kActor, keys)) {
      state.SkipWithError("claim refused");
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_ledger.reset();
    g_file.reset();
  }
}
BENCHMARK(BM_LedgerClaimAndRecord)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
