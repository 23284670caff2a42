#pragma once

// The control API's shared state and the route functions behind it. Private to the control API
// (control_*.cpp); the public entry point is control_api.h. No HTTP types appear here: a route
// takes the parsed body and answers a status with a JSON object.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/base/json_text.h"
#include "ca_service/base/secret.h"
#include "ca_service/app/service.h"

namespace ca_service::core {
struct KeyFileInfo;
}

namespace ca_service::control {

// Built once by serve_control_api and shared by every request thread. The service objects it
// points to are themselves thread-safe; the context adds no lock of its own.
struct ControlContext {
  ServiceContext& service;
  SecretString token;  // empty: every request is refused
};

// A route's answer: a status and the JSON object sent as the body.
struct Reply {
  int status = 200;
  Json body;
};

// A refusal a route answers itself: the status (400, 409, 500) and the operator's text, sent as
// {"error": message}.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline Refusal bad_request(const std::string& message) { return Refusal(400, message); }

// The body of a route that needs an object; any other JSON value fails (answered 500).
const Json& require_object(const Json& body);

// A member as text: a JSON string unchanged, absent or null as empty, any other value in its
// compact JSON form.
std::string text_member(const Json& body, const char* name);

// A JSON integer; a number with a fraction truncated toward zero; true as 1 and false as 0; or
// text holding a decimal integer (surrounding whitespace and a sign allowed). Throws ValueError.
std::int64_t json_to_integer(const Json& value);

// The configured allowed-key list's written form: set it, clear the damage note, write the
// file, ordered with every other configuration write; on a failed write put both back and
// refuse 500 "write failed: {error}". Call under TRUST_LOCK, which keeps the list the caller
// read from changing before this write.
void write_allowed_keys(ControlContext& ctx, std::vector<std::string> keys);

// The file the configuration is written to: its config_path, else "ca_service.toml".
std::string config_file_path(const CAConfig& config);

// The key-file description of a CA key file, as the views and the inspect action answer it.
Json key_file_description(const core::KeyFileInfo& info);

// ---- YubiKey tokens as the control API sees them (control_tokens.cpp) ----

struct DeviceRow {
  std::uint32_t serial = 0;
  std::string version;
  std::string form_factor;
};

struct SlotRow {
  std::string slot;
  std::string state;        // "key", "empty", "unusable", "error"
  std::string fingerprint;  // for "key"
  std::string key_type;     // for "key"
};

struct TokenSlots {
  std::vector<SlotRow> rows;
  std::string error;  // what stopped the listing; empty otherwise
};

// The watchdog's view of the tokens, or absent when there is no watchdog or it has not yet
// concluded a poll.
struct WatchdogView {
  std::optional<bool> present;
  std::vector<DeviceRow> devices;
};
WatchdogView watchdog_view(ControlContext& ctx);

// The attached tokens: the watchdog's cached list once it has concluded, else a direct
// enumeration; a failure gives an empty list.
std::vector<DeviceRow> yubikey_devices(ControlContext& ctx);
// The slots of one token. The running YubiKey CA's own token is answered from the CA, never
// opened.
TokenSlots token_slots(ControlContext& ctx, std::uint32_t serial);
// The usable keys of one token as (slot, fingerprint), with the listing's error text.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> token_keys(
    ControlContext& ctx, std::uint32_t serial);

// Unlocks the running CA with `pin` (the PIN is checked on the token, then kept in memory only).
// Refuses 400 with the wrong-PIN or smart-card message, else "Cannot unlock the CA: {error}";
// a CA without an unlock operation refuses with NO_HARDWARE_KEY under that prefix.
void unlock_ca(ControlContext& ctx, const SecretString& pin);
// Locks the running CA when it has a lock operation; never fails.
void lock_ca(ControlContext& ctx);

inline constexpr const char* NO_HARDWARE_KEY =
    "No hardware CA key is loaded — the daemon started without a usable YubiKey. Plug the token "
    "in and restart the CA.";

// The running CA's PIN state for the operator: a YubiKey CA's is_unlocked, a KMS CA's readiness,
// false for every other CA and when asking fails.
bool pin_unlocked(ControlContext& ctx);

// The running CA seen as a KMS CA (control_kms.cpp): absent when it is not one. Cached state
// only; never calls AWS.
struct KmsCaState {
  bool ready = false;
  std::string health_error;
};
std::optional<KmsCaState> kms_ca_state(ControlContext& ctx);

// ---- Routes ----

// Views (control_views.cpp).
Json view_status(ControlContext& ctx);
Json view_certs(ControlContext& ctx);
Json view_ledger(ControlContext& ctx);
Json view_ledger_validate(ControlContext& ctx);
Json view_roots(ControlContext& ctx);
Json view_settings(ControlContext& ctx);
Json view_export_pubkey(ControlContext& ctx);
Json view_devices(ControlContext& ctx);
Json view_allowed_keys(ControlContext& ctx);

// The permission chain (control_permchain.cpp): read-only views that take the query part of the
// path. With the chain off the status answers {"enabled": false} and the others 404.
using QueryParams = std::map<std::string, std::string, std::less<>>;
Reply view_permchain(ControlContext& ctx, const QueryParams& query);
Reply view_permchain_table(ControlContext& ctx, const QueryParams& query);
Reply view_permchain_records(ControlContext& ctx, const QueryParams& query);

// Trust anchors (control_roots.cpp).
Reply roots_import(ControlContext& ctx, const Json& body);
Reply roots_remove(ControlContext& ctx, const Json& body);
Reply roots_revoke(ControlContext& ctx, const Json& body);
Reply roots_unrevoke(ControlContext& ctx, const Json& body);

// Settings and key files (control_settings.cpp).
Reply settings_save(ControlContext& ctx, const Json& body);
Reply settings_generate_key(ControlContext& ctx, const Json& body);
Reply key_file_inspect(ControlContext& ctx, const Json& body);

// Gateway connection test (control_test_connection.cpp).
Reply settings_test_connection(ControlContext& ctx, const Json& body);

// Allowed keys, unlock and lock (control_keys.cpp).
Reply yubikey_keys_allow(ControlContext& ctx, const Json& body);
Reply yubikey_keys_remove(ControlContext& ctx, const Json& body);
Reply yubikey_keys_prefer(ControlContext& ctx, const Json& body);
Reply yubikey_unlock(ControlContext& ctx, const Json& body);
Reply yubikey_lock(ControlContext& ctx, const Json& body);

// AWS KMS (control_kms.cpp).
Reply kms_check(ControlContext& ctx, const Json& body);
Reply kms_use(ControlContext& ctx, const Json& body);

}  // namespace ca_service::control
