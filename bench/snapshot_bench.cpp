// The new CA's end-to-end check of a snapshot bundle (verify_snapshot) by chain length: every
// record, command and ACK signature verified, the table replayed from genesis with the command
// check, and the manifest and control log compared. And the whole fetch of a long chain in
// pieces, with the import, up to 100,000 records (BM_FetchSnapshotInPieces).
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
//                the table grows only by the one row that keeps each command id used, and the
//                per-record cost is mostly the signature checks and the replay.
//
// The floor of a verification is what no verifier can skip: the hashing, and the signature
// checks. Every record's state hash covers the digests of every row of the table at that record
// (32 bytes each), so the digest bytes of a chain grow with the square of its length:
// hash_floor_s is those bytes over this machine's SHA-256 rate, measured beside it. Every
// record, its ACK and each of its command's signatures is one P-256 verification:
// sig_floor_s is their number times one verification here. x_floor is the verification's time
// over the sum.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/snapshot/snapshot_fetch.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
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

// A survivor's exported bundle of `records` records and the root-signed prepare it answers,
// with the digest bytes its records' state hashes cover and its number of signatures.
struct Chain {
  SnapshotBundle bundle;
  testing::Signed prepare;
  double digest_bytes = 0;
  double signatures = 0;
};

// The digest bytes that the state hashes of `bundle`'s records cover: 32 per row of the table
// at each record, the table replayed with the command check (untimed, once per chain).
double state_digest_bytes(const SnapshotBundle& bundle) {
  Table at = replay_table(std::span(bundle.records).first(1), std::span(bundle.commands).first(1),
                          testing::pair_keys().root.fp)
                 .first;
  double bytes = 32.0 * static_cast<double>(at.size());
  for (std::size_t i = 1; i < bundle.records.size(); ++i) {
    std::map<std::string, SignatureInput, std::less<>> sigs;
    for (const auto& [name, sig] : bundle.commands[i].signatures) sigs.emplace(name, sig);
    at = *check_command(at, parse_command(bundle.commands[i].canonical(), sigs),
                        Head{static_cast<std::uint64_t>(i), bundle.records[i - 1].hash()},
                        bundle.records[i].get("received_at"))
              .table;
    bytes += 32.0 * static_cast<double>(at.size());
  }
  if (at.state_hash() != bundle.records.back().get("state_hash")) {
    throw std::runtime_error("the row count replay does not reach the chain's state");
  }
  return bytes;
}

// Seconds per P-256 verification here.
double p256_verify_seconds() {
  const ossl::EvpPkey key = ossl::generate_p256();
  const Bytes data(300, 0x42);
  const Bytes sig = sign_with_key(key.get(), data);
  const Bytes raw = ossl::p256_uncompressed_point(key.get());
  constexpr int ROUNDS = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) benchmark::DoNotOptimize(verify_key("p256", raw, data, sig));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / ROUNDS;
}

// This machine's SHA-256 rate on long input, in bytes per second.
double sha256_bytes_per_second() {
  const Bytes block(1 << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  constexpr int ROUNDS = 200;
  for (int i = 0; i < ROUNDS; ++i) benchmark::DoNotOptimize(ossl::sha256(block));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return ROUNDS * static_cast<double>(block.size()) / took.count();
}

const Chain& chain_of(int records, bool growing) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Chain>> built;
  auto& slot = built[{records, growing}];
  if (!slot) {
    const bench::ScratchDir dir("snapshot_bench", scratch_base());
    const int commands = records - 1;  // genesis is the first record
    testing::ReplacementWorld world(dir.path(), growing ? commands : std::min(commands, 6));
    if (!growing) world.pair.grow_lean(world.source, records);
    const testing::Replacement r = world.start("r1");
    slot = std::make_unique<Chain>(Chain{world.survivor().export_snapshot(r.id), r.prepare});
    if (static_cast<int>(slot->bundle.records.size()) != records) {
      throw std::runtime_error("the exported chain has another length than asked");
    }
    slot->digest_bytes = state_digest_bytes(slot->bundle);
    for (const StoredCommand& command : slot->bundle.commands) {
      slot->signatures += 2.0 + static_cast<double>(command.signatures.size());  // record, ACK
    }
  }
  return *slot;
}

void BM_VerifySnapshot(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const Chain& chain = chain_of(records, state.range(1) != 0);
  const testing::PairKeys& keys = testing::pair_keys();
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const VerifiedSnapshot verified = verify_snapshot(chain.bundle, chain.prepare.object,
                                                      chain.prepare.sig, keys.root.fp,
                                                      keys.other.pub);
    rows = verified.table.size();
    benchmark::DoNotOptimize(rows);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double hash_floor_s = chain.digest_bytes / sha256_bytes_per_second();
  const double sig_floor_s = chain.signatures * p256_verify_seconds();
  state.counters["records"] = records;
  state.counters["table_rows"] = static_cast<double>(rows);
  state.counters["hash_floor_s"] = hash_floor_s;
  state.counters["sig_floor_s"] = sig_floor_s;
  state.counters["x_floor"] =
      took.count() / static_cast<double>(state.iterations()) / (hash_floor_s + sig_floor_s);
  // Seconds per record: iterations x records, as a rate, inverted.
  state.counters["per_record"] = benchmark::Counter(
      records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifySnapshot)
    ->ArgNames({"records", "growing"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({30000, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The surviving CA of a prepared replacement, with a lean chain of `records` records on disk.
struct Survivor {
  std::unique_ptr<bench::ScratchDir> dir;
  std::unique_ptr<testing::ReplacementWorld> world;
  testing::Replacement r;
};

Survivor& survivor_of(int records) {
  static std::map<int, std::unique_ptr<Survivor>> built;
  auto& slot = built[records];
  if (!slot) {
    slot = std::make_unique<Survivor>();
    slot->dir = std::make_unique<bench::ScratchDir>("snapshot_fetch_bench", scratch_base());
    slot->world = std::make_unique<testing::ReplacementWorld>(slot->dir->path(), 6);
    slot->world->pair.grow_lean(slot->world->source, records);
    slot->r = slot->world->start("r1");
  }
  return *slot;
}

// This process's peak resident memory so far (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The new CA's side of a replacement as it runs over the gateway: the chain fetched in the
// pieces the survivor serves (through their wire form), each verified as it arrives and staged
// on disk, then imported into an empty store. peak_growth_mib is how far the process's peak
// memory rose over the run (the chain is built before): it stays flat as the chain grows,
// where a whole bundle would hold every record in memory.
void BM_FetchSnapshotInPieces(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Survivor& survivor = survivor_of(records);
  const testing::PairKeys& keys = testing::pair_keys();
  SnapshotResponder responder(survivor.world->survivor());
  LocalSnapshotPort port(responder);
  const double peak_before = peak_rss_mib();
  std::int64_t imported = 0;
  for (auto _ : state) {
    const bench::ScratchDir target("snapshot_import_bench", scratch_base());
    const testing::Signed& prepare = survivor.r.prepare;
    const FetchedSnapshot fetched =
        fetch_snapshot(port, prepare.object, prepare.sig, keys.root.fp, keys.other.pub);
    const DecodedObject ready = make_ctlready(
        testing::DEPLOYMENT, survivor.r.id, prepare.object.hash(),
        fetched.verified.manifest.hash(), fetched.verified.table.state_hash(), testing::NEW_CA,
        keys.other.fp);
    PermStore store(target.path() / "new.db");
    store.commit_snapshot_import(fetched.header, *fetched.chain, prepare.object, prepare.sig,
                                 ready, survivor.world->new_signer.sign(ready.canonical()),
                                 fetched.verified.table, fetched.verified.profile_ctl1_hashes,
                                 keys.root.fp, keys.other.pub);
    imported = store.head().seq;
  }
  if (imported != records) state.SkipWithError("the import holds another number of records");
  state.counters["records"] = records;
  state.counters["peak_growth_mib"] = peak_rss_mib() - peak_before;
  state.counters["per_record"] = benchmark::Counter(
      records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FetchSnapshotInPieces)
    ->ArgNames({"records"})
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
