#pragma once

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

// Adds or removes a sink that receives every logger's lines (tests capture lines this way).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace ca_service
