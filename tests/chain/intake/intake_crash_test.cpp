// The active CA killed with SIGKILL at each step of a command's intake, in a real process over
// real store files, then started again: the restart lock is set, the reconcile with the standby
// decides as its table says, the command commits exactly once, and both stores agree.

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <variant>

#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/intake/reconcile.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using testing::pair_keys;

std::string child_input(const chain::Command& command) {
  std::string input = base64_encode(command.canonical()) + "\n";
  for (const auto& [name, sig] : command.signatures()) {
    input += name + " " + base64_encode(sig) + "\n";
  }
  return input;
}

struct Step {
  std::string name;
  std::string_view outcome;  // of the reconcile after the restart
  bool pending_after_restart;
};

TEST(IntakeCrashMatrix, EveryKilledStepRecoversToOneCommitOnBothCas) {
  const std::vector<Step> steps = {
      {"before_write_ahead", ReconcileOutcome::CLEAR, false},
      {"after_write_ahead", ReconcileOutcome::CLEAR, true},
      {"after_standby_commit", ReconcileOutcome::APPLY_ONE, true},
      {"after_commit", ReconcileOutcome::CLEAR, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ca_service::testing::TempDir dir;
    testing::CommandSource source;
    std::int64_t before = 0;
    std::optional<chain::Command> command;
    {
      testing::ChainPair pair(dir.path());
      pair.genesis();
      for (int i = 0; i < 4; ++i) pair.commit(source.next(pair.active().head()));
      before = pair.active().state()->head_seq;
      command = source.next(pair.active().head());
    }

    const ca_service::testing::CommandResult killed = ca_service::testing::run_command(
        {INTAKE_CRASH_CHILD, dir.path().string(), step.name}, child_input(*command));
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;

    // The restart: a new process image of the active CA over the same files.
    PermStore active(dir / "active.db");
    PermStore standby_store(dir / "standby.db");
    const SoftwareRecordSigner active_signer = testing::signer_of(pair_keys().active);
    const SoftwareRecordSigner standby_signer = testing::signer_of(pair_keys().standby);
    StandbyCA standby(standby_store, standby_signer, pair_keys().root.fp);
    IntakeLock lock;
    PermIntake intake(active, active_signer, standby,
                      [] { return std::string(testing::RECEIVED); }, steady_seconds(), lock);
    ASSERT_TRUE(active.state()->restart_lock);
    EXPECT_EQ(active.state()->ca_state == "PENDING", step.pending_after_restart);
    const IntakeResult locked = intake.submit(command->canonical(), command->signatures());
    if (step.name != "after_commit") {
      EXPECT_TRUE(std::holds_alternative<NotAccepting>(locked));
    } else {
      // A committed command is answered with its receipt even while locked.
      EXPECT_TRUE(std::holds_alternative<StoredReceipt>(locked));
    }

    const StoreState state = *active.state();
    const QueryFields fields = testing::restart_reconcile_fields(state);
    QueryResponder responder(standby_store, standby_signer);
    const VerifiedAnswer answer =
        intake.verify_challenge(responder.answer(intake.new_challenge("restart_reconcile", fields)));
    const ReconcileOutcome outcome = reconcile(active.head(), active.inflight(), answer);
    ASSERT_EQ(outcome.kind, step.outcome) << outcome.reason;
    if (outcome.kind == ReconcileOutcome::APPLY_ONE) {
      const StoredReceipt applied = intake.apply_reconcile(answer);
      EXPECT_EQ(applied.cmd_id, command->cmd_id());
      EXPECT_TRUE(active.state()->restart_lock);  // cleared only by the next step
    }
    intake.clear_restart_lock_after_reconcile(answer);
    ASSERT_FALSE(active.state()->restart_lock);
    if (active.state()->ca_state == "PENDING") {
      ASSERT_TRUE(std::holds_alternative<StoredReceipt>(intake.retry_pending()));
    }

    // Submitting the command now commits it (or answers its receipt): once, on both CAs.
    const IntakeResult first = intake.submit(command->canonical(), command->signatures());
    const IntakeResult second = intake.submit(command->canonical(), command->signatures());
    ASSERT_TRUE(std::holds_alternative<StoredReceipt>(first));
    ASSERT_TRUE(std::holds_alternative<StoredReceipt>(second));
    EXPECT_EQ(std::get<StoredReceipt>(first).canonical(), std::get<StoredReceipt>(second).canonical());
    EXPECT_EQ(std::get<StoredReceipt>(first).sig, std::get<StoredReceipt>(second).sig);
    EXPECT_EQ(active.state()->head_seq, before + 1);
    EXPECT_EQ(active.state()->ca_state, "READY");
    testing::expect_same_chain(active, standby_store);
    testing::expect_store_sound(active);
  }
}

}  // namespace
}  // namespace ca_service::chain
