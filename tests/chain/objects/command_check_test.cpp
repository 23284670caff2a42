/*
 * Exercises check_command and parse_command against a small test World of groups, phones, servers
 * and devices. A command is built and signed from the World, then checked against its table, head
 * and intake time; the outcome is a refusal code or a new table, while the input table stays as it
 * was. Refusals come from a list of cases, each run in a fresh World. The effect tests chain
 * commands through accept, which adopts the new table and moves the head, so the next command must
 * be made after that or its base is stale.
 */
#include "ca_service/chain/objects/command_check.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/chain_world.h"

namespace ca_service::chain {
namespace {

using ::testing::ThrowsMessage;
using testing::CA_X;
using testing::CA_Y;
using testing::E_USED;
using testing::I_USED;
using testing::Key;
using testing::N_USED;
using testing::T1;
using testing::World;

// NONCE and NEW_INVITE are unspent in a fresh World; N_USED, E_USED and I_USED are the spent ones
// that lead to nonce_reused.
const std::string NONCE(64, '9');
const std::string NEW_INVITE(64, 'c');
// DAY1 to DAY8 is the longest invitation allowed, 7 * 86400 = 604800 seconds. An end one second
// later is refused as invite_expired.
constexpr const char* DAY1 = "2025-01-01T00:00:00Z";
constexpr const char* DAY8 = "2025-01-08T00:00:00Z";  // DAY1 + 604800 s

// One refusal to provoke. The command is made on a fresh World's head; the optional later change
// to the table, head or intake time is how it becomes stale or late while its signature stays
// valid. The code is compared exactly, so a case with two faults also fixes which check wins.
struct RefusalCase {
  std::string_view name;
  std::function<Command(World&)> make;
  std::string_view code;
  std::function<void(World&)> after = {};  // changes the world after the command is made
};

// Values for a server.add that takes over the hostname of the tomb server s2. The last five, from
// s2 to the nonce, form the reuse statement; a plain add passes five empty strings there.
std::vector<std::string> reuse_add(const World& w, std::string server_id, std::string nonce) {
  (void)w;
  return {"g1", std::move(server_id), "old.example", "s2", "old.example", DAY1, "off", std::move(nonce)};
}

const std::vector<RefusalCase>& refusal_cases() {
  // The lambdas capture nothing and take the World as a parameter, so a row keeps no state between
  // runs. Many rows sit one value or one second away from a command that the effect tests accept,
  // so a changed limit has to be changed in both places. 'stale base and a tomb group' has two
  // faults and expects bad_target: the target is checked before the base.
  static const std::vector<RefusalCase> cases = {
      {"cmd id reused before the signature is looked at",
       [](World& w) {
         auto v = w.perm_values(w.stranger, "group.create", {"g9", w.a.fp});
         // Index 1 is the command id, and the World's table already records 'old-cmd'.
         v[1] = "old-cmd";
         // The values name stranger but a signs, so unknown_key or bad_signature would also fit.
         // Getting cmd_id_reused shows that the id is looked up first.
         return w.sign_perm(w.a, v);
       },
       "cmd_id_reused"},
      {"signer not enrolled", [](World& w) { return w.perm(w.stranger, "group.create", {"g9", w.a.fp}); },
       "unknown_key"},
      {"signed by a, naming b",
       [](World& w) { return w.sign_perm(w.a, w.perm_values(w.b, "member.remove", {"g1", w.c.fp})); },
       "bad_signature"},
      {"devenroll1 with a bad device signature",
       [](World& w) { return w.devenroll(w.a, testing::p256_key(), NONCE, &w.stranger); }, "bad_signature"},
      {"phonenroll1 signed by another phone key",
       [](World& w) {
         // The stranger key signs in place of the new phone's own key, so the signature does not
         // match the phone being enrolled.
         return w.phonenroll(w.root, testing::p256_key(), "g1", "user", DAY1, DAY8, NEW_INVITE, &w.stranger);
       },
       "bad_signature"},
      {"user creates a group", [](World& w) { return w.perm(w.c, "group.create", {"g9", w.c.fp}); }, "no_right"},
      {"admin makes an admin",
       [](World& w) { return w.perm(w.b, "member.set_role", {"g1", w.d.fp, "admin"}); }, "no_right"},
      {"admin changes the super admin",
       [](World& w) { return w.perm(w.b, "member.set_role", {"g1", w.a.fp, "user"}); }, "no_right"},
      {"super admin unbinds a server", [](World& w) { return w.perm(w.a, "server.set_bound", {"s1", "0"}); },
       "no_right"},
      {"move into a group the signer does not run",
       [](World& w) { return w.perm(w.b, "server.move", {"s1", "g1", "g2"}); }, "no_right"},
      {"admin invites an admin",
       [](World& w) { return w.phonenroll(w.b, testing::p256_key(), "g1", "admin", DAY1, DAY8, NEW_INVITE); },
       "no_right"},
      {"root changes the super admin's role",
       [](World& w) { return w.perm(w.root, "member.set_role", {"g1", w.a.fp, "user"}); }, "bad_target"},
      {"delete a tomb group", [](World& w) { return w.perm(w.root, "group.delete", {"gt"}); }, "bad_target"},
      {"stale base and a tomb group", [](World& w) { return w.perm(w.root, "group.delete", {"gt"}); },
       "bad_target", [](World& w) { w.head.seq = 6; }},
      {"remove a non-member", [](World& w) { return w.perm(w.root, "member.remove", {"g1", w.d.fp}); },
       "bad_target"},
      {"move from a group the server is not in",
       [](World& w) { return w.perm(w.root, "server.move", {"s1", "g2", "g2"}); }, "bad_target"},
      {"attest a tomb server",
       [](World& w) {
         // The row of s2 stays in the table as a tomb: its id cannot be added again (id_reused
         // below), yet it is no target for an attestation either.
         return w.perm(w.root, "server.trust_attest", {"s2", CA_X, CA_X, DAY1, "2025-01-02T00:00:00Z", "1"});
       },
       "bad_target"},
      {"root invites into a tomb group",
       [](World& w) { return w.phonenroll(w.root, testing::p256_key(), "gt", "user", DAY1, DAY8, NEW_INVITE); },
       "bad_target"},
      {"group id exists", [](World& w) { return w.perm(w.root, "group.create", {"gt", w.a.fp}); }, "id_reused"},
      {"server id exists (tomb)",
       [](World& w) { return w.perm(w.a, "server.add", {"g1", "s2", "new.example", "", "", "", "", ""}); },
       "id_reused"},
      {"group with members", [](World& w) { return w.perm(w.root, "group.delete", {"g1"}); }, "group_not_empty"},
      {"group with a live server", [](World& w) { return w.perm(w.root, "group.delete", {"g2"}); },
       "group_not_empty"},
      {"live hostname", [](World& w) { return w.perm(w.a, "server.add", {"g1", "s9", "h3.example", "", "", "", "", ""}); },
       "hostname_taken"},
      {"phone imported twice", [](World& w) { return w.perm(w.root, "phone.import", {w.d.pub}); }, "phone_exists"},
      {"phone enrolled twice",
       [](World& w) { return w.phonenroll(w.root, w.d, "g1", "user", DAY1, DAY8, NEW_INVITE); }, "phone_exists"},
      {"stale base seq", [](World& w) { return w.perm(w.root, "group.create", {"g9", w.a.fp}); }, "conflict",
       [](World& w) { w.head.seq = 6; }},
      {"stale base hash", [](World& w) { return w.perm(w.root, "group.create", {"g9", w.a.fp}); }, "conflict",
       [](World& w) { w.head.hash = std::string(64, 'f'); }},
      {"devenroll1 on a stale base", [](World& w) { return w.devenroll(w.a, testing::p256_key(), NONCE); },
       "conflict", [](World& w) { w.head.seq = 4; }},
      {"hostname of a tomb without a statement",
       [](World& w) { return w.perm(w.a, "server.add", {"g1", "s9", "old.example", "", "", "", "", ""}); },
       "reuse_needs_statement"},
      {"reuse statement by a super admin",
       [](World& w) { return w.perm(w.a, "server.add", reuse_add(w, "s9", NONCE)); }, "reuse_needs_root"},
      {"reuse nonce used", [](World& w) { return w.perm(w.root, "server.add", reuse_add(w, "s9", N_USED)); },
       "nonce_reused"},
      {"no transition yet", [](World& w) { return w.perm(w.root, "server.add", reuse_add(w, "s9", NONCE)); },
       "reuse_needs_transition", [](World& w) { w.table.remove("row.transition", {}); }},
      {"reuse before the transition's max_valid_before",
       [](World& w) { return w.perm(w.root, "server.add", reuse_add(w, "s9", NONCE)); }, "reuse_too_early",
       [](World& w) { w.received = "2025-01-01T05:59:59Z"; }},
      {"attested after intake",
       [](World& w) {
         // The validity is 6 days 23:59:59, within the limit, so it is the start after intake that
         // is refused.
         return w.perm(w.root, "server.trust_attest", {"s1", CA_X, CA_X, "2025-01-02T00:00:01Z", DAY8, "1"});
       },
       "attestation_window"},
      {"attestation valid too long",
       [](World& w) {
         // This span is 604801 seconds, one over the limit. ServerAndTrustEffects accepts the same
         // start with an end one second earlier.
         return w.perm(w.root, "server.trust_attest", {"s1", CA_X, CA_X, "2025-01-01T12:00:00Z", "2025-01-08T12:00:01Z", "1"});
       },
       "attestation_window"},
      {"attested at the revoked time",
       [](World& w) {
         // An attestation at exactly the revoked time still counts as revoked.
         // ServerAndTrustEffects attests CA_Y one second later, at 12:00:01, and is accepted.
         return w.perm(w.root, "server.trust_attest", {"s1", CA_Y, CA_Y, "2025-01-01T12:00:00Z", DAY8, "1"});
       },
       "attestation_revoked"},
      {"attested at the current trust's time",
       [](World& w) { return w.perm(w.root, "server.trust_attest", {"s1", CA_X, CA_X, DAY1, DAY8, "1"}); },
       "superseded"},
      {"revoke names another attestation",
       [](World& w) { return w.perm(w.root, "server.trust_revoke", {"s1", CA_X, CA_Y, "1"}); }, "superseded"},
      {"revoke without trust", [](World& w) { return w.perm(w.root, "server.trust_revoke", {"s1", CA_Y, T1, "1"}); },
       "superseded"},
      {"remove a super admin phone", [](World& w) { return w.perm(w.root, "phone.remove", {w.a.fp}); },
       "still_super_admin"},
      {"remove a device owner", [](World& w) { return w.perm(w.root, "phone.remove", {w.d.fp}); },
       "still_device_owner",
       [](World& w) { w.table.put_row(Row::make("row.device", {std::string(64, 'f'), "p256", w.d.fp})); }},
      {"device enrolled twice", [](World& w) { return w.devenroll(w.b, w.dev, NONCE); }, "device_exists"},
      {"enroll nonce used", [](World& w) { return w.devenroll(w.b, testing::p256_key(), E_USED); }, "nonce_reused"},
      {"invitation longer than seven days",
       [](World& w) {
         // DAY1 to one second past DAY8 is 604801 seconds. The length is refused although the
         // invitation has not run out at intake.
         return w.phonenroll(w.root, testing::p256_key(), "g1", "user", DAY1, "2025-01-08T00:00:01Z", NEW_INVITE);
       },
       "invite_expired"},
      {"invitation used after it expired",
       [](World& w) { return w.phonenroll(w.root, testing::p256_key(), "g1", "user", DAY1, "2025-01-01T23:59:59Z", NEW_INVITE); },
       "invite_expired"},
      {"invitation used twice",
       [](World& w) { return w.phonenroll(w.a, testing::p256_key(), "g1", "admin", DAY1, DAY8, I_USED); },
       "nonce_reused"},
      {"decommission time past year 9999", [](World& w) { return w.perm(w.root, "server.decommission", {"s1"}); },
       "bad_format", [](World& w) { w.received = "9999-12-31T23:59:00Z"; }},
  };
  return cases;
}

TEST(CommandCheck, EachRefusalIsReachedAndTheInputTableNeverChanges) {
  for (const RefusalCase& c : refusal_cases()) {
    // A new World per row keeps one row's changes from reaching the next.
    World w;
    const Command cmd = c.make(w);
    // Runs between making and checking, so the command keeps the base it was signed on. An empty
    // std::function tests false, which skips rows without a change.
    if (c.after) c.after(w);
    // Taken after the row's own changes, which would otherwise be mistaken for changes made by the
    // check.
    const std::string before = w.table.state_hash();
    const std::size_t rows = w.table.size();
    const CheckResult result = w.check(cmd);
    EXPECT_FALSE(result.accepted()) << c.name;
    EXPECT_EQ(result.refusal, c.code) << c.name;
    EXPECT_EQ(w.table.state_hash(), before) << c.name;
    EXPECT_EQ(w.table.size(), rows) << c.name;
  }
}

// Runs a command that must be accepted and adopts the new table and head.
Table accept(World& w, const Command& cmd) {
  const std::string before = w.table.state_hash();
  CheckResult r = w.check(cmd);
  EXPECT_TRUE(r.accepted()) << cmd.kind().value_or(cmd.tag()) << " refused " << r.refusal;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the lines below from
  // using the table of a refused result.
  if (!r.accepted()) return w.table;
  EXPECT_EQ(w.table.state_hash(), before);
  // The new table records the command under the next seq, so a head at 5 gives 6. This record is
  // what makes a second use of the id cmd_id_reused.
  EXPECT_EQ(r.table->cmd(cmd.cmd_id())->get("seq"), std::to_string(w.head.seq + 1));
  EXPECT_EQ(r.table->cmd_hash(cmd.cmd_id()), cmd.hash());
  w.table = *r.table;
  // Both reads of w.head.seq see the old head, because the new Head is built before it is
  // assigned. The made-up hash is 64 copies of a letter from a to f, so it has the required hex
  // form: seq 5 gives 5 % 6 = 5, 'f', and seq 6 gives 'a'.
  w.head = Head{w.head.seq + 1, std::string(64, static_cast<char>('a' + w.head.seq % 6))};
  return w.table;
}

TEST(CommandCheck, SameTableBuiltInAnotherOrderGivesTheSameNewStateHash) {
  World w;
  const Command cmd = w.perm(w.root, "group.create", {"g9", w.d.fp});
  const CheckResult one = w.check(cmd);
  // The same signed command goes against both tables, so the order in which rows were added is the
  // one thing that differs.
  const CheckResult two = check_command(w.reversed_table(), cmd, w.head, w.received);
  // ASSERT ends the test on a refusal, before the result tables are dereferenced.
  ASSERT_TRUE(one.accepted() && two.accepted());
  EXPECT_EQ(one.table->state_hash(), two.table->state_hash());
  // If this fails as well, the hash itself depends on row order, not just the command's effect.
  EXPECT_EQ(w.reversed_table().state_hash(), w.table.state_hash());
}

TEST(CommandCheck, DecommissionThenReuseOnlyFromTheLaterOfReuseAfterAndTransition) {
  World w;
  // Intake at midnight keeps the two limits apart: reuse_after lands at 00:05:00, while the
  // World's transition holds reuse back until 06:00:00.
  w.received = DAY1;
  const Table t = accept(w, w.perm(w.root, "server.decommission", {"s1"}));
  EXPECT_EQ(t.server("s1")->get("state"), "tomb");
  // Five minutes after intake. The same step from 9999-12-31T23:59:00Z would reach year 10000,
  // hence the bad_format case above.
  EXPECT_EQ(t.server("s1")->get("reuse_after"), "2025-01-01T00:05:00Z");
  EXPECT_FALSE(t.trust("s1", CA_X).has_value());
  // The trust for CA_X goes with the decommission, but the revocation of CA_Y outlives it.
  EXPECT_TRUE(t.revoked("s1", CA_Y).has_value());

  // h1.example now belongs to a tomb, so the answer is no longer hostname_taken but a demand for a
  // statement about the old server.
  EXPECT_EQ(w.check(w.perm(w.a, "server.add", {"g1", "s9", "h1.example", "", "", "", "", ""})).refusal,
            "reuse_needs_statement");
  const std::vector<std::string> reuse = {"g1", "s9", "h1.example", "s1", "h1.example", DAY1, "keys_removed", NONCE};
  w.received = "2025-01-01T05:59:59Z";
  // reuse_after has long passed, so this refusal comes from the transition. One second later the
  // same values are accepted, so the limit itself is allowed.
  EXPECT_EQ(w.check(w.perm(w.root, "server.add", reuse)).refusal, "reuse_too_early");
  w.received = "2025-01-01T06:00:00Z";
  // The refused check above did not spend NONCE, because w.table changes only when accept adopts a
  // result.
  const Table after = accept(w, w.perm(w.root, "server.add", reuse));
  EXPECT_EQ(after.server("s9")->get("state"), "live");
  EXPECT_EQ(after.server("s9")->get("bound"), "0");
  EXPECT_TRUE(after.used("reuse_nonce", NONCE).has_value());
}

TEST(CommandCheck, GroupEffects) {
  World w;
  // A new super admin demotes the old one to user, not admin.
  Table t = accept(w, w.perm(w.root, "group.set_super_admin", {"g1", w.d.fp}));
  EXPECT_EQ(t.member("g1", w.a.fp)->get("role"), "user");
  EXPECT_EQ(t.member("g1", w.d.fp)->get("role"), "super_admin");
  EXPECT_EQ(t.member("g1", w.b.fp)->get("role"), "admin");

  // A group with only a super admin and tomb servers can be deleted; its members go.
  t = accept(w, w.perm(w.root, "group.create", {"g5", w.c.fp}));
  EXPECT_EQ(t.member("g5", w.c.fp)->get("role"), "super_admin");
  // g5 holds just its super admin, who does not stand in the way; g1, with further members, is
  // refused as group_not_empty.
  t = accept(w, w.perm(w.root, "group.delete", {"g5"}));
  // The row stays as a tomb, which keeps the id taken, as with gt in the refusal cases.
  EXPECT_EQ(t.group("g5")->get("state"), "tomb");
  EXPECT_TRUE(t.members_in_group("g5").empty());

  // An admin may make a non-member a user, and remove a user.
  t = accept(w, w.perm(w.b, "member.set_role", {"g1", w.c.fp, "user"}));
  t = accept(w, w.perm(w.b, "member.remove", {"g1", w.c.fp}));
  EXPECT_FALSE(t.member("g1", w.c.fp).has_value());
}

TEST(CommandCheck, ServerAndTrustEffects) {
  World w;
  // The signer has to run both groups: b makes this same move in the refusal cases and gets
  // no_right.
  Table t = accept(w, w.perm(w.a, "server.move", {"s1", "g1", "g2"}));
  EXPECT_EQ(t.server("s1")->get("group_id"), "g2");
  t = accept(w, w.perm(w.a, "server.set_bound", {"s1", "1"}));
  // Root signs here because a may set bound to 1 but gets no_right for setting it back to 0.
  t = accept(w, w.perm(w.root, "server.set_bound", {"s1", "0"}));
  EXPECT_EQ(t.server("s1")->get("bound"), "0");

  // Exactly seven days of validity is allowed; the row records this command's hash.
  w.received = "2025-01-01T12:00:01Z";
  // The attested time must also be later than that of the current CA_X trust, which is DAY1, or
  // the command would be superseded.
  const Command attest = w.perm(w.root, "server.trust_attest", {"s1", CA_X, CA_X, "2025-01-01T12:00:00Z", "2025-01-08T12:00:00Z", "3"});
  t = accept(w, attest);
  EXPECT_EQ(t.trust("s1", CA_X)->get("attestation_cmd_hash"), attest.hash());

  // Revoking keeps an earlier revoked time that is later than the removed trust's.
  t = accept(w, w.perm(w.root, "server.trust_attest", {"s1", CA_Y, CA_Y, "2025-01-01T12:00:01Z", DAY8, "3"}));
  // Written straight into the table without a command, so the head stays put. 13:00:00 is later
  // than the trust's 12:00:01; if the revoke fell back to 12:00:01, an attestation made at
  // 12:30:00 could pass again.
  w.table.put_row(Row::make("row.revoked", {"s1", CA_Y, "2025-01-01T13:00:00Z"}));
  // A revoke must name the current attestation by its command hash or it is superseded. The hash
  // is read first because the revoke removes the row.
  const std::string y_hash = w.table.trust("s1", CA_Y)->get("attestation_cmd_hash");
  t = accept(w, w.perm(w.root, "server.trust_revoke", {"s1", CA_Y, y_hash, "3"}));
  EXPECT_FALSE(t.trust("s1", CA_Y).has_value());
  EXPECT_EQ(t.revoked("s1", CA_Y)->get("max_revoked_attestation_ts"), "2025-01-01T13:00:00Z");
  t = accept(w, w.perm(w.root, "server.trust_revoke", {"s1", CA_X, attest.hash(), "3"}));
  // The revoked time is the attested time of the removed trust, not the intake time 12:00:01 or
  // the end of validity.
  EXPECT_EQ(t.revoked("s1", CA_X)->get("max_revoked_attestation_ts"), "2025-01-01T12:00:00Z");

  const Command done = w.perm(w.root, "chain.transition_done", {DAY1, "2025-01-03T00:00:00Z", CA_X, ""});
  t = accept(w, done);
  EXPECT_EQ(t.transition()->get("transition_cmd_hash"), done.hash());
  // A fresh World already has a transition row, so a count of 1 shows that the new row replaced
  // it.
  EXPECT_EQ(t.all("row.transition").size(), 1u);
}

TEST(CommandCheck, PhoneAndDeviceEffects) {
  World w;
  const Key phone = testing::p256_key();
  // Admin invites a user; the invitation is valid through its last second.
  w.received = DAY8;
  Table t = accept(w, w.phonenroll(w.b, phone, "g1", "user", DAY1, DAY8, NEW_INVITE));
  EXPECT_EQ(t.phone(phone.fp)->get("phone_pubkey_hex"), phone.pub);
  EXPECT_EQ(t.member("g1", phone.fp)->get("role"), "user");
  EXPECT_TRUE(t.used("invite_id", NEW_INVITE).has_value());

  const Key ed = testing::ed25519_key();
  // The phone enrolled just above signs for its own device, which works because accept adopted the
  // table that holds its key.
  t = accept(w, w.devenroll(phone, ed, NONCE));
  EXPECT_EQ(t.device(ed.fp)->get("device_key_type"), "ed25519");
  EXPECT_EQ(t.device(ed.fp)->get("owner_fp"), phone.fp);
  EXPECT_TRUE(t.used("enroll_nonce", NONCE).has_value());

  // The device goes to d first, since phone.remove refuses a phone that still owns one with
  // still_device_owner.
  t = accept(w, w.perm(w.root, "device.set_owner", {ed.fp, w.d.fp}));
  EXPECT_EQ(t.device(ed.fp)->get("owner_fp"), w.d.fp);
  t = accept(w, w.perm(w.root, "phone.remove", {phone.fp}));
  EXPECT_FALSE(t.phone(phone.fp).has_value());
  // The membership goes with the phone; a row left behind would name a phone that is no longer
  // enrolled.
  EXPECT_FALSE(t.member("g1", phone.fp).has_value());
  const Key other = testing::p256_key();
  t = accept(w, w.perm(w.root, "phone.import", {other.pub}));
  EXPECT_TRUE(t.phone(other.fp).has_value());
}

TEST(CommandCheck, MalformedHeadOrIntakeTimeIsTheCallersError) {
  World w;
  const Command cmd = w.perm(w.root, "group.create", {"g9", w.a.fp});
  // A bad head or intake time is no fault of the command, so it is thrown and not returned as a
  // refusal code.
  EXPECT_THAT([&] { check_command(w.table, cmd, Head{5, "abc"}, w.received); },
              ThrowsMessage<ValueError>("head hash must be 64 lowercase hex chars"));
  EXPECT_THROW(check_command(w.table, cmd, w.head, "2025-01-01"), FormatError);
  // UINT64_MAX is 18446744073709551615. One more would wrap to 0 in 64 bits, so the next seq is
  // given as text.
  EXPECT_EQ(next_seq_text(UINT64_MAX), "18446744073709551616");
}

TEST(ParseCommand, ChecksTagSignatureNamesAndBase64) {
  World w;
  const Command made = w.perm(w.root, "group.create", {"g9", w.a.fp});
  // parse_command takes signatures as base64 text, while a Command holds the raw bytes.
  const std::string sig = b64encode(made.signatures().at("sig"));
  const Command parsed = parse_command(made.canonical(), {{"sig", sig}});
  EXPECT_EQ(parsed.hash(), made.hash());
  EXPECT_EQ(parsed.signatures(), made.signatures());
  EXPECT_EQ(parsed.signer_fp(), w.root.fp);
  // Acceptance shows that the parsed signature still verifies, beyond the values being equal.
  EXPECT_TRUE(w.check(parsed).accepted());

  // The set of names must match exactly, so 'extra' is refused although its content is a good
  // signature.
  EXPECT_THAT([&] { parse_command(made.canonical(), {{"sig", sig}, {"extra", sig}}); },
              ThrowsMessage<FormatError>("permv1: expected signatures ['sig'], got ['extra', 'sig']"));
  EXPECT_THAT([&] { parse_command(made.canonical(), {{"sig", sig + "\n"}}); },
              ThrowsMessage<FormatError>("sig: signature sig: base64 must not contain whitespace"));
  // This text is a well-formed row.group, so the tag alone is refused. Parsed input gives
  // FormatError; make_command below has the same message as a ValueError, because there the caller
  // chose the tag.
  EXPECT_THAT([&] { parse_command("row.group|4:ops1|4:live", {}); },
              ThrowsMessage<FormatError>("row.group is not a command"));
  // The key is root's own and could sign this command; the name it is filed under is what is
  // refused.
  EXPECT_THAT([&] { make_command("permv1", made.obj().values(), {{"owner_sig", w.root.pkey.get()}}); },
              ThrowsMessage<ValueError>("permv1: expected signers ['sig']"));
  EXPECT_THAT([&] { make_command("row.group", std::vector<std::string>{"a", "live"}, {}); },
              ThrowsMessage<ValueError>("row.group is not a command"));
}

}  // namespace
}  // namespace ca_service::chain
