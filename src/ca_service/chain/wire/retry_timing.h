#pragma once

// The waiting of the permission transports' background loops, behind one seam so that tests
// observe the back-off without waiting.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ca_service::chain {

// Waits `seconds` or until the loop that owns it is stopped, whichever comes first. Injected
// sleepers may return at once (tests record the requested waits that way).
using Sleeper = std::function<void(double seconds)>;

// The wait of one background loop: the injected sleeper when given, else a real wait on a
// condition variable that stop() cuts short. Thread-safe.
class LoopWait {
 public:
  explicit LoopWait(Sleeper sleeper = {}) : sleeper_(std::move(sleeper)) {}

  // Waits as above; false once stop() was called (before or during the wait).
  bool wait(double seconds);
  // Makes every current and later wait return false at once.
  void stop();
  bool stopped() const;

 private:
  const Sleeper sleeper_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;  // guarded by mutex_
};

// The back-off of both loops: 1, 2, 4, 8, 16, then `max_delay` seconds.
inline constexpr double FIRST_DELAY_SECONDS = 1.0;
inline constexpr double MAX_DELAY_SECONDS = 30.0;
inline double next_delay(double delay, double max_delay = MAX_DELAY_SECONDS) {
  return delay * 2 < max_delay ? delay * 2 : max_delay;
}

}  // namespace ca_service::chain
