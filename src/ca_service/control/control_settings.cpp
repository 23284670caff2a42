// The control API's settings save (with the token's hot reload) and the CA key-file actions.
// Neither takes TRUST_LOCK: they decide nothing about which key is trusted now.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/link/ws_client.h"

namespace ca_service::control {
namespace {

std::shared_ptr<spdlog::logger> control_settings_log() { return get_logger("ca_service.control_api"); }

constexpr const char* KMS_SWITCH_REFUSAL =
    "bad value for key_source: aws_kms needs kms_key_arn and kms_key_fingerprints set in "
    "ca_service.toml first";
constexpr const char* HOT_RELOAD_WARNING =
    "saved, but the live reconnect could not be scheduled — restart the CA";

const std::vector<std::string> KEY_SOURCES = {"yubikey", "file", "aws_kms"};

// ---- Value conversions: each throws ValueError with the message the refusal quotes. ----

std::string to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return dump_compact(v);
}

bool to_bool(const Json& v) {
  if (!v.is_boolean()) throw ValueError("must be true or false, got " + quote_json(v));
  return v.get<bool>();
}

}  // namespace

std::int64_t json_to_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      throw ValueError("integer out of range: " + dump_compact(v));
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw ValueError("cannot convert " + dump_compact(v) + " to an integer");
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const auto begin = s.find_first_not_of(" \t\r\n\f\v");
    const auto end = s.find_last_not_of(" \t\r\n\f\v");
    if (begin != std::string::npos) {
      std::string_view digits(s.data() + begin, end - begin + 1);
      bool negative = false;
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
          magnitude <= std::uint64_t(INT64_MAX)) {
        return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
      }
    }
    throw ValueError("invalid literal for an integer: " + quote(s));
  }
  throw ValueError("must be an integer, got " + quote_json(v));
}

namespace {

// One writable setting: converts the posted value and applies it when it differs. True when
// the live value changed.
using Apply = std::function<bool(CAConfig&, const Json&)>;

template <class T>
bool set_if_changed(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

Apply text_setting(std::string CAConfig::*field) {
  return [field](CAConfig& c, const Json& v) { return set_if_changed(c.*field, to_text(v)); };
}

Apply integer_setting(std::int64_t CAConfig::*field) {
  return [field](CAConfig& c, const Json& v) { return set_if_changed(c.*field, json_to_integer(v)); };
}

struct Writable {
  const char* name;
  bool restart_required;
  Apply apply;
};

// The writable settings in the order they are applied. Only ca_token takes effect at once
// through the link; cert_ttl and required_tiers are read per request by the sign pipeline.
const std::vector<Writable>& writable_settings() {
  static const std::vector<Writable> table{
      {"gateway_ws_url", true, text_setting(&CAConfig::gateway_ws_url)},
      {"ca_id", true, text_setting(&CAConfig::ca_id)},
      {"ca_token", false, text_setting(&CAConfig::ca_token)},
      {"tls_insecure", true,
       [](CAConfig& c, const Json& v) { return set_if_changed(c.tls_insecure, to_bool(v)); }},
      {"tls_ca_file", true, text_setting(&CAConfig::tls_ca_file)},
      {"tls_cert_file", true, text_setting(&CAConfig::tls_cert_file)},
      {"tls_key_file", true, text_setting(&CAConfig::tls_key_file)},
      {"key_source", true,
       [](CAConfig& c, const Json& v) {
         const std::string source = to_text(v);
         if (std::find(KEY_SOURCES.begin(), KEY_SOURCES.end(), source) == KEY_SOURCES.end()) {
           throw ValueError("key_source must be one of yubikey, file, aws_kms, got " + quote(source));
         }
         return set_if_changed(c.key_source, source);
       }},
      {"key_path", true, text_setting(&CAConfig::key_path)},
      {"yubikey_serial", true,
       [](CAConfig& c, const Json& v) {
         const std::int64_t serial = json_to_integer(v);
         if (serial < 0) {
           throw ValueError("serial must be 0 or a positive integer, got " + std::to_string(serial));
         }
         return set_if_changed(c.yubikey_serial, serial);
       }},
      {"yubikey_slot", true, text_setting(&CAConfig::yubikey_slot)},
      {"cert_ttl", false,
       [](CAConfig& c, const Json& v) { return set_if_changed(c.cert_ttl, Json(validate_cert_ttl(v))); }},
      {"ledger_db_path", true, text_setting(&CAConfig::ledger_db_path)},
      {"checkpoint_interval_entries", true, integer_setting(&CAConfig::checkpoint_interval_entries)},
      {"checkpoint_interval_seconds", true, integer_setting(&CAConfig::checkpoint_interval_seconds)},
  };
  return table;
}

bool needs_restart(const std::vector<std::string>& changed) {
  const auto& table = writable_settings();
  return std::any_of(changed.begin(), changed.end(), [&](const std::string& name) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Writable& w) { return name == w.name; });
    return it != table.end() && it->restart_required;
  });
}

// Asks the gateway link to reconnect with the live credentials; the link applies them on its own
// loop, and this returns without waiting. False when it could not be asked.
bool schedule_hot_reload(ControlContext& ctx) {
  try {
    const CAConfig c = ctx.service.config->get();
    ctx.service.gateway->update_credentials_and_reconnect(c.gateway_ws_url, SecretString(c.ca_token),
                                                          c.ca_id, c.tls_insecure, c.tls_ca_file,
                                                          c.tls_cert_file, c.tls_key_file);
    return true;
  } catch (const std::exception& e) {
    control_settings_log()->warn("hot-reload schedule failed: {}", e.what());
    return false;
  }
}

}  // namespace

Reply settings_save(ControlContext& ctx, const Json& body) {
  require_object(body);
  SharedConfig& shared = *ctx.service.config;

  // The posted values are converted on a copy and applied together: a refused save leaves the
  // live configuration as it was. (Applying them one by one would let a refused save change
  // settings that act at once, such as cert_ttl, and leave others for a later write to carry
  // into the file unreported.) The copy is taken and written under the configuration write
  // lock, so a concurrent save or allowed-key change is never written over with older values.
  std::vector<std::string> changed;
  auto apply = [&](CAConfig& c) {
    const auto posted = body.find("key_source");
    if (posted != body.end() && to_text(*posted) == "aws_kms" && c.key_source != "aws_kms" &&
        (c.kms_key_arn.empty() || !c.kms_key_fingerprints || c.kms_key_fingerprints->empty())) {
      throw bad_request(KMS_SWITCH_REFUSAL);
    }
    for (const Writable& setting : writable_settings()) {
      const auto it = body.find(setting.name);
      if (it == body.end()) continue;
      try {
        if (setting.apply(c, *it)) changed.emplace_back(setting.name);
      } catch (const std::exception& e) {
        throw bad_request(std::string("bad value for ") + setting.name + ": " + e.what());
      }
    }
    const auto tiers = body.find("required_tiers");
    if (tiers != body.end() && tiers->is_array()) {
      Json converted = Json::array();
      for (const Json& element : *tiers) {
        try {
          converted.push_back(json_to_integer(element));
        } catch (const std::exception& e) {
          throw bad_request(std::string("bad value for required_tiers: ") + e.what());
        }
      }
      if (converted != c.required_tiers) {
        c.required_tiers = std::move(converted);
        changed.emplace_back("required_tiers");
      }
    }
    return !changed.empty();
  };

  CAConfig saved;
  try {
    // A failed write keeps the new values in memory: the operator sees the error and can retry.
    saved = shared.change_and_write(apply, SharedConfig::OnWriteFailure::keep_change);
  } catch (const Refusal&) {
    throw;
  } catch (const std::exception& e) {
    throw Refusal(500, std::string("write failed: ") + e.what());
  }

  const bool restart_required = needs_restart(changed);
  Json answer{{"ok", true},
              {"changed", changed},
              {"path", saved.file_path().string()},
              {"restart_required", restart_required}};
  if (changed.empty()) return {200, answer};

  const bool token_changed = std::find(changed.begin(), changed.end(), "ca_token") != changed.end();
  if (!restart_required && token_changed && !schedule_hot_reload(ctx)) {
    answer["warning"] = HOT_RELOAD_WARNING;
  }
  return {200, answer};
}

Reply settings_generate_key(ControlContext& ctx, const Json& body) {
  std::string path = text_member(require_object(body), "path");
  if (path.empty()) path = ctx.service.config->get().key_path;
  if (path.empty()) path = "ca_key.pem";
  try {
    const core::CreatedKeyFile created = core::create_key_file(path);
    return {200, Json{{"ok", true},
                      {"fingerprint", created.fingerprint},
                      {"path", created.path},
                      {"restart_required", true}}};
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) {
      throw Refusal(409, "CA key already exists at " + path + " - choose it instead, or pick another name");
    }
    throw bad_request(e.what());
  } catch (const ValueError& e) {
    throw bad_request(e.what());
  }
}

Reply key_file_inspect(ControlContext&, const Json& body) {
  return {200, key_file_description(core::inspect_key_file(text_member(require_object(body), "path")))};
}

}  // namespace ca_service::control
