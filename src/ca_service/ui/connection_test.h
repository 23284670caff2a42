#pragma once

// The Settings tab's "Test Connection": one WebSocket handshake with the gateway using the
// form's values, the CA's hello, and one frame back. Blocking; run it on a worker thread.

#include <string>

#include "ca_service/base/secret.h"

namespace ca_service::ui {

struct ProbeSettings {
  std::string url;
  std::string ca_id;  // "test-ca" when empty
  SecretString token;  // sent as X-CA-Token when not empty
  bool tls_insecure = false;
  std::string tls_ca_file;
};

struct ProbeResult {
  bool ok = false;
  std::string message;  // "✓ Handshake OK", "✗ unexpected response: ...", "✗ {kind}: {error}"
};

// Opens within 5 s, waits up to 5 s for one frame, closes within 2 s. Never throws.
ProbeResult probe_gateway(const ProbeSettings& settings);

}  // namespace ca_service::ui
