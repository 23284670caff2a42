/*
 * Checks the canonical text form of chain objects: a tag, then for each value a '|', its byte
 * length in decimal, a ':' and the bytes. Values go from a list or a JSON object through encode to
 * bytes, and back through decode to a DecodedObject whose tag, kind, fields and hash are compared
 * with what went in. Refusals are matched on the whole FormatError message, so rewording a message
 * or reordering the checks can fail tests here. For permv1 and ctl1 the kind is itself one of the
 * values and selects the field list.
 */
#include "ca_service/chain/objects/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/samples.h"

namespace ca_service::chain {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::all_tag_kinds;
using testing::sample_values;

TEST(CanonicalEncode, MatchesTheDocumentedByteForm) {
  const std::vector<std::string> values = {"ops1", "live"};
  EXPECT_EQ(encode_str("row.group", values), "row.group|4:ops1|4:live");
  // 9 bytes of tag plus 7 for each of the two frames ('|', '4', ':' and four bytes) make 23.
  EXPECT_EQ(encode("row.group", values).size(), 23u);
  // An empty value still gets a frame, so the field count and the positions stay fixed.
  EXPECT_EQ(frame_value(""), "|0:");
  EXPECT_EQ(frame_value("\xe2\x82\xac"), "|3:\xe2\x82\xac");  // length in bytes, not characters
  const std::vector<std::string> server = {"srv1", "g1", "a.example", "0", "live", ""};
  EXPECT_EQ(encode_str("row.server", server), "row.server|4:srv1|2:g1|9:a.example|1:0|4:live|0:");
}

TEST(CanonicalRoundTrip, EveryTagAndKindRoundTripsByteForByte) {
  for (const auto& [tag, kind] : all_tag_kinds()) {
    for (const bool minimal : {false, true}) {
      SCOPED_TRACE(tag + " " + kind.value_or("-") + (minimal ? " minimal" : ""));
      const std::vector<std::string> values = sample_values(tag, kind, minimal);
      const Bytes bytes = encode(tag, values, kind);
      EXPECT_EQ(encode(tag, values), bytes);  // kind is optional for variant tags
      const DecodedObject obj = decode(bytes);
      EXPECT_EQ(obj.tag(), tag);
      EXPECT_EQ(obj.kind(), kind);
      EXPECT_EQ(obj.values(), values);
      EXPECT_EQ(obj.canonical(), bytes);
      EXPECT_EQ(obj.hash(), ossl::sha256_hex(bytes));
      EXPECT_NO_THROW(obj.revalidate());
      EXPECT_EQ(decode(to_string(bytes)).canonical(), bytes);  // text and bytes decode alike
      const Json json = decode_to_json(bytes);
      // JSON is keyed by field name, so a name used twice in one schema would merge two values and
      // make the sizes differ.
      EXPECT_EQ(json.size(), values.size());
      EXPECT_EQ(encode_from_json(tag, json), bytes);
      for (const auto& [name, value] : obj.fields()) EXPECT_EQ(obj.get(name), value);
    }
  }
}

TEST(CanonicalDecode, RefusesMalformedFramesWithTheirMessages) {
  struct Case { std::string input; std::string error; };
  // Some rows pin which check comes first. The length 12345678901 is refused for its size before
  // the missing bytes are noticed. 'permv1|1:d|1:c' lacks its action, the fourth value, so no
  // field list can be chosen and the message names the action, not the count.
  // 'ctl1|1:d|1:c|7:genesis' does carry its kind, so its 3 values are counted against 14.
  const Case cases[] = {
      {"", "missing tag"},
      {"row.group", "missing tag"},
      {"|4:ops1", "missing tag"},
      {"\xff\xfe|4:ops1", "tag is not UTF-8"},
      {"row.nope|4:ops1", "unknown tag 'row.nope'"},
      {"row.group|05:ops1|4:live", "field length must not have a leading zero"},
      {"row.group|+5:ops1|4:live", "field length must be decimal"},
      {"row.group| 4:ops1|4:live", "field length must be decimal"},
      {"row.group|:ops1|4:live", "field length must be decimal"},
      {"row.group|12345678901:x", "field length is too large"},
      {"row.group|4:ops1|4", "unterminated field length"},
      {"row.group|4:ops1|5:live", "truncated field"},
      {"row.group|4:ops1|4:live\n", "expected '|' before a field"},
      {"row.group|4:ops1|4:live|", "unterminated field length"},
      {"row.group|4:ops1|4:live|9:", "truncated field"},
      {"row.group|4:ops1|4:live|4:live", "row.group: expected 2 fields, got 3"},
      {"row.group|4:ops1", "row.group: expected 2 fields, got 1"},
      {"row.group|2:\xc0\xaf|4:live", "field is not UTF-8"},        // overlong '/'
      {"row.group|3:\xed\xa0\x80|4:live", "field is not UTF-8"},    // a surrogate
      {"row.group|3:\xe2\x82\xac|4:live", "group_id: must be 1-64 chars of [A-Za-z0-9._-]"},
      {"row.group|0:|4:live", "group_id: field must not be empty"},
      {"row.group|4:ops1|4:dead", "state: invalid state 'dead'"},
      {"permv1|1:d|1:c", "action: permv1: missing action"},
      {"permv1|1:d|1:c|1:s|7:nothing", "action: unknown action 'nothing'"},
      {"ctl1|1:d|1:c", "kind: ctl1: missing kind"},
      {"ctl1|1:d|1:c|7:genesis", "ctl1: expected 14 fields, got 3"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { decode(c.input); }, ThrowsMessage<FormatError>(c.error)) << c.input;
  }
}

TEST(CanonicalDecode, ReadsValuesByLengthNotBySeparators) {
  // The timestamp holds two colons and is 20 bytes long. The reader takes it whole by its length,
  // so separators inside a value need no escaping.
  const DecodedObject obj = decode(
      "row.revoked|4:srv1|64:" + std::string(64, 'a') + "|20:2025-01-02T03:04:05Z");
  EXPECT_EQ(obj.get("max_revoked_attestation_ts"), "2025-01-02T03:04:05Z");
  EXPECT_FALSE(obj.kind().has_value());
  // A name outside the schema throws instead of returning an empty value, which would look like a
  // real empty field.
  EXPECT_THROW(obj.get("no_such_field"), std::out_of_range);
  const FormatError e("x", "group_id");
  EXPECT_EQ(e.field_name(), "group_id");
  EXPECT_EQ(e.reason(), "x");
}

TEST(CanonicalEncode, RefusesWrongShapes) {
  const std::vector<std::string> group = {"ops1", "live"};
  EXPECT_THAT([&] { encode("row.nope", group); }, ThrowsMessage<FormatError>("unknown tag 'row.nope'"));
  EXPECT_THAT([&] { encode("row.group", std::vector<std::string>{"ops1"}); },
              ThrowsMessage<FormatError>("row.group: expected 2 fields, got 1"));
  // The values already hold 'group.create' as their action, so the kind argument can confirm it
  // but not replace it.
  std::vector<std::string> create = sample_values("permv1", "group.create");
  EXPECT_THAT([&] { encode("permv1", create, "group.delete"); },
              ThrowsMessage<FormatError>("action: action is 'group.create' but kind is 'group.delete'"));
  // Three values stop short of the action at index 3, which gives the same refusal as decoding a
  // short permv1 text.
  EXPECT_THAT([&] { encode("permv1", std::vector<std::string>{"d", "c", "s"}); },
              ThrowsMessage<FormatError>("action: permv1: missing action"));
  // There are no values here to read the kind from, so a variant tag needs it as an argument.
  EXPECT_THAT([] { full_fields("permv1", std::nullopt); }, ThrowsMessage<FormatError>("permv1 needs action"));
  EXPECT_THAT([] { full_fields("ctl1", "nope"); }, ThrowsMessage<FormatError>("kind: unknown kind 'nope'"));
  EXPECT_THAT([] { full_fields("x", std::nullopt); }, ThrowsMessage<FormatError>("unknown tag 'x'"));
}

TEST(CanonicalEncodeFromJson, ChecksKeysAndTypes) {
  const Json ok = {{"group_id", "ops1"}, {"state", "live"}};
  EXPECT_EQ(to_string(encode_from_json("row.group", ok)), "row.group|4:ops1|4:live");
  struct Case { std::string_view tag; Json data; std::string error; };
  // With state, zz and aa given, the missing group_id is reported and the extra names are not.
  // Names are listed alphabetically, not in schema order: server_id comes first in a row.server
  // but last in its message.
  const Case cases[] = {
      {"row.group", Json::array(), "an object is required"},
      {"nope", Json::object(), "unknown tag 'nope'"},
      {"permv1", Json::object(), "action: missing action"},
      {"row.group", {{"state", "live"}, {"zz", "1"}, {"aa", "1"}}, "missing fields: group_id"},
      {"row.server", {{"state", "live"}}, "missing fields: bound, group_id, hostname, reuse_after, server_id"},
      {"row.group", {{"group_id", "g"}, {"state", "live"}, {"zz", "1"}, {"aa", "1"}}, "extra fields: aa, zz"},
      {"row.group", {{"group_id", "g"}, {"state", 1}}, "state: canonical fields must be strings"},
      {"row.group", {{"group_id", nullptr}, {"state", true}}, "group_id: canonical fields must be strings"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { encode_from_json(c.tag, c.data); }, ThrowsMessage<FormatError>(c.error)) << c.error;
  }
}

TEST(SchemaFieldNames, CoverBaseAndVariantFields) {
  const auto& names = schema_field_names();
  for (const char* name : {"deployment_id", "super_admin_fp", "ca_ssh_fps", "survivor_record_pub",
                           "max_revoked_attestation_ts", "value"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Unequal sizes reveal a tag added to one table and not to the other.
  EXPECT_EQ(ALL_TAGS.size(), SPECS.size());
  EXPECT_EQ(PERMV1_ACTIONS.size(), 15u);
  EXPECT_EQ(CTL1_KINDS.size(), 6u);
  // Field counts that the byte form depends on.
  EXPECT_EQ(full_fields("permv1", "server.add").size(), 15u);
  EXPECT_EQ(full_fields("ctl1", "replace.prepare").size(), 25u);
  EXPECT_EQ(full_fields("ctla1", std::nullopt).size(), 17u);
  EXPECT_EQ(full_fields("permrcpt1", std::nullopt).size(), 14u);
}

}  // namespace
}  // namespace ca_service::chain
