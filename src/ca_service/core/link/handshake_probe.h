#pragma once

// The operator's "test connection": one WebSocket opening handshake with a gateway, made with
// settings that need not be the live ones, on an event loop of its own. It never touches the
// live gateway link. The control API and the desktop window both ask it.

#include <optional>
#include <string>

#include "ca_service/base/secret.h"

namespace ca_service::core {

struct HandshakeProbeSettings {
  std::string url;
  SecretString token;  // sent as X-CA-Token when not empty
  bool tls_insecure = false;
  std::string tls_ca_file;
  // When set: sent as one text frame once the handshake is done, and one frame is read back.
  std::optional<std::string> hello;
};

struct HandshakeProbeOutcome {
  bool ok = false;      // the handshake (and the exchange, when asked) went through
  int http_status = 0;  // the HTTP status of a refused upgrade, else 0
  // What failed, when !ok: "ValueError" (the URL), "CABundleError" (the TLS trust settings),
  // "TimeoutError", "ConnectionRefusedError", "SSLError", "WebSocketError", "ConnectionError",
  // "TlsSetupError" or "Error".
  std::string error_kind;
  std::string error;  // the failure's own text
  std::string frame;  // the frame read back after the hello
};

// Blocking; run it off any event loop. Opening (resolve, connect, TLS, upgrade) takes at most 5 s
// per step, the answer to the hello at most 5 s, and the close at most 2 s; the whole probe is
// bounded by the sum. Never throws.
HandshakeProbeOutcome probe_handshake(const HandshakeProbeSettings& settings);

}  // namespace ca_service::core
