// The new CA's end-to-end check of a snapshot bundle (verify_snapshot) by chain length: every
// record, command and ACK signature verified, the table replayed from genesis with the command
// check, and the manifest and control log compared.
//
// Each chain is built once, before timing, through the same steps a real pair takes: genesis
// and N-1 command commits, then a replacement begin and prepare on the surviving active CA and
// its export_snapshot. The stores live on a memory file system when one exists, so setup is not
// bound by disk syncs; the timed verification reads no store at all.
//
// Two command mixes (second argument):
//   growing (1)  the fixture's cycle of phone imports, group creations, server adds, device and
//                phone enrolments and server bindings: the table grows by ~5 rows per 6 records.
//                Each commit rewrites the table, so setup is quadratic; only 1,000 is built.
//   lean (0)     the first cycle of that mix, then the root binding and unbinding one server:
//                the table grows only by the one row that keeps each command id used, so
//                commits stay cheap enough to build 10,000 records, and the per-record cost is
//                mostly the signature checks and the replay.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ca_service/chain/snapshot/snapshot.h"
#include "driver_support.h"
#include "support/chain/replacement_world.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;

// Stores on a memory-backed file system when there is one: the chains are large and only the
// verification is timed.
std::filesystem::path scratch_base() {
  const std::filesystem::path shm = "/dev/shm";
  return std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
}

// A survivor's exported bundle of `records` records and the root-signed prepare it answers.
struct Chain {
  SnapshotBundle bundle;
  testing::Signed prepare;
};

// A root-signed server.set_bound of the fixture's first server on `head`.
chain::Command set_bound(const chain::Head& head, int n) {
  const testing::Key& root = testing::pair_keys().root;
  const std::vector<std::string> v = {testing::DEPLOYMENT, "bench-" + std::to_string(n), root.fp,
                                      "server.set_bound", std::to_string(head.seq), head.hash,
                                      "2025-01-01T00:00:00Z", "s3", n % 2 == 0 ? "1" : "0"};
  return chain::make_command("permv1", v, {{"sig", root.pkey.get()}});
}

const Chain& chain_of(int records, bool growing) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Chain>> built;
  auto& slot = built[{records, growing}];
  if (!slot) {
    const bench::ScratchDir dir("snapshot_bench", scratch_base());
    const int commands = records - 1;  // genesis is the first record
    testing::ReplacementWorld world(dir.path(), growing ? commands : std::min(commands, 6));
    for (int n = 6; n < commands && !growing; ++n) {
      world.pair.commit(set_bound(world.pair.active().head(), n));
    }
    const testing::Replacement r = world.start("r1");
    slot = std::make_unique<Chain>(Chain{world.survivor().export_snapshot(r.id), r.prepare});
    if (static_cast<int>(slot->bundle.records.size()) != records) {
      throw std::runtime_error("the exported chain has another length than asked");
    }
  }
  return *slot;
}

void BM_VerifySnapshot(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const Chain& chain = chain_of(records, state.range(1) != 0);
  const testing::PairKeys& keys = testing::pair_keys();
  std::size_t rows = 0;
  for (auto _ : state) {
    const VerifiedSnapshot verified = verify_snapshot(chain.bundle, chain.prepare.object,
                                                      chain.prepare.sig, keys.root.fp,
                                                      keys.other.pub);
    rows = verified.table.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["records"] = records;
  state.counters["table_rows"] = static_cast<double>(rows);
  // Seconds per record: iterations x records, as a rate, inverted.
  state.counters["per_record"] = benchmark::Counter(
      records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifySnapshot)
    ->ArgNames({"records", "growing"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
