#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace ca_service {

// Sends every log line to standard error at level INFO and up, as
// "2026-01-02 03:04:05,678 [WARNING] ca_service.core.ledger: text". Idempotent; loggers made
// before the call pick the format up too.
void setup_logging();

// The logger of one module, named by its dotted path ("ca_service.core.ledger"). All loggers
// write through one shared sink, so every line has the same format. Thread-safe.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// Keeps the lines that the constructing thread logs to standard error below ERROR while it lives,
// and writes them in one write when it ends or flush_current() is called, instead of one write
// each. An ERROR or CRITICAL line writes the kept lines and itself at once, so the lines that
// explain a failure are out before the program can go on. Sinks added with add_log_sink() still
// receive every line at once. Meant for short scopes, such as one request on a worker thread or
// one group of ledger completions: their lines stay together, and a crash loses at most the lines
// of the work in progress.
// Thread-confined: use it on the thread that made it. Batches on one thread do not nest (an inner
// one is inert).
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Writes the lines kept so far by the calling thread's batch, if one is open, then runs the
  // actions it holds (see after_lines); it stays open.
  static void flush_current();

  // Runs `action` on the calling thread once every line it has logged so far is written: at once
  // when no batch is open on it, else when its batch ends or flush_current() is called, after the
  // batch's lines and in the order the actions were given. An answer handed on this way never
  // leaves before the lines that explain it. `action` must not throw; it runs outside the logging
  // lock and may log.
  static void after_lines(std::function<void()> action);

 private:
  bool active_;
};

// Adds or removes a sink that receives every logger's lines (tests capture lines this way).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace ca_service
