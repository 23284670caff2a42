#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ca_service {

using SystemTime = std::chrono::system_clock::time_point;

// The source of "now". Production code uses system_now; tests inject a fixed or stepped clock.
using ClockFn = std::function<SystemTime()>;
inline SystemTime system_now() { return std::chrono::system_clock::now(); }

// UTC in extended ISO 8601 with six fractional digits and "+00:00"; the fraction is left out
// when it is zero: "2026-01-02T03:04:05.123456+00:00", "2026-01-02T03:04:05+00:00".
std::string ca_timestamp(SystemTime t);
// Reads the form above (the fraction may have 1 to 6 digits, or be absent). Throws ValueError.
SystemTime parse_ca_timestamp(std::string_view text);

// Whole Unix seconds, fraction dropped (toward the past for times before 1970).
std::int64_t unix_seconds(SystemTime t);

}  // namespace ca_service
