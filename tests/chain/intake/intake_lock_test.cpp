/*
 * Probes an IntakeLock from other threads with the non-blocking try calls to show which holds can
 * coexist. Shared holds overlap, an exclusive hold keeps other threads out but can be taken again
 * by its own thread, and a blocked exclusive request turns new shared ones away. A probe that gets
 * the lock gives it back at once, so the next step starts from a known state.
 */
#include "ca_service/chain/intake/intake_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>

namespace ca_service::chain {
namespace {

TEST(IntakeLock, SignersShareItAndAWriterExcludesThemReentrantly) {
  IntakeLock lock;
  {
    const std::shared_lock first(lock);
    // A second signer enters alongside; no writer can.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                  const bool got = lock.try_lock_shared();
                  if (got) lock.unlock_shared();
                  return got;
                }).get());
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   const bool got = lock.try_lock();
                   if (got) lock.unlock();
                   return got;
                 }).get());
  }
  {
    const std::lock_guard writer(lock);
    const std::lock_guard again(lock);  // the intake's retry inside its own hold
    // Asked from another thread, because the owning thread would be let in again.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   const bool got = lock.try_lock_shared();
                   if (got) lock.unlock_shared();
                   return got;
                 }).get());
  }
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(IntakeLock, AWaitingWriterHoldsBackNewSigners) {
  IntakeLock lock;
  lock.lock_shared();
  std::promise<void> writer_in;
  std::thread writer([&] {
    const std::lock_guard hold(lock);
    writer_in.set_value();
  });
  // Once the writer waits, a new signer is refused; bounded wait for the writer to queue.
  bool held_back = false;
  // With a 1 ms pause per try, the writer has at least two seconds to reach its lock call.
  for (int i = 0; i < 2000 && !held_back; ++i) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      held_back = true;
    }
  }
  EXPECT_TRUE(held_back);
  // This release must come before the wait: the writer cannot enter, or set the promise, while the
  // shared hold lasts.
  lock.unlock_shared();
  writer_in.get_future().wait();
  writer.join();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

}  // namespace
}  // namespace ca_service::chain
