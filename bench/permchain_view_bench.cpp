// The operator's views of the permission chain (perm_status.h) as the control API serves them:
// the table view of a 10,000-row table, a page of 100 records, and the status; each timed with
// its JSON text, which is what the route sends. No view takes the intake lock, so these figures
// are also what a view adds to the store's own lock.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ca_service/app/perm_status.h"
#include "ca_service/app/perm_wiring.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/store/perm_store.h"
#include "driver_support.h"
#include "large_table.h"
#include "support/chain/chain_pair.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;

constexpr std::int64_t TABLE_ROWS = 10000;

// A chain whose head table holds TABLE_ROWS rows, committed as one command after a first cycle
// of every kind.
struct LargeTable {
  bench::ScratchDir dir{"permchain_view_bench"};
  testing::ChainPair pair{dir.path()};

  LargeTable() {
    pair.genesis();
    testing::CommandSource source;
    for (int i = 0; i < 6; ++i) pair.commit(source.next(pair.active().head()));
    bench::commit_grown_table(pair, source, [](Table& table) { bench::fill_table(table, TABLE_ROWS); });
  }
};

// A chain of 300 records with a small table.
struct LongChain {
  bench::ScratchDir dir{"permchain_view_bench"};
  testing::ChainPair pair{dir.path()};

  LongChain() {
    pair.genesis();
    testing::CommandSource source;
    pair.grow_lean(source, 300);
  }
};

void BM_TableView(benchmark::State& state) {
  static LargeTable chain;
  PermStore& store = chain.pair.active();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = dump_default(permchain_table(store));
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["rows"] = static_cast<double>(store.table().size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TableView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordsView(benchmark::State& state) {
  static LongChain chain;
  PermStore& store = chain.pair.active();
  for (auto _ : state) {
    const std::string body =
        dump_default(permchain_records(store, std::nullopt, state.range(0)));
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["head_seq"] = static_cast<double>(store.head().seq);
}
BENCHMARK(BM_RecordsView)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusView(benchmark::State& state) {
  static LargeTable chain;
  const std::shared_ptr<PermStore> store(&chain.pair.active(), [](PermStore*) {});
  IntakeLock lock;
  const std::shared_ptr<PermSignGate> gate = store_sign_gate(store, lock);
  PermStatusInputs in;
  in.store = store;
  in.gate = gate.get();
  in.role = "ACTIVE";
  for (auto _ : state) {
    const std::string body = dump_default(permchain_status(in));
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_StatusView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
