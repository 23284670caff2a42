#include "ca_service/app/perm_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ca_service/chain/store/perm_store.h"
#include "support/chain/chain_pair.h"
#include "support/process.h"

namespace ca_service {
namespace {

using chain::testing::pair_keys;

// A chain pair's stores on disk; the wiring opens one of them as its own.
class PermWiringTest : public ::testing::Test {
 protected:
  PermWiringTest() {
    chain::testing::ChainPair pair(dir.path());
    pair.genesis();
    chain::testing::CommandSource source;
    pair.commit(source.next(pair.active().head()));
  }

  std::shared_ptr<PermWiring> wire(const std::string& db, const chain::testing::Key& key) {
    CAConfig config;
    config.permchain_enabled = true;
    config.permchain_db_path = (dir.path() / db).string();
    config.permchain_root_fp = pair_keys().root.fp;
    return PermWiring::create(
        config, std::make_unique<chain::SoftwareRecordSigner>(chain::testing::signer_of(key)));
  }

  testing::TempDir dir;
};

const Json GARBAGE = {{"type", "x"}, {"request_id", "r-1"}, {"canonical", 5}, {"signatures", 1}};

Json closed(const char* type) {
  return {{"type", type}, {"request_id", "r-1"}, {"status", "not_accepting"}};
}

TEST_F(PermWiringTest, FlagOffBuildsNothing) {
  EXPECT_EQ(PermWiring::create(CAConfig{}, nullptr), nullptr);
}

TEST_F(PermWiringTest, EachStoredStateGivesItsRoleHandlersAndGate) {
  struct Case {
    std::string name;
    std::string db;
    const chain::testing::Key* key;
    PermWiring::Role role;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unopenable", "missing/perm.db", &pair_keys().active, PermWiring::Role::CLOSED,
       "permission chain store is unavailable"},
      {"empty", "empty.db", &pair_keys().active, PermWiring::Role::EMPTY,
       "permission chain has no genesis"},
      {"standby", "standby.db", &pair_keys().standby, PermWiring::Role::STANDBY,
       "permission chain is STANDBY"},
      // Every start of an active CA sets the restart lock.
      {"active", "active.db", &pair_keys().active, PermWiring::Role::ACTIVE,
       "permission chain restart lock is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<PermWiring> wiring = wire(c.db, *c.key);
    ASSERT_TRUE(wiring);
    EXPECT_EQ(wiring->role(), c.role);
    EXPECT_EQ(wiring->sign_gate()->refusal_reason(), c.reason);
    EXPECT_EQ(wiring->handle_snapshot(GARBAGE), closed("perm_snapshot_response"));
    if (c.role != PermWiring::Role::ACTIVE) {
      EXPECT_EQ(wiring->handle_command(GARBAGE), closed("perm_command_response"));
    }
    if (c.role == PermWiring::Role::CLOSED || c.role == PermWiring::Role::EMPTY) {
      EXPECT_EQ(wiring->handle_query(GARBAGE), closed("perm_query_response"));
    }
    if (c.role == PermWiring::Role::ACTIVE || c.role == PermWiring::Role::CLOSED) {
      EXPECT_EQ(wiring->handle_ack(GARBAGE), closed("perm_ack_response"));
    }
  }
}

TEST_F(PermWiringTest, GateFollowsTheActiveStoreAndCommandsDecodeByTheTransportRules) {
  const std::shared_ptr<PermWiring> wiring = wire("active.db", pair_keys().active);
  chain::PermStore store(dir.path() / "active.db");
  // Locked: a committed command would still get its receipt, anything else not_accepting.
  EXPECT_EQ(wiring->handle_command(GARBAGE)["status"], "not_accepting");

  store.set_restart_lock(false);
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "");
  // A canonical that is not text reaches the intake as empty bytes: a signed bad_format.
  const Json refused = wiring->handle_command(GARBAGE);
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_EQ(refused["code"], "bad_format");
  EXPECT_EQ(refused["request_id"], "r-1");

  store.set_ca_state("DEGRADED");
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "");
  store.set_ca_state("PENDING");
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "permission chain is PENDING");
  store.set_pending("cmd-x", std::string(64, 'a'), chain::testing::RECEIVED);
  store.set_ca_state("READY");
  const chain::StoreState state = *store.state();
  chain::testing::CommandSource source;
  const chain::Command command = source.next(store.head());
  store.begin_inflight(command.cmd_id(), command.hash(), state.head_seq, state.head_hash,
                       as_bytes("r"), as_bytes("s"), command.canonical(), command.signatures(),
                       store.table(), chain::testing::RECEIVED);
  store.set_ca_state("READY");
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "permission chain has an inflight command");

  // Control attachments are decoded strictly; a malformed set never reaches the control intake.
  const Json control = {{"type", "perm_control_request"},
                        {"request_id", "r-1"},
                        {"canonical", "AAAA"},
                        {"attachments", {{"ready", {{"canonical", "AAAA"}}}}}};
  EXPECT_EQ(wiring->handle_control(control), closed("perm_control_response"));
}

}  // namespace
}  // namespace ca_service
