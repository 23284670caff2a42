/*
 * Runs the gateway client against a GatewayPeer and checks the frames that come back. Each test
 * adjusts the settings from settings_for, moves them into a Link that runs the client loop on its
 * own thread, waits for the hello, then sends requests and matches the replies. Handlers capture
 * test locals by reference and run on other threads, so those locals are declared before the Link:
 * its destructor stops and joins the loop while they still exist. Values shared with handlers are
 * atomics, guarded by a mutex, or read only after the reply that follows the write.
 */
#include "ca_service/core/link/ws_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "support/gateway_peer.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/test_tls.h"
#include "ws_link_fixture.h"

namespace ca_service::core {
namespace {

using namespace std::chrono_literals;
using ca_service::testing::GatewayPeer;
using ca_service::testing::GatewayPeerOptions;
using ca_service::testing::LogLines;
using ca_service::testing::PeerMessage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(GatewayLink, HelloIntroducesTheCaAndAnswersCarryTheirEnvelope) {
  ::setenv("CA_APP_VERSION", " 9.8.7\n", 1);
  GatewayPeer peer({.token = "secret-token"});
  auto s = settings_for(peer.url());
  s.root_certs_getter = [] { return std::vector<Bytes>{to_bytes("root-one"), to_bytes("root-two")}; };
  std::atomic<int> connected_calls{0};
  s.on_connected = [&] { ++connected_calls; };
  Json seen;
  s.handlers.sign = [&](const Json& m) {
    seen = m;
    Json answer = Json::object();
    answer["certificate"] = "Y2VydA==";
    return answer;
  };
  Link link(std::move(s));

  // Once the hello has arrived the version has been read, so the variable can be cleared without
  // changing the text checked below.
  peer.wait_hello(kWait);
  ::unsetenv("CA_APP_VERSION");
  // Compared as exact text, so key order and spacing count too. The version has lost the space and
  // newline set above, and byte values appear in base64: "blob" becomes YmxvYg==, "root-one"
  // becomes cm9vdC1vbmU=.
  EXPECT_EQ(peer.received().front().text,
            "{\"type\": \"ca_hello\", \"ca_id\": \"ca-test\", \"fingerprint\": \"" + kFingerprint +
                "\", \"version\": \"9.8.7\", \"ssh_public_key_b64\": \"YmxvYg==\", "
                "\"ssh_key_type\": \"ed25519\", \"root_certs\": [\"cm9vdC1vbmU=\", "
                "\"cm9vdC10d28=\"], \"capabilities\": [\"identity_cert_validate\"]}");
  ASSERT_EQ(peer.upgrades().size(), 1u);
  EXPECT_EQ(peer.upgrades()[0].token, "secret-token");
  EXPECT_EQ(peer.upgrades()[0].path, "/v1/ca/ws");
  // Polled, because the hello reaching the peer does not say when the client's own thread
  // publishes its state.
  ASSERT_TRUE(eventually([&] { return link.client.is_connected(); }));
  EXPECT_EQ(link.client.last_error(), "");
  EXPECT_EQ(connected_calls, 1);

  peer.send(sign_request("r-1"));
  const PeerMessage reply = peer.wait_message(of_type("ca_sign_response"));
  // The handler returned only the certificate; the client added the type and the request id in
  // front of it.
  EXPECT_EQ(reply.text,
            R"({"type": "ca_sign_response", "request_id": "r-1", "certificate": "Y2VydA=="})");
  // Written without a lock on the handler's thread, so it is read only after the reply, which is
  // sent once the handler has returned.
  EXPECT_EQ(seen.value("principal", ""), "alice");
}

TEST(GatewayLink, HandlersRunOnWorkersWhilePingsAreAnsweredAtOnce) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  Gate gate;
  std::atomic<int> started{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> handler_threads;
  s.handlers.sign = [&](const Json& m) {
    {
      std::lock_guard lock(ids_mutex);
      handler_threads.insert(std::this_thread::get_id());
    }
    // Counted before blocking on the gate, so a count of 2 means both handlers are inside at the
    // same moment.
    ++started;
    gate.wait();
    Json answer = Json::object();
    answer["certificate"] = m["request_id"];
    return answer;
  };
  Link link(std::move(s));
  peer.wait_hello(kWait);
  std::promise<std::thread::id> loop_thread;
  // A posted task runs on the loop thread, which is how the test learns that thread's id to
  // compare with the handlers' ids.
  link.client.post([&] { loop_thread.set_value(std::this_thread::get_id()); });
  const auto loop_id = loop_thread.get_future().get();

  peer.send(sign_request("slow-1"));
  peer.send(sign_request("slow-2"));
  ASSERT_TRUE(eventually([&] { return started == 2; })) << "requests must run concurrently";
  Json ping = Json::object();
  ping["type"] = "ping";
  // Both handlers are still held at the gate, so the pong can arrive only if pings are answered
  // without waiting for them.
  peer.send(ping);
  EXPECT_EQ(peer.wait_message(of_type("pong")).text, R"({"type": "pong"})");
  gate.release();
  EXPECT_EQ(peer.wait_reply("slow-1")["certificate"], "slow-1");
  EXPECT_EQ(peer.wait_reply("slow-2")["certificate"], "slow-2");
  std::lock_guard lock(ids_mutex);
  EXPECT_EQ(handler_threads.count(loop_id), 0u);
}

TEST(GatewayLink, ConcurrentAnswersArriveWholeAndUninterleaved) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  s.handlers.sign = [](const Json& m) {
    Json answer = Json::object();
    // Each answer is 256 KiB of filler with its own id at the end, about 6 MiB over 24 requests. A
    // truncated or mixed-up answer would fail to parse or end with the wrong id.
    answer["certificate"] = std::string(256 * 1024, 'c') + m["request_id"].get<std::string>();
    return answer;
  };
  Link link(std::move(s));
  peer.wait_hello(kWait);
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) peer.send(sign_request("big-" + std::to_string(i)));
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "big-" + std::to_string(i);
    const Json reply = peer.wait_reply(id);
    EXPECT_THAT(reply["certificate"].get<std::string>(), ::testing::EndsWith(id));
  }
  // With a reconnect wait of only 5 ms, a dropped link would come back almost unnoticed; the count
  // shows that one connection carried everything.
  EXPECT_EQ(peer.connection_count(), 1);
}

TEST(GatewayLink, FailuresBecomeTheKindsErrorAnswers) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  std::atomic<int> sign_calls{0};
  s.handlers.sign = [&](const Json& m) -> Json {
    ++sign_calls;
    if (m.value("principal", "") == "boom") throw ValueError("boom");
    if (m.value("principal", "") == "scalar") return Json(5);
    Json answer = Json::object();
    answer["certificate"] = "Y2VydA==";
    return answer;
  };
  // The body only throws, so without the explicit return type the lambda would return void instead
  // of the Json a handler yields.
  s.handlers.identity_check = [](const Json&) -> Json { throw ValueError("bad cert"); };
  s.handlers.perm_command = [](const Json&) -> Json { throw ValueError("store down"); };
  std::mutex contexts_mutex;
  std::vector<std::string> contexts;
  s.gateway_sig_check = [&](const JsonDocument& m, const std::string& context) {
    std::lock_guard lock(contexts_mutex);
    contexts.push_back(context);
    // Stands in for real verification: a frame is refused when it has a "forged" member, whatever
    // its value.
    return !m.value().contains("forged");
  };
  Link link(std::move(s));
  peer.wait_hello(kWait);

  struct Case {
    const char* what;
    const char* request;
    const char* answer;
  };
  // Each kind reports failure in its own shape: sign answers carry "error", identity answers carry
  // "valid" false with a "reason", and permission answers carry only a status, so the text "store
  // down" does not reach the gateway.
  const Case cases[] = {
      {"failing sign handler",
       R"({"type":"ca_sign_request","request_id":"s-1","principal":"boom"})",
       R"({"type": "ca_sign_response", "request_id": "s-1", "error": "sign handler error: boom"})"},
      {"sign answer that is not an object",
       R"({"type":"ca_sign_request","request_id":"s-2","principal":"scalar"})",
       R"({"type": "ca_sign_response", "request_id": "s-2", "error": "sign handler error: handler answered with a value that is not an object"})"},
      {"refused gateway signature on a sign request",
       R"({"type":"ca_sign_request","request_id":"s-3","principal":"alice","forged":1})",
       R"({"type": "ca_sign_response", "request_id": "s-3", "error": "gateway signature verification failed"})"},
      {"failing identity handler",
       R"({"type":"identity_cert_validate_request","request_id":"c-1"})",
       R"({"type": "identity_cert_validate_response", "request_id": "c-1", "valid": false, "reason": "cert validate handler error: bad cert"})"},
      {"refused gateway signature on an identity check",
       R"({"type":"identity_cert_validate_request","request_id":"c-2","forged":1})",
       R"({"type": "identity_cert_validate_response", "request_id": "c-2", "valid": false, "reason": "gateway signature verification failed"})"},
      {"failing permission handler",
       R"({"type":"perm_command_request","request_id":"p-1"})",
       R"({"type": "perm_command_response", "request_id": "p-1", "status": "not_accepting"})"},
      {"request id that is not text",
       R"({"type":"ca_sign_request","request_id":42,"principal":"alice"})",
       R"({"type": "ca_sign_response", "request_id": 42, "error": "request_id must be text"})"},
  };
  for (const auto& c : cases) {
    const Json request = parse_json(c.request);
    peer.send_text(c.request);
    const PeerMessage reply = peer.wait_message([&](const PeerMessage& m) {
      // Ids are compared as JSON values, so the numeric id 42 must come back as a number and not
      // as the text "42".
      return m.json.is_object() && m.json.contains("request_id") &&
             m.json["request_id"] == request["request_id"];
    });
    EXPECT_EQ(reply.text, c.answer) << c.what;
  }
  // Only s-1 and s-2 got as far as the handler; s-3 was refused for its signature and 42 for not
  // being text.
  EXPECT_EQ(sign_calls, 2) << "refused requests never reach the handler";

  // No handler, or no such type: no answer at all. The pong comes next.
  peer.send_text(R"({"type":"perm_ack_request","request_id":"x-1"})");
  peer.send_text(R"({"type":"something_else","request_id":"x-2"})");
  peer.send_text(R"({"type":"ping"})");
  peer.wait_message(of_type("pong"));
  // The predicate accepts anything, so the timeout after 100 ms proves that nothing else was sent.
  EXPECT_THROW(peer.wait_message([](const PeerMessage&) { return true; }, 100ms),
               std::runtime_error)
      << "unexpected answer";
}

TEST(GatewayLink, ADeferredSignHandlerFreesItsWorkerAndAnswersOnceFromAnyThread) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  s.max_workers = 1;
  s.max_sign_workers = 1;
  std::mutex owed_mutex;
  std::vector<GatewayReply> owed;
  // The principal picks the behaviour: throw, return without replying, reply twice and then throw,
  // or, for any other name, keep the reply for later.
  s.handlers.sign_deferred = [&](const Json& m, GatewayReply reply) {
    const std::string how = m.value("principal", "");
    if (how == "boom") throw ValueError("boom");
    // The reply is destroyed here unused, and the client must then answer with an error on the
    // handler's behalf.
    if (how == "drop") return;
    if (how == "twice") {
      // Only this first call counts; the second reply and the exception after it must leave no
      // trace on the wire.
      reply(Json{{"certificate", "first"}});
      reply(Json{{"certificate", "second"}});
      throw ValueError("after the answer");
    }
    std::lock_guard lock(owed_mutex);
    owed.push_back(std::move(reply));
  };
  // Held in an optional so that the test can destroy the client at a chosen moment, while a reply
  // is still owed.
  std::optional<Link> link(std::in_place, std::move(s));
  peer.wait_hello(kWait);

  // One worker: the later requests are served only because the first one's handler returned.
  for (const char* id : {"later-1", "later-2"}) {
    Json request = sign_request(id);
    peer.send(request);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(owed_mutex);
    return owed.size() == 2;
  }));
  struct Case {
    const char* principal;
    const char* answer;
  };
  const Case cases[] = {
      {"boom", R"({"type": "ca_sign_response", "request_id": "boom", "error": "sign handler error: boom"})"},
      {"drop", R"({"type": "ca_sign_response", "request_id": "drop", "error": "sign handler error: the handler gave no answer"})"},
      {"twice", R"({"type": "ca_sign_response", "request_id": "twice", "certificate": "first"})"},
  };
  for (const auto& c : cases) {
    Json request = sign_request(c.principal);
    // The same word serves as request id and principal, so each reply can be matched to its case.
    request["principal"] = c.principal;
    peer.send(request);
    EXPECT_EQ(peer.wait_message([&](const PeerMessage& m) {
                    return m.json.value("request_id", "") == c.principal;
                  }).text,
              c.answer)
        << c.principal;
  }

  // A single signing worker takes requests in the order sent, so owed[0] belongs to later-1. No
  // handler adds to the list any more, so it is read here without the lock.
  std::thread([&] { owed[0](Json{{"certificate", "from-another-thread"}}); }).join();
  EXPECT_EQ(peer.wait_reply("later-1")["certificate"], "from-another-thread");
  // The client outlives the reply it still owes: its destructor waits for it.
  std::thread late([&] {
    // The delay lets stop() and the destructor get going before the last reply is given.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(owed_mutex);
    owed[1](Json{{"certificate", "late"}});
    owed.clear();
  });
  link->client.stop();
  // ~Link calls stop() a second time and joins the loop; the client member is destroyed after
  // that, and this is where the wait for the owed reply happens.
  link.reset();
  late.join();
  // The expected error answers for "boom" and "drop" were already taken above, so a further one
  // would be a second answer, for instance from the exception thrown after "twice" had replied.
  EXPECT_THROW(peer.wait_message([](const PeerMessage& m) { return m.json.contains("error"); }, 100ms),
               std::runtime_error)
      << "no request was answered twice";
}

TEST(GatewayLink, SignRequestsAndOtherRequestsDoNotWaitBehindEachOther) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  // With one worker of each sort, the held sign request uses up all signing capacity, and the
  // identity check can finish only on the other worker.
  s.max_workers = 1;
  s.max_sign_workers = 1;
  Gate gate;
  s.handlers.sign = [&](const Json&) {
    gate.wait();
    return Json{{"certificate", "Y2VydA=="}};
  };
  s.handlers.identity_check = [](const Json&) { return Json::object(); };
  Link link(std::move(s));
  peer.wait_hello(kWait);

  peer.send(sign_request("held"));  // takes the one signing worker until released
  Json check = Json::object();
  check["type"] = "identity_cert_validate_request";
  check["request_id"] = "check";
  // A missing answer makes request() throw. Turning that into false keeps control here, so the
  // gate is opened before ~Link has to wait for the held handler.
  const bool answered = [&] {
    try {
      return peer.request(check)["type"] == "identity_cert_validate_response";
    } catch (const std::runtime_error&) {
      return false;
    }
  }();
  gate.release();  // before any assertion, so that the link can stop
  EXPECT_TRUE(answered) << "the identity check waited behind the held sign request";
  EXPECT_EQ(peer.wait_reply("held")["certificate"], "Y2VydA==");
}

TEST(GatewayLink, GatewaySignatureCheckSeesTheFrameAsSentWithItsContext) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  s.handlers.identity_check = [](const Json&) { return Json::object(); };
  // A promise can be set only once, so these also require the check to run a single time for each
  // frame.
  std::promise<std::string> sign_context;
  std::promise<std::string> sign_canonical;
  std::promise<std::string> cert_context;
  s.gateway_sig_check = [&](const JsonDocument& m, const std::string& context) {
    if (m.value()["type"] == "ca_sign_request") {
      sign_context.set_value(context);
      // The number sent is 2^64 + 1, too large for a 64-bit integer. The document's
      // exact_integers() supplies the original digits, which a floating-point value would lose.
      sign_canonical.set_value(dump_canonical(m.value()["n"], &m.exact_integers()));
    } else {
      cert_context.set_value(context);
    }
    return true;
  };
  Link link(std::move(s));
  peer.wait_hello(kWait);
  // Sent as raw text so that the escape and the long number reach the client exactly as written.
  peer.send_text(R"({"type": "ca_sign_request", "request_id": "\u00e9abcdefghij", "n": [18446744073709551617]})");
  Json check = Json::object();
  // No request_id is set on purpose; both the context and the reply then use "unknown".
  check["type"] = "identity_cert_validate_request";
  peer.send(check);
  // The context keeps the first eight characters of the id, counted as characters and not bytes: é
  // plus abcdefg is eight characters but nine bytes in UTF-8.
  EXPECT_EQ(sign_context.get_future().get(), "ca-sign:\u00e9abcdefg");
  EXPECT_EQ(sign_canonical.get_future().get(), "[18446744073709551617]");
  EXPECT_EQ(cert_context.get_future().get(), "ca-cert:unknown");
  EXPECT_EQ(peer.wait_reply("unknown")["type"], "identity_cert_validate_response");
}

}  // namespace
}  // namespace ca_service::core
