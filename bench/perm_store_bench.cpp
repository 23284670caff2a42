// The permission store's chain commits beside a bare SQLite transaction that writes the same
// rows with the same settings (write-ahead log, full sync, foreign keys), and the cost of a
// table() read (rebuild from the rows plus state hash) by table size.
//
// The commits are prepared before timing (command check, signatures): what is timed is the
// store's own work, its object checks, encodings and the one transaction. Each commit rewrites
// the whole table (the file format keeps the table at the head, row by row), so both sides grow
// with the chain in the same way.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ca_service/base/ossl.h"
#include "ca_service/core/sqlite.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "driver_support.h"
#include "large_table.h"
#include "support/chain/chain_pair.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;
using chain::DecodedObject;
using chain::Table;

constexpr int COMMITS = 200;

using bench::ScratchDir;

// One command commit, prepared.
struct Prepared {
  chain::Command command;
  Table table;
  DecodedObject record;
  Bytes record_sig;
  AckObject ack;
  DecodedObject receipt;
  Bytes receipt_sig;
};

// A pair after genesis and COMMITS prepared commits on top of it, built in memory.
struct Chain {
  ScratchDir dir{"perm_store_bench"};
  std::unique_ptr<testing::ChainPair> pair;
  std::vector<Prepared> commits;

  Chain() {
    pair = std::make_unique<testing::ChainPair>(dir.path());
    pair->genesis();
    PermStore& active = pair->active();
    const DecodedObject profile = active.profile();
    const StoreState state = *active.state();
    chain::Head head = active.head();
    Table table = active.table();
    testing::CommandSource source;
    for (int i = 0; i < COMMITS; ++i) {
      chain::Command command = source.next(head);
      const auto checked = chain::check_command(table, command, head, testing::RECEIVED);
      if (!checked.accepted()) throw std::runtime_error("refused: " + checked.refusal);
      DecodedObject record = testing::make_record(profile, head, command, *checked.table);
      Bytes record_sig = pair->active_signer().sign(record.canonical());
      AckObject ack = build_ack(record, "ca-standby", pair->standby_signer().fingerprint(),
                                pair->standby_signer());
      DecodedObject receipt = testing::make_receipt(state, record);
      Bytes receipt_sig = pair->active_signer().sign(receipt.canonical());
      head = chain::Head{head.seq + 1, record.hash()};
      table = *checked.table;
      commits.push_back(Prepared{std::move(command), table, std::move(record),
                                 std::move(record_sig), std::move(ack), std::move(receipt),
                                 std::move(receipt_sig)});
    }
  }
};

// Per-commit latency percentiles as counters, in microseconds.
void report_latency(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

template <class Commit>
void timed_commits(benchmark::State& state, Commit&& commit) {
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    commit(i++);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_latency(state, micros);
}

void BM_CommitCommand(benchmark::State& state) {
  Chain chain;
  PermStore& active = chain.pair->active();
  timed_commits(state, [&](std::size_t i) {
    const Prepared& p = chain.commits[i];
    active.commit_command(p.record, p.record_sig, p.command.obj(), p.command.signatures(),
                          p.ack.object(), p.ack.sig(), p.receipt, p.receipt_sig, p.table);
  });
}
BENCHMARK(BM_CommitCommand)->Iterations(COMMITS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommitStandby(benchmark::State& state) {
  Chain chain;
  PermStore& standby = chain.pair->standby_store();
  timed_commits(state, [&](std::size_t i) {
    const Prepared& p = chain.commits[i];
    standby.commit_standby(p.record, p.record_sig, p.command.obj(), p.command.signatures(),
                           p.ack.object(), p.ack.sig(), p.table);
  });
}
BENCHMARK(BM_CommitStandby)->Iterations(COMMITS)->UseRealTime()->Unit(benchmark::kMillisecond);

// The rows of one command commit as ready texts: what a bare transaction binds.
struct BareRows {
  std::vector<std::string> record;  // 14 columns after seq
  std::string command_canonical, command_sigs, ack_canonical, ack_sig;
  std::string receipt_cmd_id, receipt_cmd_hash, receipt_canonical, receipt_sig;
  std::vector<std::array<std::string, 4>> rows;
};

std::string text(ByteView bytes) { return to_string(bytes); }

BareRows bare_rows(const Prepared& p) {
  BareRows b;
  const DecodedObject& r = p.record;
  b.record = {r.hash(), r.get("prev_hash"), r.get("cmd_id"), r.get("cmd_kind"), r.get("cmd_hash"),
              r.get("state_hash"), r.get("received_at"), r.get("active_ca_id"),
              r.get("active_record_fp"), r.get("pair_generation"), r.get("epoch"),
              text(r.canonical()), chain::b64encode(p.record_sig)};
  b.command_canonical = text(p.command.canonical());
  std::string sigs = "{";
  for (const auto& [name, sig] : p.command.signatures()) {
    if (sigs.size() > 1) sigs += ", ";
    sigs += "\"" + name + "\": \"" + chain::b64encode(sig) + "\"";
  }
  b.command_sigs = sigs + "}";
  b.ack_canonical = text(p.ack.canonical());
  b.ack_sig = chain::b64encode(p.ack.sig());
  b.receipt_cmd_id = p.receipt.get("cmd_id");
  b.receipt_cmd_hash = p.receipt.get("cmd_hash");
  b.receipt_canonical = text(p.receipt.canonical());
  b.receipt_sig = chain::b64encode(p.receipt_sig);
  for (const auto& row : p.table.iter_rows()) {
    b.rows.push_back({row.tag(), row_key(row), text(row.canonical()), row.hash()});
  }
  return b;
}

// The same rows as a command commit, in one transaction on a file with the store's schema and
// settings, without the store's reads, checks or encodings.
void BM_BareCommandTransaction(benchmark::State& state) {
  Chain chain;
  std::vector<BareRows> prepared;
  for (const Prepared& p : chain.commits) prepared.push_back(bare_rows(p));
  chain.pair.reset();  // close the pair's stores; the bare connection writes the active file
  core::Connection db((chain.dir.path() / "active.db").string());
  db.exec("PRAGMA busy_timeout=30000");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=FULL");
  db.exec("PRAGMA foreign_keys=ON");
  std::int64_t seq = 1;
  timed_commits(state, [&](std::size_t i) {
    const BareRows& b = prepared[i];
    ++seq;
    core::Transaction tx(db);
    auto rec = db.cached(
        "INSERT INTO perm_record (seq, hash, prev_hash, cmd_id, cmd_kind, cmd_hash, state_hash, "
        "received_at, active_ca_id, active_record_fp, pair_generation, epoch, canonical, sig) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    rec->bind(1, seq);
    for (int c = 0; c < 13; ++c) rec->bind(c + 2, b.record[c]);
    rec->run();
    db.cached("INSERT INTO perm_command (seq, canonical, sigs_json) VALUES (?, ?, ?)")
        ->bind(1, seq).bind(2, b.command_canonical).bind(3, b.command_sigs).run();
    db.cached("INSERT INTO perm_ack (seq, canonical, sig) VALUES (?, ?, ?)")
        ->bind(1, seq).bind(2, b.ack_canonical).bind(3, b.ack_sig).run();
    db.cached("INSERT INTO perm_receipt (cmd_id, cmd_hash, seq, hash, canonical, sig) VALUES (?, ?, ?, ?, ?, ?)")
        ->bind(1, b.receipt_cmd_id).bind(2, b.receipt_cmd_hash).bind(3, seq).bind(4, b.record[0])
        .bind(5, b.receipt_canonical).bind(6, b.receipt_sig).run();
    db.cached("DELETE FROM perm_row")->run();
    auto row = db.cached("INSERT INTO perm_row (tag, row_key, canonical, hash) VALUES (?, ?, ?, ?)");
    for (const auto& r : b.rows) {
      row->bind(1, r[0]).bind(2, r[1]).bind(3, r[2]).bind(4, r[3]).run();
      row->reset();
    }
    db.cached("DELETE FROM perm_inflight")->run();
    db.cached("DELETE FROM perm_pending")->run();
    db.cached("UPDATE perm_state SET ca_state = 'READY', head_seq = ?, head_hash = ?, state_hash = ? WHERE id = 1")
        ->bind(1, seq).bind(2, b.record[0]).bind(3, b.record[5]).run();
    tx.commit();
  });
}
BENCHMARK(BM_BareCommandTransaction)->Iterations(COMMITS)->UseRealTime()->Unit(benchmark::kMillisecond);

// table() on a store whose table holds about state.range(0) rows (the genesis rows, the first
// command's rows and row.used fillers), then its state hash.
void BM_TableRead(benchmark::State& state) {
  ScratchDir dir("perm_store_bench");
  testing::ChainPair pair(dir.path());
  pair.genesis();
  testing::CommandSource source;
  bench::commit_grown_table(pair, source, [&](Table& table) {
    for (std::int64_t i = static_cast<std::int64_t>(table.size()); i < state.range(0); ++i) {
      table.put_row(chain::Row::make(
          "row.used", {"invite_id", ossl::sha256_hex(as_bytes(std::to_string(i)))}));
    }
  });
  PermStore& active = pair.active();
  const std::size_t rows = active.table().size();
  for (auto _ : state) {
    const Table read = active.table();
    benchmark::DoNotOptimize(read.state_hash());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TableRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
