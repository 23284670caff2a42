// The development gateway's relay: CAs linked at once, peer requests carried along the routes,
// refusals where no route or peer exists, and the loopback admin endpoint, in process and
// through the ca_devgateway binary.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/link/ws_client.h"
#include "app/fake_ca_link.h"
#include "dev_relay.h"
#include "support/process.h"

namespace ca_service::devgateway {
namespace {

using namespace std::chrono_literals;
using core::GatewayWSClient;
using core::GatewayWSClientSettings;

// Checks every 10 ms, up to 1000 times, so it gives up after about ten seconds plus the time the
// condition itself takes. The check after the loop catches a condition that became true during the
// last sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Waits until both ends agree: the relay lists exactly the expected ids and each client reports
// itself connected. The vectors are compared whole, so the order of ids counts and an extra CA
// keeps the wait from succeeding. The list comes through a function, so the same wait serves the
// in-process relay and the binary's HTTP endpoint.
bool linked(const std::function<std::vector<std::string>()>& connected,
            const std::vector<std::string>& expected, FakeCa& a, FakeCa& b) {
  return eventually([&] {
    return connected() == expected && a.client().is_connected() && b.client().is_connected();
  });
}

// The probe is built from the id, so "asker-ack" gives "p-asker-ack". FakeCa copies it into its
// answer, which ties a reply to the request's content as well as to its id.
Json peer_request(const std::string& type, const std::string& request_id) {
  Json m = Json::object();
  m["type"] = type;
  m["request_id"] = request_id;
  m["probe"] = "p-" + request_id;
  return m;
}

using Ask = Json (GatewayWSClient::*)(const Json&, std::chrono::duration<double>);
// One row pairs a client method with the message types it sends and expects back, and with the
// `kind` that FakeCa's handler for it writes into the answer. A row whose method and types
// disagree would fail every test that loops over the table.
struct PeerKind {
  std::string request_type;
  std::string response_type;
  std::string kind;
  Ask ask;
};
const std::vector<PeerKind> kPeerKinds = {
    {"perm_ack_request", "perm_ack_response", "ack", &GatewayWSClient::request_perm_ack},
    {"perm_query_request", "perm_query_response", "query", &GatewayWSClient::request_perm_query},
    {"perm_snapshot_request", "perm_snapshot_response", "snapshot",
     &GatewayWSClient::request_perm_snapshot}};

struct RelayWorld {
  explicit RelayWorld(std::chrono::milliseconds reply_timeout = 10s)
      : relay([&] {
          RelayOptions o;
          // The only route with both ends connected runs from ca-a to ca-b. Nothing leads back
          // from ca-b, and ca-c's route ends at an id that no test connects, which gives the two
          // refusal cases.
          o.routes = {{"ca-a", "ca-b"}, {"ca-c", "ca-absent"}};
          o.reply_timeout = reply_timeout;
          return o;
        }()),
        a(relay.url(), "ca-a"),
        b(relay.url(), "ca-b"),
        admin("127.0.0.1", relay.admin_port()) {
    // Longer than the relay's default reply timeout of 10 s, so a request that no CA answers comes
    // back as an HTTP status and not as a failed read.
    admin.set_read_timeout(20, 0);
  }
  // The relay must stay the first member: the links and the admin client take their URL and port
  // from it while being constructed. Destruction runs in reverse, so both FakeCas stop and join
  // their threads while the relay still exists.
  DevRelay relay;
  FakeCa a;
  FakeCa b;
  httplib::Client admin;
};

TEST(DevRelay, PeerRequestsFollowTheirRouteAndTheAnswerReturnsUnderTheAskersId) {
  RelayWorld w;
  ASSERT_TRUE(linked([&] { return w.relay.connected(); }, {"ca-a", "ca-b"}, w.a, w.b));
  for (const PeerKind& k : kPeerKinds) {
    SCOPED_TRACE(k.request_type);
    const std::string id = "asker-" + k.kind;
    const Json reply = (w.a.client().*k.ask)(peer_request(k.request_type, id), 10s);
    EXPECT_EQ(reply["type"], k.response_type);
    EXPECT_EQ(reply["request_id"], id);
    EXPECT_EQ(reply["kind"], k.kind);
    // Only ca-b's own handler writes this id, so the answer was neither made up by the relay nor
    // given by the asker.
    EXPECT_EQ(reply["by"], "ca-b");
    EXPECT_EQ(reply["probe"], "p-" + id);
  }
  // The peer got each request as the asker sent it, and the asker itself got none.
  ASSERT_EQ(w.b.seen().size(), kPeerKinds.size());
  EXPECT_EQ(w.b.seen()[0]["request_id"], "asker-ack");
  EXPECT_TRUE(w.a.seen().empty());
}

TEST(DevRelay, RequestsWithoutARouteOrAConnectedPeerAreAnsweredNotAccepting) {
  RelayWorld w;
  FakeCa c(w.relay.url(), "ca-c");  // routed to a CA that never connects
  ASSERT_TRUE(linked([&] { return w.relay.connected(); }, {"ca-a", "ca-b", "ca-c"}, w.a, w.b));
  // `linked` looks at the clients of ca-a and ca-b only, so the third link needs its own wait
  // before it can ask.
  ASSERT_TRUE(eventually([&] { return c.client().is_connected(); }));
  struct Case {
    std::string name;
    FakeCa* asker;
  };
  for (const Case& asker : {Case{"no route from ca-b", &w.b}, Case{"ca-c's peer absent", &c}}) {
    for (const PeerKind& k : kPeerKinds) {
      SCOPED_TRACE(asker.name + " " + k.request_type);
      // The id "r1" can be used again for each request because the calls are made one after
      // another, each finished before the next starts.
      const Json reply = (asker.asker->client().*k.ask)(peer_request(k.request_type, "r1"), 10s);
      EXPECT_EQ(reply["type"], k.response_type);
      EXPECT_EQ(reply["request_id"], "r1");
      EXPECT_EQ(reply["status"], "not_accepting");
      // FakeCa's default answer always has a `kind`, so its absence shows that the refusal did not
      // come from a CA's handler.
      EXPECT_FALSE(reply.contains("kind"));
    }
  }
  // A route works in one direction: ca-b's requests must not reach ca-a just because ca-a may ask
  // ca-b.
  EXPECT_TRUE(w.a.seen().empty());
}

TEST(DevRelay, AdminSendReachesTheNamedCaAndReturnsItsAnswer) {
  // The short reply timeout keeps the unanswered case below, which ends in 504, from taking the
  // default ten seconds.
  RelayWorld w(500ms);
  ASSERT_TRUE(linked([&] { return w.relay.connected(); }, {"ca-a", "ca-b"}, w.a, w.b));

  auto connected = w.admin.Get("/connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->status, 200);
  EXPECT_EQ(parse_json(connected->body)["connected"], Json::array({"ca-a", "ca-b"}));

  // No request_id: the relay adds one and the answer carries it.
  auto sent = w.admin.Post("/send/ca-b", R"({"type":"perm_command_request","probe":"x"})",
                           "application/json");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  const Json answer = parse_json(sent->body);
  EXPECT_EQ(answer["type"], "perm_command_response");
  EXPECT_EQ(answer["by"], "ca-b");
  EXPECT_EQ(answer["probe"], "x");
  ASSERT_EQ(w.b.seen().size(), 1u);
  // The posted body had no id, so the one ca-b saw was added on the way, and the caller gets that
  // same id back.
  EXPECT_EQ(w.b.seen()[0]["request_id"], answer["request_id"]);
  EXPECT_FALSE(answer["request_id"].get<std::string>().empty());

  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> refusals = {
      {"/send/ca-z", R"({"type":"perm_command_request"})", 404},  // not connected
      {"/send/ca-b", "not json", 400},
      {"/send/ca-b", "[1]", 400},  // not an object
      // A type the CA ignores is never answered: the wait ends at its bound.
      {"/send/ca-b", R"({"type":"nothing_known","request_id":"q"})", 504},
      {"/sign/ca-b", R"({"public_key":"x","principal":"p"})", 501},  // no builder here
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = w.admin.Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // Still the one request from the successful send: none of the refused posts reached a handler at
  // ca-b, not even the one with an unknown type.
  EXPECT_EQ(w.b.seen().size(), 1u);
}

TEST(DevRelay, TheBinaryRoutesByItsFlagsChecksTokensAndSignsThroughTheAdminEndpoint) {
  testing::TempDir dir;
  const int ws_port = testing::free_tcp_port();
  const int admin_port = testing::free_tcp_port();
  testing::Subprocess gateway(
      {CA_DEVGATEWAY_BINARY, "--relay", "--url",
       "ws://127.0.0.1:" + std::to_string(ws_port) + "/v1/ca/ws", "--token", "tok",
       "--admin-port", std::to_string(admin_port), "--route", "ca-a=ca-b", "--state-dir",
       (dir / "state").string()},
      dir / "gateway.log");
  ASSERT_TRUE(testing::wait_for_port(admin_port, 20s));
  ASSERT_TRUE(testing::wait_for_port(ws_port, 20s));
  httplib::Client admin("127.0.0.1", admin_port);
  admin.set_read_timeout(40, 0);
  // A failed GET gives an empty list, so `linked` polls again and does not fail on the first
  // error.
  const auto connected = [&] {
    std::vector<std::string> ids;
    if (auto res = admin.Get("/connected")) {
      const Json body = parse_json(res->body);
      for (const auto& id : body["connected"]) ids.push_back(id.get<std::string>());
    }
    return ids;
  };

  const std::string url = "ws://127.0.0.1:" + std::to_string(ws_port) + "/v1/ca/ws";
  FakeCa stranger(url, "ca-stranger", "wrong");
  FakeCa a(url, "ca-a", "tok");
  FakeCa b(url, "ca-b", "tok");
  ASSERT_TRUE(linked(connected, {"ca-a", "ca-b"}, a, b));
  // Waits for a recorded error first; without it the next check could pass merely because the
  // stranger had not tried to connect yet.
  ASSERT_TRUE(eventually([&] { return !stranger.client().last_error().empty(); }));
  EXPECT_FALSE(stranger.client().is_connected());

  const Json relayed = a.client().request_perm_ack(peer_request("perm_ack_request", "k1"), 10s);
  EXPECT_EQ(relayed["by"], "ca-b");

  const std::string blob = "an ssh key blob";
  Json body = Json::object();
  body["public_key"] = "ssh-ed25519 " + base64_encode(as_bytes(blob)) + " user@host";
  body["principal"] = "alice";
  auto signed_reply = admin.Post("/sign/ca-b", dump_compact(body), "application/json");
  ASSERT_TRUE(signed_reply);
  ASSERT_EQ(signed_reply->status, 200) << signed_reply->body;
  EXPECT_EQ(parse_json(signed_reply->body)["kind"], "sign");
  // The relayed perm_ack is already in ca-b's list, so the sign request is the last entry, not the
  // first.
  const Json request = b.seen().back();
  EXPECT_EQ(request["type"], "ca_sign_request");
  // The key line's base64 field arrives as hex of the decoded blob, without the type word or the
  // trailing user@host.
  EXPECT_EQ(request["public_key"], hex_encode(as_bytes(blob)));
  EXPECT_EQ(request["principal"], "alice");
  // The posted body names no lifetime, so these 300 seconds are filled in by the gateway.
  EXPECT_EQ(request["valid_seconds"], 300);
  EXPECT_EQ(request["approval_chain"].size(), 1u);
  EXPECT_TRUE(request.contains("gateway_sig"));

  // The principal stays in the body, so the key line is the only thing wrong with this request.
  body["public_key"] = "not a key line";
  auto refused = admin.Post("/sign/ca-b", dump_compact(body), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

}  // namespace
}  // namespace ca_service::devgateway
