/*
 * Lets a loop wait out its back-off through an injected sleeper or a condition variable that stop
 * interrupts.
 */
#include "ca_service/chain/wire/retry_timing.h"

#include <chrono>

namespace ca_service::chain {

bool LoopWait::wait(double seconds) {
  if (sleeper_) {
    if (stopped()) return false;
    sleeper_(seconds);
    return !stopped();
  }
  std::unique_lock guard(mutex_);
  // The predicate absorbs spurious wake-ups and notices a stop made before the wait began.
  changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return stopped_; });
  return !stopped_;
}

void LoopWait::stop() {
  {
    const std::lock_guard guard(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool LoopWait::stopped() const {
  const std::lock_guard guard(mutex_);
  return stopped_;
}

}  // namespace ca_service::chain
