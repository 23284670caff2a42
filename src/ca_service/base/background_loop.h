#pragma once

// The one owner of a background loop's thread: it starts a run, lets the run wait between its
// steps, wakes those waits when the owner stops, and joins the thread, so that every periodic loop
// of the CA has the same start / wake / stop / join lifecycle.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ca_service {

// Stands in for the real wait between steps (tests record the requested waits and return at
// once). Given the seconds the run asked to wait.
using LoopSleeper = std::function<void(double seconds)>;

// One run at a time of a body on a thread of its own. A run ends when its body returns; a later
// start() begins a new run. stop() is final: it makes every current and later wait return false
// at once, waits for the run to end and joins its thread; afterwards start() does nothing.
//
// Thread-safety: every member may be called from any thread at once. Contract for the body: it
// returns soon after wait() answers false, and it never calls stop() or destroys the owner (a
// thread cannot join itself; a stop() called from the body only signals). stop() joins without
// holding the loop's lock, so a body may call running(), stopped() or start() while it is being
// stopped. An exception that escapes the body is logged under `name` and ends the run.
//
// Ownership: the owner of a BackgroundLoop whose body uses the owner's members declares it after
// those members (or calls stop() first in its destructor), so the run has ended before they go.
class BackgroundLoop {
 public:
  // `name` names the thread (at most 15 characters are kept) and the log line of an escaped
  // exception. `sleeper`, when given, replaces the real wait; stop() still ends the run at its
  // next wait.
  explicit BackgroundLoop(std::string name, LoopSleeper sleeper = {});
  // Stops (as stop()). Never throws.
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts `body` on a new thread unless a run is going or stop() was called; true when this call
  // started it. Throws std::system_error when no thread can be created (nothing runs then).
  bool start(std::function<void()> body);
  bool running() const;
  // Blocks until no run is going (a run that never ends blocks it for good).
  void wait_idle();

  // For the body: waits `time`, or less when stop() is called. False once stop() was called,
  // before or during the wait; the body then returns.
  bool wait(std::chrono::duration<double> time);
  bool stopped() const;

  // Final and idempotent; see above. Never throws.
  void stop() noexcept;

 private:
  void run(const std::function<void()>& body);

  const std::string name_;
  const LoopSleeper sleeper_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // stop requested, or a run ended
  bool stopped_ = false;             // guarded by mutex_
  bool running_ = false;             // guarded by mutex_
  std::thread thread_;               // guarded by mutex_; the current or last run
};

}  // namespace ca_service
