/*
 * Decides whether a command may follow the current head, and returns either a new table with its
 * effects or a refusal code. Format, command id and signatures are checked in that order, and then
 * the tag's own rules run on a copy of the table. The first failing check picks the code, so
 * reordering checks changes what callers see. A bad head hash or intake time is thrown to the
 * caller instead of being returned as a refusal.
 */
#include "ca_service/chain/objects/command_check.h"

#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/format_error.h"
#include "ca_service/chain/objects/permv1_rules.h"
#include "ca_service/chain/objects/timestamp.h"

namespace ca_service::chain {
namespace {

using detail::Refusal;

// Dereferences the lookup without a check, so validate_format must already have confirmed the
// signature names.
const Bytes& sig(const Command& c, std::string_view name) { return c.signatures().find(name)->second; }

// The signature step of each tag: who may sign, and do the signatures hold.
Refusal check_signatures(const Table& t, const Command& c) {
  const auto key = t.signer_key(c.signer_fp());
  if (!key) return "unknown_key";
  const auto& [key_type, raw_key] = *key;
  if (c.tag() == "permv1") {
    if (auto r = verify_with_identity(raw_key, c.canonical(), sig(c, "sig"), c.signer_fp(), key_type)) {
      return Refusal(r == "bad_signature" ? "bad_signature" : "identity_mismatch");
    }
    return std::nullopt;
  }
  if (c.tag() == "devenroll1") {
    if (auto r = verify_with_identity(raw_key, c.canonical(), sig(c, "owner_sig"), c.signer_fp(), key_type)) {
      return Refusal(r == "bad_signature" ? "bad_signature" : "identity_mismatch");
    }
    // The device key comes from the command itself, so this signature shows that the sender holds
    // the key being enrolled.
    if (!verify_key(c.field("device_key_type"), hex_decode(c.field("device_pubkey_hex")), c.canonical(),
                    sig(c, "device_sig"))) {
      return "bad_signature";
    }
    return std::nullopt;
  }
  // phonenroll1: the new phone signs the enrolment, the inviter signs the invitation.
  if (!verify_p256(hex_decode(c.field("phone_pubkey_hex")), c.canonical(), sig(c, "sig"))) {
    return "bad_signature";
  }
  if (auto r = verify_with_identity(raw_key, phoneinv1_bytes(c.obj()), sig(c, "phoneinv1_sig"),
                                    c.signer_fp(), key_type)) {
    return Refusal(r == "bad_signature" ? "bad_signature" : "identity_mismatch");
  }
  return std::nullopt;
}

Refusal apply_devenroll(Table& next, const Command& c, const Head& head) {
  const std::string device_fp = fingerprint_hex(c.field("device_pubkey_hex"));
  if (next.device(device_fp)) return "device_exists";
  if (!detail::base_matches(c, head)) return "conflict";
  if (next.used("enroll_nonce", c.field("enroll_nonce"))) return "nonce_reused";
  next.put_row(Row::make("row.device", {device_fp, c.field("device_key_type"), c.field("owner_fp")}));
  next.put_row(Row::make("row.used", {"enroll_nonce", c.field("enroll_nonce")}));
  return std::nullopt;
}

Refusal apply_phonenroll(Table& next, const Command& c, const Head& head,
                         std::string_view received_at) {
  const std::string& group = c.field("group_id");
  const std::string& inviter = c.signer_fp();
  const std::string& role = c.field("role");
  const auto group_row = next.group(group);
  const bool group_live = group_row && group_row->get("state") == "live";
  // The root needs no role in the group. Otherwise a super_admin may invite for any role and an
  // admin only for user, so an admin inviting an admin gets no_right. A group that is not live
  // gives no_right here but bad_target to the root.
  if (!next.is_root(inviter)) {
    if (!group_live) return "no_right";
    const auto inviter_role = detail::role_in(next, group, inviter);
    if (!(inviter_role == "super_admin" || (inviter_role == "admin" && role == "user"))) {
      return "no_right";
    }
  }
  if (!group_live) return "bad_target";
  const std::string& key = c.field("phone_pubkey_hex");
  const std::string phone_fp = fingerprint_hex(key);
  if (next.phone(phone_fp)) return "phone_exists";
  if (!detail::base_matches(c, head)) return "conflict";
  const std::int64_t issued = timestamp_seconds(c.field("issued_ts"));
  const std::int64_t expires = timestamp_seconds(c.field("expires_ts"));
  const std::int64_t received = timestamp_seconds(received_at);
  // Both window ends are inclusive: if issued is 1000 and expires is 1600, within the permitted
  // lifetime, a command received at 1600 passes and one at 1601 does not. An expiry before the
  // issue time passes this line, but no intake time can then satisfy the next.
  if (expires - issued > INVITE_MAX_LIFETIME_SECONDS) return "invite_expired";
  if (!(issued <= received && received <= expires)) return "invite_expired";
  if (next.used("invite_id", c.field("invite_id"))) return "nonce_reused";
  next.put_row(Row::make("row.phone", {phone_fp, key}));
  next.put_row(Row::make("row.member", {group, phone_fp, role}));
  next.put_row(Row::make("row.used", {"invite_id", c.field("invite_id")}));
  return std::nullopt;
}

CheckResult refused(std::string_view code) { return CheckResult{std::nullopt, std::string(code)}; }

}  // namespace

// Adding 1 to UINT64_MAX would wrap to 0, so that one result is written out as text; 41 gives
// "42".
std::string next_seq_text(std::uint64_t n) {
  if (n < UINT64_MAX) return std::to_string(n + 1);
  return "18446744073709551616";
}

CheckResult check_command(const Table& table, const Command& command, const Head& head,
                          std::string_view received_at) {
  try {
    command.validate_format();
  } catch (const FormatError&) {
    return refused("bad_format");
  }
  if (!is_hash(head.hash)) throw ValueError("head hash must be 64 lowercase hex chars");
  parse_timestamp(received_at);  // a malformed intake time is the caller's error

  // Works because each accepted command leaves a row.cmd below. A command sent again is refused
  // here, before its signatures are looked at.
  if (table.cmd(command.cmd_id())) return refused("cmd_id_reused");
  try {
    // Rebuilding the invitation bytes encodes them under the phoneinv1 rules, which can throw
    // FormatError.
    if (const Refusal r = check_signatures(table, command)) return refused(*r);
  } catch (const FormatError&) {
    return refused("bad_format");
  }

  // The copy shares the table's rows; the caller's table never sees these changes.
  Table next = table.copy();
  try {
    Refusal r;
    if (command.tag() == "permv1") {
      r = detail::apply_permv1(next, command, head, received_at);
    } else if (command.tag() == "devenroll1") {
      r = apply_devenroll(next, command, head);
    } else {
      r = apply_phonenroll(next, command, head, received_at);
    }
    // A refusal drops the copy together with any rows already put into it.
    if (r) return refused(*r);
    next.put_row(Row::make("row.cmd", {command.cmd_id(), command.hash(), next_seq_text(head.seq)}));
  } catch (const FormatError&) {
    return refused("bad_format");
  }
  return CheckResult{std::move(next), {}};
}

}  // namespace ca_service::chain
