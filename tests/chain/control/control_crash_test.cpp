// The control channel killed with SIGKILL at each step of a CA pair's life, in a real process
// over real store files: the genesis, the activation of the standby, and every step of the
// replacement that follows on the survivor and on the new CA, each before its transaction and
// after it (its answer lost). Every CA then starts again over the same files, the root resends
// what it had sent as its tool does, and the life goes on to its end: the survivor READY with
// the new CA as its STANDBY, both holding one chain row for row, and no "stored" answer for a
// step the stores do not show.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/chain/control_life.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using testing::ControlLife;
using Step = ControlLife::Step;

struct Row {
  Step step;
  std::string point;
  bool in_flight;
};

std::vector<Row> matrix() {
  std::vector<Row> rows = {{Step::GENESIS, "after_ack", false}};
  for (const Step step : ControlLife::steps()) {
    const bool replacement = step != Step::GENESIS && step != Step::ACTIVATE;
    for (const bool in_flight : {false, true}) {
      if (in_flight && !replacement) continue;
      // Without a command in flight the acknowledgement is taken without a signature.
      if (step != Step::CACK || in_flight) rows.push_back({step, "before_commit", in_flight});
      rows.push_back({step, "after_commit", in_flight});
    }
  }
  return rows;
}

std::string label_of(const Row& row) {
  return std::string(ControlLife::name(row.step)) + "/" + row.point +
         (row.in_flight ? "/in_flight" : "");
}

// Kills the life at the row's point, starts every CA again and finishes the life.
void kill_and_finish(const Row& row) {
  ca_service::testing::TempDir dir;
  const ca_service::testing::CommandResult killed = ca_service::testing::run_command(
      {CONTROL_CRASH_CHILD, dir.path().string(), std::string(ControlLife::name(row.step)),
       row.point, row.in_flight ? "in_flight" : "idle"});
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;

  // Every CA starts again, later on the chain's clock, over the same files.
  ControlLife::Options options;
  options.in_flight = row.in_flight;
  options.now = "2025-01-02T00:05:00Z";
  ControlLife life(dir.path(), options);
  EXPECT_EQ(life.done(row.step), row.point == "after_commit");
  std::string resent;
  ASSERT_NO_THROW(resent = life.resend(row.step).status());
  ASSERT_EQ(resent, ControlResult::STORED);
  ASSERT_NO_THROW(life.run_until(std::nullopt));

  const StoreState survivor = *life.b().state();
  EXPECT_EQ(survivor.ca_state, "READY");
  EXPECT_FALSE(survivor.restart_lock);
  EXPECT_EQ(life.n().state()->ca_state, "STANDBY");
  life.command();
  testing::expect_same_chain(life.b(), life.n());
  testing::expect_store_sound(life.b());
}

TEST(ControlCrashMatrix, EveryKilledStepIsFinishedByTheRootsResendAndThePairEndsWhole) {
  for (const Row& row : matrix()) {
    SCOPED_TRACE(label_of(row));
    kill_and_finish(row);
  }
}

}  // namespace
}  // namespace ca_service::chain
