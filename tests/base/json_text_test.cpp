#include "ca_service/base/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

TEST(JsonLayouts, DefaultEscapesNonAsciiCompactAndCanonicalKeepUtf8) {
  const Json v = parse_json(R"({"b": "é😀", "a": [1, -2, true, null], "c": "\u007f\n"})");
  EXPECT_EQ(dump_default(v),
            R"({"b": "\u00e9\ud83d\ude00", "a": [1, -2, true, null], "c": "\u007f\n"})");
  EXPECT_EQ(dump_compact(v), "{\"b\":\"é😀\",\"a\":[1,-2,true,null],\"c\":\"\x7f\\n\"}");
  EXPECT_EQ(dump_canonical(v), "{\"a\":[1,-2,true,null],\"b\":\"é😀\",\"c\":\"\x7f\\n\"}");
}

TEST(JsonLayouts, CanonicalSortsByCodePointAndEscapesControlCharacters) {
  const Json v = parse_json(R"({"é": 1, "z": 2, "Z": {"y": "\u0001\b\f\t/"}})");
  EXPECT_EQ(dump_canonical(v), "{\"Z\":{\"y\":\"\\u0001\\b\\f\\t/\"},\"z\":2,\"é\":1}");
}

TEST(JsonLayouts, DuplicateMemberKeepsLastValue) {
  EXPECT_EQ(dump_canonical(parse_json(R"({"a": 1, "a": 2})")), R"({"a":2})");
}

TEST(FormatFloat, ShortestRoundTripWithFixedAndExponentRanges) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {100.0, "100.0"},    {1.5, "1.5"},       {0.0001, "0.0001"},   {-0.0, "-0.0"},
      {1e16, "1e+16"},     {1.5e-05, "1.5e-05"}, {0.1, "0.1"},       {123456789012345.6, "123456789012345.6"},
      {1e22, "1e+22"},     {5e-324, "5e-324"},  {-2.5e100, "-2.5e+100"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(JsonLayouts, IntegerAndFloatStayDistinct) {
  EXPECT_EQ(dump_canonical(parse_json(R"({"n": 5})")), R"({"n":5})");
  EXPECT_EQ(dump_canonical(parse_json(R"({"n": 5.0})")), R"({"n":5.0})");
  EXPECT_EQ(dump_canonical(parse_json(R"([-0, 18446744073709551615])")), "[0,18446744073709551615]");
}

TEST(ParseJson, MalformedTextIsValueError) {
  EXPECT_THROW(parse_json("{"), ValueError);
  EXPECT_THROW(parse_json(R"({"a": "\ud800"})"), ValueError);
  EXPECT_THROW(parse_json("[1e400]"), ValueError);
}

TEST(NestsDeeperThan, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool deeper_than_two;
  };
  const std::vector<Case> cases = {
      {R"([[1]])", false},
      {R"([[[1]]])", true},
      {R"({"a":{"b":{}}})", true},
      {R"(["[[[[", "{{{{"])", false},
      {R"(["\\", [["x"]]])", true},  // an escaped backslash does not hide the closing quote
      {R"(["\"[[[", 1])", false},    // an escaped quote keeps the string open
      {R"([[]] [[]] [[]])", false},  // depth, not count
  };
  for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text, 2), c.deeper_than_two) << c.text;
}

}  // namespace
}  // namespace ca_service
