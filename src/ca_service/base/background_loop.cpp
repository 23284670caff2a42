#include "ca_service/base/background_loop.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "ca_service/base/logging.h"

namespace ca_service {
namespace {

// Longer waits are cut to this, so that the deadline of a condition-variable wait cannot overflow.
constexpr std::chrono::duration<double> LONGEST_WAIT = std::chrono::hours(24 * 366);

}  // namespace

BackgroundLoop::BackgroundLoop(std::string name, LoopSleeper sleeper)
    : name_(std::move(name)), sleeper_(std::move(sleeper)) {}

BackgroundLoop::~BackgroundLoop() { stop(); }

bool BackgroundLoop::start(std::function<void()> body) {
  std::thread finished;
  {
    const std::lock_guard guard(mutex_);
    if (stopped_ || running_) return false;
    // The run cannot end before running_ is set: it takes mutex_ to clear it. A thread that
    // cannot be created throws here, before anything changed.
    std::thread next([this, body = std::move(body)] { run(body); });
    finished = std::exchange(thread_, std::move(next));
    running_ = true;
  }
  // The last run cleared running_ as its final step, so joining it waits for nothing it holds.
  if (finished.joinable()) finished.join();
  return true;
}

bool BackgroundLoop::running() const {
  const std::lock_guard guard(mutex_);
  return running_;
}

void BackgroundLoop::wait_idle() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return !running_; });
}

bool BackgroundLoop::wait(std::chrono::duration<double> time) {
  time = std::clamp(time, std::chrono::duration<double>::zero(), LONGEST_WAIT);
  if (sleeper_) {
    if (stopped()) return false;
    sleeper_(time.count());
    return !stopped();
  }
  std::unique_lock guard(mutex_);
  changed_.wait_for(guard, time, [&] { return stopped_; });
  return !stopped_;
}

bool BackgroundLoop::stopped() const {
  const std::lock_guard guard(mutex_);
  return stopped_;
}

void BackgroundLoop::stop() noexcept {
  std::thread thread;
  {
    std::unique_lock guard(mutex_);
    stopped_ = true;
    changed_.notify_all();
    // From the body itself: only the signal (a thread cannot join itself).
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
    // A concurrent stop() took the thread already: wait until the run it joins has ended.
    if (!thread.joinable()) {
      changed_.wait(guard, [&] { return !running_; });
      return;
    }
  }
  // Joined without the lock: the run may still need it to see the stop and to end.
  thread.join();
}

void BackgroundLoop::run(const std::function<void()>& body) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  try {
    body();
  } catch (const std::exception& e) {
    get_logger("ca_service.base.background_loop")->error("{} ended by an error: {}", name_, e.what());
  } catch (...) {
    get_logger("ca_service.base.background_loop")->error("{} ended by an unknown error", name_);
  }
  const std::lock_guard guard(mutex_);
  running_ = false;
  changed_.notify_all();
}

}  // namespace ca_service
