/*
 * Checks that verify_ack accepts a correct ACK from the standby and otherwise throws an AckError
 * that names the field at fault. Each test builds its own AckWorld, where a genesis command yields
 * a profile and a record, and the standby key signs an ACK over that record. The failure tests
 * change one of these objects through with_field or with_fields, sign again where the signature
 * must still fit, and pass the result back to verify_ack.
 */
#include "ca_service/chain/standby/ack.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/objects/specs.h"
#include "support/chain/chain_pair.h"

namespace ca_service::chain {
namespace {

using chain::DecodedObject;
using testing::pair_keys;

// Returns a changed copy and leaves the input alone. A name in `changes` that the object's kind
// does not have is skipped silently, so a misspelt name gives back an unchanged object.
DecodedObject with_fields(const DecodedObject& object,
                          const std::map<std::string_view, std::string>& changes) {
  std::vector<std::string> values = object.values();
  // Names and values are matched by index: fields[i] must be the name of values[i].
  const auto& fields = chain::full_fields(object.tag(), object.kind());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (const auto it = changes.find(fields[i]); it != changes.end()) values[i] = it->second;
  }
  // The object is built again from the new values, so a signature made over its canonical() covers
  // the change.
  return chain::decode(chain::encode(object.tag(), values));
}

DecodedObject with_field(const DecodedObject& object, std::string_view name, std::string value) {
  return with_fields(object, {{name, std::move(value)}});
}

// A value of the same form as `value` but different.
std::string other_value(const std::string& value) {
  // This test must come before the digit test, or a hash made only of digits would turn into "9".
  // Only the first character is compared: "a..." becomes 64 times b, anything else 64 times a.
  if (chain::is_hash(value)) return std::string(64, value[0] == 'a' ? 'b' : 'a');
  // all_of is true for an empty string, hence the explicit empty check. "1" becomes "9", so the
  // input must not itself be "9".
  if (!value.empty() && std::all_of(value.begin(), value.end(), ::isdigit)) return "9";
  // "ca-standby" becomes "ca-standby-x", and an empty value becomes "-x".
  return value + "-x";
}

// A genesis, its record and a correct ACK from the standby.
struct AckWorld {
  // Members are initialised in the order they are declared: parts reads ctl1, and ack reads parts
  // and standby. Keep that order.
  SoftwareRecordSigner standby = testing::signer_of(pair_keys().standby);
  SoftwareRecordSigner active = testing::signer_of(pair_keys().active);
  DecodedObject ctl1 = testing::genesis_ctl1();
  GenesisParts parts =
      build_genesis_parts(ctl1, testing::root_sign(ctl1), testing::RECEIVED, pair_keys().root.fp);
  AckObject ack = build_ack(parts.record, "ca-standby", standby.fingerprint(), standby);

  // Signs the object as it now stands, so a changed ACK still carries a matching signature and is
  // refused for its field.
  AckObject signed_by(const DecodedObject& object, const RecordSigner& signer) const {
    return AckObject(object, signer.sign(object.canonical()));
  }
};

TEST(VerifyAck, AcceptsTheStandbysAckOfTheRecord) {
  const AckWorld w;
  EXPECT_NO_THROW(verify_ack(w.parts.profile, w.parts.record, w.ctl1, w.ack));
}

TEST(VerifyAck, NamesTheOneWrongAckField) {
  const AckWorld w;
  // Walks the fields the ACK really has, so a field added to the format is tested without a change
  // here.
  for (const auto& [name, value] : w.ack.object().fields()) {
    const AckObject bad = w.signed_by(with_field(w.ack.object(), name, other_value(std::string(value))), w.standby);
    EXPECT_THAT([&] { verify_ack(w.parts.profile, w.parts.record, w.ctl1, bad); },
                ::testing::Throws<AckError>(::testing::Property(&AckError::field, std::string(name))))
        << name;
  }
}

TEST(VerifyAck, NamesTheRecordFieldThatDisagreesWithProfileOrCommand) {
  const AckWorld w;
  struct Case {
    std::string field;
    std::string message;
  };
  const Case cases[] = {
      {"deployment_id", "record deployment does not match the profile"},
      {"pair_generation", "record generation does not match the profile"},
      {"epoch", "record epoch does not match the profile"},
      {"cmd_id", "record cmd_id does not match the command"},
      {"cmd_hash", "record command hash does not match the command"},
      {"active_record_fp", "record active key does not match the profile"},
  };
  for (const Case& c : cases) {
    // The ACK agrees with the changed record, so only the record is at fault.
    const DecodedObject record =
        with_field(w.parts.record, c.field, other_value(w.parts.record.get(c.field)));
    const AckObject ack = build_ack(record, "ca-standby", w.standby.fingerprint(), w.standby);
    EXPECT_THAT([&] { verify_ack(w.parts.profile, record, w.ctl1, ack); },
                ::testing::Throws<AckError>(::testing::AllOf(
                    ::testing::Property(&AckError::field, c.field),
                    ::testing::Property(&AckError::what, ::testing::StrEq(c.message)))))
        << c.field;
  }
}

TEST(VerifyAck, RefusesWrongTagWrongSignerAndAProfileWithoutStandby) {
  const AckWorld w;
  // The record and command stay fixed; only the profile and the ACK vary between calls.
  const auto expect_field = [&](const DecodedObject& profile, const AckObject& ack,
                                const std::string& field, const std::string& message) {
    EXPECT_THAT([&] { verify_ack(profile, w.parts.record, w.ctl1, ack); },
                ::testing::Throws<AckError>(::testing::AllOf(
                    ::testing::Property(&AckError::field, field),
                    ::testing::Property(&AckError::what, ::testing::StrEq(message)))));
  };
  // The standby's signature over the record is genuine, which leaves the tag as the reason for
  // refusal.
  expect_field(w.parts.profile, AckObject(w.parts.record, w.standby.sign(w.parts.record.canonical())),
               "tag", "ACK is not a permack1 object");
  // Signed by the active key: the check uses the standby key of the profile, never another.
  expect_field(w.parts.profile, w.signed_by(w.ack.object(), w.active), "signature",
               "ACK signature: bad_signature");

  // The ACK still says "ca-standby" while the profile's id is now empty, so the error names the
  // ACK field although the profile was changed.
  const DecodedObject no_standby = with_fields(
      w.parts.profile, {{"standby_ca_id", ""}, {"standby_record_pub", ""}, {"standby_ssh_fp", ""}});
  // An ACK cannot name an empty standby, so no ACK matches a profile that names none.
  expect_field(no_standby, w.ack, "standby_ca_id", "invalid permack1 field standby_ca_id");
}

}  // namespace
}  // namespace ca_service::chain
