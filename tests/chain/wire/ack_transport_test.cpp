#include "ca_service/chain/wire/ack_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/wire/wire_codec.h"
#include "support/chain/chain_pair.h"
#include "support/chain/next_commit.h"
#include "support/chain/store_invariants.h"
#include "chain/wire/fake_link.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::IntakeResult;
using chain::PermIntake;
using ::testing::HasSubstr;
using testing::FakeLink;

constexpr const char* NOW = "2025-01-02T00:00:05Z";

// An active CA and its standby over two store files, joined only by the fake gateway link:
// the active intake asks through a WsStandbyPort, the standby answers through a PermAckHandler
// in front of its StandbyCA.
class AckTransportTest : public ::testing::Test {
 protected:
  AckTransportTest() : pair_(dir_.path()), handler_(&pair_.standby()) {
    pair_.genesis();
    link_->ack = [this](const Json& request) { return handler_.handle(request); };
    port_.bind(link_);
  }

  // An intake whose restart lock is already clear, as after a reconcile.
  std::unique_ptr<PermIntake> intake() {
    return std::make_unique<PermIntake>(pair_.active(), pair_.active_signer(), port_,
                                        [] { return std::string(NOW); }, [] { return 1000.0; },
                                        lock_, true);
  }
  IntakeResult submit(PermIntake& intake) {
    const chain::Command command = source_.next(pair_.active().head());
    return intake.submit(command.canonical(), command.signatures());
  }

  // The perm_ack_request of `next`, as the port writes it.
  static Json request_for(const chain::testing::NextCommit& next) {
    FakeLink capture;
    WsStandbyPort port;
    port.bind(std::shared_ptr<PermLink>(&capture, [](PermLink*) {}));
    EXPECT_THROW(port.ack(next.record, next.record_sig, next.command.canonical(),
                          next.command.signatures()),
                 PermLinkError);
    return capture.requests().at(0);
  }

  std::int64_t standby_head() { return pair_.standby_store().state()->head_seq; }

  ca_service::testing::TempDir dir_;
  chain::testing::ChainPair pair_;
  chain::testing::CommandSource source_;
  PermAckHandler handler_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  WsStandbyPort port_;
  chain::IntakeLock lock_;
};

TEST_F(AckTransportTest, CommandCommitsOnBothCasThroughTheLink) {
  const auto in = intake();
  for (int i = 0; i < 3; ++i) {
    const IntakeResult result = submit(*in);
    ASSERT_TRUE(std::holds_alternative<chain::StoredReceipt>(result)) << result.index();
  }
  EXPECT_EQ(pair_.active().state()->head_seq, 4);
  EXPECT_EQ(pair_.active().head().hash, pair_.standby_store().head().hash);
  chain::testing::expect_store_sound(pair_.active());
  chain::testing::expect_store_sound(pair_.standby_store());

  // The request on the wire: exactly these keys, a 32-hex id, base64 values, the port's timeout.
  const Json request = link_->requests().back();
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "request_id", "record", "record_sig",
                                           "command", "signatures"));
  EXPECT_EQ(request["type"], "perm_ack_request");
  EXPECT_TRUE(is_lower_hex(request["request_id"].get<std::string>(), 32));
  EXPECT_EQ(wire_bytes(request["record"]), pair_.active().record(4).canonical());
  EXPECT_EQ(wire_signatures(request["signatures"]), pair_.active().command(4).signatures);
  EXPECT_DOUBLE_EQ(link_->last_timeout(), 5.0);
}

// Every way the answer can fail leaves the command written ahead and the CA PENDING; the
// standby that stored the record answers it again on the retry.
TEST_F(AckTransportTest, LostAnswerGoesPendingAndTheRetryCommits) {
  const auto in = intake();
  link_->set_tamper([](Json) { return Json::array(); });  // the standby stores, the answer is garbage
  EXPECT_TRUE(std::holds_alternative<chain::Pending>(submit(*in)));
  EXPECT_EQ(pair_.active().state()->ca_state, "PENDING");
  EXPECT_EQ(standby_head(), 2);
  link_->set_tamper(nullptr);
  EXPECT_TRUE(std::holds_alternative<chain::StoredReceipt>(in->retry_pending()));
  EXPECT_EQ(pair_.active().head().hash, pair_.standby_store().head().hash);
}

TEST_F(AckTransportTest, PortMapsEveryAnswerToAnAckRefusalOrLinkError) {
  // The standby's real answer to one record, replayed under each request's id and then altered.
  const chain::testing::NextCommit next = chain::testing::next_commit(pair_, source_);
  const Json accepted = handler_.handle(request_for(next));
  ASSERT_EQ(accepted["status"], "accepted");
  link_->ack = [accepted](const Json& request) {
    Json answer = accepted;
    answer["request_id"] = request["request_id"];
    return answer;
  };
  struct Case {
    std::string name;
    std::function<Json(Json)> tamper;
    std::string refusal;  // StandbyRefusal code, or empty
    std::string error;    // message of another error, or empty when the ACK comes back
  };
  auto set = [](std::string key, Json value) {
    return [key, value](Json answer) {
      answer[key] = value;
      return answer;
    };
  };
  const std::vector<Case> cases = {
      {"accepted", nullptr, "", ""},
      {"conflict", set("status", "conflict"), "conflict", ""},
      {"behind", set("status", "behind"), "behind", ""},
      {"not accepting", set("status", "not_accepting"), "not_accepting", ""},
      {"unknown status", set("status", "maybe"), "", "permission ACK status 'maybe'"},
      {"numeric status", set("status", 7), "", "permission ACK status 7"},
      {"other request id", set("request_id", "0123"), "", "permission ACK response is not correlated"},
      {"numeric request id", set("request_id", 1), "", "not correlated"},
      {"other type", set("type", "perm_query_response"), "", "not correlated"},
      {"not an object", [](Json) { return Json("accepted"); }, "", "not correlated"},
      {"ack not base64", set("canonical", "%%%"), "", "missing tag"},
      {"ack not text", set("canonical", 3), "", "missing tag"},
  };
  auto ack = [&] {
    return port_.ack(next.record, next.record_sig, next.command.canonical(),
                     next.command.signatures());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->set_tamper(c.tamper);
    if (!c.refusal.empty()) {
      try {
        ack();
        ADD_FAILURE() << "no refusal";
      } catch (const chain::StandbyRefusal& refusal) {
        EXPECT_EQ(refusal.code(), c.refusal);
      }
    } else if (!c.error.empty()) {
      try {
        ack();
        ADD_FAILURE() << "no error";
      } catch (const chain::StandbyRefusal&) {
        ADD_FAILURE() << "a refusal";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    } else {
      EXPECT_EQ(ack().canonical(), wire_bytes(accepted["canonical"]));
    }
  }
  link_->set_down(true);
  EXPECT_THROW(ack(), PermLinkError);
  WsStandbyPort unbound;
  EXPECT_THAT([&] { unbound.ack(next.record, next.record_sig, next.command.canonical(), {}); },
              ::testing::ThrowsMessage<PermLinkError>("permission ACK transport is not connected"));
}

// The standby's refusals reach the wire as their own codes; every other failure is
// not_accepting, logged.
TEST(PermAckHandler, AnswersRefusalCodesAndHidesOtherErrors) {
  struct ThrowingStandby final : chain::StandbyPort {
    std::function<void()> fail;
    chain::AckObject ack(const chain::DecodedObject&, ByteView, ByteView,
                          const chain::Signatures&) override {
      fail();
      throw std::logic_error("unreachable");
    }
  };
  struct Case {
    std::function<void()> fail;
    std::string status;
    std::string logged;  // the warning, or empty for none
  };
  const std::vector<Case> cases = {
      {[] { throw chain::StandbyRefusal("conflict"); }, "conflict", ""},
      {[] { throw chain::StandbyRefusal("behind"); }, "behind", ""},
      {[] { throw chain::StandbyRefusal("not_accepting"); }, "not_accepting", ""},
      {[] { throw chain::StandbyRefusal("something_new"); }, "not_accepting", ""},
      {[] { throw std::runtime_error("disk full"); }, "not_accepting",
       "standby ACK request refused: disk full"},
  };
  // Any decodable record reaches the standby.
  const std::string record = wire_text(chain::testing::genesis_ctl1().canonical());
  for (const Case& c : cases) {
    ThrowingStandby standby;
    standby.fail = c.fail;
    const PermAckHandler handler(&standby);
    ca_service::testing::LogLines log;
    const Json answer =
        handler.handle(Json{{"type", "perm_ack_request"}, {"request_id", "r1"}, {"record", record}});
    EXPECT_EQ(answer, (Json{{"type", "perm_ack_response"}, {"request_id", "r1"},
                            {"status", c.status}}));
    EXPECT_EQ(log.contains("standby ACK request refused"), !c.logged.empty());
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// Hostile or broken requests never reach a commit: each is answered not_accepting with the
// request's text id, and the standby's store is unchanged.
TEST_F(AckTransportTest, HostileRequestsAreNotAccepting) {
  const Json valid = request_for(chain::testing::next_commit(pair_, source_));
  auto with = [&](std::string key, Json value) {
    Json request = valid;
    request[key] = std::move(value);
    return request;
  };
  auto without = [&](std::string key) {
    Json request = valid;
    request.erase(key);
    return request;
  };
  Json extra_signature = valid;
  extra_signature["signatures"]["owner_sig"] = 5;
  const std::string huge(4 << 20, 'A');
  const std::vector<std::pair<std::string, Json>> cases = {
      {"not an object", Json::array({valid})},
      {"text", Json("perm_ack_request")},
      {"record missing", without("record")},
      {"record a number", with("record", 12)},
      {"record not base64", with("record", "cGVybXJlYzF8!!")},
      {"record huge", with("record", huge)},
      {"record sig an object", with("record_sig", Json::object())},
      {"record sig not base64", with("record_sig", "*")},
      {"command a list", with("command", Json::array({1}))},
      {"command empty", with("command", "")},
      {"signatures a list", with("signatures", Json::array())},
      {"signature not text", extra_signature},
      {"signatures huge", with("signatures", Json{{"sig", huge}})},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const Json answer = handler_.handle(request);
    const std::string id = request.is_object() && request["request_id"].is_string()
                               ? request["request_id"].get<std::string>()
                               : "";
    EXPECT_EQ(answer, (Json{{"type", "perm_ack_response"}, {"request_id", id},
                            {"status", "not_accepting"}}));
    EXPECT_EQ(standby_head(), 1);
  }
  // A CA that is not a standby answers even a valid request not_accepting.
  EXPECT_EQ(PermAckHandler(nullptr).handle(valid)["status"], "not_accepting");
  // The valid request itself is accepted, and again (the stored ACK) when repeated.
  const Json first = handler_.handle(valid);
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_EQ(handler_.handle(valid), first);
  EXPECT_EQ(standby_head(), 2);
}

// The standby is down for twelve attempts, then back: the loop waits 1, 2, 4, 8, 16, 30 ...
// seconds, warns at the attempts 120 s and 180 s after the command arrived (never twice within
// 60 s), then commits it and ends.
TEST_F(AckTransportTest, RetryLoopBacksOffWarnsAndCommitsOnceTheStandbyIsBack) {
  const auto in = intake();
  link_->set_down(true);
  ASSERT_TRUE(std::holds_alternative<chain::Pending>(submit(*in)));
  const std::string cmd_id = pair_.active().pending()->cmd_id;

  const SystemTime received = chain::parse_timestamp(NOW);
  std::atomic<int> elapsed{0};
  testing::RecordingSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    elapsed += static_cast<int>(sleeper.waits.back());
    if (n == 12) link_->set_down(false);
  };
  ca_service::testing::LogLines log;
  {
    PendingRetryLoop loop(
        *in, pair_.active(), [&](double s) { sleeper(s); },
        [&] { return received + std::chrono::seconds(elapsed.load()); });
    loop.start();
    loop.start();  // already running: no second run
    loop.wait_idle();
  }
  EXPECT_THAT(sleeper.waits,
              ::testing::ElementsAre(1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30));
  EXPECT_EQ(pair_.active().state()->ca_state, "READY");
  EXPECT_FALSE(pair_.active().inflight().has_value());
  EXPECT_TRUE(pair_.active().receipt(cmd_id).has_value());
  EXPECT_EQ(pair_.active().head().hash, pair_.standby_store().head().hash);
  // 13 attempts and the first submit: one request each.
  EXPECT_EQ(link_->requests().size(), 14u);

  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.find("has been pending") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("permission command " + cmd_id +
                                     " has been pending for at least 121s; the standby has not "
                                     "ACKed it (no automatic cancel)"));
  EXPECT_THAT(warnings[1], HasSubstr("at least 181s"));
}

TEST_F(AckTransportTest, RetryLoopRunsOnlyWhilePendingAndUnlockedAndCanRunAgain) {
  const auto in = intake();
  int waits = 0;
  PendingRetryLoop loop(*in, pair_.active(), [&](double) { ++waits; });
  loop.start();  // READY: nothing to do
  loop.wait_idle();
  EXPECT_EQ(link_->requests().size(), 0u);

  link_->set_down(true);
  ASSERT_TRUE(std::holds_alternative<chain::Pending>(submit(*in)));
  pair_.active().set_restart_lock(true);
  loop.start();  // locked: nothing to do
  loop.wait_idle();
  EXPECT_EQ(link_->requests().size(), 1u);

  pair_.active().set_restart_lock(false);
  link_->set_down(false);
  loop.start();  // a new run after the earlier ones ended
  loop.wait_idle();
  EXPECT_EQ(pair_.active().state()->ca_state, "READY");
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(link_->requests().size(), 2u);
}

// The destructor ends a run that would otherwise wait for 30 seconds.
TEST_F(AckTransportTest, RetryLoopStopsItsRealWaitOnDestruction) {
  const auto in = intake();
  link_->set_down(true);
  ASSERT_TRUE(std::holds_alternative<chain::Pending>(submit(*in)));
  {
    PendingRetryLoop loop(*in, pair_.active());
    loop.start();
  }
  EXPECT_EQ(pair_.active().state()->ca_state, "PENDING");
}

}  // namespace
}  // namespace ca_service::chain
