/*
 * Checks the JSON reader and its three writers, mostly by parsing a text and comparing what a
 * writer makes of it. The default layout escapes non-ASCII text, the compact one keeps UTF-8 and
 * member order, and the canonical one also sorts the names. Integers too large for 64 bits take a
 * second path: JsonDocument keeps their exact digits beside the value, and dump_canonical() needs
 * both to write them unchanged. The remaining tests cover float text, error messages with their
 * positions, and the nesting limit.
 */
#include "ca_service/base/json_text.h"

#include <cmath>
#include <iterator>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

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
  // The rows sit on both sides of the switch to exponents: 0.0001 is still fixed and 1.5e-05 is
  // not, and 1e16 already has an exponent. Whole numbers in fixed form keep ".0", and exponents
  // have at least two digits.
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

// 5 and 5.0 are equal in value but must give different canonical text. The last row holds the
// largest unsigned 64-bit integer, which still fits without exact digits, and an integer -0, which
// loses its sign.
TEST(JsonLayouts, IntegerAndFloatStayDistinct) {
  EXPECT_EQ(dump_canonical(parse_json(R"({"n": 5})")), R"({"n":5})");
  EXPECT_EQ(dump_canonical(parse_json(R"({"n": 5.0})")), R"({"n":5.0})");
  EXPECT_EQ(dump_canonical(parse_json(R"([-0, 18446744073709551615])")), "[0,18446744073709551615]");
}

// Known answers for the canonical form of numbers as a gateway writes them.
TEST(CanonicalNumbers, IntegersOfAnySizeAndDoublesInTheirFixedForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The first rows lie just outside the 64-bit ranges: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is one below the smallest signed value. Numbers with an exponent are
  // doubles, so 1e400 overflows to Infinity and -1e-400 underflows to zero but keeps its sign.
  const Case cases[] = {
      {"18446744073709551616", "18446744073709551616"},
      {"-18446744073709551617", "-18446744073709551617"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890123456789012345678901234567890",
       "123456789012345678901234567890123456789012345678901234567890"},
      {"18446744073709551615", "18446744073709551615"},
      {"-0", "0"},
      {"1e400", "Infinity"},
      {"-1E+400", "-Infinity"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e-7", "1e-07"},
      {"1e16", "1e+16"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"0.0001", "0.0001"},
      {"5.0", "5.0"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {R"({"b": [1, {"x": 99999999999999999999}], "a": -99999999999999999999})",
       R"({"a":-99999999999999999999,"b":[1,{"x":99999999999999999999}]})"},
      // A repeated name takes its old value's digits away, and brings its own.
      {R"({"a": 99999999999999999999, "a": 1.5})", R"({"a":1.5})"},
      {R"({"a": {"b": [99999999999999999999]}, "a": {"b": [2.5]}})", R"({"a":{"b":[2.5]}})"},
      {R"({"a": 1, "b": 2, "a": [99999999999999999999]})", R"({"a":[99999999999999999999],"b":2})"},
  };
  for (const auto& c : cases) {
    const JsonDocument doc = JsonDocument::parse(c.text);
    // The value alone holds only a rounded double for such integers, so the writer is given the
    // exact digits as well.
    EXPECT_EQ(dump_canonical(doc.value(), &doc.exact_integers()), c.canonical) << c.text;
  }
}

TEST(CanonicalNumbers, DocumentKeepsItsDigitsWhenMovedAndPlainValuesHoldTheNearestDouble) {
  JsonDocument doc = JsonDocument::parse("18446744073709551617");
  // The digits must still match their number after the move, or the output would fall back to the
  // rounded double.
  const JsonDocument moved = std::move(doc);
  EXPECT_EQ(dump_canonical(moved.value(), &moved.exact_integers()), "18446744073709551617");

  const Json v = parse_json(R"([18446744073709551617, 1e400, NaN, -0, 7])");
  // 2^64 + 1 has no exact double, and the nearest one is 2^64. parse_json() returns a plain value,
  // so the last digit is lost here.
  EXPECT_EQ(v[0].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::isinf(v[1].get<double>()));
  EXPECT_TRUE(std::isnan(v[2].get<double>()));
  EXPECT_TRUE(v[3].is_number_integer());
  EXPECT_TRUE(v[4].is_number_unsigned());
  // What the writers produce, the reader takes back.
  EXPECT_EQ(dump_compact(parse_json(dump_compact(v))), "[1.8446744073709552e+19,Infinity,NaN,0,7]");
}

TEST(ParseJson, ReadsStringsEscapesAndLargeObjectsByTheRules) {
  // The text has é both as a JSON escape and, at the end, as raw UTF-8, and both must read the
  // same. The escaped surrogate pair must join into the single character U+1F600.
  const Json v = parse_json(" {\"s\": \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\u00e9\"} ");
  EXPECT_EQ(v["s"], "a\"\\/\b\f\n\r\t\u00e9\U0001F600\u00e9");

  // Enough members that repeated names are found through the index, not by a scan.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The loop leaves a trailing comma, so these two members continue the object: 42 members in the
  // text, 40 distinct names.
  text += R"("k3": "again", "k39": "last"})";
  const Json big = parse_json(text);
  ASSERT_EQ(big.size(), 40u);
  // A repeated name takes the last value but keeps its first place, so "k3" is still the fourth
  // member.
  EXPECT_EQ(big.begin().key(), "k0");
  EXPECT_EQ(std::next(big.begin(), 3).key(), "k3");
  EXPECT_EQ(big["k3"], "again");
  EXPECT_EQ(big["k39"], "last");
  EXPECT_EQ(big["k38"], 38);
}

TEST(ParseJson, MalformedTextIsValueErrorWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON: Expecting value: line 1 column 1 (char 0)"},
      {"{", "invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,\n 2,]", "invalid JSON: Expecting value: line 2 column 4 (char 7)"},
      {R"({"a" 1})", "Expecting ':' delimiter"},
      {"[1 2]", "Expecting ',' delimiter"},
      {"[1] x", "Extra data"},
      {"01", "Extra data"},
      {"1.", "Expecting value"},
      {".5", "Expecting value"},
      {"+1", "Expecting value"},
      {"-", "Expecting value"},
      {"1e", "Expecting value"},
      {"nan", "Expecting value"},
      {"-NaN", "Expecting value"},
      {"tru", "Expecting value"},
      {R"("abc)", "Unterminated string starting at: line 1 column 1"},
      {"\"a\x01\"", "Invalid control character at"},
      {R"("\q")", "Invalid \\escape"},
      {R"("\u12G4")", "Invalid \\uXXXX escape"},
      {R"("\ud800")", "Unpaired surrogate"},
      {R"("\ud800\u0041")", "Unpaired surrogate"},
      {R"("\udc00")", "Unpaired surrogate"},
      {"\"\xc3\x28\"", "not valid UTF-8"},
      {std::string(MAX_JSON_NESTING + 1, '[') + std::string(MAX_JSON_NESTING + 1, ']'), "nested deeper than"},
  };
  // Both entry points get every row, so that they refuse the same texts.
  for (const auto& c : cases) {
    EXPECT_THAT([&] { parse_json(c.text); }, ThrowsMessage<ValueError>(HasSubstr(c.error))) << c.text;
    EXPECT_THROW(JsonDocument::parse(c.text), ValueError) << c.text;
  }
  // The limit itself is allowed; the last row of the table is one level deeper and fails.
  const std::string deepest = std::string(MAX_JSON_NESTING, '[') + std::string(MAX_JSON_NESTING, ']');
  EXPECT_NO_THROW(parse_json(deepest));
}

// The check works on raw text and does not need a valid document: the last row is three values
// side by side. With a limit of 2, a depth of two passes and a depth of three is reported.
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
