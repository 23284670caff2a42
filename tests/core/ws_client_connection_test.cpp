// The gateway link's connection lifecycle: refusals and back-off, handshake failures, bad input
// from the network, keep-alive, hot reload, correlated requests and TLS.

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/link/ws_client.h"
#include "support/gateway_peer.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/test_tls.h"
#include "ws_link_fixture.h"

namespace ca_service::core {
namespace {

using testing::GatewayPeer;
using testing::GatewayPeerOptions;
using testing::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records the logical reconnect delays and waits only briefly.
struct DelayLog {
  // Guards `delays`: the hook runs on the link's side while the test thread polls size() and
  // first().
  std::mutex mutex;
  std::vector<double> delays;
  // The returned function keeps a pointer to this object, so the log must outlive the link. The
  // tests declare it before the Link, which is therefore destroyed first.
  std::function<std::chrono::milliseconds(double)> hook() {
    return [this](double d) {
      std::lock_guard lock(mutex);
      delays.push_back(d);
      // The real wait. The ten delays of the first test add up to over 150 logical seconds but
      // pass in a fraction of one.
      return 5ms;
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
  std::vector<double> first(std::size_t n) {
    std::lock_guard lock(mutex);
    // Clamped to what has been recorded, and copied under the lock so the caller can read it
    // freely.
    return {delays.begin(), delays.begin() + static_cast<long>(std::min(n, delays.size()))};
  }
};

// The complete text expected in last_error(). It is compared whole, so any change of the client's
// wording must be repeated here.
std::string token_message(int status) {
  return "unauthorized (HTTP " + std::to_string(status) +
         ") \u2014 the gateway rejected the CA token (X-CA-Token); it does not match the "
         "gateway's [ca].token. Set the SAME token on both sides.";
}

TEST(GatewayLinkConnection, RefusedTokenShowsTheTokenMessageAndRetriesWithGrowingDelays) {
  struct Case {
    const char* token;
    int status;
  };
  // A wrong token is answered with 403 and an empty one with 401; both must lead to the same
  // advice, differing only in the status.
  for (const Case c : {Case{"wrong-token", 403}, Case{"", 401}}) {
    GatewayPeer peer({.token = "right-token"});
    DelayLog log;
    auto s = settings_for(peer.url());
    s.token = SecretString(c.token);
    s.reconnect_wait = log.hook();
    Link link(std::move(s));
    ASSERT_TRUE(eventually([&] { return log.size() >= 10; }));
    EXPECT_EQ(link.client.last_error(), token_message(c.status));
    // Each delay is 1.5 times the last, starting at 2 and capped at 30: 22.78125 * 1.5 would be
    // 34.17. The values are exact in binary, so comparing doubles for equality is sound.
    EXPECT_THAT(log.first(10),
                ElementsAre(2.0, 3.0, 4.5, 6.75, 10.125, 15.1875, 22.78125, 30.0, 30.0, 30.0));
    const auto upgrades = peer.upgrades();
    EXPECT_EQ(upgrades.front().status, c.status);
    EXPECT_EQ(upgrades.front().token.value_or("<none>"), *c.token ? c.token : "<none>");
    EXPECT_FALSE(link.client.is_connected());
  }
}

TEST(GatewayLinkConnection, OtherRefusalsAreLostConnectionsAndASuccessResetsTheDelay) {
  GatewayPeer peer;
  peer.set_refuse_status(500);
  DelayLog log;
  auto s = settings_for(peer.url());
  s.reconnect_wait = log.hook();
  LogLines lines;
  Link link(std::move(s));
  // Three refusals give 2.0, 3.0 and 4.5, the last of which is the delay looked for in the log
  // below.
  ASSERT_TRUE(eventually([&] { return log.size() >= 3; }));
  EXPECT_EQ(link.client.last_error(), "connection lost: server rejected WebSocket connection: HTTP 500");
  EXPECT_TRUE(lines.contains("[WARNING] ca_service.core.ws_client: WS connection lost: server rejected"));
  EXPECT_TRUE(lines.contains("Reconnecting in 4.5s..."));

  peer.set_refuse_status(0);
  peer.wait_hello(kWait);
  // The peer sees the hello before the client has processed the acknowledgement, so the connected
  // state has to be awaited separately.
  ASSERT_TRUE(eventually([&] { return link.client.is_connected(); }));
  EXPECT_EQ(link.client.last_error(), "");
  // No delay is added while the link is up, so the entry at index `before` is the first one after
  // the drop.
  const std::size_t before = log.size();
  peer.drop();
  ASSERT_TRUE(eventually([&] { return log.size() > before; }));
  // Back to the initial 2.0: without the reset by the successful handshake this would continue the
  // earlier growth.
  EXPECT_EQ(log.first(before + 1).back(), 2.0);
  peer.wait_hello(kWait, 2);
}

TEST(GatewayLinkConnection, HandshakeWithoutAckFailsAsUnexpectedError) {
  struct Case {
    const char* what;
    const char* answer;  // sent after the hello; nullptr: nothing
    const char* error;
  };
  // The error quotes the parsed message written out again, hence the space after the colon that
  // the sent text does not have.
  const Case cases[] = {
      {"silence", nullptr, "handshake timeout: no ca_hello_ack"},
      {"wrong type", R"({"type":"hello_back"})",
       R"(unexpected handshake response: {"type": "hello_back"})"},
      {"not JSON", "ack!", "invalid JSON"},
  };
  for (const auto& c : cases) {
    GatewayPeer peer({.auto_ack_hello = false});
    DelayLog log;
    auto s = settings_for(peer.url());
    // Short, because the silent case and all later attempts have to run into this limit.
    s.handshake_timeout = 200ms;
    s.reconnect_wait = log.hook();
    LogLines lines;
    Link link(std::move(s));
    peer.wait_hello(kWait);
    // Sent only after the hello has arrived, so it is read as the answer to the handshake.
    if (c.answer != nullptr) peer.send_text(c.answer);
    EXPECT_TRUE(lines.wait_for(std::string("[ERROR] ca_service.core.ws_client: Unexpected WS error: ") +
                                   c.error,
                               kWait))
        << c.what;
    ASSERT_TRUE(eventually([&] { return log.size() >= 2; })) << c.what;
    // Later attempts time out (this peer never acknowledges), which is unexpected too.
    EXPECT_THAT(link.client.last_error(), StartsWith("unexpected error: ")) << c.what;
    // The delay grows although the WebSocket upgrade succeeded: only a completed handshake counts
    // as a success.
    EXPECT_THAT(log.first(2), ElementsAre(2.0, 3.0)) << c.what;
    EXPECT_FALSE(link.client.is_connected());
  }
}

TEST(GatewayLinkConnection, BadInputNeverCrashesOrWedgesTheLink) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  // With a single worker, one blocked request is enough to hold back everything queued behind it.
  s.max_workers = 1;
  s.max_sign_workers = 1;
  std::atomic<int> sign_calls{0};
  Gate gate;
  s.handlers.sign = [&](const Json& m) {
    ++sign_calls;
    // Only the request with this id blocks, so the later ones show whether the worker is free
    // again.
    if (m["request_id"] == "held") gate.wait();
    Json answer = Json::object();
    answer["certificate"] = "Y2VydA==";
    return answer;
  };
  LogLines lines;
  Link link(std::move(s));
  peer.wait_hello(kWait);

  // Skipped frames: the same connection goes on answering.
  const std::string deep = R"({"type":"ca_sign_request","request_id":"deep","x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // Four kinds of unusable frame: malformed text, nesting 100,000 levels deep, a type that is not
  // a string, and no type at all.
  for (const std::string& frame : {std::string("{not json"), deep, std::string(R"({"type":7})"),
                                   std::string(R"({"no_type":true})")}) {
    peer.send_text(frame);
  }
  // Frames on one connection are read in order, so the pong shows that the four before it have
  // been dealt with.
  peer.send_text(R"({"type":"ping"})");
  peer.wait_message(of_type("pong"));
  EXPECT_EQ(peer.connection_count(), 1);
  // The deeply nested frame names a sign request, yet it must not have reached the handler.
  EXPECT_EQ(sign_calls, 0);
  EXPECT_TRUE(lines.contains("[ERROR] ca_service.core.ws_client: Invalid JSON from gateway: "));

  // A JSON value that is not an object cannot be dispatched: reconnect.
  peer.send_text("[1, 2]");
  peer.wait_hello(kWait, 2);
  EXPECT_TRUE(lines.wait_for("Unexpected WS error: message from gateway is not a JSON object", kWait));

  // A frame over 4 MiB ends the connection; the link comes back.
  peer.send_text("\"" + std::string(MAX_GATEWAY_MESSAGE_BYTES, 'x') + "\"");
  peer.wait_hello(kWait, 3);
  EXPECT_TRUE(lines.contains("WS connection lost: "));

  // The gateway vanishes while a request is in the handler: the late answer is dropped, not
  // sent on the next connection, the request queued behind it is never served, and the next
  // connection serves normally.
  peer.send(sign_request("held"));
  // The handler must be holding the only worker before the next request is sent, or "queued" might
  // be the one served.
  ASSERT_TRUE(eventually([&] { return sign_calls == 1; }));
  peer.send(sign_request("queued"));
  peer.send_text(R"({"type":"ping"})");
  peer.wait_message(of_type("pong"));  // "queued" was read and waits for the one worker
  peer.drop();
  peer.wait_hello(kWait, 4);
  // Released only once the fourth connection is up, so the late answer has a live connection it
  // could wrongly be sent on.
  gate.release();
  EXPECT_TRUE(lines.wait_for("Answer dropped", kWait));
  EXPECT_EQ(peer.request(sign_request("after"))["certificate"], "Y2VydA==");
  // "held" and "after" make two; a third call would mean "queued" had survived its connection.
  EXPECT_EQ(sign_calls, 2) << "the queued request of the closed connection was served";
  for (const auto& m : peer.received()) {
    if (m.connection == 4) {
      EXPECT_NE(m.json.value("request_id", ""), "held");
    }
  }
}

TEST(GatewayLinkConnection, KeepAliveCutsAGatewayThatStopsAnswering) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  s.ping_interval = 50ms;
  // Much longer than the ping interval, so a slow machine does not cut a peer that is still
  // answering.
  s.pong_timeout = 2s;
  LogLines lines;
  Link link(std::move(s));
  peer.wait_hello(kWait);
  // About six ping intervals, in which a link that missed the pongs would not yet time out but a
  // wrongly handled one would reconnect.
  std::this_thread::sleep_for(300ms);  // several pings answered
  EXPECT_EQ(peer.connection_count(), 1);
  // The peer keeps its socket open and merely stops reading, so no close or error reports the
  // loss: the missing pong has to.
  peer.set_reading(false);
  peer.send_text(R"({"type":"ping"})");  // its pong completes the peer's read in progress
  EXPECT_TRUE(lines.wait_for("WS connection lost: keepalive ping timeout", kWait));
  // Needed before the wait below, since the peer has to read again to receive the new hello.
  peer.set_reading(true);
  peer.wait_hello(kWait, 2);
}

TEST(GatewayLinkConnection, AGatewayThatAsksButStopsReadingIsDroppedOnceItsAnswersPileUp) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  // 1 MiB, the 1048576 quoted in the expected log line; change both together.
  s.max_outbound_queue_bytes = 1 << 20;
  // Answers far larger than the bound, so the socket buffers fill after a few.
  s.handlers.perm_query = [](const Json&) {
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["filler"] = std::string(256 * 1024, 'x');
    return answer;
  };
  LogLines lines;
  Link link(std::move(s));
  peer.wait_hello(kWait);
  peer.set_reading(false);
  peer.send_text(R"({"type":"ping"})");  // its pong completes the peer's read in progress
  // 200 answers of 256 KiB come to 50 MiB. Once the socket buffers are full, about four of them
  // reach the bound.
  for (int i = 0; i < 200; ++i) {
    peer.send(Json{{"type", "perm_query_request"}, {"request_id", "q" + std::to_string(i)}});
  }
  EXPECT_TRUE(lines.wait_for("Gateway link dropped: ", kWait));
  EXPECT_TRUE(lines.wait_for(
      "WS connection lost: outbound queue over 1048576 bytes: the gateway is not reading", kWait));
  peer.set_reading(true);
  peer.wait_hello(kWait, 2);
  // A full request and answer shows that the overflow ended only the old connection and left the
  // client working.
  EXPECT_EQ(peer.request(sign_request("after"))["certificate"], "Y2VydA==");
}

TEST(GatewayLinkConnection, UpdatedCredentialsReconnectWithTheNewTokenAndId) {
  GatewayPeer peer;
  LogLines lines;
  Link link(settings_for(peer.url()));
  EXPECT_EQ(peer.wait_hello(kWait)["ca_id"], "ca-test");
  // Waits for the handshake to finish, so the update below acts on an established connection and
  // not on one still being opened.
  ASSERT_TRUE(eventually([&] { return link.client.is_connected(); }));
  link.client.update_credentials_and_reconnect(peer.url(), SecretString("new-token"), "ca-new",
                                               false, "", "", "");
  const Json hello = peer.wait_hello(kWait, 2);
  EXPECT_EQ(hello["ca_id"], "ca-new");
  // The fingerprint belongs to the CA key and not to the credentials, so a reload leaves it as it
  // was.
  EXPECT_EQ(hello["fingerprint"], kFingerprint);
  EXPECT_EQ(peer.upgrades().back().token, "new-token");
  // Exactly one close frame, with the normal code 1000: the old connection is ended properly
  // before the new one replaces it.
  ASSERT_EQ(peer.closes().size(), 1u);
  EXPECT_EQ(peer.closes()[0].code, 1000);
  EXPECT_EQ(peer.closes()[0].reason, "Hot-reload: Settings updated");
  EXPECT_FALSE(lines.contains("WS connection lost")) << "a reload is a normal end";
}

TEST(GatewayLinkConnection, CorrelatedRequestsGetTheirAnswerOrATimeout) {
  GatewayPeer peer;
  auto s = settings_for(peer.url());
  s.handlers.perm_ack = [](const Json&) { return Json::object(); };
  s.handlers.perm_query = [](const Json&) { return Json::object(); };
  Link link(std::move(s));
  peer.wait_hello(kWait);
  ASSERT_TRUE(eventually([&] { return link.client.is_connected(); }));

  // The call blocks until the answer arrives, so it runs on its own thread while this one plays
  // the gateway.
  auto answered = std::async(std::launch::async, [&] {
    return link.client.request_perm_ack(
        parse_json(R"({"type":"perm_ack_request","request_id":"a-1","n":1})"), 10s);
  });
  const PeerMessage asked = peer.wait_message(of_type("perm_ack_request"));
  // Keys go out in the order they were given, with a space after each colon and comma.
  EXPECT_EQ(asked.text, R"({"type": "perm_ack_request", "request_id": "a-1", "n": 1})");
  // An answer with a foreign id comes first: it must neither complete the pending request nor
  // disturb the link.
  peer.send_text(R"({"type":"perm_ack_response","request_id":"other"})");  // nobody waits
  peer.send_text(R"({"type":"perm_ack_response","request_id":"a-1","status":"ok"})");
  EXPECT_EQ(answered.get(), parse_json(R"({"type":"perm_ack_response","request_id":"a-1","status":"ok"})"));

  // The peer never answers this one, so the 100 ms limit ends the wait.
  EXPECT_THROW(link.client.request_perm_query(
                   parse_json(R"({"type":"perm_query_request","request_id":"q-1"})"), 100ms),
               GatewayTimeout);
  peer.send_text(R"({"type":"perm_query_response","request_id":"q-1"})");  // stale: dropped

  try {
    link.client.request_perm_snapshot(parse_json(R"({"type":"perm_snapshot_request"})"), 1s);
    ADD_FAILURE() << "no request_id must fail";
  } catch (const GatewayTimeout& e) {
    // The same exception type covers timeouts too, so the exact text is what tells a refused
    // request from an expired one.
    EXPECT_STREQ(e.what(), "permission snapshot request has no request_id");
  }
  // The pong shows that the stale answer has been read and the connection is still in use.
  peer.send_text(R"({"type":"ping"})");
  peer.wait_message(of_type("pong"));

  // Without a connection the request fails at once.
  auto s2 = settings_for("ws://127.0.0.1:1/v1/ca/ws");
  // After the first failed attempt the link stays in its reconnect wait, so it remains unconnected
  // for the rest of the test.
  s2.reconnect_wait = [](double) { return 1h; };
  Link unconnected(std::move(s2));
  try {
    unconnected.client.request_perm_ack(parse_json(R"({"request_id":"a-2"})"), 5s);
    ADD_FAILURE() << "must fail without a connection";
  } catch (const GatewayTimeout& e) {
    // This text, and not the timing, separates an immediate refusal from a wait that used up the
    // five seconds.
    EXPECT_STREQ(e.what(), "permission ACK transport is not connected");
  }
}

TEST(GatewayLinkConnection, StopEndsRunWhileWaitingToReconnect) {
  auto s = settings_for("ws://127.0.0.1:1/v1/ca/ws");
  // Far longer than any test run, so the link can only end in time if stop() interrupts the wait.
  s.reconnect_wait = [](double) { return 1h; };
  LogLines lines;
  {
    Link link(std::move(s));
    // Makes sure that the link has reached its reconnect wait before it is destroyed.
    ASSERT_TRUE(lines.wait_for("Reconnecting in 2.0s...", kWait));
    EXPECT_THAT(link.client.last_error(), StartsWith("connection lost: "));
  }  // the destructor stops and joins; a hang here fails the test by its time-out
  EXPECT_TRUE(lines.contains("WS client stopped"));

  // A stop() that comes before run() must be remembered; if run() cleared it, the call below would
  // keep retrying.
  GatewayWSClient never_run(settings_for("ws://127.0.0.1:1/v1/ca/ws"));
  never_run.stop();
  never_run.run();  // returns at once
}

class GatewayLinkTls : public ::testing::Test {
 protected:
  // Must stay declared before `files`, whose initialiser writes into this directory; members are
  // initialised in declaration order.
  testing::TempDir dir;
  testing::TestTlsFiles files = testing::write_test_tls_files(dir.path());
};

TEST_F(GatewayLinkTls, VerifiesTheGatewayAndPresentsAClientCertificate) {
  struct Case {
    const char* what;
    bool require_client_cert;
    bool insecure;
    std::string ca_file;
    bool client_cert;
    const char* error;  // nullptr: connects
    const char* log;
  };
  // The insecure case is given the CA file that makes the second case fail, so connecting proves
  // that verification is off. The case without a client certificate checks only the general prefix
  // of the error.
  const Case cases[] = {
      {"custom CA file", false, false, files.ca_cert, false, nullptr,
       "TLS using custom CA bundle: "},
      {"CA file of another CA", false, false, files.other_ca_cert, false,
       "connection lost: certificate verify failed", nullptr},
      {"insecure opt-in", false, true, files.other_ca_cert, false, nullptr,
       "[WARNING] ca_service.core.ws_client: TLS verification DISABLED \u2014 connection is NOT "
       "authenticated. Only use for dev / self-signed testing."},
      {"mutual TLS", true, false, files.ca_cert, true, nullptr, "mTLS client cert loaded: "},
      {"mutual TLS without a client certificate", true, false, files.ca_cert, false,
       "connection lost: ", nullptr},
      {"missing CA file", false, false, (dir.path() / "absent.pem").string(), false,
       "connection lost: cannot load TLS CA file", nullptr},
  };
  for (const auto& c : cases) {
    GatewayPeerOptions options;
    options.tls_cert_file = files.server_cert;
    options.tls_key_file = files.server_key;
    // With a client CA set, the peer demands a certificate from the client; otherwise the server
    // alone is authenticated.
    if (c.require_client_cert) options.tls_client_ca_file = files.ca_cert;
    GatewayPeer peer(options);
    auto s = settings_for(peer.url());
    s.tls_insecure = c.insecure;
    s.tls_ca_file = c.ca_file;
    if (c.client_cert) {
      s.tls_cert_file = files.client_cert;
      s.tls_key_file = files.client_key;
    }
    LogLines lines;
    Link link(std::move(s));
    if (c.error == nullptr) {
      EXPECT_EQ(peer.wait_hello(kWait)["type"], "ca_hello") << c.what;
      // Goes beyond the hello: a request and its answer must also pass through the encrypted
      // connection.
      EXPECT_EQ(peer.request(sign_request("tls-1"))["certificate"], "Y2VydA==") << c.what;
    } else {
      ASSERT_TRUE(eventually([&] { return !link.client.last_error().empty(); })) << c.what;
      EXPECT_THAT(link.client.last_error(), StartsWith(c.error)) << c.what;
      // A TLS failure has to stop the link before any WebSocket connection is made.
      EXPECT_EQ(peer.connection_count(), 0) << c.what;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(lines.contains(c.log)) << c.what;
    }
  }
}

TEST_F(GatewayLinkTls, EmptySystemStoreFallsBackToTheShippedBundle) {
  // OpenSSL takes its default trust locations from the two variables set next. A missing file and
  // an empty directory make the system store empty, whatever the machine has installed.
  std::filesystem::create_directory(dir.path() / "empty");
  ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir.path() / "empty").c_str(), 1);
  GatewayPeer peer({.tls_cert_file = files.server_cert, .tls_key_file = files.server_key});
  {
    auto s = settings_for(peer.url());
    // This CA issued the server's certificate, so the link can connect only if the fallback is
    // really loaded.
    s.tls_fallback_ca_file = files.ca_cert;
    LogLines lines;
    Link link(std::move(s));
    peer.wait_hello(kWait);
    EXPECT_TRUE(lines.contains("System trust store is empty; using the shipped CA bundle: "));
  }
  {
    auto s = settings_for(peer.url());
    // With neither a system store nor a bundle the link must fail verification, not connect
    // unverified.
    s.tls_fallback_ca_file = dir.path() / "no-bundle.pem";
    LogLines lines;
    Link link(std::move(s));
    ASSERT_TRUE(eventually([&] { return !link.client.last_error().empty(); }));
    EXPECT_THAT(link.client.last_error(), StartsWith("connection lost: certificate verify failed"));
    EXPECT_TRUE(lines.contains("System trust store is empty and no shipped CA bundle was found"));
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace ca_service::core
