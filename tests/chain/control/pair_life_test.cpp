// Whole lives of a CA pair in one process, three CAs over three store files: genesis, commands,
// the loss of the active CA and the activation of its standby, and a new CA brought in by
// replacement, until the surviving CA and the new standby hold the same chain row for row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/intake/reconcile.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::DecodedObject;
using testing::make_ctl1;
using testing::pair_keys;

constexpr const char* RID = "replace-1";

// One CA: its store file, record key, standby role and control side; `intake` while active.
struct Ca {
  Ca(const std::filesystem::path& db, const testing::Key& key, SnapshotPort* snapshots = nullptr)
      : store(db),
        signer(testing::signer_of(key)),
        standby_role(store, signer, pair_keys().root.fp),
        node(store, signer, snapshots) {}

  // The intake of an active CA; `after_transition` as the wiring passes it after a role change.
  void make_active(bool after_transition) {
    intake = std::make_unique<PermIntake>(
        store, signer, node.peer, [] { return std::string(testing::RECEIVED); }, steady_seconds(),
        node.lock, after_transition);
  }

  PermStore store;
  SoftwareRecordSigner signer;
  StandbyCA standby_role;
  testing::ControlNode node;
  std::unique_ptr<PermIntake> intake;
};

// The restart reconcile of `active` against `standby`: both hold the same head, so the lock clears.
void reconcile_and_unlock(Ca& active, Ca& standby) {
  const StoreState state = *active.store.state();
  const QueryFields fields = testing::restart_reconcile_fields(state);
  const Query query = active.intake->new_challenge("restart_reconcile", fields);
  const VerifiedAnswer answer =
      active.intake->verify_challenge(standby.node.responder.answer(query));
  ASSERT_EQ(reconcile(active.store.head(), active.store.inflight(), answer).kind,
            ReconcileOutcome::CLEAR);
  active.intake->clear_restart_lock_after_reconcile(answer);
  ASSERT_FALSE(active.store.state()->restart_lock);
}

template <class Result>
bool holds(const IntakeResult& result) {
  return std::holds_alternative<Result>(result);
}

class PairLife : public ::testing::TestWithParam<bool> {
 protected:
  bool command_in_flight() const { return GetParam(); }

  // Submits the next command on `ca` and expects its receipt.
  void commit_next(Ca& ca) {
    const chain::Command command = source.next(ca.store.head());
    const IntakeResult result = ca.intake->submit(command.canonical(), command.signatures());
    ASSERT_TRUE(holds<StoredReceipt>(result)) << source.last_kind();
  }

  ca_service::testing::TempDir dir;
  testing::CommandSource source;
  Ca a{dir / "a.db", pair_keys().active};
  Ca b{dir / "b.db", pair_keys().standby};
  SnapshotResponder b_snapshots{b.store};
  LocalSnapshotPort b_port{b_snapshots};
  Ca n{dir / "n.db", pair_keys().other, &b_port};
};

TEST_P(PairLife, GenesisFailoverAndReplacementKeepOneChain) {
  // Genesis on A, acknowledged by B; A starts locked and reconciles with B.
  a.node.peer.connect(&b.standby_role);
  const DecodedObject genesis = testing::genesis_ctl1();
  ASSERT_EQ(a.node.send(genesis).status(), ControlResult::STORED);
  a.make_active(false);
  ASSERT_TRUE(a.store.state()->restart_lock);
  reconcile_and_unlock(a, b);
  for (int i = 0; i < 6; ++i) commit_next(a);
  testing::expect_same_chain(a.store, b.store);

  // A is lost. The root asks B for an activation nonce and activates it.
  a.node.peer.connect(nullptr);
  const std::string floor = b.node.answered_nonce("activate_floor");
  ASSERT_EQ(b.node.send(make_ctl1("activate", testing::activate_fields(b.store, floor))).status(),
            ControlResult::STORED);
  ASSERT_EQ(b.store.state()->ca_state, "DEGRADED");
  b.make_active(true);  // rebuilt after the role change with the lock clear

  // Without a standby: trust actions are refused, other commands wait.
  const chain::Command attest = testing::trust_attest(b.store.head(), "attest-1");
  const IntakeResult refused = b.intake->submit(attest.canonical(), attest.signatures());
  ASSERT_TRUE(holds<Refused>(refused));
  EXPECT_EQ(std::get<Refused>(refused).code, "degraded");
  std::optional<chain::Command> waiting;
  if (command_in_flight()) {
    waiting = source.next(b.store.head());
    ASSERT_TRUE(holds<Pending>(b.intake->submit(waiting->canonical(), waiting->signatures())));
    ASSERT_EQ(b.store.state()->ca_state, "PENDING");
  }

  // N is brought in: begin, prepare (N fetches, verifies and imports B's snapshot), commit.
  const std::string begin_nonce = b.node.answered_nonce("begin_check");
  ASSERT_EQ(b.node.send(make_ctl1("replace.begin", testing::begin_fields(b.store, RID, begin_nonce)))
                .status(),
            ControlResult::STORED);
  const std::string prepare_nonce = b.node.answered_nonce("prepare_floor", RID);
  const DecodedObject prepare = make_ctl1(
      "replace.prepare",
      testing::prepare_fields(b.store, RID, prepare_nonce, pair_keys().other, "ca-new"));
  ASSERT_EQ(b.node.send(prepare).status(), ControlResult::STORED);
  const ControlResult ready = n.node.send(prepare);
  ASSERT_EQ(ready.status(), ControlResult::STORED);
  const DecodedObject commit =
      make_ctl1("replace.commit", testing::commit_fields(b.store, RID, ready.object()->hash()));
  ControlAttachments attached = {{"ready", {ready.object()->canonical(), *ready.sig()}}};
  ASSERT_EQ(b.node.send(commit, attached).status(), ControlResult::STORED);
  const ControlResult cack = n.node.send(commit);
  ASSERT_EQ(cack.status(), ControlResult::STORED);
  ASSERT_EQ(n.store.state()->ca_state, "STANDBY");
  attached["cack"] = {cack.object()->canonical(), *cack.sig()};
  ASSERT_EQ(b.node.send(commit, attached).status(), ControlResult::STORED);

  b.node.peer.connect(&n.standby_role);
  b.make_active(true);
  if (command_in_flight()) {
    // The command in flight was signed again on the new profile and waits for N's ACK; N holds
    // it as a waiting pending, which keeps N from being activated meanwhile.
    ASSERT_EQ(b.store.state()->ca_state, "PENDING");
    const std::optional<StoredInflight> inflight = b.store.inflight();
    ASSERT_TRUE(inflight);
    const DecodedObject record = chain::decode(inflight->record_canonical);
    EXPECT_EQ(record.get("pair_generation"), "2");
    EXPECT_EQ(record.get("epoch"), "3");
    EXPECT_EQ(record.get("received_at"), testing::RECEIVED);
    ASSERT_TRUE(n.store.waiting_pending());
    const std::string n_floor = n.node.answered_nonce("activate_floor");
    // (N's control log, copied from B, already holds B's "activate-1".)
    testing::CtlFields activate = testing::activate_fields(n.store, n_floor);
    activate["control_id"] = "activate-n";
    const ControlResult refused_activation = n.node.send(make_ctl1("activate", activate));
    ASSERT_EQ(refused_activation.status(), ControlResult::REJECTED);
    EXPECT_EQ(refused_activation.object()->get("code"), "wrong_state");

    const IntakeResult retried = b.intake->retry_pending();
    ASSERT_TRUE(holds<StoredReceipt>(retried));
    EXPECT_EQ(std::get<StoredReceipt>(retried).cmd_id, waiting->cmd_id());
    EXPECT_FALSE(n.store.waiting_pending());
  }
  ASSERT_EQ(b.store.state()->ca_state, "READY");

  // Commands continue with N as the standby.
  for (int i = 0; i < 6; ++i) commit_next(b);
  testing::expect_same_chain(b.store, n.store);
  testing::expect_store_sound(b.store);
}

INSTANTIATE_TEST_SUITE_P(CommandInFlightAtBegin, PairLife, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InFlight" : "Idle"; });

}  // namespace
}  // namespace ca_service::chain
