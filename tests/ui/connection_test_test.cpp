// The Settings tab's connection test against a gateway peer on loopback: the handshake, the
// hello it sends, and each way it can fail, over ws and wss.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/ui/connection_test.h"
#include "support/gateway_peer.h"
#include "support/process.h"
#include "support/test_tls.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ca_service::testing::GatewayPeer;
using ca_service::testing::GatewayPeerOptions;

// Drives probe_gateway() against a GatewayPeer and checks both ends: the ProbeResult the caller
// gets and the frames and token the peer recorded. One test keeps a single peer alive over two
// probes, so what it recorded adds up and the second hello has to be asked for by count. The other
// runs a table of URLs and TLS settings, where the message start also decides the expected ok
// flag.
TEST(ConnectionTest, HandshakeSendsTheHelloWithTheTokenAndReadsTheAnswer) {
  GatewayPeerOptions options;
  options.token = "s3cret";
  GatewayPeer peer(options);
  ProbeSettings probe;
  probe.url = peer.url();
  probe.token = SecretString("s3cret");
  EXPECT_EQ(probe_gateway(probe).message, "✓ Handshake OK");
  // The probe leaves ca_id unset, so "test-ca" and the other hello values here are what
  // probe_gateway() sends by default.
  const Json hello = peer.wait_hello();
  EXPECT_EQ(hello, Json::parse(R"({"type": "ca_hello", "ca_id": "test-ca", "fingerprint": "test", "version": "1.0.0"})"));
  ASSERT_FALSE(peer.upgrades().empty());
  EXPECT_EQ(peer.upgrades().back().token, std::optional<std::string>("s3cret"));

  // Any other first frame is shown as it came.
  peer.set_auto_ack(false);
  // With the automatic answer off, this handler is what replies, and just to the hello. The
  // is_object() check comes first because value() throws on JSON that is not an object.
  peer.on_message([&peer](const ca_service::testing::PeerMessage& m) {
    if (m.json.is_object() && m.json.value("type", "") == "ca_hello") peer.send_text(R"({"type":"nope"})");
  });
  probe.ca_id = "ca-7";
  const ProbeResult other = probe_gateway(probe);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.message, R"(✗ unexpected response: {"type":"nope"})");
  // The 2 asks for the second hello; the first came from the probe above and still carries
  // "test-ca".
  EXPECT_EQ(peer.wait_hello(std::chrono::seconds(10), 2)["ca_id"], "ca-7");
}

TEST(ConnectionTest, FailuresNameTheirKind) {
  ca_service::testing::TempDir dir;
  const auto tls = ca_service::testing::write_test_tls_files(dir.path());
  GatewayPeerOptions tls_options;
  tls_options.tls_cert_file = tls.server_cert.string();
  tls_options.tls_key_file = tls.server_key.string();
  GatewayPeer tls_peer(tls_options);

  struct Case {
    std::string url;
    bool insecure;
    std::string ca_file;
    std::string expected_start;
  };
  // The first row takes a port that was free a moment ago, so nothing listens there. The next four
  // share one TLS peer and differ in trust alone: a foreign CA, a CA file that does not exist, the
  // right CA, and no CA with verification off.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(ca_service::testing::free_tcp_port()) + "/v1/ca/ws", false, "",
       "✗ ConnectionRefusedError: "},
      {tls_peer.url(), false, tls.other_ca_cert.string(), "✗ SSLError: "},
      {tls_peer.url(), false, (dir / "missing.pem").string(), "✗ CA bundle error: "},
      {tls_peer.url(), false, tls.ca_cert.string(), "✓ Handshake OK"},
      {tls_peer.url(), true, "", "✓ Handshake OK"},
      {"http://127.0.0.1:1/", false, "", "✗ ValueError: "},
  };
  for (const Case& c : cases) {
    ProbeSettings probe;
    probe.url = c.url;
    probe.tls_insecure = c.insecure;
    probe.tls_ca_file = c.ca_file;
    const ProbeResult result = probe_gateway(probe);
    // The start of the message is compared because the detail after the kind is left open.
    EXPECT_THAT(result.message, StartsWith(c.expected_start)) << c.url << " " << c.ca_file;
    EXPECT_EQ(result.ok, c.expected_start.starts_with("✓")) << c.url;
  }
}

}  // namespace
}  // namespace ca_service::ui
