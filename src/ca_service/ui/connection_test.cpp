/*
 * Sends one ca_hello through core::probe_handshake and turns the outcome into a single line for
 * the user. A failed probe is reported by its error kind, a ca_hello_ack counts as success, and
 * every other frame is quoted back as unexpected.
 */
#include "ca_service/ui/connection_test.h"

#include "ca_service/base/json_text.h"
#include "ca_service/core/link/handshake_probe.h"

namespace ca_service::ui {

ProbeResult probe_gateway(const ProbeSettings& settings) {
  Json hello = Json::object();
  hello["type"] = "ca_hello";
  hello["ca_id"] = settings.ca_id.empty() ? "test-ca" : settings.ca_id;
  hello["fingerprint"] = "test";
  hello["version"] = "1.0.0";

  core::HandshakeProbeSettings probe;
  probe.url = settings.url;
  probe.token = settings.token;
  probe.tls_insecure = settings.tls_insecure;
  probe.tls_ca_file = settings.tls_ca_file;
  probe.hello = dump_default(hello);
  const core::HandshakeProbeOutcome out = core::probe_handshake(probe);
  if (!out.ok) {
    if (out.error_kind == "CABundleError") return {false, "✗ CA bundle error: " + out.error};
    return {false, "✗ " + out.error_kind + ": " + out.error};
  }
  try {
    const Json reply = parse_json(out.frame);
    // The object check comes first because value() throws on other JSON kinds. A missing type
    // yields null, fails is_string() and ends in the unexpected response below.
    if (reply.is_object() && reply.value("type", Json()).is_string() &&
        reply["type"].get<std::string>() == "ca_hello_ack") {
      return {true, "✓ Handshake OK"};
    }
  } catch (const std::exception&) {
    // Not JSON: reported as an unexpected response below.
  }
  return {false, "✗ unexpected response: " + out.frame};
}

}  // namespace ca_service::ui
