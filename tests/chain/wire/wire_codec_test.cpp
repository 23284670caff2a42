/*
 * Checks the small helpers that turn wire Json into bytes, signature maps, refusals and request
 * ids. Malformed input must give an empty value or an empty id, not an exception, so each table
 * mixes good values with wrong types and broken text.
 */
#include "ca_service/chain/wire/wire_codec.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ca_service::chain {
namespace {

TEST(WireCodec, BytesDecodeOrBecomeEmpty) {
  struct Case {
    Json value;
    Bytes bytes;
  };
  // Four characters carry three bytes, and each "=" drops one. In "AAF=" the F is 000101: its
  // first four bits finish the byte 1 and the last two, 01, are left over, so it decodes to the
  // same bytes as "AAE=".
  const std::vector<Case> cases = {
      {"AAEC", {0, 1, 2}},
      {"AAE=", {0, 1}},
      {"AA==", {0}},
      {"AAF=", {0, 1}},  // unused low bits are not checked here
      {"", {}},
      {"AAE", {}},       // missing padding
      {"AA-C", {}},      // URL-safe alphabet
      {"AAEC\n", {}},    // whitespace
      {"AA=C", {}},      // padding inside
      {5, {}},
      {nullptr, {}},
      {Json::array({"AAEC"}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wire_bytes(c.value), c.bytes) << c.value.dump();
}

TEST(WireCodec, SignatureMapsAreAllOrNothing) {
  const chain::Signatures both = {{"device_sig", {0, 1, 2}}, {"owner_sig", {0, 1}}};
  EXPECT_EQ(wire_signatures(Json{{"device_sig", "AAEC"}, {"owner_sig", "AAE="}}), both);
  EXPECT_EQ(wire_signatures(wire_signature_map(both)), both);
  // The first three values have a good device_sig beside a bad owner_sig. The result must still be
  // empty, so a caller never sees half a set of signatures.
  for (const Json& value : {Json{{"device_sig", "AAEC"}, {"owner_sig", 5}},
                            Json{{"device_sig", "AAEC"}, {"owner_sig", "!!"}},
                            Json{{"device_sig", "AAEC"}, {"owner_sig", nullptr}},
                            Json::array({"AAEC"}), Json("AAEC"), Json()}) {
    EXPECT_TRUE(wire_signatures(value).empty()) << value.dump();
  }
}

TEST(WireCodec, ClosedReplyEchoesOnlyATextRequestId) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"type", "perm_command_request"}, {"request_id", "r-1"}}, "r-1"},
      {Json{{"request_id", 7}}, ""},
      {Json{{"request_id", Json::object()}}, ""},
      {Json::object(), ""},
      {Json::array({Json{{"request_id", "r-1"}}}), ""},
      {Json("r-1"), ""},
  };
  for (const auto& [request, id] : cases) {
    EXPECT_EQ(dump_compact(closed_reply("perm_control_response", request)),
              dump_compact(Json{{"type", "perm_control_response"},
                                {"request_id", id},
                                {"status", "not_accepting"}}))
        << request.dump();
  }
}

TEST(WireCodec, FreshRequestIdsArePrefixedRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = fresh_request_id("query-");
    // Stops the test on a wrong prefix, before the rest of the id is cut out and checked.
    ASSERT_EQ(id.substr(0, 6), "query-");
    EXPECT_TRUE(is_lower_hex(id.substr(6), 24)) << id;
    seen.insert(id);
  }
  // 24 hex digits are 96 bits, so a repeat among 16 random ids is practically impossible and would
  // point to a broken source.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace ca_service::chain
