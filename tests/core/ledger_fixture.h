/*
 * Gives a test a unique temporary folder that disappears with its object, and a settable time
 * source whose reads and changes share one mutex, so other threads can read it while the test
 * moves it.
 */
#pragma once

// A scratch folder per test, and a clock the test moves by hand.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "ca_service/base/time.h"
#include "ca_service/core/ledger/ledger.h"

namespace ca_service::core::testing {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "ca_ledger_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Thread-safe; starts at 2025-03-01T09:15:02Z.
class ManualClock {
 public:
  ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
                       std::chrono::minutes{15} + std::chrono::seconds{2}) {}
  SystemTime now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(SystemTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // The returned function keeps a pointer to this clock, so the clock must outlive its users.
  ClockFn fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  SystemTime now_;
};

}  // namespace ca_service::core::testing
