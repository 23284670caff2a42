/*
 * Converts between time points and the service's UTC timestamp text, at microsecond precision.
 * Formatting rounds toward the past, and parsing accepts only the fixed layout, throwing
 * ValueError for anything else.
 */
#include "ca_service/base/time.h"

#include <charconv>
#include <cstdio>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

// Accepts digits only, so signs and spaces throw. Callers read at most four digits, which keeps
// `value` far from overflow.
int read_int(std::string_view text, std::size_t pos, std::size_t len) {
  int value = 0;
  if (pos + len > text.size()) throw ValueError("invalid timestamp");
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') throw ValueError("invalid timestamp");
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::int64_t unix_seconds(SystemTime t) {
  // Half a second before 1970 gives -1, where a plain cast would give 0.
  return floor<seconds>(t.time_since_epoch()).count();
}

std::string ca_timestamp(SystemTime t) {
  const auto us = floor<microseconds>(t);
  // Flooring keeps the time of day non-negative before 1970: one microsecond before the epoch
  // becomes 1969-12-31T23:59:59.999999.
  const auto day = floor<days>(us);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{us - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  const auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

SystemTime parse_ca_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00
  if (text.size() < 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    throw ValueError("invalid timestamp");
  }
  const std::chrono::year_month_day ymd{std::chrono::year{read_int(text, 0, 4)},
                                        std::chrono::month{static_cast<unsigned>(read_int(text, 5, 2))},
                                        std::chrono::day{static_cast<unsigned>(read_int(text, 8, 2))}};
  // Rejects dates that do not exist, such as February 30.
  if (!ymd.ok()) throw ValueError("invalid timestamp");
  const int hh = read_int(text, 11, 2), mm = read_int(text, 14, 2), ss = read_int(text, 17, 2);
  if (hh > 23 || mm > 59 || ss > 59) throw ValueError("invalid timestamp");
  std::size_t pos = 19;
  long long micros = 0;
  if (text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      micros = micros * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) throw ValueError("invalid timestamp");
    // Scales to microseconds: ".5" reads as 5 and becomes 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  // Also catches a seventh fractional digit, since the loop above stops after six and leaves it in
  // front of the offset.
  if (text.substr(pos) != "+00:00") throw ValueError("invalid timestamp");
  return SystemTime{std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{hh} +
                    std::chrono::minutes{mm} + seconds{ss} + microseconds{micros}};
}

}  // namespace ca_service
