/*
 * Splits a WebSocket URL from left to right: scheme, then authority up to the first "/", "?" or
 * "#", then target. The authority is divided into host and port, and the Host header is rebuilt
 * from the checked parts. Every refusal is a ValueError that quotes the URL.
 */
#include "ca_service/core/link/gateway_url.h"

#include <algorithm>

#include "ca_service/base/errors.h"

namespace ca_service::core {

GatewayUrl parse_gateway_url(std::string_view url) {
  const auto invalid = [url](std::string_view what) {
    return ValueError(std::string(what) + ": " + std::string(url));
  };
  GatewayUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw invalid("gateway URL must start with ws:// or wss://");
  }
  const std::size_t slash = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The slash goes in before the fragment is cut, so "?a=1" becomes "/?a=1" and "#x" becomes
  // "/#x", then "/".
  if (out.target[0] != '/') out.target.insert(0, "/");
  if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw invalid("invalid gateway URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw invalid("invalid gateway URL");
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find('@') != std::string_view::npos) throw invalid("invalid gateway URL");
  const bool explicit_port = !port.empty();
  if (!explicit_port) port = out.tls ? "443" : "80";
  // The length and digit tests come first so that std::stoi cannot throw; 65536 passes both and
  // fails on its value.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(port)) > 65535) {
    throw invalid("invalid port in gateway URL");
  }
  out.host = std::string(host);
  out.port = std::string(port);
  const std::string bracketed = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.host_header = explicit_port ? bracketed + ":" + out.port : bracketed;
  return out;
}

}  // namespace ca_service::core
