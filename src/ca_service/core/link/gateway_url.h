#pragma once

// The gateway's WebSocket URL taken apart for one connection attempt: shared by the live link
// and the control API's connection test, so both reach the same host, port and path.

#include <string>
#include <string_view>

namespace ca_service::core {

struct GatewayUrl {
  bool tls = false;         // "wss://"
  std::string host;         // without IPv6 brackets, for resolving and certificate checks
  std::string port;         // decimal; 443 or 80 when the URL names none
  std::string host_header;  // as the Host header carries it (brackets, and the port when given)
  std::string target;       // path and query, starting with "/"; any fragment dropped
};

// Accepts "ws://" and "wss://" URLs with a host name, an IPv4 address or a bracketed IPv6
// address, and an optional port up to 65535. Throws ValueError naming the URL otherwise; a URL
// with user information ("user@host") is refused.
GatewayUrl parse_gateway_url(std::string_view url);

}  // namespace ca_service::core
