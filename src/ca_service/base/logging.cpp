#include "ca_service/base/logging.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace ca_service {
namespace {

// Level names as operators know them from other tools: WARNING, not "warning" or "W".
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Writes all of `text` to standard error. Every write of this sink goes through here under one
// mutex, so a batch and a single line from another thread never interleave, even past the size a
// pipe writes atomically. Failures are ignored: there is nowhere left to report them.
void write_stderr(std::string_view text) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lines kept by the calling thread's LogBatch and the actions waiting for them; `open` while
// one lives on this thread.
struct ThreadBatch {
  bool open = false;
  std::string lines;
  std::vector<std::function<void()>> after;

  void write_out() {
    if (lines.empty()) return;
    write_stderr(lines);
    lines.clear();
  }

  // Not from the sink: an action may log, and the sink's lock is held there.
  void write_out_and_run() {
    write_out();
    while (!after.empty()) {
      std::vector<std::function<void()>> ready;
      ready.swap(after);
      for (auto& action : ready) action();
      write_out();  // lines the actions logged, before any action they queued
    }
  }
};
thread_local ThreadBatch t_batch;

// A batch is written once it holds this much, so one chatty request cannot grow it without end.
constexpr std::size_t kMaxBatchBytes = 16 * 1024;

// Standard error without stdio: each line is one write(2), or joins the thread's open LogBatch.
// Called under the distributing sink's mutex, which also guards the formatter.
class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    if (t_batch.open && msg.level < spdlog::level::err) {
      t_batch.lines.append(text);
      if (t_batch.lines.size() >= kMaxBatchBytes) t_batch.write_out();
      return;
    }
    t_batch.write_out();
    write_stderr(text);
  }
  void flush_() override {}
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<StderrSink>());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    dist->set_formatter(std::move(formatter));
    return dist;
  }();
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void setup_logging() { (void)registry(); }

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, r.sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

LogBatch::LogBatch() : active_(!t_batch.open) { t_batch.open = true; }

LogBatch::~LogBatch() {
  if (!active_) return;
  t_batch.write_out_and_run();
  t_batch.open = false;
}

void LogBatch::flush_current() { t_batch.write_out_and_run(); }

void LogBatch::after_lines(std::function<void()> action) {
  if (t_batch.open) {
    t_batch.after.push_back(std::move(action));
  } else {
    action();
  }
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  Registry& r = registry();
  // Sinks added later format their own lines; give them the shared format.
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  sink->set_formatter(std::move(formatter));
  r.sink->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sink->remove_sink(sink);
}

}  // namespace ca_service
