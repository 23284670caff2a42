#pragma once

// One HTTP(S) exchange over libcurl, for the KMS client and the credential sources. Every call
// opens its own connection and never resends: libcurl's silent retry of a request on a reused
// connection that turned out dead could otherwise send a Sign twice.
// Thread-safe: calls share nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/core/custody/kms/sigv4.h"

namespace ca_service::core::kms {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpSettings {
  // Connecting, TLS handshake included.
  std::chrono::milliseconds connect_timeout{5000};
  // Longest silence while sending the request or waiting for the answer.
  std::chrono::milliseconds read_timeout{5000};
  // PEM file of trusted certificate authorities; empty: the system's store.
  std::string ca_bundle;
};

// Sends the request and returns whatever status the server answered. Throws KmsRequestNotSent
// when the request cannot have left the machine (bad URL, DNS, connect, TLS handshake) and
// KmsNoAnswer when it may have been sent but no complete answer arrived.
HttpResponse http_send(const HttpRequest& request, const HttpSettings& settings);

// "host" or "host:port" of an http(s) URL as it goes into the Host header; throws
// KmsRequestNotSent ("InvalidEndpointError") for anything else.
std::string url_host_header(const std::string& url);

}  // namespace ca_service::core::kms
