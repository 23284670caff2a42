#include "ca_service/chain/wire/query_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ca_service/chain/wire/wire_codec.h"
#include "support/chain/query_pair.h"
#include "support/chain/store_invariants.h"
#include "chain/wire/fake_link.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::testing::DEPLOYMENT;
using chain::testing::NextCommit;
using chain::testing::QueryPair;
using ::testing::HasSubstr;
using testing::FakeLink;

// A CA pair at head 4, and the transports between them: the standby answers queries and ACKs
// through its handlers, the active CA asks through its ports over one fake link.
class QueryTransportTest : public ::testing::Test {
 protected:
  QueryTransportTest()
      : qp_(dir_.path()),
        query_handler_(qp_.pair.standby_store(), qp_.pair.standby_signer(), nonces(), nonces(),
                       nonces(), qp_.clock),
        ack_handler_(&qp_.pair.standby()) {
    link_->query = [this](const Json& request) { return query_handler_.handle(request); };
    link_->ack = [this](const Json& request) { return ack_handler_.handle(request); };
    query_port_.bind(link_);
    ack_port_.bind(link_);
  }

  std::shared_ptr<chain::FloorNonces> nonces() {
    return std::make_shared<chain::FloorNonces>(qp_.clock);
  }

  // The intake of a freshly started active CA: its restart lock is set.
  std::unique_ptr<chain::PermIntake> start_intake() {
    return std::make_unique<chain::PermIntake>(
        qp_.pair.active(), qp_.pair.active_signer(), ack_port_,
        [] { return std::string(chain::testing::RECEIVED); }, qp_.clock, lock_);
  }

  // The next command written ahead on the active store only: the ACK request was lost.
  NextCommit written_ahead_only() {
    NextCommit next = chain::testing::next_commit(qp_.pair, qp_.source);
    const chain::Head head = qp_.pair.active().head();
    qp_.pair.active().begin_inflight(
        next.command.cmd_id(), next.command.hash(), static_cast<std::int64_t>(head.seq),
        head.hash, next.record.canonical(), next.record_sig, next.command.canonical(),
        next.command.signatures(), next.table, chain::testing::RECEIVED);
    return next;
  }

  // A supervisor without a retry loop that waits through `sleeper`, started (which must succeed)
  // and run until its run ends.
  std::unique_ptr<ReconcileSupervisor> run_supervisor(chain::PermIntake& intake,
                                                      testing::RecordingSleeper& sleeper) {
    auto supervisor = std::make_unique<ReconcileSupervisor>(
        intake, qp_.pair.active(), query_port_, nullptr, [&sleeper](double s) { sleeper(s); });
    EXPECT_TRUE(supervisor->start());
    supervisor->wait_idle();
    return supervisor;
  }

  void expect_pair_in_step(std::int64_t head) {
    const chain::StoreState active = *qp_.pair.active().state();
    EXPECT_EQ(active.head_seq, head);
    EXPECT_EQ(active.head_hash, qp_.pair.standby_store().head().hash);
    EXPECT_FALSE(active.restart_lock);
    EXPECT_EQ(active.ca_state, "READY");
    EXPECT_FALSE(qp_.pair.active().inflight().has_value());
    chain::testing::expect_store_sound(qp_.pair.active());
  }

  ca_service::testing::TempDir dir_;
  QueryPair qp_;
  PermQueryHandler query_handler_;
  PermAckHandler ack_handler_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  WsQueryPort query_port_;
  WsStandbyPort ack_port_;
  chain::IntakeLock lock_;
};

// The answer crosses the wire with its suffix intact: a device enrolment, whose command has no
// signature named sig, arrives with both of its signatures, and the asker's checks pass.
TEST_F(QueryTransportTest, AnswerWithSuffixCrossesTheLinkAndVerifies) {
  const NextCommit ahead = qp_.standby_one_ahead();
  ASSERT_EQ(ahead.command.obj().tag(), "devenroll1");
  const chain::Query query = qp_.issuer.new_challenge("restart_reconcile", qp_.asker_at_head());
  const chain::QueryAnswer answer = query_port_.request(query);

  const Json request = link_->requests().back();
  EXPECT_EQ(request["type"], "perm_query_request");
  const std::string id = request["request_id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("query-") && is_lower_hex(id.substr(6), 24)) << id;
  EXPECT_DOUBLE_EQ(link_->last_timeout(), 5.0);

  ASSERT_EQ(answer.suffix().size(), 1u);
  const chain::SuffixEntry& entry = answer.suffix()[0];
  EXPECT_EQ(entry.record.seq, 5);
  EXPECT_EQ(entry.record.sig, ahead.record_sig);
  EXPECT_EQ(entry.command.seq, 5);
  EXPECT_EQ(entry.command.canonical(), ahead.command.canonical());
  EXPECT_EQ(entry.command.signatures, ahead.command.signatures());
  EXPECT_EQ(entry.command.signatures.count("sig"), 0u);
  EXPECT_EQ(entry.ack.seq, 5);
  EXPECT_EQ(entry.ack.canonical(), qp_.pair.standby_store().ack(5)->canonical());
  const chain::VerifiedAnswer verified = qp_.issuer.verify(answer, qp_.pair.active().profile());
  EXPECT_EQ(verified.head().seq, 5u);
}

TEST_F(QueryTransportTest, PortRefusesEveryMalformedOrUncorrelatedAnswer) {
  qp_.standby_one_ahead();  // one suffix entry to tamper with
  auto set_pack = [](std::size_t index, Json pack) {
    return [index, pack](Json answer) {
      if (answer.contains("suffix")) answer["suffix"][0][index] = pack;
      return answer;
    };
  };
  auto set = [](std::string key, Json value) {
    return [key, value](Json answer) {
      answer[key] = value;
      return answer;
    };
  };
  auto pack_of = [](const Json& object) { return wire_text(as_bytes(dump_compact(object))); };
  struct Case {
    std::string name;
    std::function<Json(Json)> tamper;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not answered", set("status", "not_accepting"), "query was not answered"},
      {"other request id", set("request_id", "query-0"), "permission query response is not correlated"},
      {"other type", set("type", "perm_ack_response"), "not correlated"},
      {"suffix entry of two", set("suffix", Json::array({Json::array({"", ""})})), "invalid suffix triple"},
      {"suffix entry not a list", set("suffix", Json::array({"abc"})), "invalid suffix triple"},
      {"suffix not a list", set("suffix", "abc"), "invalid suffix triple"},
      {"pack a number", set_pack(0, 5), "suffix bundle is not base64 text"},
      {"pack not base64", set_pack(1, "!!"), "invalid suffix bundle"},
      {"pack not JSON", set_pack(2, wire_text(as_bytes("canonical"))), "invalid suffix bundle"},
      {"pack a list", set_pack(2, pack_of(Json::array())), "invalid suffix bundle"},
      {"pack sig not base64", set_pack(0, pack_of(Json{{"canonical", ""}, {"sig", "*"}})),
       "invalid suffix bundle"},
      {"pack sigs a list",
       set_pack(1, pack_of(Json{{"canonical", ""}, {"sig", ""}, {"sigs", Json::array()}})),
       "invalid suffix bundle"},
      {"pack sigs value a number",
       set_pack(1, pack_of(Json{{"canonical", ""}, {"sig", ""}, {"sigs", {{"sig", 1}}}})),
       "invalid suffix bundle"},
      {"answer not base64", set("canonical", "%%"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->set_tamper(c.tamper);
    const chain::Query query = qp_.issuer.new_challenge("restart_reconcile", qp_.asker_at_head());
    try {
      query_port_.request(query);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  link_->set_tamper(nullptr);
  link_->set_down(true);
  const chain::Query query = qp_.issuer.new_challenge("restart_reconcile", qp_.asker_at_head());
  EXPECT_THROW(query_port_.request(query), PermLinkError);
  WsQueryPort unbound;
  EXPECT_THAT([&] { unbound.request(query); },
              ::testing::ThrowsMessage<PermLinkError>("permission query transport is not bound"));
}

TEST_F(QueryTransportTest, HandlerAnswersRefusedQueriesNotAcceptingAndLogsWhy) {
  const chain::Query valid = qp_.issuer.new_challenge("restart_reconcile", qp_.asker_at_head());
  const Json request = {{"type", "perm_query_request"},
                        {"request_id", "query-1"},
                        {"canonical", wire_text(valid.canonical())},
                        {"sig", wire_text(valid.sig())}};
  auto with = [&](std::string key, Json value) {
    Json r = request;
    r[key] = std::move(value);
    return r;
  };
  const chain::SoftwareRecordSigner stranger = chain::testing::signer_of(
      chain::testing::pair_keys().other);
  const chain::Query foreign =
      chain::make_query("restart_reconcile", stranger, DEPLOYMENT, qp_.asker_at_head());
  struct Case {
    std::string name;
    Json request;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "query request is not an object"},
      {"canonical missing", with("canonical", nullptr), "missing query bytes"},
      {"sig not base64", with("sig", "@@"), "missing query bytes"},
      {"canonical not an object", with("canonical", wire_text(as_bytes("ctlq1|x"))), ""},
      {"asked by a stranger",
       Json{{"type", "perm_query_request"},
            {"request_id", "query-2"},
            {"canonical", wire_text(foreign.canonical())},
            {"sig", wire_text(foreign.sig())}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ca_service::testing::LogLines log;
    const Json answer = query_handler_.handle(c.request);
    EXPECT_EQ(answer, closed_reply("perm_query_response", c.request));
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_TRUE(log.contains("permission query refused: " + c.logged));
  }
  EXPECT_EQ(query_handler_.handle(request)["status"], "answered");
}

// Three failed attempts, each logged with its own reason while the lock stays set, then the
// standby answers with the same head: the lock is cleared and the delay starts again at 1 s.
TEST_F(QueryTransportTest, SupervisorRetriesWithBackOffThenClears) {
  const auto intake = start_intake();
  ASSERT_TRUE(qp_.pair.active().state()->restart_lock);
  testing::RecordingSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    EXPECT_TRUE(qp_.pair.active().state()->restart_lock);
    if (n == 1) {
      link_->set_down(false);
      link_->set_tamper([](Json answer) {
        answer["status"] = "not_accepting";
        return answer;
      });
    } else if (n == 2) {
      link_->set_tamper([](Json answer) {
        answer["suffix"] = Json::array({Json::array()});
        return answer;
      });
    } else {
      link_->set_tamper(nullptr);
    }
  };
  link_->set_down(true);
  ca_service::testing::LogLines log;
  const auto supervisor = run_supervisor(*intake, sleeper);

  EXPECT_THAT(sleeper.waits, ::testing::ElementsAre(1, 2, 4));
  EXPECT_EQ(supervisor->delay(), 1.0);
  expect_pair_in_step(4);
  for (const char* reason :
       {"no response within the time-out", "query was not answered", "invalid suffix triple"}) {
    EXPECT_TRUE(log.contains(std::string("restart reconcile stays closed: ") + reason)) << reason;
  }
  EXPECT_FALSE(supervisor->start());  // the lock is clear: nothing to run
}

// The standby committed the record whose ACK was lost with the active process: the supervisor
// applies exactly that record with a fresh receipt, then clears the lock.
TEST_F(QueryTransportTest, SupervisorAppliesTheOneRecordTheStandbyIsAhead) {
  const NextCommit ahead = qp_.standby_one_ahead();
  const auto intake = start_intake();
  ReconcileSupervisor supervisor(*intake, qp_.pair.active(), query_port_, nullptr,
                                 [](double) { ADD_FAILURE() << "no wait expected"; });
  EXPECT_TRUE(supervisor.start());
  supervisor.wait_idle();
  expect_pair_in_step(5);
  EXPECT_EQ(qp_.pair.active().record(5).canonical(), ahead.record.canonical());
  EXPECT_TRUE(qp_.pair.active().receipt(ahead.command.cmd_id()).has_value());
}

// The ACK request never reached the standby: the heads agree, the lock is cleared and the
// retry loop re-sends the written-ahead command, which then commits on both CAs.
TEST_F(QueryTransportTest, SupervisorClearsAndTheRetryLoopCommitsThePendingCommand) {
  const NextCommit pending = written_ahead_only();
  const auto intake = start_intake();
  ASSERT_EQ(qp_.pair.active().state()->ca_state, "PENDING");
  PendingRetryLoop retry(*intake, qp_.pair.active(),
                         [](double) { ADD_FAILURE() << "no wait expected"; });
  ReconcileSupervisor supervisor(*intake, qp_.pair.active(), query_port_, &retry,
                                 [](double) { ADD_FAILURE() << "no wait expected"; });
  EXPECT_TRUE(supervisor.start());
  supervisor.wait_idle();
  retry.wait_idle();
  expect_pair_in_step(5);
  EXPECT_TRUE(qp_.pair.active().receipt(pending.command.cmd_id()).has_value());
}

// The standby holds another record than the one this CA wrote ahead: the CA stays closed,
// the reason is logged once however often it repeats, and the delay keeps growing.
TEST_F(QueryTransportTest, SupervisorStaysClosedWhileTheStandbyHoldsAnotherRecord) {
  qp_.standby_one_ahead();
  written_ahead_only();  // replaces the inflight copy with another command on the same head
  const auto intake = start_intake();
  testing::RecordingSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    EXPECT_TRUE(qp_.pair.active().state()->restart_lock);
    if (n == 3) qp_.pair.active().set_restart_lock(false);  // cleared elsewhere: the run ends
  };
  ca_service::testing::LogLines log;
  const auto supervisor = run_supervisor(*intake, sleeper);
  EXPECT_THAT(sleeper.waits, ::testing::ElementsAre(1, 2, 4));
  EXPECT_EQ(supervisor->delay(), 8.0);
  EXPECT_EQ(qp_.pair.active().state()->head_seq, 4);
  int logged = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("restart reconcile stays closed: inflight record differs from the standby "
                  "suffix") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace ca_service::chain
