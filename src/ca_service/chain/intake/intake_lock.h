#pragma once

// The intake lock: one per process, the outermost lock of the permission chain. Everything that
// changes the chain's state (the command intake, the control channel, the role changes of the
// wiring) holds it exclusively, re-entrantly, from its first read through its commit; SSH signing
// holds it shared for the whole signature.
//
// Why signatures may proceed together and still never overlap a change of the chain: a shared
// holder excludes every exclusive holder and nothing else. So while any signature is being made
// no command, control operation or role change can be between its first read and its commit, and
// while one of those runs no signature starts; a signature therefore always sees the chain in a
// state that some complete operation left, and the gate's answer stays true until the signature
// is done. Signatures exclude only each other's use of the gate, not each other.
//
// Writers are preferred: once a writer waits, new shared holders wait behind it, so a steady
// stream of signatures cannot starve a command. Exclusive ownership is re-entrant on the owning
// thread (the intake's submit runs the pending retry inside its own hold); shared ownership is
// not re-entrant and must not be taken by a thread that holds the lock exclusively. A shared hold
// belongs to no thread: it may end on another thread than the one that took it (a signature's
// hold ends where its answer is handed on, which may be the ledger's commit thread).
//
// Meets the Lockable and SharedLockable requirements (std::lock_guard, std::unique_lock,
// std::shared_lock). Thread-safe; not copyable or movable.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ca_service::chain {

class IntakeLock {
 public:
  IntakeLock() = default;
  IntakeLock(const IntakeLock&) = delete;
  IntakeLock& operator=(const IntakeLock&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    if (writer_ && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    ++waiting_writers_;
    changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
  }

  bool try_lock() {
    const std::lock_guard guard(mutex_);
    if (writer_ && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return true;
    }
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    return true;
  }

  void unlock() {
    {
      const std::lock_guard guard(mutex_);
      if (--depth_ != 0) return;
      writer_ = false;
      owner_ = std::thread::id();
    }
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    const std::lock_guard guard(mutex_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    bool last = false;
    {
      const std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writer_ = false;            // guarded by mutex_
  std::thread::id owner_;          // guarded by mutex_; the exclusive holder
  int depth_ = 0;                  // guarded by mutex_; re-entries of the exclusive holder
  int readers_ = 0;                // guarded by mutex_
  int waiting_writers_ = 0;        // guarded by mutex_
};

}  // namespace ca_service::chain
