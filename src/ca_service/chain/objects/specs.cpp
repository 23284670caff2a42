/*
 * Defines the field order of every chain object and answers lookups of those layouts. build_specs
 * fills SPECS during static initialisation from the two kind maps above it; full_fields then finds
 * a tag in SPECS and, for a variant tag, takes the joined list from full_lists, which is built on
 * first use. Tags and names are views of string literals and the maps never change afterwards, so
 * returned pointers and references stay valid while the program runs.
 */
#include "ca_service/chain/objects/specs.h"

#include <string>
#include <utility>

#include "ca_service/base/quoted.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {

// Each list holds only what follows the seven base fields of permv1. With member.set_role the full
// list has 7 + 3 = 10 names, so group_id is at index 7, subject_fp at 8 and role at 9. Adding a
// name in the middle of a list shifts every later position.
const std::map<std::string_view, FieldList, std::less<>> PERMV1_ACTIONS = {
    {"group.create", {"group_id", "super_admin_fp"}},
    {"group.delete", {"group_id"}},
    {"group.set_super_admin", {"group_id", "subject_fp"}},
    {"member.set_role", {"group_id", "subject_fp", "role"}},
    {"member.remove", {"group_id", "subject_fp"}},
    {"server.add",
     {"group_id", "server_id", "hostname", "reuse_old_server_id", "reuse_old_hostname",
      "reuse_statement_ts", "reuse_old_state", "reuse_nonce"}},
    {"server.move", {"server_id", "group_id", "to_group_id"}},
    {"server.set_bound", {"server_id", "bound"}},
    {"server.decommission", {"server_id"}},
    {"server.trust_attest",
     {"server_id", "ca_ssh_fp", "sshd_config_hash", "attestation_ts", "expires_ts",
      "pair_generation"}},
    {"server.trust_revoke", {"server_id", "ca_ssh_fp", "attestation_cmd_hash", "pair_generation"}},
    {"chain.transition_done", {"checked_ts", "max_valid_before", "evidence_hash", "ca_ssh_fps"}},
    {"device.set_owner", {"device_fp", "owner_fp"}},
    {"phone.import", {"phone_pubkey_hex"}},
    {"phone.remove", {"phone_fp"}},
};

// These follow the five base fields of ctl1: replace.abort gives 5 + 2 = 7 names, with
// replacement_id at index 5 and new_isolated at 6.
const std::map<std::string_view, FieldList, std::less<>> CTL1_KINDS = {
    {"genesis",
     {"root_pubkey_hex", "pair_generation", "epoch", "active_ca_id", "active_record_pub",
      "active_ssh_fp", "standby_ca_id", "standby_record_pub", "standby_ssh_fp"}},
    {"activate",
     {"expected_epoch", "seq", "hash", "nonce", "isolation_confirmed", "pair_generation", "epoch",
      "active_ca_id", "active_record_pub", "active_ssh_fp", "standby_ca_id",
      "standby_record_pub", "standby_ssh_fp"}},
    {"replace.begin", {"replacement_id", "nonce"}},
    {"replace.prepare",
     {"replacement_id", "nonce", "generation", "next_generation", "epoch", "next_epoch",
      "survivor_ca_id", "survivor_record_pub", "survivor_ssh_fp", "failed_ca_id",
      "failed_record_fp", "new_ca_id", "new_record_pub", "new_ssh_fp", "seq", "hash",
      "manifest_hash", "pending_cmd_hash", "pending_received_at", "isolation_confirmed"}},
    {"replace.commit",
     {"replacement_id", "prepare_hash", "ready_hash", "seq", "hash", "pair_generation", "epoch",
      "active_ca_id", "active_record_pub", "active_ssh_fp", "standby_ca_id",
      "standby_record_pub", "standby_ssh_fp"}},
    {"replace.abort", {"replacement_id", "new_isolated"}},
};

namespace {

// The absent variant_field is what makes a tag fixed: full_fields then returns base_fields and
// ignores any kind, and the empty variants add nothing to full_lists.
ObjectSpec fixed(std::string_view tag, FieldList fields) {
  return ObjectSpec{tag, std::move(fields), std::nullopt, {}};
}

std::map<std::string_view, ObjectSpec, std::less<>> build_specs() {
  std::map<std::string_view, ObjectSpec, std::less<>> specs;
  // The map key is taken from the spec's own tag, so the two cannot differ. emplace keeps the
  // first entry, so a tag added twice would silently keep its first layout.
  const auto add = [&](ObjectSpec spec) { specs.emplace(spec.tag, std::move(spec)); };
  add(ObjectSpec{"permv1",
                 {"deployment_id", "cmd_id", "signer_fp", "action", "base_seq", "base_hash", "ts"},
                 "action",
                 PERMV1_ACTIONS});
  add(fixed("phoneinv1", {"deployment_id", "invite_id", "inviter_fp", "group_id", "role",
                          "issued_ts", "expires_ts"}));
  add(fixed("phonenroll1",
            {"deployment_id", "cmd_id", "invite_id", "inviter_fp", "group_id", "role", "issued_ts",
             "expires_ts", "phone_pubkey_hex", "base_seq", "base_hash", "ts"}));
  add(fixed("devenroll1", {"deployment_id", "cmd_id", "owner_fp", "device_key_type",
                           "device_pubkey_hex", "enroll_nonce", "base_seq", "base_hash", "ts"}));
  add(fixed("permref1", {"deployment_id", "cmd_id", "cmd_hash", "code", "ca_id", "ca_record_fp",
                         "pair_generation", "epoch", "refused_at"}));
  add(fixed("permrec1", {"deployment_id", "pair_generation", "epoch", "seq", "prev_hash",
                         "cmd_id", "cmd_kind", "cmd_hash", "state_hash", "received_at",
                         "active_ca_id", "active_record_fp"}));
  add(fixed("permack1", {"deployment_id", "pair_generation", "epoch", "cmd_id", "cmd_hash",
                         "prev_hash", "new_seq", "new_hash", "state_hash", "active_record_fp",
                         "standby_ca_id", "standby_record_fp"}));
  add(fixed("permrcpt1", {"deployment_id", "issuer_ca_id", "issuer_record_fp", "pair_generation",
                          "epoch", "cmd_id", "cmd_hash", "seq", "hash", "commit_ca_id",
                          "commit_record_fp", "commit_pair_generation", "commit_epoch",
                          "reissued"}));
  add(fixed("pairprof1", {"deployment_id", "pair_generation", "epoch", "active_ca_id",
                          "active_record_pub", "active_ssh_fp", "standby_ca_id",
                          "standby_record_pub", "standby_ssh_fp", "prev_profile_hash"}));
  // Rows use fixed tags because table.cpp asks full_fields for them without a kind. The names in
  // ROW_KEYS and FIELD_INDEXES there must match the names here: Row::make turns each key name into
  // a position in this list.
  add(fixed("row.root", {"root_fp", "root_pubkey_hex"}));
  add(fixed("row.phone", {"phone_fp", "phone_pubkey_hex"}));
  add(fixed("row.group", {"group_id", "state"}));
  add(fixed("row.member", {"group_id", "subject_fp", "role"}));
  add(fixed("row.server", {"server_id", "group_id", "hostname", "bound", "state", "reuse_after"}));
  add(fixed("row.device", {"device_fp", "device_key_type", "owner_fp"}));
  add(fixed("row.trust", {"server_id", "ca_ssh_fp", "attestation_cmd_hash", "attestation_ts",
                          "expires_ts"}));
  add(fixed("row.revoked", {"server_id", "ca_ssh_fp", "max_revoked_attestation_ts"}));
  add(fixed("row.transition", {"max_valid_before", "transition_cmd_hash"}));
  add(fixed("row.cmd", {"cmd_id", "cmd_hash", "seq"}));
  add(fixed("row.used", {"kind", "value"}));
  add(fixed("ctlq1", {"deployment_id", "control_id", "purpose", "nonce", "asker_fp",
                      "asker_pair_generation", "asker_epoch", "asker_seq", "asker_hash",
                      "from_seq", "lookup_id"}));
  add(fixed("ctla1", {"deployment_id", "control_id", "purpose", "nonce", "asker_fp",
                      "responder_ca_id", "responder_record_fp", "role", "profile_hash", "seq",
                      "hash", "from_seq", "suffix_hash", "pending_cmd_hash",
                      "pending_received_at", "manifest_hash", "attached_hash"}));
  add(ObjectSpec{"ctl1",
                 {"deployment_id", "control_id", "kind", "root_fp", "prev_profile_hash"},
                 "kind",
                 CTL1_KINDS});
  add(fixed("manifest1", {"deployment_id", "replacement_id", "seq", "hash", "state_hash",
                          "evidence_hash", "control_log_hash", "pending_cmd_hash",
                          "pending_received_at"}));
  add(fixed("ctlr1", {"deployment_id", "control_id", "kind", "object_hash", "nonce", "result",
                      "code", "responder_ca_id", "responder_record_fp", "profile_hash", "seq",
                      "hash"}));
  add(fixed("ctlready1", {"deployment_id", "replacement_id", "prepare_hash", "manifest_hash",
                          "state_hash", "new_ca_id", "new_record_fp"}));
  add(fixed("ctlcack1", {"deployment_id", "replacement_id", "commit_hash", "new_ca_id",
                         "new_record_fp", "profile_hash"}));
  add(fixed("ctlcst1", {"deployment_id", "replacement_id", "commit_hash", "survivor_ca_id",
                        "survivor_record_fp", "profile_hash"}));
  return specs;
}

// The complete field list of every (variant tag, kind), built once.
using FullLists = std::map<std::pair<std::string_view, std::string_view>, FieldList, std::less<>>;

// Joining the lists once lets full_fields return a reference instead of building a list per call.
// The first call must come after SPECS is initialised, because the result is kept from then on.
const FullLists& full_lists() {
  static const FullLists lists = [] {
    FullLists out;
    for (const auto& [tag, spec] : SPECS) {
      // Fixed tags have no variants and add nothing here, so the result holds 15 permv1 lists and
      // 6 ctl1 lists, 21 in all.
      for (const auto& [kind, extra] : spec.variants) {
        FieldList all = spec.base_fields;
        all.insert(all.end(), extra.begin(), extra.end());
        out.emplace(std::pair{tag, kind}, std::move(all));
      }
    }
    return out;
  }();
  return lists;
}

}  // namespace

// Objects in one source file are initialised in order of definition, so this line must stay below
// the two kind maps that build_specs copies; above them it would copy maps not yet constructed.
const std::map<std::string_view, ObjectSpec, std::less<>> SPECS = build_specs();

const ObjectSpec* find_spec(std::string_view tag) {
  const auto it = SPECS.find(tag);
  return it == SPECS.end() ? nullptr : &it->second;
}

const FieldList& full_fields(std::string_view tag, std::optional<std::string_view> kind) {
  const ObjectSpec* spec = find_spec(tag);
  if (spec == nullptr) throw FormatError("unknown tag " + quote(tag));
  if (!spec->variant_field) return spec->base_fields;
  const std::string variant_field(*spec->variant_field);
  if (!kind) throw FormatError(std::string(tag) + " needs " + variant_field);
  // Looked up under the pair of tag and kind, so a permv1 action is not accepted as a ctl1 kind.
  // The caller's `kind` is needed only for this search; the returned names do not refer to it.
  const auto it = full_lists().find(std::pair{spec->tag, *kind});
  if (it == full_lists().end()) {
    // Only this error passes the field name as a second argument; the two above carry just a
    // message.
    throw FormatError("unknown " + variant_field + " " + quote(*kind), variant_field);
  }
  return it->second;
}

const std::set<std::string_view, std::less<>>& schema_field_names() {
  static const std::set<std::string_view, std::less<>> names = [] {
    std::set<std::string_view, std::less<>> out;
    for (const auto& [tag, spec] : SPECS) {
      out.insert(spec.base_fields.begin(), spec.base_fields.end());
      // Kind fields are not part of base_fields, so they are added separately; the set keeps a
      // name such as group_id once however many layouts use it.
      for (const auto& [kind, extra] : spec.variants) out.insert(extra.begin(), extra.end());
    }
    return out;
  }();
  return names;
}

}  // namespace ca_service::chain
