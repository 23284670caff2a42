/*
 * Tests the conversion between timestamp text, time points and seconds since 1970, and adding
 * seconds to a timestamp. Text must have one exact form and must also name a real date, and the
 * two failures have different messages. Results stay within the years 0001 to 9999, and times
 * before 1970 count as negative seconds.
 */
#include "ca_service/chain/objects/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The message for text of the wrong shape. A text of the right shape that names no real date gets
// 'invalid timestamp' instead.
constexpr std::string_view FORM = "timestamp must be RFC 3339 UTC whole seconds with Z";

TEST(Timestamp, ParsesRealDatesAndRoundTrips) {
  // Includes both ends of the supported range, a leap day and the last second before 1970, where
  // rounding toward zero would show.
  for (const char* text : {"1970-01-01T00:00:00Z", "2024-02-29T00:00:00Z", "0001-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z", "1969-12-31T23:59:59Z"}) {
    EXPECT_EQ(format_timestamp(parse_timestamp(text)), text);
  }
  EXPECT_EQ(timestamp_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(timestamp_seconds("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(timestamp_seconds("2025-01-01T00:00:00Z"), 1735689600);
  EXPECT_EQ(timestamp_seconds("0001-01-01T00:00:00Z"), -62135596800);
}

TEST(Timestamp, RefusesWrongFormAndImpossibleDates) {
  struct Case { std::string_view text; std::string_view error; };
  // The date errors have the right shape but an impossible part: day 29 in a common year, second
  // 60, hour 24, year 0000. Parsing must refuse them and not carry them over into the next minute
  // or day.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", "invalid timestamp: '2023-02-29T00:00:00Z'"},
      {"2024-01-01T00:00:60Z", "invalid timestamp: "},
      {"2024-01-01T24:00:00Z", "invalid timestamp: "},
      {"2024-13-01T00:00:00Z", "invalid timestamp: "},
      {"2024-04-31T00:00:00Z", "invalid timestamp: "},
      {"0000-01-01T00:00:00Z", "invalid timestamp: "},
      {"2024-01-01T00:00:00.5Z", FORM},
      {"2024-01-01 00:00:00Z", FORM},
      {"2024-01-01T00:00:00+00:00", FORM},
      {"2024-01-01t00:00:00Z", FORM},
      {"2024-01-01T00:00:00z", FORM},
      {"\xd9\xa2" "024-01-01T00:00:00Z", FORM},  // an Arabic-Indic digit
      {"", FORM},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { parse_timestamp(c.text); }, ThrowsMessage<FormatError>(HasSubstr(c.error)))
        << c.text;
  }
}

TEST(Timestamp, AddSecondsNormalisesAndRefusesOverflow) {
  EXPECT_EQ(add_seconds("2025-01-01T00:00:00Z", 300), "2025-01-01T00:05:00Z");
  EXPECT_EQ(add_seconds("2024-02-28T23:59:59Z", 1), "2024-02-29T00:00:00Z");
  // The delta may be negative, and the borrow runs through day, month and year.
  EXPECT_EQ(add_seconds("2025-01-01T00:00:00Z", -1), "2024-12-31T23:59:59Z");
  struct Case { std::string_view text; std::int64_t delta; };
  // The first two step just over either end of the range. With INT64_MAX the sum itself does not
  // fit in 64 bits. Text that cannot be parsed gives the same overflow message, even with a delta
  // of 0.
  const Case cases[] = {{"9999-12-31T23:59:59Z", 1},
                        {"0001-01-01T00:00:00Z", -1},
                        {"2025-01-01T00:00:00Z", INT64_MAX},
                        {"2025-01-01T00:00:00Z", INT64_MIN},
                        {"not a time", 0}};
  for (const Case& c : cases) {
    EXPECT_THAT([&] { add_seconds(c.text, c.delta); },
                ThrowsMessage<FormatError>("timestamp overflow: '" + std::string(c.text) + "'"))
        << c.text;
  }
}

TEST(Timestamp, FormatDropsFractionTowardThePast) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{year{2025} / 1 / 1} + milliseconds{1500};
  EXPECT_EQ(format_timestamp(t), "2025-01-01T00:00:01Z");
  // Half a second before 1970 is -0.5 s. Rounding down gives -1, the last second of 1969, while
  // cutting toward zero would give 1970-01-01T00:00:00Z.
  const system_clock::time_point before = sys_days{year{1970} / 1 / 1} - milliseconds{500};
  EXPECT_EQ(format_timestamp(before), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace ca_service::chain
