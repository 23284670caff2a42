/*
 * Converts between the 20-character chain timestamp text and a count of seconds since 1970.
 * Parsing checks the shape byte by byte first and the calendar values second, so the digit reads
 * need no checks of their own. Formatting tests the year range before it splits an instant into a
 * date and a time of day. Shifting a timestamp goes from text to seconds and back through the same
 * two functions, so its output has the form that its input must have.
 */
#include "ca_service/chain/objects/timestamp.h"

#include <array>
#include <cstdio>

#include "ca_service/base/quoted.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Earliest and latest instants that have the 20-character form.
constexpr std::int64_t MIN_SECONDS = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t MAX_SECONDS = 253402300799;  // 9999-12-31T23:59:59Z

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller must already know that the range lies inside `text` and holds only ASCII digits. For
// "2024-03-09T..." with pos 5 and count 2, value goes 0, then 0 * 10 + 3 = 3.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

ChainTime parse_timestamp(std::string_view text) {
  // Positions of the fixed punctuation in "YYYY-MM-DDTHH:MM:SSZ"; every other byte is a digit.
  static constexpr std::array<std::pair<std::size_t, char>, 6> PUNCT = {
      {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, 'Z'}}};
  bool form_ok = text.size() == 20;
  for (std::size_t i = 0; form_ok && i < text.size(); ++i) {
    // Stays 0 when no punctuation belongs at this position, which then demands a digit: index 4
    // wants '-', index 5 a digit.
    char want = 0;
    for (const auto& [pos, c] : PUNCT) {
      if (pos == i) want = c;
    }
    form_ok = want != 0 ? text[i] == want : is_digit(text[i]);
  }
  if (!form_ok) throw FormatError("timestamp must be RFC 3339 UTC whole seconds with Z");

  const int year = digits(text, 0, 4);
  const unsigned month = static_cast<unsigned>(digits(text, 5, 2));
  const unsigned day = static_cast<unsigned>(digits(text, 8, 2));
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. Year 0 needs
  // its own test because the calendar type accepts it. Second 60 is refused, so a leap second
  // cannot be written.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
    throw FormatError("invalid timestamp: " + quote(text));
  }
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         seconds{second};
}

std::string format_timestamp(ChainTime instant) {
  const std::int64_t count = instant.time_since_epoch().count();
  if (count < MIN_SECONDS || count > MAX_SECONDS) {
    throw FormatError("timestamp out of range: " + std::to_string(count));
  }
  // Rounding down keeps the time of day non-negative before 1970: count -1 gives 1969-12-31 plus
  // 86399 seconds, printed as 23:59:59.
  const auto day_point = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{day_point};
  const std::chrono::hh_mm_ss time{instant - day_point};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(out);
}

std::string format_timestamp(std::chrono::system_clock::time_point instant) {
  return format_timestamp(std::chrono::floor<seconds>(instant));
}

std::string add_seconds(std::string_view timestamp, std::int64_t delta) {
  const auto overflow = [&] { return FormatError("timestamp overflow: " + quote(timestamp)); };
  std::int64_t base = 0;
  try {
    base = parse_timestamp(timestamp).time_since_epoch().count();
  } catch (const FormatError&) {
    throw overflow();
  }
  // Both bounds are far inside int64, so only a huge delta can leave the range; test it first.
  if (delta > MAX_SECONDS - base || delta < MIN_SECONDS - base) throw overflow();
  // The sum cannot overflow after the range test. Adding 1 to 2024-02-28T23:59:59Z carries through
  // to 2024-02-29T00:00:00Z.
  return format_timestamp(ChainTime{seconds{base + delta}});
}

std::int64_t timestamp_seconds(std::string_view timestamp) {
  return parse_timestamp(timestamp).time_since_epoch().count();
}

}  // namespace ca_service::chain
