/*
 * Pins the exact text the base helpers produce: quoted strings, CA timestamps and log lines, plus
 * the token comparison and the move behaviour of secrets. Expected values are spelled out byte for
 * byte, so a change in escaping, padding or layout fails here. The timestamp cases also run the
 * text back through the parser.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/base/secret.h"
#include "ca_service/base/time.h"

namespace ca_service {
namespace {

TEST(Quoted, PicksQuoteAndEscapes) {
  EXPECT_EQ(quote("hsm"), "'hsm'");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  // With both quote kinds present the outer quote stays single, so just the inner single quote is
  // escaped.
  EXPECT_EQ(quote("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(quote("a\\b\n\x01"), "'a\\\\b\\n\\x01'");
  EXPECT_EQ(quote_json(Json(5)), "5");
  EXPECT_EQ(quote_json(Json(true)), "true");
  EXPECT_EQ(quote_json(Json(nullptr)), "null");
  EXPECT_EQ(quote_json(Json("x")), "'x'");
}

TEST(CaTimestamp, SixFractionDigitsDroppedWhenZeroAndParsesBack) {
  using namespace std::chrono;
  const SystemTime whole = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(ca_timestamp(whole), "2026-01-02T03:04:05+00:00");
  // 120 microseconds print as .000120, padded to six digits; unix_seconds drops them.
  const SystemTime frac = whole + microseconds{120};
  EXPECT_EQ(ca_timestamp(frac), "2026-01-02T03:04:05.000120+00:00");
  EXPECT_EQ(parse_ca_timestamp("2026-01-02T03:04:05.000120+00:00"), frac);
  EXPECT_EQ(parse_ca_timestamp("2026-01-02T03:04:05+00:00"), whole);
  EXPECT_EQ(unix_seconds(frac), 1767323045);
  for (const char* bad : {"2026-01-02 03:04:05+00:00", "2026-13-02T03:04:05+00:00",
                          "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.+00:00"}) {
    EXPECT_THROW(parse_ca_timestamp(bad), ValueError) << bad;
  }
}

TEST(Secret, EmptyExpectedTokenMatchesNothing) {
  // Two empty strings are equal bytes, yet the answer is false, so an unset token cannot match an
  // empty one.
  EXPECT_FALSE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  SecretString s("1234");
  SecretString moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.reveal(), "1234");
}

TEST(Logging, LinesCarryDottedNameAndOperatorLevelNames) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);
  auto log = get_logger("ca_service.test.logging");
  log->warn("careful");
  log->debug("not shown");
  // The sink writes into the local stream, so it is detached before that stream goes out of scope.
  remove_log_sink(sink);
  const std::string line = out.str();
  EXPECT_NE(line.find(" [WARNING] ca_service.test.logging: careful"), std::string::npos) << line;
  EXPECT_EQ(line.find("not shown"), std::string::npos);
  // A four-digit year puts a dash at index 4; date and time fill 19 characters, so the comma
  // follows at index 19.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[19], ',');
}

}  // namespace
}  // namespace ca_service
