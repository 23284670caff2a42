// The control API's gateway connection test: one WebSocket opening handshake with the posted
// settings, closed at once. It runs on the request's thread, never touches the live gateway link
// and sends no message.

#include "ca_service/control/control_context.h"
#include "ca_service/core/link/handshake_probe.h"

namespace ca_service::control {
namespace {

// An explicit null counts as absent, so posting null means "use the saved value". An explicit
// false is a value of its own and goes through truth_value, so it can override a saved true.
bool bool_member(const Json& body, const char* name, bool fallback) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  return truth_value(*it);
}

// contains comes first because at() throws for a missing member. An empty string is not null, so
// it goes to text_member and does not bring the saved value back.
std::string text_or(const Json& body, const char* name, const std::string& fallback) {
  return body.contains(name) && !body.at(name).is_null() ? text_member(body, name) : fallback;
}

}  // namespace

Reply settings_test_connection(ControlContext& ctx, const Json& body) {
  require_object(body);
  // One copy supplies every fallback, so a concurrent save cannot mix old and new settings within
  // a test. The posted values are never written back.
  const CAConfig c = ctx.service.config->get();
  const std::string url = text_or(body, "url", c.gateway_ws_url);
  // Used only in the success message; the probe is not given it.
  const std::string ca_id = text_or(body, "ca_id", c.ca_id);
  const bool insecure = bool_member(body, "tls_insecure", c.tls_insecure);
  const std::string ca_file = text_or(body, "tls_ca_file", c.tls_ca_file);

  core::HandshakeProbeSettings probe;
  probe.url = url;
  probe.token = SecretString(text_or(body, "token", c.ca_token));
  probe.tls_insecure = insecure;
  probe.tls_ca_file = ca_file;
  const core::HandshakeProbeOutcome out = core::probe_handshake(probe);
  if (out.ok) {
    return {200, Json{{"ok", true}, {"message", "Connected to " + url + " as " + ca_id}, {"auth_failed", false}}};
  }
  // These two statuses set auth_failed, which lets the caller tell a bad token from an unreachable
  // gateway. The reply itself stays 200 because the test ran; its result is in ok.
  if (out.http_status == 401 || out.http_status == 403) {
    return {200, Json{{"ok", false},
                      {"message", "Invalid authentication token — the gateway rejected the CA token (HTTP " +
                                      std::to_string(out.http_status) +
                                      "). Check [ca].token matches the gateway."},
                      {"auth_failed", true}}};
  }
  // Status 0 means there is no HTTP status to report, so the probe's own error text is used. A
  // 404, for example, gives "server rejected WebSocket connection: HTTP 404".
  const std::string message = out.http_status != 0
                                  ? "server rejected WebSocket connection: HTTP " + std::to_string(out.http_status)
                                  : out.error;
  return {200, Json{{"ok", false}, {"message", message}, {"auth_failed", false}}};
}

}  // namespace ca_service::control
