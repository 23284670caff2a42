#pragma once

// TLS for the gateway link: the client context of one connection attempt and the per-connection
// peer checks. Plain OpenSSL; the WebSocket code wraps the context it gets from here.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

#include "ca_service/base/ossl.h"

namespace ca_service::core {

using SslCtx = std::unique_ptr<SSL_CTX, ossl::Free<SSL_CTX, SSL_CTX_free>>;

// A TLS setting that cannot be used (missing or unreadable CA file, client certificate or key).
// The link reports it like a failed connection and retries.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GatewayTlsSettings {
  // Checks neither the certificate nor the host name. Only for development against a
  // self-signed gateway; a warning is logged at every attempt.
  bool insecure = false;
  // Trust exactly the certificates of this PEM file instead of the system store.
  std::string ca_file;
  // Client certificate chain and private key (PEM) for mutual TLS; used only when both are set.
  std::string cert_file;
  std::string key_file;
  // The CA bundle shipped with the program, loaded when the system store holds no certificate.
  std::filesystem::path fallback_ca_file;
};

// Builds a TLS 1.2+ client context for one attempt, logging the choices made under
// `ca_service.core.ws_client`. Verifying contexts check chain and expiry with OpenSSL's strict
// X.509 mode cleared (a trust-store root without an Authority Key Identifier is accepted).
// Throws TlsSetupError when a configured file cannot be loaded.
SslCtx make_gateway_tls_context(const GatewayTlsSettings& settings);

// Prepares one connection's SSL object: SNI for host names, and, when `verify` is set, the
// host-name (or IP address) check against the server certificate. Throws TlsSetupError.
void prepare_gateway_tls_peer(SSL* ssl, const std::string& host, bool verify);

// Where the program's own CA bundle sits: "ca-bundle.pem" beside the executable, else
// "../share/ca_service/ca-bundle.pem" relative to it. Empty when neither exists.
std::filesystem::path default_fallback_ca_bundle();

}  // namespace ca_service::core
