/*
 * Turns approval and device requests into the exact bytes their signatures cover, and judges
 * whether an approval time is fresh enough. Approval times are parsed into two views of one
 * moment: the fields as written, which the version-1 form prints, and the UTC instant, which the
 * version-2 form and the age rule use. The payload builders normalise the time first and then join
 * the fields in a fixed order, so a change to a separator, an order or a number format changes
 * what has to be signed. Bad input surfaces as ValueError, except in the age check, which returns
 * the reason as text. No state is kept between calls.
 */
#include "ca_service/core/pki/approval_payload.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"

namespace ca_service::core {
namespace {

// First code points of the Unicode decimal-digit runs (each run is ten consecutive digits).
// The shape accepts any of them; only ASCII digits make a real date and time.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

bool is_any_digit(char32_t c) {
  return std::any_of(std::begin(kDigitZeros), std::end(kDigitZeros),
                     [c](char32_t zero) { return c >= zero && c <= zero + 9; });
}

// Code points of `s`, or nothing when it is not valid UTF-8.
bool decode_code_points(std::string_view s, std::vector<char32_t>& out) {
  // The loop below relies on this check: it takes the length from the lead byte alone and reads
  // the continuation bytes without testing the end of the text. Example: C3 A9 has length 2 and
  // gives (0x03 << 6) | 0x29 = U+00E9.
  if (!is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1fu) : len == 3 ? (b & 0x0fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    out.push_back(c);
    i += len;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, by the same March-based years and 400-year eras of 146097 days. Day
// 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January; the final (m <= 2) moves
// the year from 1969 to 1970.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, because it indexes the table; the caller tests the month earlier in the
// same condition.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity, where plain division rounds towards zero. One second before 1970
// is then day -1 with 86399 s left, not day 0 with a negative rest.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unsigned values are read as such, so that numbers above the int64 maximum keep their value.
std::string integer_text(const Json& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // booleans are their own type

std::string value_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

// The length counts bytes, not characters. A value "a|b" becomes "|3:a|b", so a separator inside a
// value cannot be taken for the start of the next field.
void append_field(Bytes& out, std::string_view value) {
  const std::string head = fmt::format("|{}:", value.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

ApprovalTimestamp parse_approval_timestamp(std::string_view text) {
  // Two kinds of failure: text that does not fit the shape, and text that fits but names no usable
  // date, time or instant.
  const auto not_rfc = [&] { return ValueError(fmt::format("timestamp is not RFC 3339: {}", quote(text))); };
  const auto out_of_range = [&] { return ValueError(fmt::format("timestamp out of range: {}", quote(text))); };
  std::vector<char32_t> cp;
  if (!decode_code_points(text, cp)) throw not_rfc();

  std::size_t i = 0;
  bool ascii = true;
  // Reads `n` digits of the shape; their value counts only when all of them are ASCII.
  const auto digits = [&](std::size_t n) {
    int value = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= cp.size() || !is_any_digit(cp[i])) throw not_rfc();
      if (cp[i] > 0x7f) ascii = false;
      // A digit outside ASCII adds 0 here. The wrong value does no harm, since `ascii` is then
      // false and the text ends as out of range or, if the shape breaks later, as not RFC 3339.
      value = value * 10 + static_cast<int>(cp[i] >= '0' && cp[i] <= '9' ? cp[i] - '0' : 0);
    }
    return value;
  };
  const auto literal = [&](char32_t c) {
    if (i >= cp.size() || cp[i] != c) throw not_rfc();
    ++i;
  };
  ApprovalTimestamp t{};
  t.year = digits(4);
  literal('-');
  t.month = digits(2);
  literal('-');
  t.day = digits(2);
  literal('T');
  t.hour = digits(2);
  literal(':');
  t.minute = digits(2);
  literal(':');
  t.second = digits(2);
  std::int64_t micros = 0;
  if (i < cp.size() && cp[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < cp.size() && is_any_digit(cp[i])) {
      if (cp[i] > 0x7f) ascii = false;
      // Six digits are kept but `n` goes on counting, so a long fraction cannot overflow.
      // ".1234567" gives 123456; ".5" gives 5, which the loop below scales five times to 500000.
      if (n < 6) micros = micros * 10 + (cp[i] >= '0' && cp[i] <= '9' ? cp[i] - '0' : 0);
      ++n;
      ++i;
    }
    if (n == 0) throw not_rfc();
    for (std::size_t k = n; k < 6; ++k) micros *= 10;  // fractions beyond microseconds are dropped
  }
  if (i < cp.size() && cp[i] == 'Z') {
    ++i;
    t.zulu = true;
  } else if (i < cp.size() && (cp[i] == '+' || cp[i] == '-')) {
    const int sign = cp[i] == '-' ? -1 : 1;
    ++i;
    const int oh = digits(2);
    literal(':');
    const int om = digits(2);
    // Thrown before the end of the text is checked, so an offset of +24:00 followed by stray
    // characters is reported as out of range.
    if (ascii && (oh > 23 || om > 59)) throw out_of_range();
    // The sign covers hours and minutes together: "-05:30" gives -330. "-00:00" gives 0, just like
    // "+00:00".
    t.offset_minutes = sign * (oh * 60 + om);
  } else {
    throw not_rfc();
  }
  if (i != cp.size()) throw not_rfc();

  // The month range must be tested before days_in_month is called, which the left-to-right order
  // of the condition ensures.
  if (!ascii || t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    throw out_of_range();
  }
  const std::int64_t local = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
                             t.hour * 3600 + t.minute * 60 + t.second;
  // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00 is
  // 10:00 UTC.
  const std::int64_t utc = local - static_cast<std::int64_t>(t.offset_minutes) * 60;
  // A valid local date can still leave the range through its offset: 0001-01-01T00:00:00+01:00
  // lies an hour before year 1. The bound also keeps the year of the version-2 form at four
  // digits.
  if (utc < days_from_civil(1, 1, 1) * 86400 || utc >= days_from_civil(10000, 1, 1) * 86400) throw out_of_range();
  // The fraction counts forward even before 1970: second -1 with .25 is -750000 microseconds.
  t.utc_micros = utc * 1'000'000 + micros;
  return t;
}

std::string approval_time_error(const Json& timestamp, SystemTime now, std::int64_t signed_steps) {
  if (!timestamp.is_string()) return fmt::format("timestamp is not RFC 3339: {}", quote_json(timestamp));
  const std::string& text = timestamp.get_ref<const std::string&>();
  ApprovalTimestamp t;
  try {
    t = parse_approval_timestamp(text);
  } catch (const ValueError& e) {
    return e.what();
  }
  const std::int64_t now_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::int64_t age_micros = now_micros - t.utc_micros;
  // The bound itself passes: a time exactly 120 s ahead is accepted.
  if (age_micros < -APPROVAL_FUTURE_SECONDS * 1'000'000) return fmt::format("timestamp {} is in the future", text);
  // Zero or negative step counts are treated as one. One step allows 1800 + 300 = 2100 s, three
  // steps allow 5700 s.
  const std::int64_t limit =
      std::max<std::int64_t>(signed_steps, 1) * APPROVAL_STEP_WINDOW_SECONDS + APPROVAL_PAST_SLACK_SECONDS;
  // Compared in microseconds but reported in whole seconds, so an age of 2100.5 s is refused and
  // reads as 2100 s old.
  if (age_micros > limit * 1'000'000) {
    return fmt::format("timestamp {} is {} s old (limit {} s for {} signed step(s))", text, age_micros / 1'000'000,
                       limit, signed_steps);
  }
  return "";
}

std::string v1_timestamp_form(std::string_view timestamp) {
  // Returned with its fraction and without being parsed, so the shape is not checked on this path.
  if (!timestamp.empty() && timestamp.back() == 'Z') return std::string(timestamp);
  const ApprovalTimestamp t = parse_approval_timestamp(timestamp);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  if (t.offset_minutes == 0) return out + "Z";
  // The sign is taken off first, because dividing -330 would put a minus on both parts; 330 prints
  // as 05:30 behind a single "-".
  const int off = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

std::string v2_timestamp_form(std::string_view timestamp) {
  const ApprovalTimestamp t = parse_approval_timestamp(timestamp);
  // Floor division keeps `rem` between 0 and 86399 for instants before 1970 too. The date may
  // differ from the written one: 2024-05-01T01:00:00+02:00 becomes 2024-04-30T23:00:00Z.
  const std::int64_t secs = floor_div(t.utc_micros, 1'000'000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  int y = 0, m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

Bytes build_approval_payload(std::string_view request_id, std::string_view decision, std::string_view timestamp) {
  const std::string text = fmt::format("{}|{}|{}", request_id, decision, v1_timestamp_form(timestamp));
  return to_bytes(text);
}

Bytes build_approval_payload_v2(std::string_view request_id, std::string_view decision, std::string_view timestamp,
                                std::string_view principal, std::string_view target_host,
                                std::string_view approver_key_id, const Json& step, std::string_view public_key_fp,
                                const Json& valid_seconds) {
  // The time is checked before the step, and the step before valid_seconds, so with several bad
  // values the first of these decides the error.
  const std::string ts = v2_timestamp_form(timestamp);
  if (!is_integer(step)) throw ValueError(fmt::format("step must be an integer, got {}", value_text(step)));
  if (!is_integer(valid_seconds)) {
    throw ValueError(fmt::format("valid_seconds must be an integer, got {}", value_text(valid_seconds)));
  }
  // The order of the fields is part of the signed form. A request id "abc" starts it as
  // "v2|3:abc", and step 1 is written "|1:1".
  Bytes out = to_bytes("v2");
  append_field(out, request_id);
  append_field(out, decision);
  append_field(out, ts);
  append_field(out, principal);
  append_field(out, target_host);
  append_field(out, approver_key_id);
  append_field(out, integer_text(step));
  append_field(out, public_key_fp);
  append_field(out, integer_text(valid_seconds));
  return out;
}

Bytes device_signed_bytes(const Json& request) {
  const auto text_member = [&](const char* name) -> std::string {
    const auto it = request.find(name);
    if (it == request.end() || it->is_null()) return "";
    if (!it->is_string()) throw ValueError(fmt::format("{} must be text", name));
    return it->get<std::string>();
  };
  // Must come before the lookups: in a value that is not an object they would find nothing, and it
  // would pass for a request with all members absent.
  if (!request.is_object()) throw ValueError("request must be an object");
  std::string key_hex;
  const auto key = request.find("public_key");
  if (key != request.end() && key->is_binary()) {
    key_hex = hex_encode(key->get_binary());
  } else {
    // Text is taken as sent, without changing its case, so "AB" and "ab" give different digests.
    key_hex = text_member("public_key");
  }
  std::string valid = "0";
  const auto vs = request.find("valid_seconds");
  // A null counts as absent and leaves "0".
  if (vs != request.end() && !vs->is_null()) {
    if (vs->is_string()) {
      valid = vs->get<std::string>();  // bound as sent; the pipeline refuses it before signing
    } else if (is_integer(*vs)) {
      valid = integer_text(*vs);
    } else {
      throw ValueError(fmt::format("valid_seconds must be an integer, got {}", value_text(*vs)));
    }
  }
  const std::string text =
      fmt::format("{}|{}|{}|{}", text_member("request_id"), text_member("principal"), key_hex, valid);
  return ossl::sha256(as_bytes(text));
}

}  // namespace ca_service::core
