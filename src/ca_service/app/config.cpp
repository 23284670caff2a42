/*
 * Turns table [ca] of the TOML file into a CAConfig and back, and orders changes to the shared
 * record. from_toml converts the table to Json, reads the keys through small helpers that fall
 * back to the record's defaults, and ends with the approval policy check. toml_text goes the other
 * way through toml_value, and to_toml hands its text to the atomic writer. SharedConfig changes a
 * copy of the live record and swaps it in, taking CONFIG_WRITE_LOCK before its own mutex.
 * from_toml leaves config_path empty, so a caller that wants to save back to the same file has to
 * set it.
 */
#include "ca_service/app/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <toml++/toml.h>

#include "ca_service/base/atomic_file.h"
#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/base/runtime_paths.h"
#include "ca_service/core/signing/allowed_keys.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> config_log() { return get_logger("ca_service.config"); }

// ---- reading ----------------------------------------------------------------------------

Json to_json(const toml::node& node) {
  // Each as_ call answers null unless the node has exactly that type, so the order of the tests
  // does not matter. Arrays and tables recurse, and only dates and times fall through to the end.
  if (const auto* s = node.as_string()) return Json(s->get());
  if (const auto* i = node.as_integer()) return Json(i->get());
  if (const auto* f = node.as_floating_point()) return Json(f->get());
  if (const auto* b = node.as_boolean()) return Json(b->get());
  if (const auto* a = node.as_array()) {
    Json out = Json::array();
    for (const auto& item : *a) out.push_back(to_json(item));
    return out;
  }
  if (const auto* t = node.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = to_json(v);
    return out;
  }
  // Dates and times: their TOML text.
  std::ostringstream ss;
  node.visit([&](const auto& n) { ss << n; });
  return Json(ss.str());
}

// A value "turned into text": text as itself, anything else as its JSON text.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

// Reads a whole number from an integer, a decimal or text: 300, 300.0 and " 300 " all give 300,
// while 300.5, "300s" and booleans give nullopt. Callers that want fewer forms refuse them first,
// as integer_key does with text.
std::optional<std::int64_t> as_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound stays below 2^63 (about 9.22e18), since casting a double outside the int64 range
    // is undefined. The isfinite test keeps out infinity, which equals its own floor.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // from_chars accepts no leading '+', so the sign is stepped over here and applied at the end:
    // "-5" is parsed as 5 and returned as -5. A sign with nothing after it is refused.
    std::size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    std::int64_t out = 0;
    const auto res = std::from_chars(s.data() + start, s.data() + s.size(), out);
    // Both tests are needed: ec reports a missing digit or an overflow, while ptr shows leftover
    // text, as in "300s", where parsing stops at the 's' without an error.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return s[0] == '-' ? -out : out;
  }
  return std::nullopt;
}

// Stricter than as_integer: a quoted number is refused even if it would parse, while 100.0 is
// still taken as 100. A missing key gives the fallback, but a wrong value throws and so stops the
// load.
std::int64_t integer_key(const Json& ca, const char* key, std::int64_t fallback) {
  if (!ca.contains(key)) return fallback;
  const Json& v = ca.at(key);
  if (v.is_boolean() || !v.is_number()) {
    throw ValueError(std::string(key) + " must be an integer, got " + quote_json(v));
  }
  const auto i = as_integer(v);
  if (!i) throw ValueError(std::string(key) + " must be an integer, got " + quote_json(v));
  return *i;
}

// Never fails on a value of another type: an unquoted ca_id = 7 becomes the text "7".
std::string text_key(const Json& ca, const char* key, const std::string& fallback) {
  return ca.contains(key) ? as_text(ca.at(key)) : fallback;
}

std::optional<std::vector<std::string>> allowed_list(const Json& ca, const char* key,
                                                     std::string& error, const fs::path& path) {
  // Stays nullopt when the key is missing, so the parser can tell a missing list from an empty
  // one.
  std::optional<Json> raw;
  if (ca.contains(key)) raw = ca.at(key);
  core::AllowedKeys parsed = core::parse_yubikey_keys(raw);
  // One parser serves both allowed lists, so its message is reworded to name the key that was
  // read. The caller's error field is overwritten on each call, and a damaged list is reported
  // there instead of by an exception, so the rest of the file still loads.
  error = core::rename_key_in_error(parsed.error, key);
  if (!error.empty()) {
    config_log()->error("{}: {} — this CA will not sign until it is fixed", path.string(), error);
  }
  return std::move(parsed.keys);
}

// ---- writing ----------------------------------------------------------------------------

std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// Covers nested values because cert_ttl and required_tiers are kept as raw Json and may hold any
// shape the file had. Tables are written inline, on one line, since toml_text gives each key a
// single line.
std::string toml_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return toml_string(v.get<std::string>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return format_float(d);
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += toml_value(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += toml_string(it.key()) + " = " + toml_value(it.value());
      }
      return out + "}";
    }
    // Null ends up here, as TOML has no such value. The exception leaves toml_text before to_toml
    // starts writing, so the file is not touched.
    default: break;
  }
  throw ValueError("value cannot be written as TOML");
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

[[noreturn]] void throw_errno(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string trim_lower(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  std::string out = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // tolower is undefined for negative values, so the lambda takes each character as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Text, arrays and objects count by being non-empty, not by content: "" is false, but "0" and
// "false" are both true.
bool truth_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

// Examples: 60, 60.0 and "60" give 60; 60.5, true and "abc" fail as not whole; 0 and 301 fail on
// the range. The type is tested before as_integer so that arrays, tables and null get the same
// message.
std::int64_t validate_cert_ttl(const Json& value) {
  const std::string whole_msg = "cert_ttl must be a whole number of seconds, got " + quote_json(value);
  if (value.is_boolean() || !(value.is_number() || value.is_string())) throw ValueError(whole_msg);
  const auto ttl = as_integer(value);
  if (!ttl) throw ValueError(whole_msg);
  if (*ttl < 1 || *ttl > MAX_CERT_TTL_SECONDS) {
    throw ValueError("cert_ttl must be between 1 and 300 seconds, got " + std::to_string(*ttl));
  }
  return *ttl;
}

void CAConfig::check_approval_policy() const {
  if (approval_sig_policy != "accept" && approval_sig_policy != "floor" &&
      approval_sig_policy != "v2_only") {
    throw ValueError("approval_sig_policy must be accept, floor or v2_only, got " +
                     quote(approval_sig_policy));
  }
  if (approval_sig_policy == "v2_only" && !require_approver_identity) {
    throw ValueError(
        "approval_sig_policy = v2_only needs require_approver_identity = true: a proof that carries "
        "no identity cert is accepted without its signature being checked, which would let a v1 "
        "approval through unchecked");
  }
}

// Duplicates are found after trimming and lowercasing, and the first position wins: {" 9C", "9a",
// "9c"} gives "9c", "9a". The result is never empty, so callers may rely on a first element.
std::vector<std::string> CAConfig::slot_candidates() const {
  const std::vector<std::string> source =
      yubikey_slots.empty() ? std::vector<std::string>{yubikey_slot} : yubikey_slots;
  std::vector<std::string> out;
  for (const auto& item : source) {
    const std::string slot = trim_lower(item);
    if (!slot.empty() && std::find(out.begin(), out.end(), slot) == out.end()) out.push_back(slot);
  }
  if (out.empty()) out.push_back(yubikey_slot);
  return out;
}

CAConfig CAConfig::from_toml(const fs::path& path) {
  std::error_code ec;
  // With an error code passed in, exists answers false instead of throwing, so a path whose status
  // cannot be read is also reported as not found.
  if (!fs::exists(path, ec)) throw_errno("configuration file not found", path, ENOENT);
  toml::table doc;
  try {
    doc = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    throw ValueError(path.string() + ": " + std::string(e.description()));
  }
  Json ca = Json::object();
  // A file without a [ca] table is not an error: `ca` stays empty and the defaults apply.
  if (const auto* table = doc["ca"].as_table()) ca = to_json(*table);

  CAConfig c;
  // key_mode is read only when key_source is missing. toml_text writes key_source alone, so the
  // next save replaces the older name.
  c.key_source = ca.contains("key_source")   ? as_text(ca["key_source"])
                 : ca.contains("key_mode") ? as_text(ca["key_mode"])
                                             : c.key_source;
  if (ca.contains("yubikey_slots")) {
    const Json& slots = ca["yubikey_slots"];
    // A single value in place of a list is taken as a list of one.
    if (slots.is_array()) {
      for (const auto& item : slots) c.yubikey_slots.push_back(as_text(item));
    } else {
      c.yubikey_slots.push_back(as_text(slots));
    }
  }
  c.yubikey_keys = allowed_list(ca, "yubikey_keys", c.yubikey_keys_error, path);
  c.kms_key_fingerprints = allowed_list(ca, "kms_key_fingerprints", c.kms_key_fingerprints_error, path);
  if (ca.contains("listen_addr") || ca.contains("listen_port")) {
    config_log()->warn(
        "listen_addr/listen_port are deprecated — CA now connects out to Gateway via WebSocket. "
        "Set gateway_ws_url instead.");
  }

  // A version that is missing or not a whole number counts as 1, the older format, so the rule
  // below applies to it.
  std::int64_t stored_version = 1;
  if (ca.contains("config_version")) {
    if (const auto v = as_integer(ca["config_version"]); v && !ca["config_version"].is_boolean()) {
      stored_version = *v;
    }
  }
  c.require_approver_identity =
      ca.contains("require_approver_identity") ? truth_value(ca["require_approver_identity"]) : true;
  // The stored version decides whether a false is honoured: version 1 with false loads as true,
  // version 2 with false stays false. This has to come before check_approval_policy, which looks
  // at the final value; an older file with v2_only and false therefore passes.
  if (stored_version < CONFIG_VERSION && !c.require_approver_identity) {
    config_log()->warn(
        "ca_service.toml predates config_version=2: its require_approver_identity=false was "
        "written by an older build and is being ignored — this CA now refuses approvals that "
        "carry no identity cert. To keep the old fail-open behaviour, set config_version = 2 in "
        "[ca] as well.");
    c.require_approver_identity = true;
  }

  if (ca.contains("cert_ttl")) {
    c.cert_ttl = ca["cert_ttl"];
    // get<double> throws on text, hence the type test first. A number such as 900 is lowered to
    // 300, but the text "900" is kept and is refused later by validate_cert_ttl. Zero and negative
    // numbers are kept as well.
    if (c.cert_ttl.is_number() && c.cert_ttl.get<double>() > MAX_CERT_TTL_SECONDS) {
      config_log()->warn("cert_ttl={} in {} exceeds the 300s ceiling — clamping to 300s",
                  dump_compact(c.cert_ttl), path.string());
      c.cert_ttl = MAX_CERT_TTL_SECONDS;
    }
  }

  if (ca.contains("permchain_root_fp")) {
    const Json& fp = ca["permchain_root_fp"];
    if (!fp.is_string()) throw ValueError("permchain_root_fp must be a string");
    c.permchain_root_fp = fp.get<std::string>();
    if (!c.permchain_root_fp.empty() && !is_lower_hex(c.permchain_root_fp, 64)) {
      throw ValueError("permchain_root_fp must be empty or 64 lowercase hex characters");
    }
  }

  if (ca.contains("permchain_record_key")) {
    const Json& key = ca["permchain_record_key"];
    if (!key.is_string()) {
      throw ValueError(
          "permchain_record_key must be a string: the path of a PEM P-256 private key or "
          "\"yubikey:<slot>\"");
    }
    c.permchain_record_key = key.get<std::string>();
  }

  c.gateway_ws_url = text_key(ca, "gateway_ws_url", c.gateway_ws_url);
  c.ca_id = text_key(ca, "ca_id", c.ca_id);
  c.ca_token = text_key(ca, "ca_token", c.ca_token);
  // Only a real TOML true switches this on. The number 1 or the text "true" leaves it false,
  // unlike permchain_enabled, which goes by truth_value.
  c.tls_insecure = ca.contains("tls_insecure") && ca["tls_insecure"].is_boolean() &&
                   ca["tls_insecure"].get<bool>();
  c.tls_ca_file = text_key(ca, "tls_ca_file", c.tls_ca_file);
  c.tls_cert_file = text_key(ca, "tls_cert_file", c.tls_cert_file);
  c.tls_key_file = text_key(ca, "tls_key_file", c.tls_key_file);
  c.key_path = text_key(ca, "key_path", c.key_path);
  c.yubikey_serial = integer_key(ca, "yubikey_serial", c.yubikey_serial);
  c.yubikey_slot = text_key(ca, "yubikey_slot", c.yubikey_slot);
  c.yubikey_default_management_key =
      text_key(ca, "yubikey_default_management_key", c.yubikey_default_management_key);
  c.kms_key_arn = text_key(ca, "kms_key_arn", c.kms_key_arn);
  c.aws_profile = text_key(ca, "aws_profile", c.aws_profile);
  c.root_certs_dir = text_key(ca, "root_certs_dir", c.root_certs_dir);
  c.revoked_path = text_key(ca, "revoked_path", c.revoked_path);
  if (ca.contains("required_tiers")) c.required_tiers = ca["required_tiers"];
  c.approval_sig_policy = text_key(ca, "approval_sig_policy", c.approval_sig_policy);
  c.ledger_db_path = text_key(ca, "ledger_db_path", c.ledger_db_path);
  c.permchain_enabled = ca.contains("permchain_enabled") && truth_value(ca["permchain_enabled"]);
  c.permchain_db_path = text_key(ca, "permchain_db_path", c.permchain_db_path);
  c.checkpoint_interval_entries =
      integer_key(ca, "checkpoint_interval_entries", c.checkpoint_interval_entries);
  c.checkpoint_interval_seconds =
      integer_key(ca, "checkpoint_interval_seconds", c.checkpoint_interval_seconds);
  c.gateway_pubkey_b64 = text_key(ca, "gateway_pubkey_b64", c.gateway_pubkey_b64);
  c.gateway_key_type = text_key(ca, "gateway_key_type", c.gateway_key_type);
  c.gateway_signer_id = text_key(ca, "gateway_signer_id", c.gateway_signer_id);
  c.config_version = CONFIG_VERSION;
  // Runs last because it compares two fields, and both must have their final values.
  c.check_approval_policy();
  return c;
}

// Writes what the record holds, defaults included. A new field needs an entry here as well as a
// read in from_toml, or its value is lost on the first save. The version is written as the current
// one, so a false for require_approver_identity is honoured at the next load.
std::string CAConfig::toml_text() const {
  std::vector<std::pair<const char*, Json>> keys = {
      {"config_version", CONFIG_VERSION},
      {"gateway_ws_url", gateway_ws_url},
      {"ca_id", ca_id},
      {"ca_token", ca_token},
      {"tls_insecure", tls_insecure},
      {"tls_ca_file", tls_ca_file},
      {"tls_cert_file", tls_cert_file},
      {"tls_key_file", tls_key_file},
      {"key_source", key_source},
      {"key_path", key_path},
      {"yubikey_serial", yubikey_serial},
      {"yubikey_slot", yubikey_slot},
      {"required_tiers", required_tiers},
      {"require_approver_identity", require_approver_identity},
      {"approval_sig_policy", approval_sig_policy},
      {"root_certs_dir", root_certs_dir},
      {"revoked_path", revoked_path},
      {"cert_ttl", cert_ttl},
      {"ledger_db_path", ledger_db_path},
      {"permchain_enabled", permchain_enabled},
      {"permchain_db_path", permchain_db_path},
      {"permchain_root_fp", permchain_root_fp},
      {"permchain_record_key", permchain_record_key},
      {"checkpoint_interval_entries", checkpoint_interval_entries},
      {"checkpoint_interval_seconds", checkpoint_interval_seconds},
      {"gateway_pubkey_b64", gateway_pubkey_b64},
      {"gateway_key_type", gateway_key_type},
      {"gateway_signer_id", gateway_signer_id},
  };
  if (!yubikey_slots.empty()) keys.emplace_back("yubikey_slots", string_list(yubikey_slots));
  // Tests for presence, not for content: an empty list is written as [], so it does not turn into
  // a missing one on reload. The same goes for kms_key_fingerprints below.
  if (yubikey_keys) keys.emplace_back("yubikey_keys", string_list(*yubikey_keys));
  if (yubikey_default_management_key != FACTORY_PIV_MANAGEMENT_KEY_HEX) {
    keys.emplace_back("yubikey_default_management_key", yubikey_default_management_key);
  }
  if (!kms_key_arn.empty()) keys.emplace_back("kms_key_arn", kms_key_arn);
  if (!aws_profile.empty()) keys.emplace_back("aws_profile", aws_profile);
  if (kms_key_fingerprints) {
    keys.emplace_back("kms_key_fingerprints", string_list(*kms_key_fingerprints));
  }
  std::string text = "[ca]\n";
  for (const auto& [name, value] : keys) text += std::string(name) + " = " + toml_value(value) + "\n";
  return text;
}

// The whole text is built before the writer is called, so a value that cannot be written fails
// before any file is opened.
void CAConfig::to_toml(const fs::path& path) const { write_file_atomically(path, toml_text(), 0600); }

void SharedConfig::update(const std::function<void(CAConfig&)>& change) {
  std::lock_guard writing(CONFIG_WRITE_LOCK);
  // Every change holds CONFIG_WRITE_LOCK, so the live record cannot move between this copy and
  // the swap.
  auto next = std::make_shared<CAConfig>(get());
  // Works on a private copy without holding mutex_, so readers still get the old record meanwhile.
  // If `change` throws, nothing has been published.
  change(*next);
  // Held only for the pointer swap. Holders of an earlier snapshot keep the old record alive
  // through their own shared_ptr.
  std::lock_guard lock(mutex_);
  config_ = std::move(next);
}

CAConfig SharedConfig::change_and_write(const std::function<bool(CAConfig&)>& change,
                                        OnWriteFailure on_failure) {
  std::lock_guard writing(CONFIG_WRITE_LOCK);
  // Every change holds CONFIG_WRITE_LOCK, so the live record cannot move between this copy and
  // the moment the copy replaces it.
  CAConfig next = get();
  // On false the copy is dropped: no write and no swap.
  if (!change(next)) return next;
  try {
    // The file comes before the live record, and mutex_ is not held here, so a slow disk does not
    // hold up readers.
    next.to_toml(next.file_path());
  } catch (...) {
    // Either way the caller gets the writer's exception; the setting only decides whether the
    // change stays live in memory while the file still has the old values.
    if (on_failure == OnWriteFailure::keep_change) {
      std::lock_guard lock(mutex_);
      config_ = std::make_shared<const CAConfig>(next);
    }
    throw;
  }
  std::lock_guard lock(mutex_);
  config_ = std::make_shared<const CAConfig>(next);
  return next;
}

std::optional<fs::path> resolve_config_path(const std::optional<std::string>& explicit_path) {
  if (explicit_path) {
    // weakly_canonical accepts a path whose last parts do not exist, where canonical would throw,
    // so a missing explicit file is not replaced by the search below.
    return fs::weakly_canonical(fs::absolute(expand_user(*explicit_path)));
  }
  // The working directory is tried first and wins when both places hold a file. A candidate that
  // cannot be examined counts as absent, because the error code is ignored.
  for (const fs::path& candidate :
       {fs::current_path() / CONFIG_FILE_NAME, runtime_dir() / CONFIG_FILE_NAME}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate);
  }
  return std::nullopt;
}

void normalize_runtime_paths(CAConfig& c) {
  // Walks pointers to the members so that each field is rewritten in place. A new path key must be
  // added here, or it stays relative to the working directory.
  for (std::string* p : {&c.key_path, &c.ledger_db_path, &c.permchain_db_path, &c.root_certs_dir,
                         &c.revoked_path, &c.tls_ca_file, &c.tls_cert_file, &c.tls_key_file}) {
    *p = resolve_runtime_path(*p).string();
  }
  // A token slot is not a path.
  if (!c.permchain_record_key.starts_with(RECORD_KEY_TOKEN_PREFIX)) {
    c.permchain_record_key = resolve_runtime_path(c.permchain_record_key).string();
  }
}

}  // namespace ca_service
