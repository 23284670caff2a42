/*
 * Pins the exact bytes an approval signature covers, the timestamps accepted in it and the bytes a
 * device signs, by comparing results with literal texts. The payload tests cover both versions of
 * the format, the timestamp tests separate bad shape from bad range and then try the limits of
 * age, and the last test rebuilds a hash from its input. Error messages are compared in full, so a
 * change of wording fails here as well.
 */
#include "ca_service/core/pki/approval_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"

namespace ca_service::core {
namespace {

using ::testing::ThrowsMessage;

// Goes through the parser under test, so `now` and the timestamps compared with it are read by the
// same rules.
SystemTime at(std::string_view utc) {
  return SystemTime(std::chrono::microseconds(parse_approval_timestamp(utc).utc_micros));
}

TEST(ApprovalPayload, VersionOneTimestampForms) {
  struct Case {
    const char* sent;
    const char* signed_form;
  };
  // Text ending in Z stays as sent, fraction included. A numeric offset is kept but loses the
  // fraction, and a zero offset of either sign becomes Z.
  const Case cases[] = {
      {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.250Z"},
      {"2024-05-01T14:00:00.250+02:00", "2024-05-01T14:00:00+02:00"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T08:30:00-03:30", "2024-05-01T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(build_approval_payload("r1", "approve", c.sent)),
              std::string("r1|approve|") + c.signed_form)
        << c.sent;
  }
}

TEST(ApprovalPayload, VersionTwoFramesNineFieldsByByteLength) {
  const std::string fp(64, 'a');
  const Bytes p = build_approval_payload_v2("r1", "approve", "2024-05-01T14:00:00.999+02:00", "deploy", "", "key-7",
                                            Json(2), fp, Json(300));
  // Each field is written as its length, a colon and its bytes, so an empty one is "0:". The time
  // is moved to UTC (14:00 at +02:00 is 12:00) and .999 is cut off, not rounded up, which leaves
  // 20 bytes.
  EXPECT_EQ(to_string(p), "v2|2:r1|7:approve|20:2024-05-01T12:00:00Z|6:deploy|0:|5:key-7|1:2|64:" + fp + "|3:300");
  EXPECT_EQ(to_string(p).substr(0, 21), "v2|2:r1|7:approve|20:");
  // Lengths count UTF-8 bytes: é is two.
  const Bytes e = build_approval_payload_v2("r1", "approve", "2024-05-01T12:00:00Z", "é", "", "", Json(1), fp,
                                            Json(300));
  EXPECT_NE(to_string(e).find("|2:é|0:|"), std::string::npos);
  // The UTC form crosses midnight and year boundaries with the offset applied.
  EXPECT_EQ(v2_timestamp_form("2024-01-01T00:30:00+01:00"), "2023-12-31T23:30:00Z");
  // The year keeps its four digits, zeros included.
  EXPECT_EQ(v2_timestamp_form("0001-01-01T00:00:00.9Z"), "0001-01-01T00:00:00Z");
}

TEST(ApprovalPayload, VersionTwoRefusesNonIntegersAndBadTimestamps) {
  const std::string fp(64, 'a');
  // ThrowsMessage needs something to call, so this returns a second lambda. It captures by copy
  // because the parameters are gone by the time it runs.
  const auto build = [&](const Json& step, const Json& vs, const char* ts = "2024-05-01T12:00:00Z") {
    return [=] { build_approval_payload_v2("r", "approve", ts, "", "", "", step, fp, vs); };
  };
  EXPECT_THAT(build(Json(true), Json(1)), ThrowsMessage<ValueError>("step must be an integer, got true"));
  // A whole number in floating-point form is still refused: the JSON type decides, not the value.
  EXPECT_THAT(build(Json(1.0), Json(1)), ThrowsMessage<ValueError>("step must be an integer, got 1.0"));
  EXPECT_THAT(build(Json(1), Json("300")), ThrowsMessage<ValueError>("valid_seconds must be an integer, got 300"));
  EXPECT_THAT(build(Json(1), Json(1), "yesterday"), ThrowsMessage<ValueError>("timestamp is not RFC 3339: 'yesterday'"));
}

TEST(ApprovalTimestamp, ShapeAndRange) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string not_rfc = "timestamp is not RFC 3339: ";
  const std::string range = "timestamp out of range: ";
  // A text of the wrong shape and one with impossible values get different messages. Range also
  // applies after conversion to UTC: 0001-01-01T00:00:00+00:01 falls a minute before year 1, and
  // 9999-12-31T23:59:59-00:01 runs into year 10000. Digits from another script count as a range
  // error, not a shape error.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", ""},
      {"2024-02-29T23:59:59.123456789+23:59", ""},
      {"2024-05-01T12:00:00", not_rfc},
      {"2024-05-01t12:00:00Z", not_rfc},
      {"2024-05-01T12:00:00z", not_rfc},
      {" 2024-05-01T12:00:00Z", not_rfc},
      {"2024-05-01T12:00:00Z\n", not_rfc},
      {"2024-05-01T12:00Z", not_rfc},
      {"2024-05-01T12:00:00.Z", not_rfc},
      {"2024-05-01T12:00:00+0200", not_rfc},
      {"2024-13-01T12:00:00Z", range},
      {"2023-02-29T12:00:00Z", range},
      {"2024-04-31T12:00:00Z", range},
      {"2024-05-01T12:00:60Z", range},
      {"2024-05-01T24:00:00Z", range},
      {"2024-05-01T12:00:00+24:00", range},
      {"0000-05-01T12:00:00Z", range},
      {"0001-01-01T00:00:00+00:01", range},
      {"9999-12-31T23:59:59-00:01", range},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01T12:00:00Z", range},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(parse_approval_timestamp(c.text)) << c.text;
    } else {
      EXPECT_THAT([&] { parse_approval_timestamp(c.text); }, ThrowsMessage<ValueError>(c.error + quote(c.text)))
          << c.text;
    }
  }
}

// Both limits are inclusive. A timestamp may lie 120 s ahead, and one microsecond more is refused;
// it may be 2100 s old for one signed step and 3900 s for two.
TEST(ApprovalTimestamp, FutureAndAgeLimits) {
  const SystemTime now = at("2024-05-01T12:00:00Z");
  EXPECT_EQ(approval_time_error("2024-05-01T12:02:00Z", now), "");
  EXPECT_EQ(approval_time_error("2024-05-01T12:02:01Z", now), "timestamp 2024-05-01T12:02:01Z is in the future");
  EXPECT_EQ(approval_time_error("2024-05-01T12:02:00.000001Z", now),
            "timestamp 2024-05-01T12:02:00.000001Z is in the future");
  EXPECT_EQ(approval_time_error("2024-05-01T11:25:00Z", now), "");  // 2100 s
  EXPECT_EQ(approval_time_error("2024-05-01T11:24:59Z", now),
            "timestamp 2024-05-01T11:24:59Z is 2101 s old (limit 2100 s for 1 signed step(s))");
  EXPECT_EQ(approval_time_error("2024-05-01T10:55:00Z", now, 2), "");  // 3900 s
  // The real age is 3900.5 s. The message prints whole seconds, so it shows 3900 against a limit
  // of 3900, yet the half second is enough for refusal.
  EXPECT_EQ(approval_time_error("2024-05-01T10:54:59.5Z", now, 2),
            "timestamp 2024-05-01T10:54:59.5Z is 3900 s old (limit 3900 s for 2 signed step(s))");
  // Zero steps are treated as one, so an age of exactly 2100 s still passes.
  EXPECT_EQ(approval_time_error("2024-05-01T11:25:00Z", now, 0), "");  // at least one step's window
  EXPECT_EQ(approval_time_error(Json(5), now), "timestamp is not RFC 3339: 5");
  EXPECT_EQ(approval_time_error(Json(nullptr), now), "timestamp is not RFC 3339: null");
}

TEST(DeviceSignedBytes, HashOfTheBoundFields) {
  const Json request = {{"request_id", "r1"}, {"principal", "deploy"}, {"public_key", "ABCD"}, {"valid_seconds", 300}};
  EXPECT_EQ(device_signed_bytes(request), ossl::sha256(as_bytes("r1|deploy|ABCD|300")));
  // Absent text fields become empty and an absent valid_seconds becomes 0, with the separators
  // kept.
  EXPECT_EQ(device_signed_bytes(Json::object()), ossl::sha256(as_bytes("|||0")));
  Json raw = request;
  // A binary key is written as lower-case hex while a text key is used as it stands, so bytes AB
  // CD give "abcd" and hash differently from the text "ABCD".
  raw["public_key"] = Json::binary({0xAB, 0xCD});
  EXPECT_EQ(device_signed_bytes(raw), ossl::sha256(as_bytes("r1|deploy|abcd|300")));
  Json bad = request;
  // A number in a text field is refused, not converted to "5".
  bad["principal"] = 5;
  EXPECT_THROW(device_signed_bytes(bad), ValueError);
}

}  // namespace
}  // namespace ca_service::core
