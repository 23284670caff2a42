/*
 * Checks how a gateway URL is split into the parts a connection needs, and which URLs are refused
 * with a ValueError. Both tests walk a table and print the URL of a failing row.
 */
#include "ca_service/core/link/gateway_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(GatewayUrl, SplitsWhatTheConnectionNeeds) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8443/v1/ca/ws", false, "127.0.0.1", "8443", "127.0.0.1:8443", "/v1/ca/ws"},
      {"wss://gw.example.com/v1/ca/ws?x=1#frag", true, "gw.example.com", "443", "gw.example.com", "/v1/ca/ws?x=1"},
      {"ws://gw", false, "gw", "80", "gw", "/"},
      {"ws://gw?q", false, "gw", "80", "gw", "/?q"},
      {"wss://[::1]:9443/ws", true, "::1", "9443", "[::1]:9443", "/ws"},
      {"wss://[::1]/ws", true, "::1", "443", "[::1]", "/ws"},
  };
  for (const Case& c : cases) {
    const GatewayUrl u = parse_gateway_url(c.url);
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.host_header, c.host_header) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

TEST(GatewayUrl, RefusesWhatCannotBeReached) {
  struct Case {
    const char* url;
    const char* error;
  };
  // The refused ports include 65536, one above the largest valid port. User info, an empty host
  // and text after the closing bracket also make the URL invalid.
  const Case cases[] = {
      {"http://gw/ws", "gateway URL must start with ws:// or wss://: http://gw/ws"},
      {"ws:///ws", "invalid gateway URL"},
      {"ws://user@gw/ws", "invalid gateway URL"},
      {"ws://[::1/ws", "invalid gateway URL"},
      {"ws://[::1]x/ws", "invalid gateway URL"},
      {"ws://gw:65536/ws", "invalid port in gateway URL"},
      {"ws://gw:-1/ws", "invalid port in gateway URL"},
      {"ws://gw:123456/ws", "invalid port in gateway URL"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { parse_gateway_url(c.url); }, ThrowsMessage<ValueError>(HasSubstr(c.error))) << c.url;
  }
}

}  // namespace
}  // namespace ca_service::core
