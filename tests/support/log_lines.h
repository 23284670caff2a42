/*
 * Captures formatted log lines in memory through a spdlog sink that is registered while the object
 * lives. Logging threads append to the sink's list and signal a condition variable, on which
 * wait_for() sleeps; the readers take the same mutex.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "ca_service/base/logging.h"

namespace ca_service::testing {

// Collects every log line written while it lives (INFO and up, in the service's format).
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) { add_log_sink(sink_); }
  ~LogLines() { remove_log_sink(sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Returns a copy, so the caller can walk it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool contains(const std::string& text) const {
    std::lock_guard lock(sink_->lines_mutex);
    return find(text) >= 0;
  }
  // Waits for a line containing `text`; false when none came in time.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(sink_->lines_mutex);
    // The predicate is tested before the first sleep, so a line logged earlier counts as well.
    return sink_->cv.wait_for(lock, timeout, [&] { return find(text) >= 0; });
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex in base_sink, which serialises the sink_it_ calls; this one protects
    // lines from concurrent readers.
    mutable std::mutex lines_mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(formatted.data(), formatted.size());
      }
      cv.notify_all();
    }
    void flush_() override {}
  };

  // Gives the index of the first matching line, or -1. The caller must hold lines_mutex.
  long find(const std::string& text) const {
    for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
      if (sink_->lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace ca_service::testing
