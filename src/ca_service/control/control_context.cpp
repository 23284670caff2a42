/*
 * Reads posted JSON members for the routes and replaces the allowed-key list in the configuration,
 * turning a failed write into an HTTP refusal.
 */
#include "ca_service/control/control_context.h"

#include "ca_service/base/errors.h"

namespace ca_service::control {

// Returns the same reference it was given, so a check can be nested inside a read, as in
// text_member(require_object(body), "pin").
const Json& require_object(const Json& body) {
  if (!body.is_object()) throw ValueError("request body must be a JSON object");
  return body;
}

std::string text_member(const Json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A posted 123456 becomes the text "123456", so callers need no type check of their own.
  return dump_compact(*it);
}

std::string config_file_path(const CAConfig& config) { return config.file_path().string(); }

void write_allowed_keys(ControlContext& ctx, std::vector<std::string> keys) {
  try {
    ctx.service.config->change_and_write(
        [&](CAConfig& c) {
          c.yubikey_keys = std::move(keys);
          c.yubikey_keys_error.clear();
          return true;
        },
        SharedConfig::OnWriteFailure::drop_change);
  } catch (const std::exception& e) {
    throw Refusal(500, std::string("write failed: ") + e.what());
  }
}

}  // namespace ca_service::control
