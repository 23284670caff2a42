// The CA's main job through the real binary: a gateway peer sends signed sign requests over the
// WebSocket link; certificates work with a real sshd; refusals, the at-most-once rule and hostile
// input behave as operators and the gateway rely on.

#include <algorithm>
#include <csignal>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/ledger/ledger.h"
#include "support/ca_process.h"
#include "support/sshd_fixture.h"

namespace ca_service::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class MainJob : public ::testing::Test {
 protected:
  void start(CaProcessOptions options = {}) {
    options.binary = CA_SERVICE_BINARY;
    testing::GatewayPeerOptions peer_options;
    peer_options.token = options.token;
    peer_ = std::make_unique<testing::GatewayPeer>(peer_options);
    ca_ = std::make_unique<CaProcess>(*peer_, approvals_, gateway_, std::move(options));
    hello_ = peer_->wait_hello(std::chrono::seconds(20));
  }
  Json signed_request(const std::string& id, const std::string& principal = "deploy") {
    return gateway_.signed_copy(approvals_.sign_request(id, user_hex(), principal));
  }
  std::string user_hex() {
    if (!user_) user_ = make_user_key(keys_.path());
    return hex_encode(user_->public_blob);
  }
  std::int64_t ledger_count() {
    core::Ledger ledger(ca_->runtime_dir() / "ca_ledger.db");
    return ledger.count();
  }

  ApprovalFactory approvals_;
  testing::GatewaySigner gateway_ = testing::GatewaySigner::generate();
  std::unique_ptr<testing::GatewayPeer> peer_;
  std::unique_ptr<CaProcess> ca_;
  Json hello_;
  TempDir keys_;
  std::optional<UserKey> user_;
};

TEST_F(MainJob, HelloIntroducesTheCaAndItsRoots) {
  start();
  EXPECT_EQ(hello_["type"], "ca_hello");
  EXPECT_EQ(hello_["ca_id"], "ca-primary");
  EXPECT_EQ(hello_["fingerprint"], ca_->fingerprint());
  EXPECT_EQ(hello_["ssh_key_type"], "ed25519");
  EXPECT_EQ(hello_["root_certs"], Json::array({base64_encode(approvals_.root_cert_bytes())}));
  EXPECT_EQ(peer_->upgrades().at(0).token, "e2e-token");
}

TEST_F(MainJob, SignedRequestGetsCertificateThatSshdAcceptsOnlyOnce) {
  start();
  const std::string me = current_user();
  const Json answer = peer_->request(signed_request("e2e-1", me), std::chrono::seconds(20));
  ASSERT_TRUE(answer.contains("certificate")) << answer.dump() << ca_->log();
  const Bytes cert = base64_decode_strict(answer["certificate"].get<std::string>());
  EXPECT_THAT(describe_certificate(cert), HasSubstr("Key ID: \"e2e-1\""));

  SshdFixture sshd(base64_decode_strict(hello_["ssh_public_key_b64"].get<std::string>()));
  const auto login = sshd.login(*user_, cert, me);
  EXPECT_EQ(login.exit_code, 0) << login.output << sshd.log();

  const Json again = peer_->request(signed_request("e2e-1", me), std::chrono::seconds(20));
  EXPECT_THAT(again["error"].get<std::string>(), HasSubstr("was already signed or attempted"));
  core::Ledger ledger(ca_->runtime_dir() / "ca_ledger.db");
  EXPECT_EQ(ledger.head()->action, "FAILED");
  EXPECT_EQ(ledger.request_state("e2e-1"), "issued");
}

TEST_F(MainJob, RefusedRequestsLeaveTheIdUnclaimed) {
  start();
  // Bad gateway signature: the request never reaches the pipeline.
  Json tampered = signed_request("e2e-2");
  tampered["principal"] = "root";
  EXPECT_EQ(peer_->request(tampered)["error"], "gateway signature verification failed");
  // Bad approval: signed by the gateway, but the approval covers another principal.
  Json bad_approval = approvals_.sign_request("e2e-2", user_hex(), "deploy");
  bad_approval["principal"] = "root";
  const Json refused = peer_->request(gateway_.signed_copy(bad_approval));
  EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("verification failed: "));
  EXPECT_EQ(ledger_count(), 0);
  // The same id is still signed once everything verifies.
  EXPECT_TRUE(peer_->request(signed_request("e2e-2")).contains("certificate"));
}

TEST_F(MainJob, NoRootsMeansNoSignatureAndNoRecord) {
  CaProcessOptions options;
  options.import_root = false;
  start(options);
  EXPECT_EQ(peer_->request(signed_request("e2e-3"))["error"],
            "CA has no root certs — cannot verify approval chain. Import a root cert first.");
  EXPECT_EQ(ledger_count(), 0);
  EXPECT_TRUE(ca_->wait_log("RootCertStore is empty"));
}

TEST_F(MainJob, PingsAreAnsweredWhileSignaturesAreInFlight) {
  start();
  for (int i = 0; i < 20; ++i) peer_->send(signed_request("burst-" + std::to_string(i)));
  peer_->send(Json{{"type", "ping"}});
  peer_->wait_message([](const testing::PeerMessage& m) { return m.json.is_object() && m.json.value("type", "") == "pong"; },
                      std::chrono::seconds(10));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(peer_->wait_reply("burst-" + std::to_string(i), std::chrono::seconds(30)).contains("certificate"));
  }
}

TEST_F(MainJob, HostileFramesNeverCrashOrWedgeTheLink) {
  start();
  peer_->send_text("{not json");
  Json non_text_id = signed_request("x");
  non_text_id["request_id"] = 12345;
  peer_->send(gateway_.signed_copy(non_text_id));
  Json missing = Json{{"type", "ca_sign_request"}};
  peer_->send(gateway_.signed_copy(missing));
  peer_->send_text(std::string(5 * 1024 * 1024, 'a'));  // over the 4 MiB limit: link drops
  peer_->send_text("[1, 2, 3]");                           // not an object: link reconnects
  // Whatever happened to the connection, the CA comes back and still signs.
  const Json hello = peer_->wait_hello(std::chrono::seconds(30), 2);
  EXPECT_EQ(hello["type"], "ca_hello");
  Json ok;
  for (int attempt = 0; attempt < 5 && !ok.contains("certificate"); ++attempt) {
    try {
      ok = peer_->request(signed_request("after-hostile-" + std::to_string(attempt)), std::chrono::seconds(10));
    } catch (const std::exception&) {
      peer_->wait_hello(std::chrono::seconds(40), peer_->connection_count() + 1);
    }
  }
  EXPECT_TRUE(ok.contains("certificate")) << ca_->log();
  EXPECT_FALSE(ca_->process().poll().has_value());
}

TEST_F(MainJob, PeerThatVanishesMidRequestIsSurvived) {
  start();
  peer_->send(signed_request("vanish-1"));
  peer_->drop();
  peer_->wait_hello(std::chrono::seconds(30), 2);
  EXPECT_TRUE(peer_->request(signed_request("vanish-2"), std::chrono::seconds(20)).contains("certificate"));
  // The first copy was either served before the CA saw its connection end (the answer was then
  // dropped and the id is spent) or skipped with nothing claimed. Either way the id gets one
  // certificate at most: the retry is refused, or its signature is the id's first and only one.
  const Json retry = peer_->request(signed_request("vanish-1"), std::chrono::seconds(20));
  if (!retry.contains("certificate")) {
    EXPECT_THAT(retry.value("error", ""), HasSubstr("was already signed or attempted"));
  }
  const Json again = peer_->request(signed_request("vanish-1"), std::chrono::seconds(20));
  EXPECT_THAT(again.value("error", ""), HasSubstr("was already signed or attempted"));
  core::Ledger ledger(ca_->runtime_dir() / "ca_ledger.db");
  int creates = 0;
  for (std::int64_t seq = 1; seq <= ledger.count(); ++seq) {
    const core::LedgerEntry entry = *ledger.get_by_sequence(seq);
    if (entry.resource_id == "vanish-1" && entry.action == "CREATE") ++creates;
  }
  EXPECT_LE(creates, 1) << "two certificates for one id";
  if (retry.contains("certificate")) {
    EXPECT_EQ(creates, 1) << "a certificate the ledger lacks";
  }
}

TEST_F(MainJob, RefusedTokenShowsTheTokenMessageAndKeepsRetrying) {
  CaProcessOptions options;
  options.binary = CA_SERVICE_BINARY;
  options.token = "right-token";
  testing::GatewayPeerOptions peer_options;
  peer_options.token = "right-token";
  peer_ = std::make_unique<testing::GatewayPeer>(peer_options);
  peer_->set_refuse_status(403);
  ca_ = std::make_unique<CaProcess>(*peer_, approvals_, gateway_, options);
  peer_->wait_upgrades(2, std::chrono::seconds(20));
  EXPECT_TRUE(ca_->wait_log("Gateway rejected CA auth: unauthorized (HTTP 403) — the gateway rejected the CA token (X-CA-Token)"));
  EXPECT_TRUE(ca_->wait_log("Reconnecting in 2.0s..."));
  EXPECT_TRUE(ca_->wait_log("Reconnecting in 3.0s...", std::chrono::seconds(20)));
  peer_->set_refuse_status(0);
  EXPECT_EQ(peer_->wait_hello(std::chrono::seconds(30))["type"], "ca_hello");
}

// Signing under load, then SIGKILL at a point of the load (a different one each round), a
// restart on the same files, and every id of the round sent again, two copies at once. Across
// all rounds: no id ever gets two certificates, every certificate the gateway received is in the
// ledger as issued with exactly one CREATE entry, and the ledger's chain is whole.
TEST_F(MainJob, ASigkillUnderLoadNeverGivesAnIdTwoCertificatesNorOneTheLedgerLacks) {
  start();
  constexpr int IDS = 120;
  const auto id_of = [](int round, int i) { return fmt::format("load{}-{}", round, i); };
  const auto answers_on = [&](int connection) {
    std::vector<Json> out;
    for (const PeerMessage& m : peer_->received()) {
      if (m.connection == connection && m.json.is_object() &&
          m.json.value("type", "") == "ca_sign_response") {
        out.push_back(m.json);
      }
    }
    return out;
  };
  const auto wait_answers = [&](int connection, std::size_t count, bool certificates_only) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<Json> answers = answers_on(connection);
      const auto counted = std::count_if(answers.begin(), answers.end(), [&](const Json& a) {
        return !certificates_only || a.contains("certificate");
      });
      if (static_cast<std::size_t>(counted) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  int connection = 1;
  for (const int kill_after : {1, IDS / 3, IDS - 10}) {
    const int round = connection;
    for (int i = 0; i < IDS; ++i) peer_->send(signed_request(id_of(round, i)));
    ASSERT_TRUE(wait_answers(connection, static_cast<std::size_t>(kill_after), true)) << ca_->log();
    ca_->kill_and_restart();
    peer_->wait_hello(std::chrono::seconds(20), ++connection);
    for (int copy = 0; copy < 2; ++copy) {
      for (int i = 0; i < IDS; ++i) peer_->send(signed_request(id_of(round, i)));
    }
    ASSERT_TRUE(wait_answers(connection, 2 * IDS, false)) << ca_->log();
  }

  std::map<std::string, int> certificates;
  for (const PeerMessage& m : peer_->received()) {
    if (m.json.is_object() && m.json.contains("certificate")) {
      ++certificates[m.json["request_id"].get<std::string>()];
    }
  }
  core::Ledger ledger(ca_->runtime_dir() / "ca_ledger.db");
  EXPECT_EQ(ledger.validate_chain(), std::nullopt);
  std::map<std::string, int> created;
  for (std::int64_t seq = 1; seq <= ledger.count(); ++seq) {
    const core::LedgerEntry entry = *ledger.get_by_sequence(seq);
    if (entry.action == "CREATE") ++created[entry.resource_id];
  }
  for (const auto& [id, count] : certificates) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(ledger.request_state(id), "issued") << id;
  }
  for (const auto& [id, count] : created) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(ledger.request_state(id), "issued") << id;
  }
  // Every id was signed once: its certificate reached the gateway, or it went down with a killed
  // connection after its commit, and then it is in the ledger. How many went down depends on how
  // far the CA got before the kill landed, so only the sum is fixed.
  EXPECT_GE(created.size(), certificates.size());
  for (int round = 1; round < connection; ++round) {
    for (int i = 0; i < IDS; ++i) {
      const std::string id = id_of(round, i);
      EXPECT_TRUE(certificates.contains(id) || created.contains(id)) << id;
    }
  }
}

TEST_F(MainJob, InterruptStopsTheServiceCleanly) {
  start();
  const auto status = ca_->process().stop(SIGINT, std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << ca_->log();
  EXPECT_THAT(ca_->log(), HasSubstr("Shutting down..."));
}

}  // namespace
}  // namespace ca_service::testing
