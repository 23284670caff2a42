#include "ca_service/control/control_context.h"

#include "ca_service/base/errors.h"

namespace ca_service::control {

const Json& require_object(const Json& body) {
  if (!body.is_object()) throw ValueError("request body must be a JSON object");
  return body;
}

std::string text_member(const Json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_compact(*it);
}

std::string config_file_path(const CAConfig& config) {
  return config.config_path.empty() ? std::string(CONFIG_FILE_NAME) : config.config_path.string();
}

void write_allowed_keys(ControlContext& ctx, std::vector<std::string> keys) {
  SharedConfig& shared = *ctx.service.config;
  std::optional<std::vector<std::string>> old_keys;
  std::string old_error;
  CAConfig snapshot;
  shared.update([&](CAConfig& c) {
    old_keys = c.yubikey_keys;
    old_error = c.yubikey_keys_error;
    c.yubikey_keys = std::move(keys);
    c.yubikey_keys_error.clear();
    snapshot = c;
  });
  try {
    snapshot.to_toml(config_file_path(snapshot));
  } catch (const std::exception& e) {
    shared.update([&](CAConfig& c) {
      c.yubikey_keys = old_keys;
      c.yubikey_keys_error = old_error;
    });
    throw Refusal(500, std::string("write failed: ") + e.what());
  }
}

}  // namespace ca_service::control
