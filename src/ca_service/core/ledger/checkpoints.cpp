#include "ca_service/core/ledger/checkpoints.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/logging.h"

namespace ca_service::core {
namespace {

// A year; longer waits would overflow the clock's time points and return at once.
constexpr std::int64_t MAX_INTERVAL_SECONDS = 366LL * 24 * 3600;

}  // namespace

// Everything the timer thread touches, shared with it so that a thread left running by stop()
// never outlives what it uses.
struct CheckpointManager::State {
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<const CertAuthority> ca;
  std::int64_t interval_entries;
  std::int64_t interval_seconds;
  std::shared_ptr<spdlog::logger> log = get_logger("ca_service.core.checkpoints");

  mutable std::mutex mutex;  // guards the two counters
  std::int64_t count = 0;
  std::int64_t last_seq = 0;

  std::int64_t counted() const {
    std::lock_guard lock(mutex);
    return count;
  }

  // Writes a checkpoint after the current head. With `only_if_due` it first re-checks, with the
  // ledger held, that the count still reaches the interval, so that workers crossing the
  // threshold together write one checkpoint, not one each.
  bool create(bool only_if_due) {
    try {
      const std::string fingerprint = ca->fingerprint();
      // The head read and the append happen under one hold of the ledger, so the checkpoint
      // directly follows the head it names.
      auto hold = ledger->hold();
      std::int64_t covered = 0;
      {
        std::lock_guard lock(mutex);
        if (only_if_due && count < interval_entries) return false;
        covered = count;
      }
      const auto head = ledger->head();
      if (!head) return false;
      Json payload = Json::object();
      payload["head_sequence"] = head->sequence;
      payload["head_hash"] = hex_encode(head->entry_hash);
      payload["ca_fingerprint"] = fingerprint;
      const LedgerEntry entry = ledger->append("CHECKPOINT", "system", "ledger",
                                               dump_default(payload), fingerprint, "ca");
      {
        // Entries reported while the checkpoint was written stay counted.
        std::lock_guard lock(mutex);
        last_seq = entry.sequence;
        count = std::max<std::int64_t>(0, count - covered);
      }
      log->info("Checkpoint created at sequence {}", entry.sequence);
      return true;
    } catch (const std::exception& e) {
      log->error("Failed to create checkpoint: {}", e.what());
      return false;
    }
  }
};

// One run of the timer thread. The thread shares this block, so stop() can give up waiting
// for it and forget it safely.
struct CheckpointManager::Timer {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;
  std::thread thread;

  static void run(std::shared_ptr<State> state, std::shared_ptr<Timer> timer) {
    const std::chrono::seconds interval(state->interval_seconds);
    std::unique_lock lock(timer->mutex);
    // Each wait is measured from the previous wake, whatever checkpoints the count made since.
    while (!timer->cv.wait_for(lock, interval, [&] { return timer->stop; })) {
      lock.unlock();
      if (state->counted() > 0) state->create(false);
      lock.lock();
    }
    timer->done = true;
    timer->cv.notify_all();
  }
};

CheckpointManager::CheckpointManager(std::shared_ptr<Ledger> ledger,
                                     std::shared_ptr<const CertAuthority> ca,
                                     std::int64_t interval_entries, std::int64_t interval_seconds)
    : state_(std::make_shared<State>()) {
  if (!ledger || !ca) throw ValueError("a checkpoint manager needs a ledger and a CA");
  state_->ledger = std::move(ledger);
  state_->ca = std::move(ca);
  state_->interval_entries = interval_entries;
  state_->interval_seconds = std::clamp<std::int64_t>(interval_seconds, 1, MAX_INTERVAL_SECONDS);
}

CheckpointManager::~CheckpointManager() { stop(); }

std::int64_t CheckpointManager::interval_entries() const { return state_->interval_entries; }
std::int64_t CheckpointManager::interval_seconds() const { return state_->interval_seconds; }
std::int64_t CheckpointManager::entries_since_checkpoint() const { return state_->counted(); }

std::int64_t CheckpointManager::last_checkpoint_seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_seq;
}

bool CheckpointManager::notify_entry() {
  {
    std::lock_guard lock(state_->mutex);
    if (++state_->count < state_->interval_entries) return false;
  }
  return state_->create(true);
}

bool CheckpointManager::create_checkpoint() { return state_->create(false); }

void CheckpointManager::start() {
  std::lock_guard lock(timer_mutex_);
  if (timer_) return;
  timer_ = std::make_shared<Timer>();
  timer_->thread = std::thread(&Timer::run, state_, timer_);
  state_->log->info("Checkpoint timer started (every {}s or {} entries)", state_->interval_seconds,
                    state_->interval_entries);
}

void CheckpointManager::stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(timer_mutex_);
    timer = std::move(timer_);
  }
  if (!timer) return;
  bool done = false;
  {
    std::unique_lock lock(timer->mutex);
    timer->stop = true;
    timer->cv.notify_all();
    done = timer->cv.wait_for(lock, std::chrono::seconds(5), [&] { return timer->done; });
  }
  // A thread still inside a checkpoint (waiting on a busy database) is left to finish on its
  // own; it holds its own references to the ledger and the CA.
  if (done) {
    timer->thread.join();
  } else {
    timer->thread.detach();
  }
  state_->log->info("Checkpoint timer stopped");
}

bool CheckpointManager::is_running() const {
  std::lock_guard lock(timer_mutex_);
  return timer_ != nullptr;
}

}  // namespace ca_service::core
