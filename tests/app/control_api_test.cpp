// The control API through the real binary: authentication, views, settings, trust anchors, key
// files, the connection test and hostile requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/control_api_fixture.h"
#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"
#include "ca_service/control/control_api.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/signing/file_ca.h"
#include "support/gateway_peer.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ControlApi;
using testing::GatewayPeer;
using testing::kToken;
using testing::read_file;

// One HTTP exchange over a raw socket, for requests httplib::Client will not send. The write
// side is shut after sending, so the server sees the end of the request at once.
std::string raw_exchange(int port, const std::string& request) {
  // If the connection fails the result is empty, which status_of turns into 0, so the caller's
  // status check fails without special handling.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that never answers ends the read after 15 seconds instead of hanging the test.
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // The server may refuse a large body and close while it is still being sent. MSG_NOSIGNAL
    // turns that into an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send only ends the sending: an answer may already have arrived, so the reading
    // below still takes place.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The request says "Connection: close" (or is malformed): the server closes after answering.
  std::string response;
  char buffer[4096];
  // The bound stops a server that keeps sending without end: 1000 reads of at most 4096 bytes are
  // about 4 MB.
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed, and a negative value means a timeout or an error. In both
    // cases the bytes received so far are returned.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// A client socket to 127.0.0.1:port, closed on destruction; receives time out after `timeout`.
class ClientSocket {
 public:
  // A failed connect does not throw. It shows in connected(), which callers check before they rely
  // on the socket.
  explicit ClientSocket(int port, std::chrono::seconds timeout = std::chrono::seconds(15))
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ClientSocket() { ::close(fd_); }
  // A copy would close the same descriptor twice, so the tests hold these sockets through
  // unique_ptr when they need a list of them.
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool connected() const { return connected_; }
  // False means that the connection no longer takes data. The first send after the server has
  // closed can still succeed, so true does not prove that the other side is listening.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whatever arrives before the server closes, or before a receive times out.
  std::string read_until_closed() {
    std::string out;
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True once the server has closed the connection (after sending whatever it sent).
  bool closed_by_server() {
    char byte;
    // Looks at the next byte without waiting and without consuming it, so an open, silent
    // connection is told apart from a closed one at once.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0) return true;
    // Waiting bytes count as closed, because callers use this on connections whose request was
    // never completed, where the only thing to arrive is a final answer. The bytes are drained up
    // to the close.
    if (n > 0) return read_until_closed(), true;
    // EAGAIN or EWOULDBLOCK means open with nothing to read. Other errors, such as a reset, count
    // as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

 private:
  int fd_;
  bool connected_ = false;
};

int status_of(const std::string& raw_response) {
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9. Text without
  // that start, an empty response included, gives 0, which matches no status a test expects.
  if (!raw_response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(raw_response.substr(9, 3));
}

// A self-signed identity certificate with the given role.
core::Cert self_signed_cert(const std::string& role, const std::string& name) {
  // The same key is named as the subject and signs the certificate, which is what makes it
  // self-signed. The key is dropped on return, as the tests need only the certificate.
  const auto key = ossl::generate_ed25519();
  core::CertRequest request;
  std::tie(request.subject_key_type, request.subject_public_key) = core::public_key_bytes(key.get());
  request.subject_name = name;
  request.role = role;
  return core::issue_cert(key.get(), request);
}

TEST_F(ControlApi, BearerTokenMustMatchExactly) {
  // The test runs no gateway at this address, so the API has to answer without a working gateway
  // link.
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();

  struct Case {
    std::optional<std::string> header;
    int status;
  };
  const std::string t = kToken;
  // The match is on the whole header: lowercase scheme, second space, token one character short or
  // long, no token and no scheme are all refused.
  const Case cases[] = {
      {std::nullopt, 401},         {"Bearer " + t, 200},        {"bearer " + t, 401},
      {"Bearer  " + t, 401},       {"Bearer " + t.substr(1), 401},
      {"Bearer " + t + "x", 401},  {"Bearer ", 401},            {t, 401},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (c.header) headers.emplace("Authorization", *c.header);
    for (const std::string path : {"/api/health", "/api/status", "/api/nothing-here"}) {
      const auto res = client_->Get(path, headers);
      ASSERT_TRUE(res);
      // An unknown path gives 404 only to a caller with the right token. Without it the answer is
      // 401 as for real routes, so the status does not reveal which paths exist.
      const int expected = c.status == 200 && path == "/api/nothing-here" ? 404 : c.status;
      EXPECT_EQ(res->status, expected) << c.header.value_or("(none)") << " " << path;
      EXPECT_EQ(res->get_header_value("Server"), "ca-control/0.1");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      if (expected == 401) {
        // The body is compared as text, so the space after the colon is part of what is fixed
        // here.
        EXPECT_EQ(res->body, R"({"error": "unauthorized"})");
      }
      if (expected == 404) {
        EXPECT_EQ(res->body, R"({"error": "not found"})");
      }
    }
  }
  EXPECT_EQ(get("/api/health"), Json({{"ok", true}}));
  // The query part is not part of the path.
  EXPECT_EQ(get("/api/status?x=1")["ca_id"], "ca-test");

  // Only GET and POST are served, whatever the token says.
  for (const std::string method : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    // The empty body and "Connection: close" let the server finish the exchange itself, so the
    // read ends with the close and not with the 15-second timeout.
    const std::string response =
        raw_exchange(port_, method + " /api/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + t +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(response), 501) << method;
  }
}

TEST_F(ControlApi, EmptyTokenAuthorizesNothing) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start(std::nullopt);  // no --control-token and an empty CA_CONTROL_TOKEN
  // With no token configured, the part after "Bearer " equals the empty configured value. A plain
  // comparison would let that header in, so an empty token has to be refused on its own.
  for (const std::string header : {"Bearer ", "Bearer", ""}) {
    const auto res = client_->Get("/api/health", {{"Authorization", header}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << "'" << header << "'";
  }
}

TEST_F(ControlApi, FailClosedStatusAndRootImportClearsRootWarning) {
  // The configured key path names a file that does not exist. The service must still start and
  // report the problem through its status.
  write_config("ws://127.0.0.1:9/v1/ca/ws", /*with_key=*/false);
  start();

  const Json status = get("/api/status");
  EXPECT_EQ(status["ca_key_loaded"], false);
  EXPECT_EQ(status["ca_fingerprint"], "SHA256:uninitialized");
  EXPECT_EQ(status["ca_ssh_fingerprint"], "");
  EXPECT_EQ(status["root_count"], 0);
  const std::string init_error = status["ca_init_error"].get<std::string>();
  // The error text joins two messages with a blank line: the key that could not be loaded, then
  // the empty root store. They are split here so that the later check can demand that exactly the
  // first one remains.
  const auto warning_at = init_error.find("\n\nRootCertStore is empty");
  // Must stop the test on failure, since substr with npos would take the whole text as the boot
  // error.
  ASSERT_NE(warning_at, std::string::npos) << init_error;
  const std::string boot_error = init_error.substr(0, warning_at);
  EXPECT_THAT(boot_error, HasSubstr("ca_key.pem"));
  EXPECT_EQ(get("/api/settings/export-pubkey"),
            Json({{"pubkey_b64", ""}, {"fingerprint", "SHA256:uninitialized"}}));

  // A certificate of another role is refused and nothing is written.
  const core::Cert admin = self_signed_cert("admin", "someone");
  EXPECT_EQ(post("/api/roots/import", {{"data_b64", base64_encode(admin.encode())}}, 400),
            Json({{"error", "not a root cert (role=admin)"}}));
  // The directory may not exist at this point, and is_empty throws on a path that does not exist,
  // so exists is asked first.
  EXPECT_FALSE(fs::exists(runtime() / "root_certs") && !fs::is_empty(runtime() / "root_certs"));

  // Base64 is read leniently: line breaks of a pasted certificate do not matter.
  const core::Cert root = self_signed_cert("root", "Ops Root");
  std::string pasted = base64_encode(root.encode());
  pasted.insert(20, "\r\n");
  const Json imported = post("/api/roots/import", {{"data_b64", pasted}});
  EXPECT_EQ(imported["ok"], true);
  // The server picks the file name, and the removal at the end of the test has to use that same
  // name.
  const std::string filename = imported["filename"].get<std::string>();
  EXPECT_TRUE(fs::exists(runtime() / "root_certs" / filename));

  const Json after = get("/api/status");
  // The import clears the root warning in the running service. The key error stays, because the
  // key file is still absent.
  EXPECT_EQ(after["ca_init_error"], boot_error);
  EXPECT_EQ(after["root_count"], 1);

  const Json roots = get("/api/roots")["roots"];
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["filename"], filename);
  EXPECT_EQ(roots[0]["subject_name"], "Ops Root");
  EXPECT_EQ(roots[0]["subject_id"], hex_encode(root.subject_id));
  EXPECT_EQ(roots[0]["self_signed"], true);
  EXPECT_EQ(roots[0]["revoked"], false);

  // Revocation goes by subject id, not by file name. The certificate stays in the list and only
  // its flag changes, which is why entry 0 is still there below.
  EXPECT_EQ(post("/api/roots/revoke", {{"subject_id", hex_encode(root.subject_id)}}), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/roots")["roots"][0]["revoked"], true);
  EXPECT_EQ(get("/api/status")["revoked_count"], 1);
  EXPECT_EQ(post("/api/roots/unrevoke", {{"subject_id", hex_encode(root.subject_id)}}), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/roots")["roots"][0]["revoked"], false);
  EXPECT_THAT(post("/api/roots/revoke", {{"subject_id", "zz"}}, 500)["error"].get<std::string>(),
              Not(::testing::IsEmpty()));

  // Only plain names inside the root directory can be removed.
  std::ofstream(home_ / "outside.cert") << "x";
  // "../../outside.cert" would lead from root_certs to the file just created in home_. The second
  // name leads back to the imported root itself and is still refused, so the name is judged and
  // not only where it ends up. A refusal is a normal 200 answer with ok false.
  for (const std::string& name : std::vector<std::string>{"../../outside.cert", "../root_certs/" + filename, "/etc/passwd", ".", ""}) {
    EXPECT_EQ(post("/api/roots/remove", {{"filename", name}}), Json({{"ok", false}})) << name;
  }
  EXPECT_TRUE(fs::exists(home_ / "outside.cert"));
  EXPECT_EQ(post("/api/roots/remove", {{"filename", filename}}), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/status")["root_count"], 0);
}

TEST_F(ControlApi, SettingsSaveHotReloadsOnlyTheToken) {
  // The peer is local to the test body, so it is gone before TearDown stops the service. The
  // service must still exit with status 0 after losing its gateway.
  GatewayPeer peer;
  write_config(peer.url());
  start();
  // The first link has to be up before the token is changed. Otherwise the save could overtake the
  // first connection, and the old token would never be seen by the peer.
  peer.wait_hello(std::chrono::seconds(20), 1);
  const std::string toml_before = read_file(runtime() / "ca_service.toml");

  // Posting back what GET answers changes nothing and writes nothing.
  Json form = get("/api/settings");
  EXPECT_EQ(form["ca_token"], "gateway-token-1");
  // The form also carries members that are not settings, such as the key_file details, and posting
  // them back must not count as a change.
  const Json same = post("/api/settings", form);
  EXPECT_EQ(same["changed"], Json::array());
  EXPECT_EQ(same["restart_required"], false);
  EXPECT_EQ(read_file(runtime() / "ca_service.toml"), toml_before);

  const Json saved = post("/api/settings", {{"ca_token", "gateway-token-2"}});
  // A token on its own is written to the file and applied to the running link, so no restart is
  // asked for.
  EXPECT_EQ(saved["changed"], Json::array({"ca_token"}));
  EXPECT_EQ(saved["restart_required"], false);
  EXPECT_EQ(saved["path"], (runtime() / "ca_service.toml").string());
  EXPECT_FALSE(saved.contains("warning"));
  EXPECT_THAT(read_file(runtime() / "ca_service.toml"), HasSubstr("gateway-token-2"));

  // The live link reconnects with the new token.
  peer.wait_hello(std::chrono::seconds(20), 2);
  const auto upgrades = peer.upgrades();
  // Further reconnects are allowed, so the count is a minimum, and the checks look at the first
  // and the last upgrade instead of fixed positions.
  ASSERT_GE(upgrades.size(), 2u);
  EXPECT_EQ(upgrades.front().token, "gateway-token-1");
  EXPECT_EQ(upgrades.back().token, "gateway-token-2");
  EXPECT_EQ(get("/api/settings")["ca_token"], "gateway-token-2");

  // Together with a setting that needs a restart, the token waits for the restart too.
  const Json both = post("/api/settings", {{"ca_token", "gateway-token-3"}, {"ca_id", "ca-other"}});
  // The list does not follow the posted order: ca_token was sent first and is named second.
  EXPECT_EQ(both["changed"], Json::array({"ca_id", "ca_token"}));
  EXPECT_EQ(both["restart_required"], true);
}

TEST_F(ControlApi, SettingsRefusalsNameTheSettingAndChangeNothing) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();
  struct Case {
    Json body;
    std::string error;
  };
  // Booleans are strict, so neither the text "false" nor 0 is taken for tls_insecure. In the last
  // case cert_ttl is valid, but the whole post is refused because aws_kms lacks the settings it
  // depends on.
  const Case cases[] = {
      {{{"tls_insecure", "false"}}, "bad value for tls_insecure: "},
      {{{"tls_insecure", 0}}, "bad value for tls_insecure: "},
      {{{"cert_ttl", 0}}, "bad value for cert_ttl: cert_ttl must be between 1 and 300 seconds, got 0"},
      {{{"yubikey_serial", -4}}, "bad value for yubikey_serial: serial must be 0 or a positive integer, got -4"},
      {{{"key_source", "usb"}}, "bad value for key_source: key_source must be one of yubikey, file, aws_kms, got 'usb'"},
      {{{"checkpoint_interval_entries", "ten"}}, "bad value for checkpoint_interval_entries: "},
      {{{"required_tiers", {1, "x"}}}, "bad value for required_tiers: "},
      {{{"key_source", "aws_kms"}, {"cert_ttl", 60}},
       "bad value for key_source: aws_kms needs kms_key_arn and kms_key_fingerprints set in ca_service.toml first"},
  };
  const std::string toml_before = read_file(runtime() / "ca_service.toml");
  for (const Case& c : cases) {
    // Only the start is compared. Cases that end after the colon fix the name of the setting and
    // leave the reason open.
    EXPECT_THAT(post("/api/settings", c.body, 400)["error"].get<std::string>(), StartsWith(c.error))
        << dump_default(c.body);
  }
  const Json live = get("/api/settings");
  EXPECT_EQ(live["tls_insecure"], false);
  EXPECT_EQ(live["cert_ttl"], 300);
  EXPECT_EQ(live["key_source"], "file");

  // A refused save applies none of its settings, not even those before the failing one: a
  // setting that acts at once (cert_ttl) must not change under a refusal.
  post("/api/settings", {{"ca_id", "ca-renamed"}, {"cert_ttl", 30}, {"checkpoint_interval_entries", "ten"}}, 400);
  EXPECT_EQ(get("/api/settings")["ca_id"], "ca-test");
  // Status is asked as well as settings, because it shows the lifetime of the running service,
  // where a wrongly applied 30 would appear.
  EXPECT_EQ(get("/api/status")["cert_ttl"], 300);
  EXPECT_EQ(read_file(runtime() / "ca_service.toml"), toml_before);

  // Integer conversions accept what the settings form sends.
  const Json ok = post("/api/settings", {{"yubikey_serial", " +12345 "},
                                         {"checkpoint_interval_seconds", 60.9},
                                         {"required_tiers", {1, "2", true}}});
  // Here the names follow the order in which they were posted, and all three values were converted
  // before being stored.
  EXPECT_EQ(ok["changed"], Json::array({"yubikey_serial", "checkpoint_interval_seconds", "required_tiers"}));
  EXPECT_EQ(ok["restart_required"], true);
  const Json live2 = get("/api/settings");
  // The text " +12345 " is trimmed and read as 12345. Below, 60.9 is cut to 60 rather than rounded
  // to 61, and the tiers 1, "2", true become 1, 2, 1 with the repeat kept.
  EXPECT_EQ(live2["yubikey_serial"], 12345);
  EXPECT_EQ(live2["checkpoint_interval_seconds"], 60);
  EXPECT_EQ(live2["required_tiers"], Json::array({1, 2, 1}));
}

TEST_F(ControlApi, TestConnectionReportsRefusedToken) {
  GatewayPeer peer;
  // The configured gateway is deliberately not the peer, so each upgrade the peer records comes
  // from the test route and can be counted exactly.
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();

  // The peer answers the upgrade with 403, which the route must report as a refused token. Setting
  // 0 further down makes it accept again.
  peer.set_refuse_status(403);
  const Json refused = post("/api/settings/test-connection", {{"url", peer.url()}, {"token", "wrong"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["auth_failed"], true);
  EXPECT_EQ(refused["message"],
            "Invalid authentication token — the gateway rejected the CA token (HTTP 403). Check "
            "[ca].token matches the gateway.");

  peer.set_refuse_status(0);
  const Json connected = post("/api/settings/test-connection", {{"url", peer.url()}, {"token", "right"}});
  // The address and the token come from the posted body, while the name ca-test in the message
  // comes from the configuration.
  EXPECT_EQ(connected, Json({{"ok", true}, {"message", "Connected to " + peer.url() + " as ca-test"}, {"auth_failed", false}}));
  const auto upgrades = peer.upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].token, "wrong");
  EXPECT_EQ(upgrades[1].token, "right");
  // No hello or any other message is sent by a test.
  EXPECT_TRUE(peer.received().empty());

  // The port was free a moment ago and nothing listens on it, so the connect itself fails.
  // auth_failed stays false, which lets the front-end tell an unreachable gateway from a wrong
  // token.
  const int closed_port = testing::free_tcp_port();
  const Json unreachable = post("/api/settings/test-connection",
                                {{"url", "ws://127.0.0.1:" + std::to_string(closed_port) + "/v1/ca/ws"}});
  EXPECT_EQ(unreachable["ok"], false);
  EXPECT_EQ(unreachable["auth_failed"], false);
  EXPECT_THAT(unreachable["message"].get<std::string>(), Not(::testing::IsEmpty()));
}

TEST_F(ControlApi, HostileRequestsNeitherCrashNorChangeState) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();
  // Taken before the first bad request and compared at the end, so one check covers the effect of
  // all of them together.
  const Json settings_before = get("/api/settings");
  const std::string toml_before = read_file(runtime() / "ca_service.toml");
  const std::string t = kToken;
  // The right token is sent each time, so a refusal comes from handling the body and not from
  // authentication. Each line in `headers` must bring its own line end, because the blank line
  // that closes the head is added right after it.
  const auto post_raw = [&](const std::string& path, const std::string& headers, const std::string& body) {
    return raw_exchange(port_, "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + t +
                                   "\r\nConnection: close\r\n" + headers + "\r\n" + body);
  };

  // Bodies that are not JSON objects, and values of the wrong type.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: 9\r\n", "{not json")), 200);
  // Text that cannot be parsed, here bytes that are not UTF-8, is answered like a post without
  // settings: 200 and no change. The array below does parse but is not an object, and that gives
  // 500.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: 4\r\n", "\xff\xfe{}")), 200);
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: 5\r\n", "[1,2]")), 500);
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: abc\r\n", "")), 500);
  // 100000 open brackets would exhaust the stack of a parser that recurses without a depth limit.
  // The expected answer is the same 200 as for other unreadable text.
  const std::string deep(100000, '[');
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: " + std::to_string(deep.size()) + "\r\n", deep)), 200);
  post("/api/settings", {{"ca_id", {{"nested", true}}}, {"tls_insecure", nullptr}}, 400);
  post("/api/key/file/inspect", {{"path", 12}});
  // A body larger than the server takes is refused before it is read.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: 99999999999999\r\n", "{}")), 413);
  // Unlike the request above, this one really sends its body: 2 << 20 is 2,097,152 bytes. The
  // server may answer before it has taken all of them.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Content-Length: " + std::to_string(2 << 20) + "\r\n",
                               std::string(2 << 20, ' '))), 413);
  // The same limit holds for a chunked body; a small one is still served.
  const auto chunked = [](std::size_t chunks) {
    // The chunk is 65,536 bytes, which is the hexadecimal 10000 written as its size below.
    const std::string chunk(64 * 1024, ' ');
    std::string body;
    for (std::size_t i = 0; i < chunks; ++i) body += "10000\r\n" + chunk + "\r\n";
    // The object comes last, after blanks that JSON permits, and the zero-length chunk ends the
    // body. A server that takes the whole body therefore reads an empty object.
    return body + "2\r\n{}\r\n0\r\n\r\n";
  };
  // 40 chunks are 2,621,440 bytes, and no Content-Length announces them, so the limit can only be
  // enforced by counting while reading.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Transfer-Encoding: chunked\r\n", chunked(40))),
            413);
  // One chunk and the object make 65,538 bytes, which is within the limit.
  EXPECT_EQ(status_of(post_raw("/api/settings", "Transfer-Encoding: chunked\r\n", chunked(1))),
            200);
  // Unknown paths and path tricks.
  for (const std::string path : {"/api/../api/settings/x", "/api/settings/", "/API/STATUS", "/", "//api/status"}) {
    get(path, 404);
  }
  // The division keeps only the class of the status, so any 4xx answer will do for an unknown
  // method.
  EXPECT_EQ(status_of(raw_exchange(port_, "BREW /api/health HTTP/1.1\r\nHost: x\r\n\r\n")) / 100, 4);
  EXPECT_EQ(status_of(raw_exchange(port_, "garbage\r\n\r\n")), 400);

  // The server still answers and nothing changed.
  EXPECT_EQ(get("/api/health"), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/settings"), settings_before);
  EXPECT_EQ(read_file(runtime() / "ca_service.toml"), toml_before);
  // No exit status means that the process is still the one started above and did not end under any
  // of the requests.
  EXPECT_EQ(service_->poll(), std::nullopt);
}

TEST_F(ControlApi, KeyFileActionsAndViews) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();
  const Json settings = get("/api/settings");
  EXPECT_EQ(settings["key_file"]["ok"], true);
  EXPECT_EQ(settings["key_file"]["perms_ok"], true);
  const Json status = get("/api/status");
  EXPECT_EQ(status["ca_key_loaded"], true);
  // Status, the key file details and the exported public key must name the same key, or the user
  // could confirm a fingerprint that is not the one in use.
  EXPECT_EQ(status["ca_fingerprint"], settings["key_file"]["fingerprint"]);
  EXPECT_EQ(status["ca_key_type"], "ed25519");
  EXPECT_EQ(status["pin_unlocked"], false);
  EXPECT_EQ(get("/api/settings/export-pubkey")["fingerprint"], status["ca_fingerprint"]);

  // A relative name is resolved in the runtime directory. The new key is only created, not put to
  // use: key_path is checked further down and has not changed.
  const Json created = post("/api/settings/generate-key", {{"path", "second.pem"}});
  EXPECT_EQ(created["ok"], true);
  EXPECT_EQ(created["path"], (runtime() / "second.pem").string());
  EXPECT_EQ(created["restart_required"], true);
  const std::string key_before = read_file(runtime() / "second.pem");
  // An existing file is refused with 409, and the bytes are compared afterwards, because
  // overwriting a CA key would lose it for good.
  EXPECT_EQ(post("/api/settings/generate-key", {{"path", "second.pem"}}, 409)["error"],
            "CA key already exists at second.pem - choose it instead, or pick another name");
  EXPECT_EQ(read_file(runtime() / "second.pem"), key_before);
  // Folders are not created on the way. This message gives the resolved path, while the one above
  // repeats the name as it was posted.
  EXPECT_EQ(post("/api/settings/generate-key", {{"path", "no/such/dir/k.pem"}}, 400)["error"],
            "folder does not exist: " + (runtime() / "no/such/dir").string());
  const Json inspected = post("/api/key/file/inspect", {{"path", "second.pem"}});
  EXPECT_EQ(inspected["fingerprint"], created["fingerprint"]);
  // A file far larger than any key is refused by size, not read whole and handed to OpenSSL.
  std::ofstream(runtime() / "huge.pem") << key_before << std::string(2 << 20, '\n');
  // The file begins with a valid key followed by 2 MiB of line ends, so its size is the only
  // ground for refusing it.
  const Json huge = post("/api/key/file/inspect", {{"path", "huge.pem"}});
  EXPECT_EQ(huge["ok"], false);
  EXPECT_THAT(huge["error"].get<std::string>(), HasSubstr("too large to be a key file"));
  EXPECT_EQ(get("/api/settings")["key_path"], settings["key_path"]);

  EXPECT_EQ(get("/api/ledger/validate"), Json({{"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(get("/api/certs"), Json({{"certs", Json::array()}}));
  // The configuration has no yubikey_keys setting, so list mode is off. That differs from an empty
  // list, which would be a list allowing no key.
  EXPECT_EQ(get("/api/yubikey/keys"),
            Json({{"list_mode", false}, {"error", ""}, {"allowed", Json::array()}, {"tokens", Json::array()}}));

  // Key-list actions on a file CA.
  EXPECT_EQ(post("/api/yubikey/keys/remove", {{"fingerprint", status["ca_fingerprint"]}}, 400)["error"],
            "This CA has no allowed-key list yet: allow a key first");
  EXPECT_EQ(post("/api/yubikey/unlock", {{"pin", "123456"}}, 400)["error"],
            "Cannot unlock the CA: No hardware CA key is loaded — the daemon started without a "
            "usable YubiKey. Plug the token in and restart the CA.");
  // Locking succeeds although nothing was unlocked, so a caller can lock without asking for the
  // state first.
  EXPECT_EQ(post("/api/yubikey/lock", Json::object()), Json({{"ok", true}, {"pin_unlocked", false}}));
  // The checks run in the order serial, slot, fingerprint. Each of these three requests passes the
  // earlier checks and fails at the next, so no token has to be attached.
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", "x"}, {"slot", "9c"}}, 400)["error"], "serial must be a number");
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", 5}, {"slot", "9z"}}, 400)["error"],
            "slot 9z is not one this CA reads (9c)");
  // The slot " 9C " is trimmed and lowered to 9c before it is compared, so this request gets as
  // far as the fingerprint.
  EXPECT_EQ(post("/api/yubikey/keys/allow", {{"serial", 5}, {"slot", " 9C "}}, 400)["error"],
            "fingerprint is missing: name the key you were shown");
  // An array has no kms_key_arn to read, so it is answered like a request that leaves the field
  // out.
  EXPECT_EQ(post("/api/kms/check", Json::array(), 400)["error"], "Enter the full ARN of the KMS key");
  EXPECT_EQ(post("/api/kms/use", {{"kms_key_arn", "arn:aws:kms:eu-west-1:1:key/x"}, {"fingerprint", "SHA256:x"}}, 400)["error"],
            "Confirm the key's fingerprint (SHA256:<64 hex>) first");
}

TEST_F(ControlApi, CertsAndLedgerViewsReadTheWholeLedger) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  {
    // The ledger is filled and closed in its own block before the service starts, so the service
    // finds finished entries. The fixed clock gives all of them the same known time, which makes
    // the expected dates below exact.
    const auto at = parse_ca_timestamp("2026-03-01T10:00:00.250000+00:00");
    core::Ledger ledger(runtime() / "ca_ledger.db", [at] { return at; });
    ledger.append("CREATE", "session", "req-1",
                  R"({"principal":"alice","target_host":"db1","valid_seconds":120,"gateway":"gw-a","gateway_url":"wss://gw"})",
                  "SHA256:ca", "ca");
    // Only CREATE entries count as certificates. This one and the checkpoint appear in the ledger
    // view but not among the certificates.
    ledger.append("FAILED", "session", "req-2", R"({"error":"x"})", "SHA256:ca", "ca");
    ledger.append("CREATE", "session", "req-3", "not json", "SHA256:ca", "ca");
    ledger.append("CHECKPOINT", "system", "ledger", std::nullopt, "SHA256:ca", "ca");
  }
  start();

  const Json certs = get("/api/certs")["certs"];
  // Four entries give two certificates, req-1 and req-3, in ledger order.
  ASSERT_EQ(certs.size(), 2u);
  // The expiry is computed from the entry's time and its payload: 10:00:00.25 plus 120 seconds is
  // 10:02:00.25.
  EXPECT_EQ(certs[0], Json({{"request_id", "req-1"},
                            {"principal", "alice"},
                            {"target_host", "db1"},
                            {"issued_at", "2026-03-01T10:00:00.250000+00:00"},
                            {"expires_at", "2026-03-01T10:02:00.250000+00:00"},
                            {"valid_seconds", 120},
                            {"gateway", "gw-a"},
                            {"gateway_url", "wss://gw"}}));
  // A payload that is not JSON counts as empty.
  EXPECT_EQ(certs[1]["principal"], "");
  // Without a readable valid_seconds the lifetime is taken as 300 seconds, so 10:00:00.25 becomes
  // 10:05:00.25 in the next check.
  EXPECT_EQ(certs[1]["valid_seconds"], 300);
  EXPECT_EQ(certs[1]["expires_at"], "2026-03-01T10:05:00.250000+00:00");

  const Json status = get("/api/status");
  EXPECT_EQ(status["cert_count"], 2);
  EXPECT_EQ(status["ledger_count"], 4);

  const Json ledger = get("/api/ledger");
  EXPECT_EQ(ledger["count"], 4);
  ASSERT_EQ(ledger["entries"].size(), 4u);
  const Json& first = ledger["entries"][0];
  EXPECT_EQ(first["sequence"], 1);
  // The first entry has no predecessor, so its previous hash is 64 zeros. From the second entry
  // on, the field repeats the entry_hash of the one before, which is what links the chain.
  EXPECT_EQ(first["prev_hash"], std::string(64, '0'));
  EXPECT_EQ(first["gateway"], "gw-a");
  EXPECT_EQ(ledger["entries"][1]["prev_hash"], first["entry_hash"]);
  // The ledger view passes the stored text on unchanged, even where the certificate view treats it
  // as empty.
  EXPECT_EQ(ledger["entries"][2]["payload"], "not json");
  EXPECT_EQ(ledger["entries"][2]["gateway"], "");
  // An entry stored without a payload is reported as null, not as an empty string.
  EXPECT_EQ(ledger["entries"][3]["payload"], nullptr);
  EXPECT_EQ(get("/api/ledger/validate"), Json({{"ok", true}, {"error", nullptr}}));

  // Member order is part of the answer: the front-end's tables follow it.
  std::vector<std::string> keys;
  // Comparing the objects would not state the order clearly, so the names are collected in the
  // order in which they arrive and compared as a list.
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_id", "sequence", "action", "resource_type",
                                             "resource_id", "actor_role", "actor_key_id",
                                             "ca_timestamp", "entry_hash", "prev_hash", "payload",
                                             "gateway", "gateway_url"}));
}

TEST_F(ControlApi, SlowAndIdleClientsDoNotDelayAnAuthenticatedPoll) {
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();
  // A few hundred clients without a token: some connect and send nothing, some send part of a
  // request head, some declare a body they never send.
  std::vector<std::unique_ptr<ClientSocket>> slow;
  // The remainder picks the kind: 0 sends nothing, 1 sends a head without its closing blank line,
  // and 2 sends a full head that promises 100 bytes of body. That makes 100 clients of each kind.
  for (int i = 0; i < 300; ++i) {
    auto client = std::make_unique<ClientSocket>(port_);
    ASSERT_TRUE(client->connected()) << i;
    if (i % 3 == 1) client->send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2)
      client->send("POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    slow.push_back(std::move(client));
  }
  // Opened after the others. Its request line is complete but its head is not, and the loop
  // further down keeps adding to it.
  ClientSocket trickler(port_);
  ASSERT_TRUE(trickler.send("GET /api/status HTTP/1.1\r\n"));

  // Answered at once, while every one of them is still open.
  for (int poll = 0; poll < 3; ++poll) {
    // A new client for each poll opens a new connection, which has to be accepted while the slow
    // ones are still held open.
    httplib::Client fresh("127.0.0.1", port_);
    fresh.set_read_timeout(20, 0);
    const auto begin = std::chrono::steady_clock::now();
    const auto res = fresh.Get("/api/status", auth());
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // A body is never awaited from a client without the token.
  EXPECT_THAT(slow[2]->read_until_closed(), StartsWith("HTTP/1.1 401"));

  // A client that keeps sending a byte at a time is cut off once its request time is up, and
  // an idle one is closed too.
  bool cut_off = false;
  // At most 150 rounds of 200 ms, about 30 seconds. The added bytes never end the header line, so
  // the request stays incomplete. Each byte is also fresh activity, so an idle timeout alone would
  // not end it, and a limit on the whole request is needed.
  for (int i = 0; i < 150 && !cut_off; ++i) {
    // Both signs are checked, because a send right after the close can still succeed and the end
    // then shows only when reading.
    if (!trickler.send("X")) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cut_off = trickler.closed_by_server();
  }
  EXPECT_TRUE(cut_off);
  // Client 0 never sent a byte. It is checked after the loop because by then it has been idle for
  // at least as long as the trickling client was tolerated.
  EXPECT_TRUE(slow[0]->closed_by_server());
  EXPECT_EQ(get("/api/health"), Json({{"ok", true}}));
}

TEST(ControlApiHost, OnlyLoopbackAddressesAreAccepted) {
  for (const std::string host :
       {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1", "localhost", "LOCALHOST"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // The first two are wildcard addresses, which would listen on all interfaces. A mapped address
  // is judged by the IPv4 address inside it, a trailing blank is not trimmed away, and a name that
  // merely starts with localhost does not pass.
  for (const std::string host : {"0.0.0.0", "::", "192.168.1.10", "::ffff:10.0.0.1", "128.0.0.1",
                                 "example.com", "", "127.0.0.1 ", "localhost.example.com"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace ca_service
