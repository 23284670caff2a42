// The chaos driver's invariant checks, fed with pairs and ledgers that break them, so that a
// long run that reports nothing means the pair held, not that the checks were blind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chaos/chain_watch.h"
#include "chaos/sign_checks.h"
#include "support/chain/chain_pair.h"
#include "support/chain/next_commit.h"
#include "support/process.h"

namespace ca_service::testing::chaos {
namespace {

using chain::testing::ChainPair;
using chain::testing::CommandSource;
using chain::testing::NextCommit;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct World {
  TempDir dir;
  ChainPair pair{dir.path()};
  CommandSource source;
  CommandHashes accepted;

  World() { pair.genesis(); }
  void commit_both() {
    const chain::Command command = source.next(pair.active().head());
    pair.commit(command);
    accepted[command.cmd_id()] = command.obj().hash();
  }
  ChainWatch watch() { return ChainWatch(dir / "active.db", dir / "standby.db"); }
};

TEST(ChainWatch, ASoundPairPassesAndAnAcceptedCommandMissingFromBothStoresIsReported) {
  World world;
  for (int i = 0; i < 3; ++i) world.commit_both();
  ChainWatch watch = world.watch();
  EXPECT_THAT(watch.check(world.accepted, /*settled=*/true), IsEmpty());

  world.accepted["cmd-never"] = std::string(64, 'a');
  EXPECT_THAT(watch.check(world.accepted, false),
              ElementsAre(HasSubstr("cmd-never is missing from the active store"),
                          HasSubstr("cmd-never is missing from the standby store")));
}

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
    const NextCommit next = chain::testing::next_commit(world.pair, world.source);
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
    EXPECT_THAT(world.watch().check(world.accepted, false), ElementsAre(HasSubstr(c.message)));
  }
}

TEST(CheckSignatures, ReportsEachBrokenRuleAndPassesASoundRun) {
  struct Case {
    std::string name;
    LedgerView active, standby;
    std::vector<IssuedAnswer> answered;
    std::string message;  // empty: no violation
  };
  const LedgerView issued_r1{{"r1"}, {{"r1", "issued"}}};
  const std::vector<Case> cases = {
      {"sound", issued_r1, {}, {{"ca-active", "r1"}}, ""},
      {"standby signs", {}, issued_r1, {}, "the standby issued a certificate for r1"},
      {"standby claims", {}, {{}, {{"r2", "reserved"}}}, {}, "the standby claimed request id r2"},
      {"signed twice", {{"r1", "r1"}, {{"r1", "issued"}}}, {}, {}, "r1 was signed 2 times"},
      {"not in the ledger", {}, {}, {{"ca-active", "r3"}}, "its ledger does not record as issued"},
      {"reserved only", {{}, {{"r3", "reserved"}}}, {}, {{"ca-active", "r3"}},
       "its ledger does not record as issued"},
      {"answered twice", issued_r1, {}, {{"ca-active", "r1"}, {"ca-active", "r1"}},
       "r1 was answered with a certificate twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = check_signatures(c.active, c.standby, "ca-active", c.answered);
    if (c.message.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      EXPECT_THAT(found, Contains(HasSubstr(c.message)));
    }
  }
}

}  // namespace
}  // namespace ca_service::testing::chaos
