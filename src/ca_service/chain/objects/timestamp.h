#pragma once

// Chain timestamps: exactly "YYYY-MM-DDTHH:MM:SSZ", UTC, whole seconds, years 0001-9999 of the
// proleptic Gregorian calendar. Every ordered comparison of chain times is made on
// timestamp_seconds, so two CAs compare the same numbers.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ca_service::chain {

// Whole seconds since 1970-01-01T00:00:00Z on a 64-bit count, wide enough for year 0001.
using ChainTime = std::chrono::sys_seconds;

// Throws FormatError: "timestamp must be RFC 3339 UTC whole seconds with Z" when the text does
// not have the form, "invalid timestamp: '<text>'" when it is not a real date and time.
ChainTime parse_timestamp(std::string_view text);

// The 20-character form; any fraction of a second is dropped (toward the past). Throws
// FormatError when the instant lies outside years 0001-9999.
std::string format_timestamp(ChainTime instant);
std::string format_timestamp(std::chrono::system_clock::time_point instant);

// `timestamp` moved by `seconds` (negative goes back), normalised. Throws FormatError
// "timestamp overflow: '<timestamp>'" when the input does not parse or the result leaves
// years 0001-9999.
std::string add_seconds(std::string_view timestamp, std::int64_t seconds);

// Seconds since 1970-01-01T00:00:00Z (negative before). Throws as parse_timestamp.
std::int64_t timestamp_seconds(std::string_view timestamp);

}  // namespace ca_service::chain
