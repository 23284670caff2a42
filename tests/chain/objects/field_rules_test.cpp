/*
 * Pins the rules that field values and whole chain objects must meet before they are encoded.
 * check_field judges one value and picks its rule by tag, kind and field name, while encode also
 * compares fields of the same object with each other. The refusal tables pair a bad value, or a
 * set of changes, with the exact FormatError text, and companion tests hold the accepted values on
 * the other side of those rules. Cross-field cases start from a valid sample object and alter a
 * few fields by name, so a refusal comes from the altered fields.
 */
#include "ca_service/chain/objects/field_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/format_error.h"
#include "ca_service/chain/objects/specs.h"
#include "support/chain/samples.h"

namespace ca_service::chain {
namespace {

using ::testing::ThrowsMessage;
using testing::point_a;
using testing::sample_values;

// Sixty-four lowercase hex digits, so it passes the hash rule and also reads as 32 bytes of hex.
// It is not the digest of the sample keys, which lets one constant act as a well-formed but wrong
// fingerprint in the cross-field cases.
const std::string H64(64, 'a');

TEST(FieldRules, EveryFieldNameHasExactlyOneClass) {
  // Comparing both name collections in full catches a schema field that has no rule as well as a
  // rule whose field is gone from the schema.
  EXPECT_EQ(rule_names(), schema_field_names());
  // The class sizes are added up separately because a name placed in two classes would not show in
  // the comparison above. It would count twice here and make the total one larger than the number
  // of names.
  std::size_t total = ID_FIELDS.size() + HOSTNAME_FIELDS.size() + TIMESTAMP_FIELDS.size() +
                      HASH_FIELDS.size() + P256_FIELDS.size() + HEX_FIELDS.size() +
                      HEX64_FIELDS.size() + INT_FIELDS.size() + BOOL_FIELDS.size() +
                      LIST_FIELDS.size() + CONTEXT_FIELDS.size();
  EXPECT_EQ(total, rule_names().size());  // no name counted in two classes
  EXPECT_THROW(rule_class("no_such_field"), std::logic_error);
}

// One refused value with the object it sits in. The kind is empty for tags that are used without
// one. Tag and kind matter because a field name can have different allowed values in different
// objects: 'head_moved' is refused as a permref1 code but is a valid code for a rejected ctlr1.
struct Bad {
  std::string_view tag;
  std::optional<std::string_view> kind;
  std::string_view name;
  std::string value;
  std::string error;  // full text, field name included
};

TEST(FieldRules, RefusesBadValuesWithTheirMessages) {
  // 130 hex digits, which is 65 bytes starting with 04. Length and prefix are those of an
  // uncompressed point, so the check gets past them and has to test the curve equation.
  const std::string off_curve = "04" + std::string(128, '1');
  // Where a rule has a limit, the value sits one step beyond it: 65 characters for an id, 254 for
  // a hostname, 64 for a label, 63 digits for a hash. A comma at either end of ca_ssh_fps leaves
  // an empty item, which is refused although a wholly empty list is accepted. The key '04a' has an
  // odd digit count and fails as hex, while '02' plus 64 digits is proper hex of 33 bytes and
  // fails as a point.
  const Bad cases[] = {
      {"row.group", {}, "group_id", "", "group_id: field must not be empty"},
      {"row.group", {}, "group_id", std::string(65, 'a'), "group_id: must be 1-64 chars of [A-Za-z0-9._-]"},
      {"row.group", {}, "group_id", "a b", "group_id: must be 1-64 chars of [A-Za-z0-9._-]"},
      {"row.group", {}, "group_id", "a/b", "group_id: must be 1-64 chars of [A-Za-z0-9._-]"},
      {"row.server", {}, "hostname", std::string(254, 'a'), "hostname: must be a lowercase ASCII hostname"},
      {"row.server", {}, "hostname", "Host.example", "hostname: must be a lowercase ASCII hostname"},
      {"row.server", {}, "hostname", ".a", "hostname: must not start or end with a dot"},
      {"row.server", {}, "hostname", "a..b", "hostname: must not contain an empty label"},
      {"row.server", {}, "hostname", std::string(64, 'a') + ".b", "hostname: a label must be 1-63 chars"},
      {"row.server", {}, "hostname", "a.-b", "hostname: a label must not start or end with '-'"},
      {"row.trust", {}, "attestation_ts", "2023-02-29T00:00:00Z", "attestation_ts: invalid timestamp: '2023-02-29T00:00:00Z'"},
      {"row.cmd", {}, "cmd_hash", std::string(64, 'A'), "cmd_hash: must be 64 lowercase hex chars"},
      {"row.used", {}, "value", std::string(63, 'a'), "value: must be 64 lowercase hex chars"},
      {"row.used", {}, "value", "", "value: field must not be empty"},
      {"row.phone", {}, "phone_pubkey_hex", "04a", "phone_pubkey_hex: must be an even-length lowercase hex string"},
      {"row.phone", {}, "phone_pubkey_hex", "02" + std::string(64, '1'), "phone_pubkey_hex: must be a 65-byte uncompressed P-256 point"},
      {"row.phone", {}, "phone_pubkey_hex", off_curve, "phone_pubkey_hex: point is not on P-256"},
      {"devenroll1", {}, "device_pubkey_hex", "0A", "device_pubkey_hex: must be an even-length lowercase hex string"},
      {"row.cmd", {}, "seq", "01", "seq: must be a decimal integer without sign or leading zero"},
      {"row.cmd", {}, "seq", "+1", "seq: must be a decimal integer without sign or leading zero"},
      {"row.cmd", {}, "seq", "1 ", "seq: must be a decimal integer without sign or leading zero"},
      {"row.server", {}, "bound", "2", "bound: must be 0 or 1"},
      {"permv1", "chain.transition_done", "ca_ssh_fps", H64 + ",", "ca_ssh_fps: list items must be 64 lowercase hex chars"},
      {"permv1", "chain.transition_done", "ca_ssh_fps", "," + H64, "ca_ssh_fps: list items must be 64 lowercase hex chars"},
      {"permv1", "server.add", "reuse_old_state", "on", "reuse_old_state: invalid reuse_old_state 'on'"},
      {"permv1", "member.set_role", "role", "super_admin", "role: invalid role 'super_admin'"},
      {"row.member", {}, "role", "owner", "role: invalid role 'owner'"},
      {"ctla1", {}, "role", "user", "role: invalid role 'user'"},
      {"ctlr1", {}, "code", "conflict", "code: unknown control rejection code 'conflict'"},
      {"permref1", {}, "code", "head_moved", "code: unknown refusal code 'head_moved'"},
      {"ctlr1", {}, "kind", "nope", "kind: invalid kind 'nope'"},
      {"row.used", {}, "kind", "nonce", "kind: invalid kind 'nonce'"},
      {"row.group", {}, "state", "dead", "state: invalid state 'dead'"},
      {"ctlq1", {}, "purpose", "x", "purpose: invalid purpose 'x'"},
      {"ctlr1", {}, "result", "x", "result: invalid result 'x'"},
      {"permrec1", {}, "cmd_kind", "ctl1", "cmd_kind: invalid cmd_kind 'ctl1'"},
      {"devenroll1", {}, "device_key_type", "rsa", "device_key_type: invalid device_key_type 'rsa'"},
  };
  for (const Bad& c : cases) {
    // ThrowsMessage needs a callable, hence the lambda. Given a plain string it compares the whole
    // text, so the field name prefix is part of what is pinned.
    EXPECT_THAT([&] { check_field(c.tag, c.kind, c.name, c.value); }, ThrowsMessage<FormatError>(c.error))
        << c.tag << " " << c.name << "=" << c.value;
  }
}

TEST(FieldRules, AcceptsEdgeValues) {
  // 64 is the longest accepted id. Uppercase is fine here, unlike in hostnames and hex fields.
  EXPECT_NO_THROW(check_field("row.group", {}, "group_id", std::string(64, 'Z')));
  // A label of 63 characters is the longest accepted, and '-' is allowed inside a label, just not
  // at its ends.
  EXPECT_NO_THROW(check_field("row.server", {}, "hostname", std::string(63, 'a') + ".b-c.d"));
  EXPECT_NO_THROW(check_field("row.cmd", {}, "seq", "0"));
  // Thirty digits do not fit in 64 bits. The field rule looks at the form of the number only; the
  // size limit on an epoch is applied when a whole object is encoded.
  EXPECT_NO_THROW(check_field("row.cmd", {}, "seq", "123456789012345678901234567890"));
  EXPECT_NO_THROW(check_field("row.phone", {}, "phone_pubkey_hex", point_a()));
  EXPECT_NO_THROW(check_field("permv1", "chain.transition_done", "ca_ssh_fps", ""));
  EXPECT_NO_THROW(check_field("permv1", "chain.transition_done", "ca_ssh_fps", H64));
  // The list rule looks at each item by itself, so the same fingerprint may appear twice.
  EXPECT_NO_THROW(check_field("permv1", "chain.transition_done", "ca_ssh_fps", H64 + "," + H64));
  // Empty is fine for this field alone. That the five reuse fields must be empty or set together
  // is a rule of encode, tested further down.
  EXPECT_NO_THROW(check_field("permv1", "server.add", "reuse_nonce", ""));
  // The same field may be empty in one kind and not in another.
  EXPECT_THROW(check_field("ctl1", "activate", "failed_ca_id", ""), FormatError);
  // Passing here does not make the object valid: encode still refuses replace.prepare when
  // failed_ca_id is empty and failed_record_fp is set.
  EXPECT_NO_THROW(check_field("ctl1", "replace.prepare", "failed_ca_id", ""));
}

// One object of `tag`/`kind` from the sample values with some fields replaced, then encoded.
void encode_with(std::string_view tag, std::optional<std::string_view> kind,
                 std::initializer_list<std::pair<std::string_view, std::string>> changes) {
  std::vector<std::string> values = sample_values(tag, kind);
  // Values are held by position, in the order of full_fields for this tag and kind, so a change
  // given by name must first be turned into an index.
  const FieldList& names = full_fields(tag, kind);
  for (const auto& [name, value] : changes) {
    const auto pos = std::find(names.begin(), names.end(), name) - names.begin();
    // A name that is not in the list gives the index one past the end. With one value per field,
    // at() then throws instead of letting a misspelled change pass unnoticed.
    values.at(static_cast<std::size_t>(pos)) = value;
  }
  // The encoded result is dropped, because callers care only whether encoding throws.
  encode(tag, values, kind);
}

TEST(CrossFieldChecks, RefuseInconsistentObjects) {
  // An object that breaks a rule between fields. The changes own their values as strings, while
  // the names are views of literals, so the cases can be built from temporary strings.
  struct Case {
    std::string_view tag;
    std::optional<std::string_view> kind;
    std::vector<std::pair<std::string_view, std::string>> changes;
    std::string error;
  };
  const std::string zeros(64, '0');
  // Each changed value is well formed by itself, so it is the relation between fields that fails.
  // With expected_epoch 4 the next epoch must be 5, and 6 is refused. The epoch
  // 18446744073709551616 is one more than the largest 64-bit value, so it is refused as too large
  // although it does equal expected_epoch + 1. A device key must fit its declared type: 65 bytes
  // for a P-256 point, 32 bytes for ed25519.
  const std::vector<Case> cases = {
      {"permv1", "server.add", {{"reuse_nonce", ""}}, "the five reuse fields must be all empty or all set"},
      {"row.root", {}, {{"root_fp", H64}}, "root_fp is not sha256(root_pubkey_hex)"},
      {"row.phone", {}, {{"phone_fp", H64}}, "phone_fp is not sha256(phone_pubkey_hex)"},
      {"row.server", {}, {{"state", "live"}}, "a live server must have an empty reuse_after"},
      {"row.server", {}, {{"reuse_after", ""}}, "a tomb server must carry reuse_after"},
      {"pairprof1", {}, {{"standby_ssh_fp", ""}}, "the three standby fields must be all empty or all set"},
      {"ctl1", "genesis", {{"root_fp", H64}}, "root_fp is not sha256(root_pubkey_hex)"},
      {"ctl1", "genesis", {{"epoch", "2"}}, "genesis pair_generation and epoch must be 1"},
      {"ctl1", "genesis", {{"prev_profile_hash", H64}}, "genesis prev_profile_hash must be 64 zeros"},
      {"ctl1", "genesis", {{"standby_ca_id", ""}}, "genesis must carry a complete standby (contract §12)"},
      {"ctl1", "genesis", {{"standby_ca_id", "id.active_ca_id"}}, "genesis standby ca_id must differ from active_ca_id (contract §2)"},
      {"ctl1", "genesis", {{"standby_record_pub", point_a()}}, "genesis standby record key must differ from active_record_pub (contract §2)"},
      {"ctl1", "activate", {{"isolation_confirmed", "0"}}, "isolation_confirmed must be 1"},
      {"ctl1", "activate", {{"expected_epoch", "4"}, {"epoch", "6"}}, "the profile epoch must equal expected_epoch + 1"},
      {"ctl1", "activate", {{"expected_epoch", "18446744073709551615"}, {"epoch", "18446744073709551616"}}, "epoch is too large"},
      {"ctl1", "activate", {{"epoch", "99999999999999999999"}}, "epoch is too large"},
      {"ctl1", "activate", {{"standby_ca_id", "x"}}, "activate must have no standby"},
      {"ctl1", "replace.commit", {{"standby_ca_id", ""}}, "the three standby fields must be all empty or all set"},
      {"ctl1", "replace.prepare", {{"isolation_confirmed", "0"}}, "isolation_confirmed must be 1"},
      {"ctl1", "replace.prepare", {{"failed_ca_id", ""}}, "failed_ca_id and failed_record_fp must be both empty or both set"},
      {"ctl1", "replace.prepare", {{"pending_received_at", ""}}, "pending_cmd_hash and pending_received_at must be both empty or both set"},
      {"ctl1", "replace.abort", {{"new_isolated", "0"}}, "new_isolated must be 1"},
      {"manifest1", {}, {{"pending_cmd_hash", ""}}, "pending_cmd_hash and pending_received_at must be both empty or both set"},
      {"ctlq1", {}, {{"purpose", "restart_reconcile"}, {"asker_seq", ""}}, "asker fields are required unless purpose is head"},
      {"ctlq1", {}, {{"purpose", "lookup_control"}, {"lookup_id", ""}}, "lookup_control requires lookup_id"},
      {"ctla1", {}, {{"suffix_hash", ""}}, "from_seq and suffix_hash must be both empty or both set"},
      {"ctla1", {}, {{"pending_cmd_hash", ""}}, "pending_cmd_hash and pending_received_at must be both empty or both set"},
      {"ctlr1", {}, {{"code", "head_moved"}}, "a stored ctlr1 must have an empty code"},
      {"ctlr1", {}, {{"result", "rejected"}}, "a rejected ctlr1 must carry a code"},
      {"devenroll1", {}, {{"device_key_type", "ed25519"}}, "device_pubkey_hex: an ed25519 device key must be 32 bytes"},
      {"devenroll1", {}, {{"device_pubkey_hex", H64}}, "device_pubkey_hex: must be a 65-byte uncompressed P-256 point"},
  };
  for (const Case& c : cases) {
    // The object is built inside the lambda, next to the call under test. A misspelled field name
    // would throw std::out_of_range from at(), which does not match FormatError, so the case fails
    // instead of passing for the wrong reason.
    EXPECT_THAT([&] {
      std::vector<std::string> values = sample_values(c.tag, c.kind);
      const FieldList& names = full_fields(c.tag, c.kind);
      for (const auto& [name, value] : c.changes) {
        values.at(static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin())) = value;
      }
      encode(c.tag, values, c.kind);
    }, ThrowsMessage<FormatError>(c.error)) << c.tag << " " << c.error;
  }
}

TEST(CrossFieldChecks, AcceptConsistentEdgeObjects) {
  // The accepted side of the epoch rule: 4 + 1 = 5.
  EXPECT_NO_THROW(encode_with("ctl1", "activate", {{"expected_epoch", "4"}, {"epoch", "5"}}));
  // A head query may leave the four asker fields empty, whereas restart_reconcile with an empty
  // asker_seq is refused above.
  EXPECT_NO_THROW(encode_with("ctlq1", {}, {{"purpose", "head"}, {"asker_pair_generation", ""},
                                            {"asker_epoch", ""}, {"asker_seq", ""}, {"asker_hash", ""}}));
  // Result and code have to change together, since a rejected ctlr1 needs a code and a stored one
  // must not have it.
  EXPECT_NO_THROW(encode_with("ctlr1", {}, {{"result", "rejected"}, {"code", "head_moved"}}));
  // Type and key are changed together for the same reason: 64 hex digits are the 32 bytes an
  // ed25519 key needs, and would be refused for a P-256 key.
  EXPECT_NO_THROW(encode_with("devenroll1", {}, {{"device_key_type", "ed25519"}, {"device_pubkey_hex", H64}}));
}

}  // namespace
}  // namespace ca_service::chain
