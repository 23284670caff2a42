/*
 * Repeatedly lists the attached tokens, turns the sightings into a debounced present or absent
 * state, and acts on the CA from that state. Each poll runs the lister, updates the cached state
 * under one mutex, then locks the CA when the token becomes absent or tries the stored PIN while
 * it is present. The polling thread and the owning object share one state block, and a second
 * mutex with its condition variable handles starting, stopping and the pause between polls.
 */
#include "ca_service/core/custody/yubikey_watchdog.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ca_service/base/json_text.h"
#include "ca_service/base/logging.h"
#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_ca.h"

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> yubikey_watchdog_log() { return get_logger("ca_service.core.yubikey_watchdog"); }

std::string serial_label(std::uint32_t serial) { return serial == 0 ? "(any)" : std::to_string(serial); }

}  // namespace

// Shared with the polling thread, so a thread that outlives stop() keeps what it uses alive.
struct YubiKeyWatchdog::State {
  std::shared_ptr<CertAuthority> ca;
  std::uint32_t serial = 0;
  std::chrono::duration<double> interval{POLL_SECONDS};
  // Used only for the start message; the waiting itself uses `interval`.
  double interval_seconds = POLL_SECONDS;
  int miss_threshold = MISS_THRESHOLD;
  DeviceLister lister;
  std::optional<SecretString> auto_unlock_pin;
  // Kept in the shared state and never cleared, so a refusal also holds across stop() and a later
  // start().
  std::atomic<bool> auto_unlock_refused{false};

  mutable std::mutex mutex;  // guards present, devices, misses
  std::optional<bool> present;
  std::vector<YubiKeyDeviceInfo> devices;
  int misses = 0;

  std::mutex run_mutex;  // guards the fields below
  std::condition_variable run_cv;
  bool stop_requested = false;
  bool running = false;
  std::thread thread;

  std::optional<bool> poll_once();
  void lock_ca(bool known_gone);
  void auto_unlock();
  void run();
};

// The listing runs before the mutex is taken, so callers of present() and devices() don't wait on
// a slow smart-card call.
std::optional<bool> YubiKeyWatchdog::State::poll_once() {
  std::vector<YubiKeyDeviceInfo> listed;
  bool seen = false;
  try {
    listed = lister();
    // With serial 0, unplugging one of two tokens still counts as seen, because the list isn't
    // empty.
    seen = serial == 0 ? !listed.empty()
                       : std::any_of(listed.begin(), listed.end(),
                                     [&](const auto& d) { return d.serial == serial; });
  } catch (const std::exception& e) {
    // A failed listing counts as a miss like an absent token, so enough failures in a row lock the
    // CA even if the token is still plugged in.
    yubikey_watchdog_log()->debug("YubiKey enumeration failed: {}", e.what());
    listed.clear();
  }

  std::optional<bool> previous;
  std::optional<bool> now;
  {
    std::lock_guard guard(mutex);
    if (seen) {
      devices = std::move(listed);
      misses = 0;
      previous = present;
      present = true;
    } else {
      ++misses;
      // With a threshold of 2, the first miss returns the old state and keeps the device list; the
      // second falls through and records absence. Once absent, a further miss skips this return
      // and changes nothing.
      if (misses < miss_threshold && present != false) return present;
      devices.clear();
      misses = 0;
      previous = present;
      present = false;
    }
    now = present;
  }

  // An unknown previous state counts too, so a token missing from the start locks the CA once.
  // Later misses find `previous` already false and don't lock again.
  if (now == false && previous != false) {
    lock_ca(previous == true);
  } else if (now == true && auto_unlock_pin) {
    // Runs on every poll that sees the token, not just on its return, which is what gives a failed
    // unlock its retry.
    auto_unlock();
  }
  return now;
}

void YubiKeyWatchdog::State::lock_ca(bool known_gone) {
  auto* lockable = dynamic_cast<LockableCertAuthority*>(ca.get());
  if (lockable == nullptr) return;
  // Read before lock(), since afterwards it could no longer tell whether the removal ended an
  // unlocked session.
  const bool was_unlocked = lockable->is_unlocked();
  try {
    lockable->lock();
  } catch (const std::exception& e) {
    yubikey_watchdog_log()->error("Failed to lock the CA after YubiKey removal: {}", e.what());
    return;
  }
  if (was_unlocked) {
    yubikey_watchdog_log()->warn(
        "YubiKey {} removed — CA locked. The PIN must be entered again after plugging the token "
        "back in.",
        serial_label(serial));
  } else if (known_gone) {
    // A token that was never seen gets no removal message if the CA was already locked.
    yubikey_watchdog_log()->info("YubiKey {} removed — CA was already locked.", serial_label(serial));
  }
}

void YubiKeyWatchdog::State::auto_unlock() {
  auto* lockable = dynamic_cast<LockableCertAuthority*>(ca.get());
  if (lockable == nullptr || auto_unlock_refused || lockable->is_unlocked()) return;
  try {
    lockable->unlock(*auto_unlock_pin);
    yubikey_watchdog_log()->info("YubiKey back — CA auto-unlocked from CA_YUBIKEY_PIN (unattended mode)");
  } catch (const InvalidYubiKeyPin& e) {
    // Every further try would spend one of the token's PIN attempts.
    auto_unlock_refused = true;
    yubikey_watchdog_log()->error("auto-unlock from CA_YUBIKEY_PIN refused by the token: {} No further automatic attempts.",
                    e.what());
  } catch (const std::exception& e) {
    // The applet may not answer right after a re-plug; the next poll with the token tries again.
    yubikey_watchdog_log()->debug("auto-unlock from CA_YUBIKEY_PIN not ready yet: {}", e.what());
  }
}

void YubiKeyWatchdog::State::run() {
  // Thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), "yubikey-watchdo");
  for (;;) {
    try {
      poll_once();
    } catch (const std::exception& e) {
      yubikey_watchdog_log()->debug("YubiKey watchdog poll failed: {}", e.what());
    }
    std::unique_lock lock(run_mutex);
    // The predicate is checked before waiting, so a stop requested during a poll ends the loop
    // without another interval.
    if (run_cv.wait_for(lock, interval, [&] { return stop_requested; })) break;
  }
  std::lock_guard guard(run_mutex);
  running = false;
  run_cv.notify_all();
}

YubiKeyWatchdog::YubiKeyWatchdog(std::shared_ptr<CertAuthority> ca, YubiKeyWatchdogOptions options)
    : state_(std::make_shared<State>()) {
  state_->ca = std::move(ca);
  state_->serial = options.serial;
  state_->interval_seconds = options.poll_seconds;
  state_->interval = std::chrono::duration<double>(options.poll_seconds);
  state_->miss_threshold = std::max(1, options.miss_threshold);
  state_->lister = std::move(options.lister);
  if (!state_->lister) {
    auto client = std::make_shared<YubiKeyClient>(piv::pcsc_stack());
    // The lambda shares ownership of the client, keeping it alive as long as the lister.
    state_->lister = [client] { return client->list_devices(); };
  }
  // An empty PIN is dropped here, so poll_once() need only test whether one is set.
  if (options.auto_unlock_pin && !options.auto_unlock_pin->empty()) {
    state_->auto_unlock_pin = std::move(options.auto_unlock_pin);
  }
}

YubiKeyWatchdog::~YubiKeyWatchdog() { stop(); }

std::optional<bool> YubiKeyWatchdog::present() const {
  std::lock_guard guard(state_->mutex);
  return state_->present;
}

std::vector<YubiKeyDeviceInfo> YubiKeyWatchdog::devices() const {
  std::lock_guard guard(state_->mutex);
  return state_->devices;
}

std::uint32_t YubiKeyWatchdog::serial() const { return state_->serial; }

std::optional<bool> YubiKeyWatchdog::poll_once() { return state_->poll_once(); }

void YubiKeyWatchdog::start() {
  std::lock_guard guard(state_->run_mutex);
  if (state_->thread.joinable()) return;
  state_->stop_requested = false;
  // Set before the thread exists, so stop() can't take a thread that hasn't run yet for a finished
  // one.
  state_->running = true;
  state_->thread = std::thread([state = state_] { state->run(); });
  yubikey_watchdog_log()->info("YubiKey watchdog started (serial={}, every {}s) — the CA locks on removal",
                 state_->serial == 0 ? "any" : std::to_string(state_->serial),
                 format_float(state_->interval_seconds));
}

void YubiKeyWatchdog::stop() {
  std::unique_lock lock(state_->run_mutex);
  if (!state_->thread.joinable()) return;
  state_->stop_requested = true;
  state_->run_cv.notify_all();
  const bool ended = state_->run_cv.wait_for(lock, std::chrono::seconds(5), [&] { return !state_->running; });
  // Moving the handle out under the lock makes a second stop() return at once and lets start()
  // launch a new thread.
  std::thread thread = std::move(state_->thread);
  lock.unlock();
  if (ended) {
    thread.join();
  } else {
    thread.detach();  // it holds its own reference to the state
  }
}

}  // namespace ca_service::core
