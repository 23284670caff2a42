/*
 * Builds the standby's signed acknowledgement of a chain record and verifies one against the
 * profile, record and command it should belong to. build_ack copies the record's fields and its
 * hash into a permack1 object and signs the canonical bytes. verify_ack first ties the record to
 * the profile and the command, then the ACK to the record, and checks the signature last, throwing
 * AckError at the first mismatch. Both sides identify keys by fingerprint, which profile_key_fp
 * derives from the key text in the profile.
 */
#include "ca_service/chain/standby/ack.h"

#include <optional>
#include <vector>

#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {


// An empty message makes AckError compose its own text from the field name, so plain ACK
// mismatches pass none.
void require(bool ok, std::string_view field, std::string_view message = {}) {
  if (!ok) throw AckError(std::string(field), std::string(message));
}

// The id a record's cmd_id names: a ctl1's control_id, any command's cmd_id.
const std::string& command_id(const DecodedObject& command) {
  return command.get(command.tag() == "ctl1" ? "control_id" : "cmd_id");
}

}  // namespace

std::string profile_key_fp(const DecodedObject& profile, std::string_view field) {
  const std::string& hex = profile.get(field);
  // An uncompressed P-256 point is 65 bytes, the byte 04 and two 32-byte coordinates, hence 130
  // hex digits. Callers must test for the empty result before they compare it.
  if (!is_lower_hex(hex, 130) || hex.compare(0, 2, "04") != 0) return {};
  return fingerprint_raw(hex_decode(hex));
}

AckObject build_ack(const DecodedObject& record, std::string_view standby_ca_id,
                    std::string_view standby_record_fp, const RecordSigner& signer) {
  // The values carry no names, so their order is what assigns them to the permack1 fields. The
  // record's seq and hash become the ACK's new_seq and new_hash.
  const std::vector<std::string> values = {
      record.get("deployment_id"), record.get("pair_generation"), record.get("epoch"),
      record.get("cmd_id"),        record.get("cmd_hash"),        record.get("prev_hash"),
      record.get("seq"),           record.hash(),                 record.get("state_hash"),
      record.get("active_record_fp"), std::string(standby_ca_id), std::string(standby_record_fp)};
  DecodedObject object = decode(encode("permack1", values));
  Bytes sig = signer.sign(object.canonical());
  return AckObject(std::move(object), std::move(sig));
}

void verify_ack(const DecodedObject& profile, const DecodedObject& record,
                const DecodedObject& command, const AckObject& ack) {
  const DecodedObject& a = ack.object();
  require(a.tag() == "permack1", "tag", "ACK is not a permack1 object");

  require(record.get("deployment_id") == profile.get("deployment_id"), "deployment_id",
          "record deployment does not match the profile");
  require(record.get("pair_generation") == profile.get("pair_generation"), "pair_generation",
          "record generation does not match the profile");
  require(record.get("epoch") == profile.get("epoch"), "epoch",
          "record epoch does not match the profile");
  // The record has already been matched with the profile, so after this loop profile, record and
  // ACK agree on these three fields.
  for (const char* field : {"deployment_id", "pair_generation", "epoch"}) {
    require(a.get(field) == profile.get(field), field);
  }

  require(command_id(command) == record.get("cmd_id"), "cmd_id",
          "record cmd_id does not match the command");
  require(a.get("cmd_id") == record.get("cmd_id"), "cmd_id");
  require(command.hash() == record.get("cmd_hash"), "cmd_hash",
          "record command hash does not match the command");
  require(a.get("cmd_hash") == record.get("cmd_hash"), "cmd_hash");

  require(a.get("prev_hash") == record.get("prev_hash"), "prev_hash");
  require(a.get("new_seq") == record.get("seq"), "new_seq");
  // The hash is taken from the record at hand, so a change to any of its canonical bytes makes the
  // ACK fail here.
  require(a.get("new_hash") == record.hash(), "new_hash");
  require(a.get("state_hash") == record.get("state_hash"), "state_hash");

  const std::string active_fp = profile_key_fp(profile, "active_record_pub");
  // Without the empty test, a profile lacking a usable key would match a record whose fingerprint
  // field is empty.
  require(!active_fp.empty() && record.get("active_record_fp") == active_fp, "active_record_fp",
          "record active key does not match the profile");
  require(a.get("active_record_fp") == active_fp, "active_record_fp");

  // A profile without a standby has no key to compare with, so no ACK passes here.
  const std::string standby_fp = profile_key_fp(profile, "standby_record_pub");
  require(a.get("standby_ca_id") == profile.get("standby_ca_id"), "standby_ca_id");
  require(!standby_fp.empty() && a.get("standby_record_fp") == standby_fp, "standby_record_fp");

  // A non-empty standby_fp shows that the field holds well-formed hex, so it can be decoded here.
  // An absent result means the signature verified, otherwise it holds the error code.
  const std::optional<std::string> code = verify_with_identity(
      hex_decode(profile.get("standby_record_pub")), ack.canonical(), ack.sig(), standby_fp);
  // The message is built even on success, which is why value_or stands in for an absent code.
  require(!code, "signature", "ACK signature: " + code.value_or(""));
}

}  // namespace ca_service::chain
