/*
 * Starts the permission wiring on stores that a chain pair left on disk and checks the role it
 * takes, the reason its sign gate gives and how its message handlers answer. Every test goes
 * through PermWiring::create, where the configuration, the state of the store and the record key
 * decide the outcome. Some tests alter the database before the start to make it fail, others
 * change it afterwards through a second connection to see whether the gate follows. An empty
 * refusal reason means that signing is allowed.
 */
#include "ca_service/app/perm_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ca_service/app/record_key.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/core/sqlite.h"
#include "core/log_capture.h"
#include "support/chain/chain_pair.h"
#include "support/process.h"

namespace ca_service {
namespace {

using chain::testing::pair_keys;

// A chain pair's stores on disk; the wiring opens one of them as its own.
class PermWiringTest : public ::testing::Test {
 protected:
  // Leaves stores with a genesis and one committed command. The pair is local to the constructor,
  // so the tests work on its files in `dir`, not on its live objects.
  PermWiringTest() {
    chain::testing::ChainPair pair(dir.path());
    pair.genesis();
    chain::testing::CommandSource source;
    pair.commit(source.next(pair.active().head()));
  }

  // `db` is relative to the test's directory and need not exist: "empty.db" is a new name there,
  // and "missing/perm.db" lies in a directory that was never made.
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

// Only the field types are wrong: `canonical` is a number and `signatures` is not a list. The
// request id is valid, so a reply can still carry it.
const Json GARBAGE = {{"type", "x"}, {"request_id", "r-1"}, {"canonical", 5}, {"signatures", 1}};

// Callers compare the whole object, so a reply with any further field, such as a refusal code,
// does not count as closed.
Json closed(const char* type) {
  return {{"type", type}, {"request_id", "r-1"}, {"status", "not_accepting"}};
}

TEST_F(PermWiringTest, FlagOffBuildsNothing) {
  // With the flag off no signer is needed, so a null one is accepted and the result is a null
  // pointer, not a closed wiring.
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
    // The active role is left out because its answer to a command depends on the restart lock; the
    // gate test below covers it both locked and unlocked.
    if (c.role != PermWiring::Role::ACTIVE) {
      EXPECT_EQ(wiring->handle_command(GARBAGE), closed("perm_command_response"));
    }
    // These two roles have no chain from which a query could be answered.
    if (c.role == PermWiring::Role::CLOSED || c.role == PermWiring::Role::EMPTY) {
      EXPECT_EQ(wiring->handle_query(GARBAGE), closed("perm_query_response"));
    }
    if (c.role == PermWiring::Role::ACTIVE || c.role == PermWiring::Role::CLOSED) {
      EXPECT_EQ(wiring->handle_ack(GARBAGE), closed("perm_ack_response"));
    }
  }
}

// A store that says READY with the restart lock clear is what an old active CA holds after its
// standby was activated in its place. If anything the active role needs fails at start-up, the
// CA can neither lock nor reconcile, so it must not sign on the strength of that READY.
TEST_F(PermWiringTest, AnActiveCaWhoseRoleFailsAtStartUpRefusesToSignAndSaysWhy) {
  const std::string started = "permission chain active CA did not start: ";
  struct Case {
    std::string name;
    std::string sql;  // run on the store before the start
    std::function<std::unique_ptr<chain::RecordSigner>()> signer;
    std::string reason;  // after `started`
  };
  // Returns a factory, since each start takes ownership of its signer. The factory keeps a
  // reference to the key, so the key must outlive the table of cases.
  const auto signer_of = [](const chain::testing::Key& key) {
    return [&key] {
      return std::unique_ptr<chain::RecordSigner>(
          std::make_unique<chain::SoftwareRecordSigner>(chain::testing::signer_of(key)));
    };
  };
  // The first two cases leave the store alone and spoil only the signer. The third has the right
  // signer, but its trigger aborts any update of `restart_lock`, so the store still opens and
  // reads normally while the lock cannot be set.
  const std::vector<Case> cases = {
      {"record key unreadable", "",
       [] { return unusable_record_signer("the CA record key cannot be used: gone"); },
       "the CA record key cannot be used: gone"},
      {"record key of another CA", "", signer_of(pair_keys().standby),
       "the record signer does not match the active CA record key"},
      {"restart lock cannot be written",
       "CREATE TRIGGER lock_refused BEFORE UPDATE OF restart_lock ON perm_state "
       "BEGIN SELECT RAISE(ABORT, 'the disk refuses the lock'); END",
       signer_of(pair_keys().active), "the disk refuses the lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` refers to an element of the vector, so the address difference is its index: the cases
    // use active-0.db, active-1.db and active-2.db.
    const std::string db = "active-" + std::to_string(&c - cases.data()) + ".db";
    // A fresh copy for each case keeps a trigger or a lock left by one start from affecting the
    // next.
    std::filesystem::copy_file(dir.path() / "active.db", dir.path() / db);
    if (!c.sql.empty()) core::Connection((dir.path() / db).string()).exec(c.sql);
    // The lock must be clear beforehand, or the refusal could come from the stored lock and prove
    // nothing about the failed start.
    ASSERT_FALSE(chain::PermStore(dir.path() / db).state()->restart_lock);

    // Capture has to begin before `create`, because the message is logged during start-up.
    testing::LogCapture logs;
    CAConfig config;
    config.permchain_enabled = true;
    config.permchain_db_path = (dir.path() / db).string();
    config.permchain_root_fp = pair_keys().root.fp;
    const std::shared_ptr<PermWiring> wiring = PermWiring::create(config, c.signer());
    const std::string refusal = wiring->sign_gate()->refusal_reason();
    EXPECT_THAT(refusal, ::testing::StartsWith(started));
    EXPECT_THAT(refusal, ::testing::HasSubstr(c.reason));
    EXPECT_EQ(wiring->handle_command(GARBAGE), closed("perm_command_response"));
    bool logged = false;
    for (const std::string& line : logs.lines()) {
      logged |= line.find("SSH signing is refused") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(PermWiringTest, AStateUnreadableAtStartUpKeepsSigningClosedOnceItReadsAgain) {
  const std::filesystem::path db = dir.path() / "active.db";
  // SQLite accepts a view over a table that does not exist and fails only when the view is read.
  // The file therefore still opens, while every read of the state fails.
  core::Connection(db.string())
      .exec("ALTER TABLE perm_state RENAME TO perm_state_kept; "
            "CREATE VIEW perm_state AS SELECT * FROM no_such_table");
  const std::shared_ptr<PermWiring> wiring = wire("active.db", pair_keys().active);
  EXPECT_EQ(wiring->role(), PermWiring::Role::CLOSED);
  EXPECT_THAT(wiring->sign_gate()->refusal_reason(),
              ::testing::StartsWith("permission chain store is unreadable: "));

  core::Connection(db.string())
      .exec("DROP VIEW perm_state; ALTER TABLE perm_state_kept RENAME TO perm_state");
  // The text differs from the one above: the store reads again, but the gate still holds the
  // start-up failure against it. Repairing the store does not reopen signing in a running CA.
  EXPECT_THAT(wiring->sign_gate()->refusal_reason(),
              ::testing::StartsWith("permission chain state was unreadable at start-up: "));
}

TEST_F(PermWiringTest, GateFollowsTheActiveStoreAndCommandsDecodeByTheTransportRules) {
  const std::shared_ptr<PermWiring> wiring = wire("active.db", pair_keys().active);
  // A second handle on the file the wiring has open. The changes made through it show at the next
  // gate call, without building the wiring again.
  chain::PermStore store(dir.path() / "active.db");
  // Locked: a committed command would still get its receipt, anything else not_accepting.
  EXPECT_EQ(wiring->handle_command(GARBAGE)["status"], "not_accepting");

  // Clears the lock that starting the active role has just set. The same garbage command then gets
  // a refusal with a code where it got not_accepting before.
  store.set_restart_lock(false);
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "");
  // A canonical that is not text reaches the intake as empty bytes: a signed bad_format.
  const Json refused = wiring->handle_command(GARBAGE);
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_EQ(refused["code"], "bad_format");
  EXPECT_EQ(refused["request_id"], "r-1");

  store.set_ca_state("DEGRADED");
  // DEGRADED still allows signing, whereas PENDING, set next, closes the gate.
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "");
  store.set_ca_state("PENDING");
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "permission chain is PENDING");
  store.set_pending("cmd-x", std::string(64, 'a'), chain::testing::RECEIVED);
  store.set_ca_state("READY");
  const chain::StoreState state = *store.state();
  chain::testing::CommandSource source;
  // The command is built on the store's current head, and the inflight record below takes its
  // sequence number and hash from the same state.
  const chain::Command command = source.next(store.head());
  store.begin_inflight(command.cmd_id(), command.hash(), state.head_seq, state.head_hash,
                       as_bytes("r"), as_bytes("s"), command.canonical(), command.signatures(),
                       store.table(), chain::testing::RECEIVED);
  // Sets READY once more after the inflight record is made, so the refusal below can only come
  // from that record and not from the state's name.
  store.set_ca_state("READY");
  EXPECT_EQ(wiring->sign_gate()->refusal_reason(), "permission chain has an inflight command");

  // Control attachments are decoded strictly; a malformed set never reaches the control intake.
  const Json control = {{"type", "perm_control_request"},
                        {"request_id", "r-1"},
                        {"canonical", "AAAA"},
                        {"attachments", {{"ready", {{"canonical", "AAAA"}}}}}};
  // The "ready" attachment holds a canonical and nothing else. The reply is the plain closed one,
  // with no refusal code.
  EXPECT_EQ(wiring->handle_control(control), closed("perm_control_response"));
}

}  // namespace
}  // namespace ca_service
