#pragma once

// Periodic CHECKPOINT entries that witness the ledger's head with the CA key's fingerprint.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/ledger/ledger.h"

namespace ca_service::core {

// Writes a checkpoint after every `interval_entries` reported entries, and on a timer every
// `interval_seconds` when at least one entry was reported since the last checkpoint. Counts live
// in memory only and start at 0.
//
// A checkpoint is the entry ("CHECKPOINT", "system", "ledger") whose payload names the head it
// directly follows: {"head_sequence": 7, "head_hash": "<64 hex>", "ca_fingerprint": "SHA256:..."}.
//
// Thread safety: every member may be called from any thread at once; notify_entry is meant for
// the sign pipeline's workers while the timer runs on its own thread.
//
// Ownership: the manager shares ownership of the ledger and the CA, because stop() gives the
// timer thread at most 5 seconds and then leaves it to finish on its own (a checkpoint may be
// waiting on a busy database); the thread keeps what it uses alive until it ends. Failures to
// write a checkpoint are logged and answered as false, never thrown.
class CheckpointManager {
 public:
  static constexpr std::int64_t DEFAULT_INTERVAL_ENTRIES = 100;
  static constexpr std::int64_t DEFAULT_INTERVAL_SECONDS = 300;

  // Throws ValueError when `ledger` or `ca` is null. `interval_entries` of 1 or less checkpoints after every reported entry. `interval_seconds`
  // is held between 1 and 366 days' worth, so the timer never spins.
  CheckpointManager(std::shared_ptr<Ledger> ledger, std::shared_ptr<const CertAuthority> ca,
                    std::int64_t interval_entries = DEFAULT_INTERVAL_ENTRIES,
                    std::int64_t interval_seconds = DEFAULT_INTERVAL_SECONDS);
  // Stops the timer (as stop()).
  ~CheckpointManager();
  CheckpointManager(const CheckpointManager&) = delete;
  CheckpointManager& operator=(const CheckpointManager&) = delete;

  std::int64_t interval_entries() const;
  // The effective interval, after the limits above.
  std::int64_t interval_seconds() const;
  // Entries reported since the last checkpoint.
  std::int64_t entries_since_checkpoint() const;
  // Sequence of the last checkpoint this manager wrote; 0 before the first.
  std::int64_t last_checkpoint_seq() const;

  // To be called after every entry the caller appended (not after checkpoints). Counts it and,
  // once the count reaches interval_entries, writes a checkpoint; answers whether it did.
  bool notify_entry();
  // Writes a checkpoint now, unless the ledger is empty; answers whether one was written.
  bool create_checkpoint();

  // Starts the timer thread; does nothing when it is already running.
  void start();
  // Stops the timer: signals it, waits up to 5 seconds for it to end, then forgets it.
  void stop();
  bool is_running() const;

 private:
  struct State;
  struct Timer;
  std::shared_ptr<State> state_;
  mutable std::mutex timer_mutex_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace ca_service::core
