// Command intake from submission to receipt: de-duplication, state and command checks, record
// signature, write-ahead, the standby's check, commit and ACK on its own durable store, ACK
// verification, receipt signature and the command commit. The standby runs in process, so the
// figure is the intake's own cost without a network; both stores sync every commit to disk.
//
// Only the submit call is timed; the next command is generated outside the timed span.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "ca_service/chain/intake/perm_intake.h"
#include "driver_support.h"
#include "large_table.h"
#include "support/chain/chain_pair.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;

constexpr int COMMANDS = 200;

using bench::ScratchDir;

// Submits the source's commands one by one, timing each submit call; the latency percentiles
// and the rate become counters.
void submit_timed(benchmark::State& state, testing::ChainPair& pair,
                  testing::CommandSource& source) {
  IntakeLock lock;
  PermIntake intake(pair.active(), pair.active_signer(), pair.standby(),
                    [] { return std::string(testing::RECEIVED); }, steady_seconds(), lock,
                    /*unlocked_after_transition=*/true);
  std::vector<double> micros;
  double total_seconds = 0;
  for (auto _ : state) {
    const chain::Command command = source.next(pair.active().head());
    const auto start = std::chrono::steady_clock::now();
    const IntakeResult result = intake.submit(command.canonical(), command.signatures());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!std::holds_alternative<StoredReceipt>(result)) {
      state.SkipWithError("a command was not committed");
      return;
    }
    state.SetIterationTime(took.count());
    total_seconds += took.count();
    micros.push_back(took.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["commands_per_s"] = static_cast<double>(micros.size()) / total_seconds;
  state.counters["rows"] = static_cast<double>(pair.active().table().size());
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

// From genesis on: the table grows from a few rows to a few hundred over the run.
void BM_SubmitToReceipt(benchmark::State& state) {
  ScratchDir dir("perm_intake_bench");
  testing::ChainPair pair(dir.path());
  pair.genesis();
  testing::CommandSource source;
  submit_timed(state, pair, source);
}
BENCHMARK(BM_SubmitToReceipt)->Iterations(COMMANDS)->UseManualTime()->Unit(benchmark::kMillisecond);

// On a table of about state.range(0) rows: a first cycle of every command kind, then the rest
// of the table made up in one commit (large_table.h), so that a table of 100,000 rows is in
// place without 100,000 commands. A command must cost the same at any size.
void BM_SubmitToReceiptAtTableSize(benchmark::State& state) {
  ScratchDir dir("perm_intake_bench");
  testing::ChainPair pair(dir.path());
  pair.genesis();
  testing::CommandSource source;
  for (int i = 0; i < 6; ++i) pair.commit(source.next(pair.active().head()));
  bench::commit_grown_table(pair, source,
                            [&](Table& table) { bench::fill_table(table, state.range(0)); });
  submit_timed(state, pair, source);
}
BENCHMARK(BM_SubmitToReceiptAtTableSize)
    ->Arg(48)
    ->Iterations(COMMANDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitToReceiptAtTableSize)
    ->Arg(10000)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitToReceiptAtTableSize)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
