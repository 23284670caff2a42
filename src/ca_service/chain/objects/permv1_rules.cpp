/*
 * Decides a permv1 command against the table and, when nothing refuses it, applies the command to
 * that same table. The phases run in a fixed order: the signer's right, the target, collisions,
 * the chain base, the action's own checks, and only then the effects. The first phase to return a
 * code ends the run, so the order fixes which code a command with several faults receives. Phases
 * before the effects only read the table, and the effects depend on them, because they dereference
 * rows whose presence was proved earlier.
 */
#include "ca_service/chain/objects/permv1_rules.h"

#include <algorithm>

#include "ca_service/chain/objects/timestamp.h"

namespace ca_service::chain::detail {
namespace {

// An absent row counts as not live, so a lookup result can be passed straight in without a test
// for presence.
bool is_live(const std::optional<Row>& row) { return row && row->get("state") == "live"; }

// Someone outside the group has no role, and an absent role equals none of the names, so the
// answer is false.
bool has_role(const Table& t, std::string_view group_id, std::string_view fp, std::string_view role) {
  return role_in(t, group_id, fp) == role;
}

// A server.add carries all five reuse fields or none by its cross-field check, so a false answer
// means that the whole statement is there.
bool no_reuse_statement(const Command& c) {
  return std::all_of(REUSE_FIELDS.begin(), REUSE_FIELDS.end(),
                     [&](std::string_view f) { return c.field(f).empty(); });
}

// ---- authority: no_right ----

Refusal authority(const Table& t, const Command& c, const std::string& action, bool root) {
  // An empty Refusal means permitted. The root gets past this phase for every action but still
  // faces all later ones.
  if (root) return std::nullopt;
  const std::string& signer = c.signer_fp();
  if (action == "member.set_role" || action == "member.remove") {
    const std::string& group = c.field("group_id");
    const auto signer_role = role_in(t, group, signer);
    const auto subject_role = role_in(t, group, c.field("subject_fp"));
    // A super_admin may act on anyone in the group except a super_admin. A subject without a
    // membership passes too, which is what allows new members to be added.
    if (signer_role == "super_admin" && subject_role != "super_admin") return std::nullopt;
    // An admin reaches only users and non-members, and can set no role but user; promoting a user
    // to admin gives no_right. The role field is read only for member.set_role, because the test
    // for member.remove comes first.
    if (signer_role == "admin" && (!subject_role || subject_role == "user") &&
        (action == "member.remove" || c.field("role") == "user")) {
      return std::nullopt;
    }
    return "no_right";
  }
  if (action == "server.add") {
    const std::string& group = c.field("group_id");
    // Liveness is tested here as well as in target, so for a deleted group a signer other than the
    // root gets no_right, while the root gets bad_target.
    if (is_live(t.group(group)) && has_role(t, group, signer, "super_admin")) return std::nullopt;
    return "no_right";
  }
  if (action == "server.move") {
    // The signer must be super_admin on both sides of the move. The source group comes from the
    // server's row and not from the command, whose group_id is compared with the row only later,
    // in target.
    const auto server = t.server(c.field("server_id"));
    if (server && has_role(t, server->get("group_id"), signer, "super_admin") &&
        has_role(t, c.field("to_group_id"), signer, "super_admin")) {
      return std::nullopt;
    }
    return "no_right";
  }
  if (action == "server.set_bound" && c.field("bound") == "1") {
    const auto server = t.server(c.field("server_id"));
    if (server && has_role(t, server->get("group_id"), signer, "super_admin")) return std::nullopt;
    return "no_right";
  }
  // Every other action, and unbinding a server, is the root's alone.
  return "no_right";
}

// ---- target: bad_target ----

Refusal target(const Table& t, const Command& c, const std::string& action) {
  // Takes the condition that must hold, not the fault: true gives no refusal and false gives
  // bad_target.
  const auto bad = [](bool ok) -> Refusal {
    return ok ? std::nullopt : Refusal("bad_target");
  };
  if (action == "group.delete") return bad(is_live(t.group(c.field("group_id"))));
  if (action == "group.set_super_admin") {
    // The subject need not belong to the group yet; being a known phone or the root is enough.
    return bad(is_live(t.group(c.field("group_id"))) && is_principal(t, c.field("subject_fp")));
  }
  if (action == "member.set_role" || action == "member.remove") {
    const std::string& group = c.field("group_id");
    const std::string& subject = c.field("subject_fp");
    const auto role = role_in(t, group, subject);
    // A super_admin cannot be changed or removed this way even by the root; group.set_super_admin
    // is the action that replaces one. Removal needs an existing role, while member.set_role also
    // accepts a subject who has none.
    return bad(is_live(t.group(group)) && is_principal(t, subject) && role != "super_admin" &&
               (action != "member.remove" || role.has_value()));
  }
  if (action == "server.add") {
    if (!is_live(t.group(c.field("group_id")))) return "bad_target";
    if (no_reuse_statement(c)) return std::nullopt;
    // A reuse statement must name a decommissioned server that really held this hostname. With
    // tombs s1 and s2 for the name, either id is accepted and s3 is bad_target; with no tomb at
    // all, any statement is refused.
    const auto tombs = t.tomb_servers_with_hostname(c.field("hostname"));
    const bool names_old = std::any_of(tombs.begin(), tombs.end(), [&](const Row& r) {
      return r.get("server_id") == c.field("reuse_old_server_id");
    });
    return bad(!tombs.empty() && names_old && c.field("reuse_old_hostname") == c.field("hostname"));
  }
  if (action == "server.move") {
    const auto server = t.server(c.field("server_id"));
    // The liveness test comes first because it also proves that the row exists, and the next
    // operand dereferences it.
    return bad(is_live(server) && server->get("group_id") == c.field("group_id") &&
               is_live(t.group(c.field("group_id"))) && is_live(t.group(c.field("to_group_id"))));
  }
  if (action == "server.set_bound" || action == "server.decommission" ||
      action == "server.trust_attest" || action == "server.trust_revoke") {
    return bad(is_live(t.server(c.field("server_id"))));
  }
  if (action == "device.set_owner") {
    return bad(t.device(c.field("device_fp")).has_value() && is_principal(t, c.field("owner_fp")));
  }
  if (action == "phone.remove") return bad(t.phone(c.field("phone_fp")).has_value());
  if (action == "group.create") return bad(is_principal(t, c.field("super_admin_fp")));
  return std::nullopt;  // phone.import, chain.transition_done
}

// ---- collision ----

Refusal collision(const Table& t, const Command& c, const std::string& action) {
  // Any row found refuses the id, with no look at its state. Since group.delete writes a tomb row
  // and does not erase the group, a deleted group's id stays taken.
  if (action == "group.create" && t.group(c.field("group_id"))) return "id_reused";
  if (action == "group.delete") {
    const std::string& group = c.field("group_id");
    const auto members = t.members_in_group(group);
    // The super_admin's own membership does not count, so a group holding only that and no live
    // server can be deleted. One user, one admin or one live server is enough to block it.
    const bool other_roles = std::any_of(members.begin(), members.end(), [](const Row& m) {
      return m.get("role") != "super_admin";
    });
    if (other_roles || !t.live_servers_in_group(group).empty()) return "group_not_empty";
  }
  if (action == "server.add") {
    if (t.server(c.field("server_id"))) return "id_reused";
    if (t.live_server_with_hostname(c.field("hostname"))) return "hostname_taken";
  }
  // The command carries only the key, so the fingerprint is computed here in the same way as in
  // effects, where it becomes the stored row's key.
  if (action == "phone.import" && t.phone(fingerprint_hex(c.field("phone_pubkey_hex")))) {
    return "phone_exists";
  }
  return std::nullopt;
}

// ---- the action's own checks ----

Refusal action_checks(const Table& t, const Command& c, const std::string& action, bool root,
                      std::string_view received_at) {
  // Times are compared as seconds and not as text. The value is the caller's intake time, so no
  // clock is read here.
  const std::int64_t received = timestamp_seconds(received_at);
  if (action == "server.add") {
    const auto tombs = t.tomb_servers_with_hostname(c.field("hostname"));
    if (no_reuse_statement(c)) {
      // Without a statement the hostname must have no decommissioned holder; a single tomb is
      // enough to demand one.
      return tombs.empty() ? std::nullopt : Refusal("reuse_needs_statement");
    }
    // A group's super_admin passes authority for server.add but stops here, since adding a server
    // under a reused hostname is left to the root.
    if (!root) return "reuse_needs_root";
    if (t.used("reuse_nonce", c.field("reuse_nonce"))) return "nonce_reused";
    const auto transition = t.transition();
    if (!transition) return "reuse_needs_transition";
    // The wait ends at the latest of the transition's max_valid_before and the reuse_after of
    // every tomb with this hostname. With 1000 for the transition and tombs at 900 and 1200,
    // earliest is 1200: a command received at 1199 is too early and one at 1200 passes.
    std::int64_t earliest = timestamp_seconds(transition->get("max_valid_before"));
    for (const Row& tomb : tombs) {
      earliest = std::max(earliest, timestamp_seconds(tomb.get("reuse_after")));
    }
    return received < earliest ? Refusal("reuse_too_early") : std::nullopt;
  }
  if (action == "server.trust_attest") {
    const std::int64_t attested = timestamp_seconds(c.field("attestation_ts"));
    const std::int64_t expires = timestamp_seconds(c.field("expires_ts"));
    // Both ends are inclusive, so a command received in the very second of attestation_ts or of
    // expires_ts still counts.
    if (!(attested <= received && received <= expires)) return "attestation_window";
    // A span of exactly 604800 seconds, seven days, passes and 604801 does not. The subtraction
    // cannot be negative, as the test above has put both times in order around received.
    if (expires - attested > ATTESTATION_MAX_AGE_SECONDS) return "attestation_window";
    const std::string& server = c.field("server_id");
    const std::string& ca = c.field("ca_ssh_fp");
    // The attestation must be strictly newer than the newest one revoked for this server and CA.
    // An equal time is refused too, so a revoked attestation cannot be brought back by sending it
    // again.
    if (const auto rev = t.revoked(server, ca);
        rev && attested <= timestamp_seconds(rev->get("max_revoked_attestation_ts"))) {
      return "attestation_revoked";
    }
    // The same strict rule against the attestation now in force: only a later attestation_ts may
    // replace it.
    if (const auto trust = t.trust(server, ca);
        trust && attested <= timestamp_seconds(trust->get("attestation_ts"))) {
      return "superseded";
    }
    return std::nullopt;
  }
  if (action == "server.trust_revoke") {
    const auto trust = t.trust(c.field("server_id"), c.field("ca_ssh_fp"));
    // The revocation names the attestation it means by command hash. If a newer one has taken its
    // place the hashes differ, and the newer one stays. Passing this test also proves the row that
    // effects dereferences.
    if (!trust || trust->get("attestation_cmd_hash") != c.field("attestation_cmd_hash")) {
      return "superseded";
    }
    return std::nullopt;
  }
  if (action == "phone.remove") {
    const std::string& phone = c.field("phone_fp");
    const auto members = t.memberships(phone);
    // Only a super_admin seat or an owned device blocks the removal. Lesser memberships do not,
    // because effects deletes them along with the phone.
    if (std::any_of(members.begin(), members.end(),
                    [](const Row& m) { return m.get("role") == "super_admin"; })) {
      return "still_super_admin";
    }
    if (!t.devices_owned_by(phone).empty()) return "still_device_owner";
  }
  return std::nullopt;
}

// ---- effects ----

void effects(Table& t, const Command& c, const std::string& action, std::string_view received_at) {
  // Values are given by position, in the field order of the row's tag, so a swapped pair here
  // would store data under the wrong field.
  const auto put = [&](std::string_view tag, std::vector<std::string> values) {
    t.put_row(Row::make(tag, std::move(values)));
  };
  if (action == "group.create") {
    put("row.group", {c.field("group_id"), "live"});
    put("row.member", {c.field("group_id"), c.field("super_admin_fp"), "super_admin"});
  } else if (action == "group.delete") {
    // The tomb row keeps the id occupied for the collision check. The memberships go, and by then
    // they can only be super_admin rows.
    put("row.group", {c.field("group_id"), "tomb"});
    for (const Row& m : t.members_in_group(c.field("group_id"))) t.remove(m.tag(), m.key());
  } else if (action == "group.set_super_admin") {
    const std::string& subject = c.field("subject_fp");
    // Demotes every other super_admin to user before the subject is seated, so the group ends up
    // with exactly one. The former holder stays on as a member, and a subject who already held the
    // seat is not demoted.
    for (const Row& m : t.members_in_group(c.field("group_id"))) {
      if (m.get("role") == "super_admin" && m.get("subject_fp") != subject) {
        t.put_row(m.with("role", "user"));
      }
    }
    put("row.member", {c.field("group_id"), subject, "super_admin"});
  } else if (action == "member.set_role") {
    put("row.member", {c.field("group_id"), c.field("subject_fp"), c.field("role")});
  } else if (action == "member.remove") {
    t.remove("row.member", {c.field("group_id"), c.field("subject_fp")});
  } else if (action == "server.add") {
    // A new server starts unbound and live with an empty reuse_after, the combination the
    // row.server cross-field check demands.
    put("row.server", {c.field("server_id"), c.field("group_id"), c.field("hostname"), "0", "live", ""});
    // Remembers the nonce, so a later statement using it is answered with nonce_reused.
    if (!c.field("reuse_nonce").empty()) put("row.used", {"reuse_nonce", c.field("reuse_nonce")});
  } else if (action == "server.move") {
    // Dereferenced without a test because target has already found this server live. The device
    // lookup further down rests on target in the same way.
    t.put_row(t.server(c.field("server_id"))->with("group_id", c.field("to_group_id")));
  } else if (action == "server.set_bound") {
    t.put_row(t.server(c.field("server_id"))->with("bound", c.field("bound")));
  } else if (action == "server.decommission") {
    const std::string& id = c.field("server_id");
    // A copy, taken before the row is replaced, because the new row repeats its group, hostname
    // and bound value.
    const Row server = *t.server(id);
    // The hostname becomes reusable 300 seconds after intake at the earliest: a server
    // decommissioned at 12:00:00 gets a reuse_after of 12:05:00.
    put("row.server", {id, server.get("group_id"), server.get("hostname"), server.get("bound"), "tomb",
                       add_seconds(received_at, REUSE_AFTER_SECONDS)});
    // Drops the server's trust rows for every CA. Its revocation records are left in place.
    for (const Row& trust : t.with_key_prefix("row.trust", {id})) t.remove(trust.tag(), trust.key());
  } else if (action == "server.trust_attest") {
    // The hash of this command is stored as the attestation's identity, and a later
    // server.trust_revoke has to quote it.
    put("row.trust", {c.field("server_id"), c.field("ca_ssh_fp"), c.hash(), c.field("attestation_ts"),
                      c.field("expires_ts")});
  } else if (action == "server.trust_revoke") {
    const std::string& server = c.field("server_id");
    const std::string& ca = c.field("ca_ssh_fp");
    // Keeps the later of the revoked attestation's time and the one on record, so the limit never
    // moves back: with 900 on record and 700 revoked now, 900 stays. The time is copied out first,
    // as the trust row is removed below.
    std::string max_ts = t.trust(server, ca)->get("attestation_ts");
    if (const auto earlier = t.revoked(server, ca);
        earlier && timestamp_seconds(earlier->get("max_revoked_attestation_ts")) > timestamp_seconds(max_ts)) {
      max_ts = earlier->get("max_revoked_attestation_ts");
    }
    t.remove("row.trust", {server, ca});
    put("row.revoked", {server, ca, max_ts});
  } else if (action == "chain.transition_done") {
    // From here on a reused hostname has a transition to be measured against; until such a row
    // exists, action_checks answers reuse_needs_transition.
    put("row.transition", {c.field("max_valid_before"), c.hash()});
  } else if (action == "device.set_owner") {
    t.put_row(t.device(c.field("device_fp"))->with("owner_fp", c.field("owner_fp")));
  } else if (action == "phone.import") {
    const std::string& key = c.field("phone_pubkey_hex");
    put("row.phone", {fingerprint_hex(key), key});
  } else if (action == "phone.remove") {
    const std::string& phone = c.field("phone_fp");
    t.remove("row.phone", {phone});
    // Clears the phone's remaining memberships so that no group keeps a member who is no longer a
    // principal.
    for (const Row& m : t.memberships(phone)) t.remove(m.tag(), m.key());
  }
}

}  // namespace

// Both number and hash must match the head. The sequence is compared as text, which works because
// an integer field has no leading zeros and so has one spelling.
bool base_matches(const Command& cmd, const Head& head) {
  return cmd.base_seq() == std::to_string(head.seq) && cmd.base_hash() == head.hash;
}

std::optional<std::string> role_in(const Table& table, std::string_view group_id,
                                   std::string_view subject_fp) {
  const auto m = table.member(group_id, subject_fp);
  if (!m) return std::nullopt;
  return m->get("role");
}

// A principal is a registered phone or the root itself; the root needs no phone row to hold a
// role.
bool is_principal(const Table& table, std::string_view fp) {
  return table.phone(fp).has_value() || table.is_root(fp);
}

// Changes next only when it returns no refusal; after any refusal the table is as it was passed
// in. The command must have a kind, which is dereferenced without a test.
Refusal apply_permv1(Table& next, const Command& cmd, const Head& head,
                     std::string_view received_at) {
  const std::string& action = *cmd.kind();
  const bool root = next.is_root(cmd.signer_fp());
  if (auto r = authority(next, cmd, action, root)) return r;
  if (auto r = target(next, cmd, action)) return r;
  if (auto r = collision(next, cmd, action)) return r;
  // The base is tested after right, target and collision, so a command built on an old head that
  // also lacks the right is answered no_right and not conflict. The time and reuse checks are
  // reached only on a matching head.
  if (!base_matches(cmd, head)) return "conflict";
  if (auto r = action_checks(next, cmd, action, root, received_at)) return r;
  effects(next, cmd, action, received_at);
  return std::nullopt;
}

}  // namespace ca_service::chain::detail
