/*
 * Decides whether one record may follow a given head and computes the table that results. It
 * checks the record's key, pair fields, position and signature first, then parses the command,
 * ties it to the record and runs the command check on the given table. Failures leave as
 * StandbyRefusal, and the order of the checks decides which one is reported when several rules are
 * broken.
 */
#include "ca_service/chain/standby/standby_check.h"

#include <map>
#include <string>

#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

[[noreturn]] void refuse_check(std::string code, std::string message) {
  throw StandbyRefusal(std::move(code), std::move(message));
}

}  // namespace

Table check_standby_record(const DecodedObject& profile, const Table& table,
                                      const Head& head, const DecodedObject& record,
                                      ByteView record_sig, ByteView command_canonical,
                                      const Signatures& command_sigs) {
  const std::string active_fp = profile_key_fp(profile, "active_record_pub");
  // The empty test keeps a profile without a usable active key from matching a record with an
  // empty fingerprint.
  if (active_fp.empty() || record.get("active_record_fp") != active_fp) {
    refuse_check("not_accepting", "active record key is not in the profile");
  }
  for (const char* field : {"deployment_id", "pair_generation", "epoch", "active_ca_id"}) {
    if (record.get(field) != profile.get(field)) {
      refuse_check("not_accepting", std::string("record ") + field + " mismatch");
    }
  }
  // Both parts are needed: the seq fixes the position, and prev_hash fixes which chain is being
  // extended.
  if (record.get("seq") != next_seq_text(head.seq) ||
      record.get("prev_hash") != head.hash) {
    refuse_check("conflict", "record does not extend our head");
  }
  if (const auto code = verify_with_identity(
          hex_decode(profile.get("active_record_pub")), record.canonical(), record_sig, active_fp)) {
    refuse_check("not_accepting", "active record signature: " + *code);
  }

  std::optional<Command> command;
  try {
    command = parse_command(command_canonical, command_sigs);
  } catch (const std::exception& e) {
    refuse_check("not_accepting", std::string("command cannot be parsed: ") + e.what());
  }
  // The record's signature covers cmd_hash, so this match extends it to the command's content.
  if (command->cmd_id() != record.get("cmd_id") || command->hash() != record.get("cmd_hash")) {
    refuse_check("not_accepting", "command does not match record");
  }
  if (command->tag() != record.get("cmd_kind")) {
    refuse_check("not_accepting", "command kind does not match record");
  }

  // Uses the record's own intake time instead of a clock, so repeating the check with the same
  // arguments judges the same moment.
  CheckResult checked =
      check_command(table, *command, head, record.get("received_at"));
  if (!checked.accepted()) refuse_check("not_accepting", "standby check: " + checked.refusal);
  // The command was acceptable but led to another table than the active CA's, hence "conflict" and
  // not "not_accepting".
  if (checked.table->state_hash() != record.get("state_hash")) {
    refuse_check("conflict", "standby state_hash differs");
  }
  return std::move(*checked.table);
}

}  // namespace ca_service::chain
