/*
 * Checks the conversions between bytes and text: hex, base64, size wording and UTF-8 validation.
 * Base64 has three readers that differ in how they treat bad text: the strict one throws, the
 * transport one returns empty bytes, and the lenient one skips foreign characters. The tests share
 * no state and mostly walk tables of inputs, printing the input on failure so that the failing row
 * can be found.
 */
#include "ca_service/base/bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

using ::testing::ThrowsMessage;

TEST(Hex, PairsInEitherCaseWithWhitespaceOnlyOutsideThem) {
  const Bytes bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  struct Case {
    const char* text;
    bool ok;
  };
  // Each accepted spelling must decode to the same four bytes. The no-break space row is split
  // into two literals because a C++ hex escape takes in all hex digits that follow, so "abff10"
  // would become part of it.
  const Case cases[] = {
      {"00abff10", true},
      {"00 AB fF 10", true},
      {"00  ab\tff\r\n10", true},
      {" \n00abff10\f\v ", true},
      {"0", false},
      {"0g", false},
      {"0 0", false},         // whitespace inside a pair
      {"00 a bff10", false},
      {"00abff1", false},
      {"00\xc2\xa0" "abff10", false},  // a no-break space is not ASCII whitespace
      {"00_abff10", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(hex_decode(c.text), bytes) << c.text;
    } else {
      EXPECT_THAT([&] { hex_decode(c.text); }, ThrowsMessage<ValueError>("hex text must be pairs of hex digits"))
          << c.text;
    }
  }
  // No pairs at all is valid input and gives no bytes, also when only whitespace is present.
  EXPECT_TRUE(hex_decode("").empty());
  EXPECT_TRUE(hex_decode(" \t").empty());
}

// Canonical means that the unused bits are zero. Two bytes fill 16 of the 18 bits in three
// characters: "8" is 60 (111100) and ends in two zero bits, while "9" is 61 (111101) and does not.
TEST(Base64, EncodesWithPaddingAndStrictDecodeRefusesNonCanonicalText) {
  EXPECT_EQ(base64_encode(to_bytes("")), "");
  EXPECT_EQ(base64_encode(to_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(to_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(to_bytes("foo")), "Zm9v");
  EXPECT_EQ(base64_decode_strict("Zm8="), to_bytes("fo"));
  // "Zm9=" decodes under a loose reader but re-encodes differently: not canonical.
  for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Zm 8=", "Zm8=\n", "Z===", "Zm-8"}) {
    EXPECT_THROW(base64_decode_strict(bad), ValueError) << bad;
  }
}

// This reader does not throw, so its result alone cannot tell malformed text from empty text.
TEST(Base64, TransportTurnsUndecodableTextIntoEmptyBytes) {
  EXPECT_EQ(base64_decode_transport("Zm9v"), to_bytes("foo"));
  for (const char* bad : {"Zm9", "Zm9v!", "Zm 9v", "Zm9v=", "=Zm9"}) {
    EXPECT_TRUE(base64_decode_transport(bad).empty()) << bad;
  }
}

TEST(Base64, LenientSkipsForeignCharactersButNeedsCompletePadding) {
  EXPECT_EQ(base64_decode_lenient("Zm9v\nYmFy"), to_bytes("foobar"));
  EXPECT_EQ(base64_decode_lenient(" Zm 8= "), to_bytes("fo"));
  // The padding completes the data, so the letters after it are not decoded although they belong
  // to the alphabet.
  EXPECT_EQ(base64_decode_lenient("Zm8=ignored"), to_bytes("fo"));
  EXPECT_THROW(base64_decode_lenient("abc"), ValueError);
  EXPECT_THROW(base64_decode_lenient("a"), ValueError);
}

}  // namespace
}  // namespace ca_service

namespace ca_service {
namespace {

// The largest unit that divides the size evenly is used. 1536 * 1024 is one and a half MiB, so it
// is named in KiB, and 1500 is no multiple of 1024, so it stays in bytes. Zero divides evenly by
// both units yet is named in bytes.
TEST(SizeText, NamesWholeMebiAndKibibytesElseBytes) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  constexpr Case cases[] = {
      {std::uint64_t{1} << 20, "1 MiB"}, {std::uint64_t{64} << 20, "64 MiB"},
      {64 * 1024, "64 KiB"},            {1536 * 1024, "1536 KiB"},
      {1500, "1500 bytes"},              {1, "1 byte"},
      {0, "0 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, StrictValidationRefusesOverlongSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80"));    // é 😀
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));            // U+10FFFF
  // In order: "/" overlong in two and in three bytes, the surrogate U+D800, U+110000 just past the
  // last code point, two sequences cut short, a lone continuation byte, and a byte that UTF-8 does
  // not use.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xc3", "\xe2\x82", "\x80", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace ca_service
