// The thread owner of the periodic loops: one run at a time, waits that stop() cuts short, a
// final and idempotent stop that joins without holding the loop's lock.

#include "ca_service/base/background_loop.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.h"

namespace ca_service {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundLoop, RunsOneRunAtATimeAndANewRunAfterTheLastEnded) {
  BackgroundLoop loop("test-loop");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto body = [&] {
    ++runs;
    released.wait();
  };
  EXPECT_TRUE(loop.start(body));
  EXPECT_TRUE(loop.running());
  EXPECT_FALSE(loop.start(body)) << "a run is going";
  release.set_value();
  loop.wait_idle();
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(runs, 1);

  EXPECT_TRUE(loop.start(body)) << "the last run ended";
  loop.wait_idle();
  EXPECT_EQ(runs, 2);
}

TEST(BackgroundLoop, StopCutsAWaitShortAndIsFinalAndIdempotent) {
  BackgroundLoop loop("test-loop");
  std::atomic<bool> woke_stopped{false};
  ASSERT_TRUE(loop.start([&] { woke_stopped = !loop.wait(24h); }));
  loop.stop();  // returns only once the run has ended: the day-long wait was cut short
  EXPECT_TRUE(woke_stopped);
  EXPECT_FALSE(loop.running());
  EXPECT_TRUE(loop.stopped());
  EXPECT_FALSE(loop.wait(24h)) << "a wait after stop returns at once";
  EXPECT_FALSE(loop.start([] {})) << "stop is final";
  loop.stop();
}

// A run that needs the loop's lock to end (here: running() and start() after its wait) must not
// deadlock against a stop() that is joining it.
TEST(BackgroundLoop, StopJoinsWithoutHoldingTheLock) {
  BackgroundLoop loop("test-loop");
  std::atomic<bool> saw_itself_running{false};
  std::atomic<bool> restarted{true};
  ASSERT_TRUE(loop.start([&] {
    while (loop.wait(24h)) {
    }
    saw_itself_running = loop.running();
    restarted = loop.start([] {});
  }));
  loop.stop();
  EXPECT_TRUE(saw_itself_running);
  EXPECT_FALSE(restarted);
}

// Every stop() returns after the run has ended, not only the one that joins the thread.
TEST(BackgroundLoop, ConcurrentStopsAllReturnAfterTheRunEnded) {
  for (int round = 0; round < 20; ++round) {
    BackgroundLoop loop("test-loop");
    std::atomic<bool> ended{false};
    ASSERT_TRUE(loop.start([&] {
      while (loop.wait(24h)) {
      }
      std::this_thread::sleep_for(2ms);  // the run's last steps after the stop was seen
      ended = true;
    }));
    std::atomic<int> returned_early{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) {
      stoppers.emplace_back([&] {
        loop.stop();
        if (!ended) ++returned_early;
      });
    }
    for (std::thread& t : stoppers) t.join();
    EXPECT_EQ(returned_early, 0) << "round " << round;
  }
}

TEST(BackgroundLoop, InjectedSleeperSeesEachWaitAndStopStillEndsTheRun) {
  std::vector<double> waits;
  BackgroundLoop* self = nullptr;
  BackgroundLoop loop("test-loop", [&](double seconds) {
    waits.push_back(seconds);
    if (waits.size() == 3) self->stop();  // from the body's own thread: only the signal
  });
  self = &loop;
  int steps = 0;
  ASSERT_TRUE(loop.start([&] {
    for (double delay = 1; loop.wait(std::chrono::duration<double>(delay)); delay *= 2) ++steps;
  }));
  loop.wait_idle();
  EXPECT_THAT(waits, ::testing::ElementsAre(1, 2, 4));
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(loop.stopped());
}

TEST(BackgroundLoop, AnEscapedErrorEndsTheRunAndIsLogged) {
  testing::LogLines log;
  BackgroundLoop loop("test-loop");
  ASSERT_TRUE(loop.start([] { throw std::runtime_error("disk on fire"); }));
  loop.wait_idle();
  EXPECT_FALSE(loop.running());
  EXPECT_TRUE(log.contains("test-loop ended by an error: disk on fire"));
  EXPECT_TRUE(loop.start([] {})) << "a later start runs again";
}

}  // namespace
}  // namespace ca_service
