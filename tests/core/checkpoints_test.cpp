/*
 * Tests a checkpoint writer against a real ledger file in a scratch directory. Each test appends
 * ordinary entries, drives the manager directly, through notify_entry or through its timer thread,
 * and then reads the ledger back to find entries whose action is CHECKPOINT. The manager counts
 * only what notify_entry reports, so appending alone leaves its count at 0. The ledger is held by
 * shared_ptr, which lets a checkpoint thread outlive both the manager and the fixture's own
 * reference.
 */
#include "ca_service/core/ledger/checkpoints.h"

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ca_service/base/logging.h"
#include "ledger_fixture.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;

// Captures every log line for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    add_log_sink(sink_);
  }
  // Unregisters before the members are destroyed, so no later log line can reach a dead stream.
  ~LogCapture() { remove_log_sink(sink_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  // Must be declared before sink_, which is built from it and keeps a reference to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest()
      : ledger_(std::make_shared<Ledger>(dir_.path() / "ca_ledger.db")),
        ca_(std::make_shared<NullCertAuthority>()) {}

  void append_sessions(int n) {
    for (int i = 0; i < n; ++i) ledger_->append("CREATE", "session", "r", std::nullopt, "SHA256:ca", "ca");
  }
  // Sequences run from 1 to count() without gaps, so each lookup is dereferenced unchecked; a
  // match adds 1 and anything else adds 0.
  int checkpoints() {
    int n = 0;
    for (std::int64_t seq = 1; seq <= ledger_->count(); ++seq) n += ledger_->get_by_sequence(seq)->action == "CHECKPOINT";
    return n;
  }
  // Polls (bounded) until `done` holds; the bound is a safety net, not a timing claim.
  template <class F>
  static bool eventually(F done) {
    // 300 tries of 50 ms give about 15 s before giving up.
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // Declared first so that the directory exists before ledger_ opens its file there and is removed
  // only after ledger_ is released.
  ScratchDir dir_;
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<const CertAuthority> ca_;
};

TEST_F(CheckpointTest, CheckpointNamesTheHeadItFollows) {
  LogCapture log;
  CheckpointManager manager(ledger_, ca_);
  EXPECT_FALSE(manager.create_checkpoint());  // empty ledger: nothing to witness
  EXPECT_EQ(ledger_->count(), 0);

  append_sessions(7);
  // Copied before the checkpoint is written, because the checkpoint then becomes the head.
  const LedgerEntry head = *ledger_->head();
  ASSERT_TRUE(manager.create_checkpoint());

  const LedgerEntry cp = *ledger_->head();
  EXPECT_EQ(cp.sequence, 8);
  EXPECT_EQ(manager.last_checkpoint_seq(), 8);
  EXPECT_EQ(cp.action, "CHECKPOINT");
  EXPECT_EQ(cp.resource_type, "system");
  EXPECT_EQ(cp.resource_id, "ledger");
  EXPECT_EQ(cp.actor_key_id, "SHA256:uninitialized");
  EXPECT_EQ(cp.actor_role, "ca");
  EXPECT_TRUE(cp.signatures.empty());
  // Compared as exact text, so member order and spacing count too. The payload names entry 7, the
  // head before the checkpoint, while the checkpoint itself is entry 8.
  EXPECT_EQ(cp.payload, R"({"head_sequence": 7, "head_hash": ")" + hex_encode(head.entry_hash) +
                            R"(", "ca_fingerprint": "SHA256:uninitialized"})");
  EXPECT_EQ(ledger_->validate_chain(), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("[INFO] ca_service.core.checkpoints: Checkpoint created at sequence 8"));
}

TEST_F(CheckpointTest, EntryCountTriggersAtTheInterval) {
  CheckpointManager manager(ledger_, ca_, 100, 300);
  // Reports 1 to 99 must write nothing. The 100th does, and its checkpoint lands at sequence 101;
  // the checkpoint is not counted as a new entry, so the count returns to 0.
  for (int i = 1; i < 100; ++i) {
    append_sessions(1);
    ASSERT_FALSE(manager.notify_entry()) << i;
  }
  EXPECT_EQ(manager.entries_since_checkpoint(), 99);
  append_sessions(1);
  EXPECT_TRUE(manager.notify_entry());
  EXPECT_EQ(manager.entries_since_checkpoint(), 0);
  EXPECT_EQ(manager.last_checkpoint_seq(), 101);
  EXPECT_EQ(checkpoints(), 1);
}

TEST_F(CheckpointTest, IntervalOfOneOrLessCheckpointsEveryEntry) {
  for (const std::int64_t interval : {1, 0, -3}) {
    CheckpointManager manager(ledger_, ca_, interval, 300);
    // All three managers share one ledger, so each round is measured by the difference.
    const int before = checkpoints();
    for (int i = 0; i < 3; ++i) {
      append_sessions(1);
      EXPECT_TRUE(manager.notify_entry()) << interval;
    }
    EXPECT_EQ(checkpoints() - before, 3) << interval;
  }
}

TEST_F(CheckpointTest, FailedWriteIsLoggedAndKeepsTheCount) {
  LogCapture log;
  CheckpointManager manager(ledger_, ca_, 2, 300);
  append_sessions(1);
  EXPECT_FALSE(manager.notify_entry());
  // Closing the ledger makes the next write fail. The second report reaches the interval of 2,
  // tries to write, and returns false instead of throwing; the count stays at 2, so the entries
  // still await a checkpoint.
  ledger_->close();
  EXPECT_FALSE(manager.notify_entry());
  EXPECT_EQ(manager.entries_since_checkpoint(), 2);
  EXPECT_EQ(manager.last_checkpoint_seq(), 0);
  EXPECT_THAT(log.text(),
              HasSubstr("[ERROR] ca_service.core.checkpoints: Failed to create checkpoint: "
                        "database connection is closed"));
}

TEST_F(CheckpointTest, TimerWritesOnlyAfterNewEntries) {
  LogCapture log;
  CheckpointManager manager(ledger_, ca_, 100, 0);  // 0 is raised to 1 s, never a busy loop
  EXPECT_EQ(manager.interval_seconds(), 1);
  // Appended but not reported, so the timer has nothing to act on although the ledger is not
  // empty.
  append_sessions(1);
  manager.start();
  manager.start();  // already running: nothing
  EXPECT_TRUE(manager.is_running());

  // Idle: the reported count is 0, so wakes write nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(checkpoints(), 0);

  // One reported entry is far below 100, so only the timer can write this checkpoint.
  append_sessions(1);
  manager.notify_entry();
  EXPECT_TRUE(eventually([&] { return checkpoints() == 1; }));
  EXPECT_EQ(manager.entries_since_checkpoint(), 0);
  manager.stop();
  EXPECT_FALSE(manager.is_running());
  EXPECT_THAT(log.text(), HasSubstr("Checkpoint timer started (every 1s or 100 entries)"));
  EXPECT_THAT(log.text(), HasSubstr("Checkpoint timer stopped"));
}

TEST_F(CheckpointTest, StopReturnsWhileACheckpointIsStuckAndTheThreadFinishesLater) {
  // Second reference that keeps the ledger alive for the checks after ledger_ is reset.
  std::shared_ptr<Ledger> ledger = ledger_;
  append_sessions(1);
  {
    CheckpointManager manager(ledger, ca_, 100, 1);
    manager.notify_entry();
    // Hold the ledger so the timer's checkpoint blocks inside its write.
    auto hold = ledger->hold();
    // The hold is declared after the manager, so at the end of the block it is released first, and
    // the manager is destroyed after that.
    manager.start();
    // 1.5 s is past the first 1 s wake, so the thread is already blocked when stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    manager.stop();  // gives up after about 5 s; the test hangs if it never returns
    EXPECT_FALSE(manager.is_running());
  }
  // The manager is gone; the abandoned thread still writes its checkpoint once released.
  ledger_.reset();
  EXPECT_TRUE(eventually([&] { return ledger->count() == 2; }));
  EXPECT_EQ(ledger->head()->action, "CHECKPOINT");
  EXPECT_EQ(ledger->validate_chain(), std::nullopt);
  // Give the finished thread a moment to drop its references before the scratch dir goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(CheckpointTest, ConcurrentWorkersGetCheckpointsThatEachFollowTheirHead) {
  CheckpointManager manager(ledger_, ca_, 10, 300);
  manager.start();
  constexpr int THREADS = 6, PER_THREAD = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        ledger_->append("CREATE", "session", "r", std::nullopt, "SHA256:ca", "ca");
        manager.notify_entry();
      }
    });
  }
  for (auto& t : threads) t.join();
  manager.stop();

  EXPECT_EQ(ledger_->validate_chain(), std::nullopt);
  EXPECT_LT(manager.entries_since_checkpoint(), 10);
  int sessions = 0, cps = 0;
  for (std::int64_t seq = 1; seq <= ledger_->count(); ++seq) {
    const LedgerEntry e = *ledger_->get_by_sequence(seq);
    if (e.action != "CHECKPOINT") {
      ++sessions;
      continue;
    }
    ++cps;
    const Json payload = parse_json(*e.payload);
    // Holds only if no other worker's entry slips in between reading the head and writing the
    // checkpoint that names it.
    EXPECT_EQ(payload["head_sequence"], seq - 1);
    EXPECT_EQ(payload["head_hash"], hex_encode(e.prev_hash));
  }
  EXPECT_EQ(sessions, THREADS * PER_THREAD);
  EXPECT_GE(cps, 1);
  // Each checkpoint needs at least 10 reported entries and the 300 s timer does not come into
  // play, so 150 entries allow at most 15.
  EXPECT_LE(cps, THREADS * PER_THREAD / 10);
}

}  // namespace
}  // namespace ca_service::core
