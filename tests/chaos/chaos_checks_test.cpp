// The chaos driver's invariant checks, fed with stores and ledgers built to break them, so that
// a long run that reports nothing means the deployment held, not that the checks were blind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ca_service/base/time.h"
#include "chaos/brick_watch.h"
#include "chaos/root_tool.h"
#include "chaos/chain_watch.h"
#include "chaos/sign_checks.h"
#include "chaos/signing_times.h"
#include "chaos/stored_steps.h"
#include "support/chain/chain_pair.h"
#include "support/chain/next_commit.h"
#include "support/chain/replacement_world.h"
#include "support/process.h"

namespace ca_service::testing::chaos {
namespace {

using chain::testing::ChainPair;
using chain::testing::CommandSource;
using chain::testing::NextCommit;
using chain::testing::ReplacementWorld;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StrEq;

// A temporary directory with a pair that already holds its genesis, plus the accepted-command map
// a driver would keep. `dir` has to be declared before `pair`: members are constructed in
// declaration order and destroyed in reverse, so the directory exists before the stores open and
// outlives them.
struct World {
  TempDir dir;
  ChainPair pair{dir.path()};
  CommandSource source;
  CommandHashes accepted;

  World() { pair.genesis(); }
  // Builds the next command on the active's current head, commits it through the pair and books
  // its hash as accepted. Booking it here keeps `accepted` in step with the stores, so a test that
  // wants a mismatch has to add it by hand.
  void commit_both() {
    const chain::Command command = source.next(pair.active().head());
    pair.commit(command);
    accepted[command.cmd_id()] = command.obj().hash();
  }
  // Opens the same two database files the pair is using, so the watch reads what was really
  // committed rather than the pair's objects. Each call gives a watch that has compared nothing
  // yet and starts from the first row.
  ChainWatch watch() { return ChainWatch(dir / "active.db", dir / "standby.db"); }
};

// One watch serves both checks, so the second one finds no new rows. The missing command must
// still be reported, which shows that the accepted map is searched independently of the row
// comparison.
TEST(ChainWatch, ASoundPairPassesAndAnAcceptedCommandMissingFromBothStoresIsReported) {
  World world;
  for (int i = 0; i < 3; ++i) world.commit_both();
  ChainWatch watch = world.watch();
  // With `settled` true the check also demands equal heads, equal state and profile hashes and the
  // resting states of both CAs, so this is the strictest form a sound pair has to pass.
  EXPECT_THAT(watch.check(world.accepted, /*settled=*/true), IsEmpty());

  // Only the map learns of this command; no store ever sees it. The hash is merely well-formed
  // filler, since the lookup by cmd_id fails before any hash could be compared.
  world.accepted["cmd-never"] = std::string(64, 'a');
  EXPECT_THAT(watch.check(world.accepted, false),
              ElementsAre(HasSubstr("cmd-never is missing from the active store"),
                          HasSubstr("cmd-never is missing from the standby store")));
}

// Both cases start from a pair that agrees up to one command after the genesis and then add the
// next record to one store only. The heads end up one apart in either direction, and the two
// directions must give different messages.
TEST(ChainWatch, ReportsAStoreThatCommittedWithoutTheOther) {
  struct Case {
    bool on_active;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, "the active CA committed a record its standby does not hold"},
      {false, "the standby is a record ahead of an active with nothing pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    World world;
    world.commit_both();
    // Prepares everything a commit needs (record, command, ACK, receipt, table) without storing
    // it, so that the test can choose which side gets it.
    const NextCommit next = chain::testing::next_commit(world.pair, world.source);
    // The active's commit also takes the receipt and its signature, which the standby's commit
    // below does not.
    if (c.on_active) {
      world.pair.active().commit_command(next.record, next.record_sig, next.command.obj(),
                                         next.command.signatures(), next.ack.object(),
                                         next.ack.sig(), next.receipt, next.receipt_sig,
                                         next.table);
    } else {
      world.pair.standby_store().commit_standby(next.record, next.record_sig, next.command.obj(),
                                                next.command.signatures(), next.ack.object(),
                                                next.ack.sig(), next.table);
    }
    // `accepted` holds only the first command, which both stores have, so the one-sided command is
    // not reported as missing as well. ElementsAre therefore sees the head violation alone.
    EXPECT_THAT(world.watch().check(world.accepted, false), ElementsAre(HasSubstr(c.message)));
  }
}

// Feeds check_signatures hand-written ledgers per CA together with the certificates each CA
// answered. The rules are per CA: a request may be signed once in a ledger, and each answered
// certificate must be issued in the ledger of the CA that answered it, not in its peer's.
TEST(CheckSignatures, ReportsEachBrokenRuleAndPassesASoundRun) {
  struct Case {
    std::string name;
    Ledgers ledgers;
    std::vector<IssuedAnswer> answered;
    std::string message;  // empty: no violation
  };
  // A LedgerView has two parts: the list of signatures as (request id, time), and the claims as
  // request id to (state, time). The list can hold an id twice, which is how the "signed twice"
  // case is expressed; a claim that is only "reserved" does not back an answer.
  const LedgerView issued_r1{{{"r1", "t"}}, {{"r1", {"issued", "t"}}}};
  const std::vector<Case> cases = {
      {"sound", {{"ca-a", issued_r1}, {"ca-b", {}}}, {{"ca-a", "r1"}}, ""},
      // Each CA keeps its own ledger: when each may sign is the signing-time check's matter.
      {"signed by two CAs", {{"ca-a", issued_r1}, {"ca-b", issued_r1}}, {{"ca-a", "r1"}, {"ca-b", "r1"}}, ""},
      {"signed twice by one", {{"ca-a", {{{"r1", "t"}, {"r1", "t"}}, {}}}}, {},
       "r1 was signed 2 times by ca-a"},
      {"not in the ledger", {{"ca-a", {}}}, {{"ca-a", "r3"}}, "its ledger does not record as issued"},
      {"in another CA's ledger", {{"ca-a", issued_r1}, {"ca-b", {}}}, {{"ca-b", "r1"}},
       "ca-b answered a certificate for r1 that its ledger does not record as issued"},
      {"reserved only", {{"ca-a", {{}, {{"r3", {"reserved", "t"}}}}}}, {{"ca-a", "r3"}},
       "its ledger does not record as issued"},
      {"answered twice", {{"ca-a", issued_r1}}, {{"ca-a", "r1"}, {"ca-a", "r1"}},
       "ca-a answered request id r1 with a certificate twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = check_signatures(c.ledgers, c.answered);
    if (c.message.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      // Contains allows further findings beside the expected one, because a ledger made to break
      // one rule may break another too.
      EXPECT_THAT(found, Contains(HasSubstr(c.message)));
    }
  }
}

// A deployment whose active CA failed over to the standby (epoch 2) and whose survivor then
// took a new CA as its standby (generation 2): three profiles, two active CAs.
struct ReplacedDeployment {
  TempDir dir;
  ReplacementWorld world{dir.path(), 2};
  std::vector<ProfileStep> history;
  SentTimes sent;
  // Made-up sending times, all in the past: the genesis 60 minutes ago, the activation 50 and the
  // replacement commit 40. The ten-minute gaps leave room for a signature one second after an
  // event to fall clearly inside the interval that the event opens.
  SystemTime genesis_sent = std::chrono::system_clock::now() - std::chrono::hours(1);
  SystemTime activation_sent = genesis_sent + std::chrono::minutes(10);
  SystemTime commit_sent = genesis_sent + std::chrono::minutes(20);

  // The order matters: the failover leaves a lone survivor, and only then can a replacement be
  // started, imported by the new CA and committed on both sides.
  ReplacedDeployment() {
    world.fail_over();
    chain::testing::Replacement r = world.start("r-1");
    world.import(r);
    world.commit_both(r);
    // The standby's store is the one to read, since that CA lived through all three profiles:
    // genesis, activation and replacement.
    history = read_profile_history(dir / "standby.db");
    // Guards the indexing below. A fatal gtest assertion cannot be used in a constructor, so each
    // test asserts the size itself before it relies on `history` or `sent`.
    if (history.size() == 3) {
      sent = {{history[0].control_id, genesis_sent},
              {history[1].control_id, activation_sent},
              {history[2].control_id, commit_sent}};
    }
  }
};

// A ledger with one issued request, its signature and its claim carrying the same time, so that
// both parts agree on when it happened.
LedgerView signed_at(const std::string& request_id, SystemTime at) {
  return LedgerView{{{request_id, ca_timestamp(at)}}, {{request_id, {"issued", ca_timestamp(at)}}}};
}

TEST(SigningTimes, TheHistoryNamesWhoWasActiveAndWhichControlObjectMadeEachProfile) {
  ReplacedDeployment d;
  ASSERT_EQ(d.history.size(), 3u);
  EXPECT_EQ(d.history[0].active_ca_id, "ca-active");
  EXPECT_EQ(d.history[0].control_id, "genesis-1");
  EXPECT_EQ(d.history[1].active_ca_id, "ca-standby");
  // The two counters move separately: the activation raises the epoch to 2, while the replacement
  // raises the pair generation to 2 and leaves the same CA active.
  EXPECT_EQ(d.history[1].epoch, "2");
  EXPECT_EQ(d.history[2].active_ca_id, "ca-standby");
  EXPECT_EQ(d.history[2].pair_generation, "2");
  for (const ProfileStep& step : d.history) EXPECT_FALSE(step.control_id.empty());
}

TEST(SigningTimes, ACertificateOrClaimOutsideItsCasActiveTimeIsATwoSignerViolation) {
  ReplacedDeployment d;
  ASSERT_EQ(d.history.size(), 3u);
  // Joins the history with the sending times: ca-active is active from the genesis to the
  // activation, ca-standby from the activation on, across the replacement. ca-new gets no
  // interval, since no profile names it active.
  const ActiveIntervals intervals = active_intervals(d.history, d.sent);
  EXPECT_THAT(intervals.problems, IsEmpty());
  struct Case {
    std::string name;
    std::string ca_id;
    LedgerView ledger;
    std::string message;  // empty: no violation
  };
  // One second past an event is enough to be judged by the new interval. r2, signed at activation
  // + 1 s, is already a violation for ca-active, while r5, at commit + 1 s, is fine for ca-standby
  // because its two profiles follow each other.
  const auto after = [](SystemTime t) { return t + seconds(1); };
  const std::vector<Case> cases = {
      {"the first active before the failover", "ca-active", signed_at("r1", after(d.genesis_sent)), ""},
      {"the first active after the failover", "ca-active", signed_at("r2", after(d.activation_sent)),
       "ca-active signed r2 at"},
      {"the first active before the genesis", "ca-active",
       signed_at("r3", d.genesis_sent - seconds(1)), "outside the time it was the active CA"},
      {"the standby before its activation", "ca-standby", signed_at("r4", after(d.genesis_sent)),
       "ca-standby signed r4"},
      {"the survivor across its replacement", "ca-standby", signed_at("r5", after(d.commit_sent)), ""},
      {"the new CA", "ca-new", signed_at("r6", after(d.commit_sent)),
       "ca-new signed r6 at"},
      {"a claim by the new CA", "ca-new",
       LedgerView{{}, {{"r7", {"reserved", "2030-01-01T00:00:00.000Z"}}}},
       "ca-new claimed r7 at 2030-01-01T00:00:00+00:00, and it was never the active CA"},
      {"an unreadable time", "ca-standby", LedgerView{{{"r8", "yesterday"}}, {}},
       "unreadable time 'yesterday' for r8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = check_signing_times(intervals.intervals, {{c.ca_id, c.ledger}});
    if (c.message.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      // signed_at puts the request in both the signatures and the claims, yet exactly one text is
      // expected, so a request outside its interval must not be reported twice. The r7 case has a
      // claim and no signature, which shows that a mere reservation counts too.
      EXPECT_THAT(found, ElementsAre(HasSubstr(c.message)));
    }
  }
}

TEST(SigningTimes, AProfileMadeByAnObjectTheRootNeverSentIsReported) {
  ReplacedDeployment d;
  ASSERT_EQ(d.history.size(), 3u);
  // Forgets the sending of the activation, the object behind the second profile. The profile is
  // still in the history, so it must surface as a problem instead of silently losing its interval.
  d.sent.erase(d.history[1].control_id);
  const ActiveIntervals intervals = active_intervals(d.history, d.sent);
  EXPECT_THAT(intervals.problems,
              ElementsAre(HasSubstr("naming ca-standby active was made by control object")));
}

// The genesis as the active store holds it: control id "genesis-1" and the genesis object.
StoredClaim genesis_claim(const chain::DecodedObject& ctl1) {
  // The last field is the replacement id, empty here because a genesis belongs to no replacement.
  return {"genesis", "ca-active", StoredClaim::What::CONTROL_OBJECT, "genesis-1", ctl1.hash(), ""};
}

TEST(StoredSteps, AControlObjectReportedStoredMustBeInTheControlLog) {
  TempDir dir;
  ReplacementWorld world(dir.path(), 1);
  const chain::DecodedObject genesis = chain::testing::genesis_ctl1();
  // nullopt means the store bears the claim out; otherwise the result is the text of the
  // violation.
  EXPECT_EQ(check_stored(world.survivor(), genesis_claim(genesis)), std::nullopt);

  // Two ways to be wrong, one field each: the right control id with another hash, then the right
  // hash under an unknown id. Both must fail, so id and hash have to match in the same log entry.
  StoredClaim other_bytes = genesis_claim(genesis);
  other_bytes.object_hash = std::string(64, 'a');
  StoredClaim never_sent = genesis_claim(genesis);
  never_sent.control_id = "activate-9";
  for (const StoredClaim& claim : {other_bytes, never_sent}) {
    SCOPED_TRACE(claim.control_id);
    EXPECT_THAT(check_stored(world.survivor(), claim),
                Optional(HasSubstr("printed \"stored\" from ca-active for genesis, but its control "
                                   "log has no ctl1 " + claim.control_id)));
  }
}

TEST(StoredSteps, AReplacementReportedStoredMustHaveItsImportAndItsAcknowledgement) {
  TempDir dir;
  ReplacementWorld world(dir.path(), 1);
  world.fail_over();
  chain::testing::Replacement r = world.start("r-1");
  world.import(r);
  world.commit_both(r);
  using What = StoredClaim::What;
  const StoredClaim imported{"replace-prepare", "ca-new", What::PREPARE_IMPORTED, "prepare-r-1",
                             r.prepare.object.hash(), "r-1"};
  // The import is looked for in the new CA's store, as that is the CA which printed "stored" for
  // this leg.
  EXPECT_EQ(check_stored(world.fresh(), imported), std::nullopt);
  StoredClaim other_prepare = imported;
  other_prepare.object_hash = std::string(64, 'b');
  EXPECT_THAT(check_stored(world.fresh(), other_prepare),
              Optional(HasSubstr("its replacement r-1 holds another prepare")));

  // The survivor committed, but no acknowledgement was applied: a "stored" for it is false.
  const StoredClaim acknowledged{"replace-commit (acknowledgement)", "ca-standby",
                                 What::ACKNOWLEDGEMENT, "", "", "r-1"};
  // This claim carries no control id and no hash; the replacement id alone leads to the row, and
  // what counts is whether that row holds an acknowledgement. Committed without one, the CA is
  // still RECONFIGURING.
  EXPECT_THAT(check_stored(world.survivor(), acknowledged),
              Optional(HasSubstr("its replacement r-1 (committed) holds no commit acknowledgement; "
                                 "the CA is RECONFIGURING")));
  // Applying the acknowledgement is the only change between the two checks, so it alone turns the
  // same claim from false to true.
  world.survivor().commit_replacement_cack("r-1", r.cack.object, r.cack.sig, std::nullopt);
  EXPECT_EQ(check_stored(world.survivor(), acknowledged), std::nullopt);
}

TEST(StoredSteps, EachLegTheToolPrintedStoredBecomesAClaimAndAStepIsStoredOnlyWithAllItsLegs) {
  using What = StoredClaim::What;
  struct Case {
    std::string step, also_to;
    std::string printed;
    bool stored;
    std::vector<std::pair<std::string, What>> claims;  // (CA, what) per leg printed stored
  };
  // The legs are read from separate status fields: the first target, `also_status` for the second
  // CA and `cack_status` for the acknowledgement. When `to_status` is present it decides the first
  // leg, so a run whose overall status is "not_accepting" can still yield a claim for ca-s.
  const std::vector<Case> cases = {
      {"activate", "", R"({"status":"stored","object_hash":"h"})", true,
       {{"ca-s", What::CONTROL_OBJECT}}},
      {"activate", "", R"({"status":"rejected","code":"wrong_state"})", false, {}},
      {"replace-prepare", "ca-n", R"({"status":"stored","also_status":"not_accepting"})", false,
       {{"ca-s", What::CONTROL_OBJECT}}},
      {"replace-prepare", "ca-n",
       R"({"status":"not_accepting","to_status":"stored","also_status":"not_accepting"})", false,
       {{"ca-s", What::CONTROL_OBJECT}}},
      {"replace-prepare", "ca-n", R"({"status":"stored","also_status":"stored"})", true,
       {{"ca-s", What::CONTROL_OBJECT}, {"ca-n", What::PREPARE_IMPORTED}}},
      // A commit whose acknowledgement never reached the survivor is not a stored step.
      {"replace-commit", "ca-n", R"({"status":"stored","also_status":"stored"})", false,
       {{"ca-s", What::CONTROL_OBJECT}, {"ca-n", What::CONTROL_OBJECT}}},
      {"replace-commit", "ca-n",
       R"({"status":"stored","also_status":"stored","cack_status":"stored"})", true,
       {{"ca-s", What::CONTROL_OBJECT}, {"ca-n", What::CONTROL_OBJECT},
        {"ca-s", What::ACKNOWLEDGEMENT}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.printed);
    ToolRun run;
    run.step = c.step;
    run.to = "ca-s";
    run.also_to = c.also_to;
    // The exit code follows the expected outcome, as a run that stored only some of its legs
    // counts as failed.
    run.exit_code = c.stored ? 0 : 1;
    run.printed = parse_json(c.printed);
    EXPECT_EQ(run.stored(), c.stored);
    // Reduces each claim to its CA and kind. Comparing vectors also fixes the order: first target,
    // second target, acknowledgement.
    std::vector<std::pair<std::string, What>> claims;
    for (const StoredClaim& claim : run.claims()) claims.emplace_back(claim.ca_id, claim.what);
    EXPECT_EQ(claims, c.claims);
  }
}

// The table pins three rules: a restart lock voids every duty, whatever the state; a pending
// command is enough to HOLD but not to SIGN; RECONFIGURING and PREPARED fulfil no duty at all.
TEST(BrickWatch, ADutyIsFulfilledOnlyByItsStatesWithoutTheRestartLock) {
  struct Case {
    std::string ca_state;
    bool locked, inflight;
    bool sign, hold, standby;
  };
  const std::vector<Case> cases = {
      {"READY", false, false, true, true, false},
      {"READY", true, false, false, false, false},
      {"DEGRADED", false, false, true, true, false},
      {"DEGRADED", true, false, false, false, false},
      {"PENDING", false, true, false, true, false},
      {"PENDING", true, true, false, false, false},
      {"RECONFIGURING", false, false, false, false, false},
      {"STANDBY", false, false, false, false, true},
      {"STANDBY", true, false, false, false, false},
      {"PREPARED", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_state + (c.locked ? "+locked" : ""));
    chain::StoreState state;
    state.ca_state = c.ca_state;
    state.restart_lock = c.locked;
    EXPECT_EQ(fulfils(Duty::SIGN, state, c.inflight), c.sign);
    EXPECT_EQ(fulfils(Duty::HOLD, state, c.inflight), c.hold);
    EXPECT_EQ(fulfils(Duty::STANDBY, state, c.inflight), c.standby);
  }
  // A store that yields no state fulfils nothing.
  EXPECT_FALSE(fulfils(Duty::STANDBY, std::nullopt, false));
}

// Time is passed in as an argument, so the 90 s bound is tested without waiting. observe() gives a
// text only once a duty is overdue; nullopt can mean either "still within the bound" or
// "fulfilled", and waiting() tells the two apart.
TEST(BrickWatch, ALockedDegradedCaIsBrickedOnceTheBoundHasPassedSinceItsLastEvent) {
  TempDir dir;
  ReplacementWorld world(dir.path(), 1);
  world.fail_over();
  chain::PermStore& alone = world.survivor();
  alone.set_restart_lock(true);  // restarted, with no standby to reconcile with
  BrickWatch watch(seconds(90));
  const BrickWatch::Clock::time_point t0{};
  watch.expect("ca-standby", Duty::HOLD, "its restart", t0);
  EXPECT_EQ(watch.observe("ca-standby", alone.state(), false, t0 + seconds(89)), std::nullopt);
  // Another restart starts the bound again.
  watch.expect("ca-standby", Duty::HOLD, "its second restart", t0 + seconds(60));
  // 120 s after the first restart but only 60 s after the second, so the bound now runs out at t0
  // + 150 s.
  EXPECT_EQ(watch.observe("ca-standby", alone.state(), false, t0 + seconds(120)), std::nullopt);
  // At t0 + 151 s the duty is 91 s old, counted from the second restart at t0 + 60 s, which is the
  // figure and the reason the text must name.
  EXPECT_THAT(watch.observe("ca-standby", alone.state(), false, t0 + seconds(151)),
              Optional(StrEq("ca-standby is bricked: it should sign or hold its command but is "
                             "DEGRADED+locked 91 s after its second restart")));
  EXPECT_THAT(watch.waiting(), IsEmpty());  // reported once

  // Unlocked, it signs again and the watch is done with it.
  alone.set_restart_lock(false);
  // The report ended the earlier duty, so a new one has to be set before the unlocked CA can be
  // observed again. DEGRADED without the lock fulfils HOLD at once, well before the bound.
  watch.expect("ca-standby", Duty::HOLD, "its third restart", t0);
  EXPECT_EQ(watch.observe("ca-standby", alone.state(), false, t0 + seconds(5)), std::nullopt);
  EXPECT_THAT(watch.waiting(), IsEmpty());
}

}  // namespace
}  // namespace ca_service::testing::chaos
