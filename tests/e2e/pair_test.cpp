// A CA pair with a permission chain, end to end: two real ca_service processes, each with one
// outbound WebSocket to the development relay, which carries the root's messages to them and
// their ACK and query requests to each other. The test plays the deployment's root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/core/signing/file_ca.h"
#include "e2e/ca_pair.h"
#include "support/chain/store_invariants.h"

namespace ca_service::testing {
namespace {

constexpr const char* ACTIVE = PAIR_ACTIVE;
constexpr const char* STANDBY = PAIR_STANDBY;

std::string refusal(const Json& answer) { return answer.value("error", std::string()); }

class Pair : public ::testing::Test {
 protected:
  void genesis() {
    ASSERT_TRUE(pair.genesis()) << pair.active().log();
    ASSERT_TRUE(pair.active().wait_log("permission chain role is now active")) << pair.active().log();
  }

  void expect_stores_agree() {
    chain::PermStore active = pair.store_of(pair.active());
    chain::PermStore standby = pair.store_of(pair.standby());
    chain::testing::expect_same_chain(active, standby);
  }

  std::int64_t active_head() { return pair.store_of(pair.active()).head().seq; }

  CaPair pair{CA_SERVICE_BINARY};
};

TEST_F(Pair, GenesisOverTheWireThenCommandsOnBothStoresAndACertificateSshdAccepts) {
  EXPECT_EQ(refusal(pair.sign(ACTIVE, "before-genesis")),
            "permission chain is not ready: permission chain has no genesis");

  genesis();
  // The standby adopted its role from the genesis ACK, without a restart.
  EXPECT_TRUE(eventually([&] { return pair.state_of(pair.standby()) == "STANDBY"; }));
  EXPECT_EQ(pair.state_of(pair.active()), "READY");

  for (int i = 0; i < 3; ++i) {
    const Json answer = pair.command(ACTIVE);
    ASSERT_EQ(answer.value("status", ""), "accepted") << answer.dump() << pair.active().log();
  }
  expect_stores_agree();
  EXPECT_EQ(pair.command(STANDBY).value("status", ""), "not_accepting");

  const Json issued = pair.sign(ACTIVE, "pair-1");
  ASSERT_TRUE(issued.contains("certificate")) << issued.dump() << pair.active().log();
  const core::FileCertAuthority ca_key =
      core::FileCertAuthority::from_file(pair.active().runtime_dir() / "ca_key.pem");
  SshdFixture sshd(ca_key.public_key_bytes());
  const auto login = sshd.login(pair.user(),
                                base64_decode_strict(issued["certificate"].get<std::string>()),
                                CaPair::login_name());
  EXPECT_EQ(login.exit_code, 0) << login.output << sshd.log();

  EXPECT_EQ(refusal(pair.sign(STANDBY, "on-standby")),
            "permission chain is not ready: permission chain is STANDBY");
}

TEST_F(Pair, AGenesisTheSlowStandbyStoredAfterTheActiveStoppedWaitingIsCompletedByTheResend) {
  // The standby is stopped: the active CA's ACK request waits in its socket until the active
  // CA gives up on it and answers the root "not_accepting".
  pair.standby().signal(SIGSTOP);
  EXPECT_FALSE(pair.genesis());
  EXPECT_EQ(pair.state_of(pair.active()), "EMPTY");
  // Back, the standby stores the genesis of that request.
  pair.standby().signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return pair.state_of(pair.standby()) == "STANDBY"; }))
      << pair.standby().log();

  // The root sends the genesis again; the active CA builds its record at a later time, and the
  // standby answers with the record it stored.
  genesis();
  EXPECT_EQ(pair.state_of(pair.active()), "READY");
  expect_stores_agree();
  ASSERT_EQ(pair.command(ACTIVE).value("status", ""), "accepted") << pair.active().log();
  expect_stores_agree();
  EXPECT_TRUE(pair.sign(ACTIVE, "after-slow-genesis").contains("certificate"));
}

TEST_F(Pair, WithTheStandbyStoppedCommandsWaitAndAKilledActiveRecoversThem) {
  genesis();
  ASSERT_EQ(pair.command(ACTIVE).value("status", ""), "accepted");

  // The standby stops answering: the command is written ahead and waits; once the standby is
  // back, the retry loop commits it, once.
  pair.standby().signal(SIGSTOP);
  EXPECT_EQ(pair.command(ACTIVE).value("status", ""), "pending");
  const std::int64_t waiting_head = active_head();
  pair.standby().signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return pair.state_of(pair.active()) == "READY"; }))
      << pair.active().log();
  EXPECT_EQ(active_head(), waiting_head + 1);
  expect_stores_agree();

  // Again, and this time the active CA dies between its write-ahead and its commit.
  pair.standby().signal(SIGSTOP);
  const Json pending = pair.command(ACTIVE);
  EXPECT_EQ(pending.value("status", ""), "pending") << pending.dump();
  EXPECT_EQ(refusal(pair.sign(ACTIVE, "while-pending")),
            "permission chain is not ready: permission chain is PENDING");
  const std::int64_t head_before = active_head();

  pair.active().kill_and_restart();
  ASSERT_TRUE(eventually([&] { return pair.both_connected(); })) << pair.active().log();
  EXPECT_EQ(refusal(pair.sign(ACTIVE, "after-restart")),
            "permission chain is not ready: permission chain is PENDING");

  // The standby returns: the reconcile clears the lock and the retry commits the command once.
  pair.standby().signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return pair.state_of(pair.active()) == "READY"; }))
      << pair.active().log();
  EXPECT_EQ(active_head(), head_before + 1);
  EXPECT_EQ(pair.resend_last_command(ACTIVE).value("status", ""), "accepted");  // its receipt
  EXPECT_EQ(active_head(), head_before + 1);
  expect_stores_agree();
  EXPECT_TRUE(pair.sign(ACTIVE, "after-recovery").contains("certificate"));

  // A restart while the standby is away keeps signing closed until the reconcile.
  pair.standby().signal(SIGSTOP);
  pair.active().kill_and_restart();
  ASSERT_TRUE(eventually([&] { return pair.state_of(pair.active()) == "READY+locked"; }));
  ASSERT_TRUE(eventually([&] { return pair.both_connected(); }));
  EXPECT_EQ(refusal(pair.sign(ACTIVE, "locked")),
            "permission chain is not ready: permission chain restart lock is set");
  pair.standby().signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return pair.state_of(pair.active()) == "READY"; }))
      << pair.active().log();
  EXPECT_TRUE(pair.sign(ACTIVE, "unlocked").contains("certificate"));
}

TEST_F(Pair, HostilePermissionMessagesAreRefusedAndNeverStopSigning) {
  genesis();
  const std::string huge(512 * 1024, 'A');
  const std::vector<Json> hostile = {
      {{"type", "perm_command_request"}, {"canonical", 42}, {"signatures", {{"sig", 1}}}},
      {{"type", "perm_command_request"}, {"canonical", "!!not base64!!"}, {"signatures", "x"}},
      {{"type", "perm_command_request"}, {"canonical", huge}, {"signatures", Json::object()}},
      {{"type", "perm_ack_request"}, {"record", "AAAA"}, {"extra", true}},
      {{"type", "perm_query_request"}, {"canonical", Json::array()}, {"sig", "%%%"}},
      {{"type", "perm_snapshot_request"}, {"replacement_id", 7}, {"prepare_hash", huge}},
      {{"type", "perm_control_request"}, {"canonical", "AAAA"}, {"attachments", {{"other", 1}}}},
      {{"type", "perm_control_request"},
       {"canonical", "AAAA"},
       {"attachments", {{"ready", {{"canonical", "AAAA"}}}}}},
  };
  for (const Json& message : hostile) {
    SCOPED_TRACE(message.dump().substr(0, 200));
    const Json answer = pair.send(ACTIVE, message);
    const std::string status = answer.value("status", "");
    EXPECT_TRUE(status == "not_accepting" || status == "refused") << answer.dump().substr(0, 300);
  }

  // A burst of malformed permission messages while certificates are signed.
  std::atomic<int> answered{0};
  std::thread burst([&] {
    for (int i = 0; i < 1000; ++i) {
      try {
        pair.send(ACTIVE, hostile[static_cast<std::size_t>(i) % hostile.size()]);
        ++answered;
      } catch (const std::exception&) {
      }
    }
  });
  int issued = 0;
  for (int i = 0; i < 20; ++i) {
    issued += pair.sign(ACTIVE, "burst-" + std::to_string(i)).contains("certificate") ? 1 : 0;
  }
  burst.join();
  EXPECT_EQ(issued, 20);
  EXPECT_EQ(answered.load(), 1000);
  EXPECT_TRUE(pair.both_connected());
}

}  // namespace
}  // namespace ca_service::testing
