// Crash durability with real processes: a child commits to an active store and its standby in a
// loop and is killed with SIGKILL at random moments, over many cycles. After every kill both
// stores open, every integrity read passes, every commit the child reported is there, and
// nothing is half-written: a command is either committed with everything that belongs to it,
// or (on the active side) still written ahead in full.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "ca_service/chain/store/perm_store.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using namespace std::chrono_literals;

constexpr int CYCLES = 30;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "committed <seq> <hash>" lines of a child's log; a line without its newline is ignored.
std::map<std::int64_t, std::string> reported_commits(const std::string& log) {
  std::map<std::int64_t, std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream line(log.substr(start, end - start));
    std::string word, hash;
    std::int64_t seq = 0;
    if (line >> word >> seq >> hash && word == "committed") out[seq] = hash;
  }
  return out;
}

// Walks records 1..head: each reads back with its checks, links to the one before, has its
// command and an ACK of exactly this record. Returns the hash of the head record.
std::string walk_chain(PermStore& store, const StoreState& state, const char* side) {
  std::string prev(GENESIS_PREV_HASH);
  for (std::int64_t seq = 1; seq <= state.head_seq; ++seq) {
    const StoredRecord record = store.record(seq);
    EXPECT_EQ(record.get("prev_hash"), prev) << side << " record " << seq;
    const StoredCommand command = store.command(seq);
    const std::optional<StoredAck> ack = store.ack(seq);
    EXPECT_TRUE(ack && ack->object.get("new_hash") == record.hash()) << side << " ACK " << seq;
    prev = record.hash();
  }
  EXPECT_EQ(prev, state.head_hash) << side;
  EXPECT_EQ(store.table().state_hash(), state.state_hash) << side;
  EXPECT_EQ(store.profile().hash(), state.profile_hash) << side;
  EXPECT_NO_THROW(store.profile_for(state.pair_generation, state.epoch)) << side;
  EXPECT_NO_THROW(store.control_log_hash()) << side;
  return prev;
}

struct Outcome {
  bool active_pending = false;  // the kill fell between write-ahead and the command commit
  bool standby_ahead = false;   // ... after the standby had committed the record
};

Outcome check_after_kill(const std::filesystem::path& dir,
                         const std::map<std::int64_t, std::string>& reported) {
  Outcome outcome;
  PermStore active(dir / "active.db");
  PermStore standby(dir / "standby.db");
  const std::optional<StoreState> a = active.state();
  const std::optional<StoreState> s = standby.state();
  if (!a) {
    EXPECT_TRUE(reported.empty()) << "reported commits but the active store is empty";
    EXPECT_FALSE(active.inflight().has_value());
    if (s) {
      EXPECT_EQ(s->head_seq, 1);  // only the standby's genesis got through
    }
    return outcome;
  }
  walk_chain(active, *a, "active");
  for (const auto& [seq, hash] : reported) {
    EXPECT_LE(seq, a->head_seq) << "reported commit " << seq << " is missing";
    if (seq <= a->head_seq) {
      EXPECT_EQ(active.record(seq).hash(), hash) << "record " << seq;
    }
  }
  for (std::int64_t seq = 2; seq <= a->head_seq; ++seq) {
    const std::optional<StoredReceipt> receipt = active.receipt(active.command(seq).get("cmd_id"));
    EXPECT_TRUE(receipt && receipt->object.get("hash") == active.record(seq).hash())
        << "receipt " << seq;
  }
  const std::optional<StoredInflight> inflight = active.inflight();
  if (inflight) {
    outcome.active_pending = true;
    EXPECT_EQ(a->ca_state, "PENDING");
    EXPECT_EQ(inflight->pre_seq, a->head_seq);
    EXPECT_EQ(inflight->pre_hash, a->head_hash);
    EXPECT_EQ(chain::decode(inflight->record_canonical).get("state_hash"),
              inflight->table.state_hash());
  } else {
    EXPECT_EQ(a->ca_state, "READY");
    EXPECT_FALSE(active.pending().has_value());
  }

  // The standby holds the same chain, at most one record further: the one written ahead.
  EXPECT_TRUE(s.has_value()) << "active genesis without the standby's";
  if (!s) return outcome;
  EXPECT_EQ(s->ca_state, "STANDBY");
  walk_chain(standby, *s, "standby");
  EXPECT_TRUE(s->head_seq == a->head_seq || s->head_seq == a->head_seq + 1)
      << "standby head " << s->head_seq << ", active head " << a->head_seq;
  EXPECT_EQ(standby.record(std::min(a->head_seq, s->head_seq)).hash(),
            active.record(std::min(a->head_seq, s->head_seq)).hash());
  if (s->head_seq == a->head_seq + 1) {
    outcome.standby_ahead = true;
    EXPECT_TRUE(inflight && standby.record(s->head_seq).canonical() == inflight->record_canonical)
        << "the standby's extra record is not the one written ahead";
  }
  return outcome;
}

TEST(CrashDurability, KillsAtRandomMomentsLoseNoReportedCommitAndLeaveNothingHalfWritten) {
  ca_service::testing::TempDir dir;
  const auto stores = dir / "stores";
  std::filesystem::create_directory(stores);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  std::map<std::int64_t, std::string> reported;  // every commit any child reported
  int pending_kills = 0;
  int standby_ahead_kills = 0;
  for (int cycle = 0; cycle < CYCLES && !::testing::Test::HasFailure(); ++cycle) {
    const auto log = dir / ("child-" + std::to_string(cycle) + ".log");
    const int wait_for = std::uniform_int_distribution<int>(0, 3)(rng);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    std::optional<int> status;
    {
      ca_service::testing::Subprocess child(
          {PERM_STORE_CRASH_CHILD, stores.string(), std::to_string(cycle)}, log);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (reported_commits(read_file(log)).size() < static_cast<std::size_t>(wait_for) &&
             !child.poll() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(delay);
      status = child.stop(SIGKILL, 10s);
    }
    const std::string text = read_file(log);
    ASSERT_EQ(status, 128 + SIGKILL) << "the child ended on its own:\n" << text;
    for (const auto& [seq, hash] : reported_commits(text)) reported[seq] = hash;
    const Outcome outcome = check_after_kill(stores, reported);
    pending_kills += outcome.active_pending;
    standby_ahead_kills += outcome.standby_ahead;
  }
  std::cout << "[ crash ] " << CYCLES << " kills, " << reported.size() << " commits reported, "
            << pending_kills << " kills between write-ahead and commit (" << standby_ahead_kills
            << " after the standby's commit)\n";
  EXPECT_GT(reported.size(), 1u) << "the children committed nothing";
}

}  // namespace
}  // namespace ca_service::chain
