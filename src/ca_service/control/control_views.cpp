// The control API's read-only views. They read the shared objects without a lock of their own
// and never take TRUST_LOCK; the status uses cached state only (no token enumeration while the
// watchdog runs, no AWS call), because the front-end polls it every two seconds.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "ca_service/base/bytes.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/time.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/signing/allowed_keys.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "ca_service/core/signing/trust_lock.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/core/link/ws_client.h"

namespace ca_service::control {
namespace {

std::shared_ptr<spdlog::logger> control_views_log() { return get_logger("ca_service.control_api"); }

constexpr const char* KMS_NOT_RELOADED = "The CA has not been reloaded with this key yet";

template <class T>
Json optional_json(const std::optional<T>& value) {
  // Keeps "not set" apart from "set but empty": an unset fingerprint list becomes null, an empty
  // one becomes [].
  return value ? Json(*value) : Json(nullptr);
}

// A payload's JSON object; anything that is not valid JSON or not an object counts as empty.
Json payload_object(const std::optional<std::string>& payload) {
  // Always answering an object lets callers look up members without checking the type first, so
  // one malformed payload cannot stop a whole listing.
  if (!payload) return Json::object();
  try {
    Json value = parse_json(*payload);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// The fallback covers only an absent member; one that is present as null is returned as null.
Json member_or(const Json& object, const char* name, Json fallback) {
  const auto it = object.find(name);
  return it == object.end() ? std::move(fallback) : *it;
}

// `issued_at` plus `valid_seconds`, in the same form; empty when either cannot be read.
std::string expiry_time(const std::string& issued_at, const Json& valid_seconds) {
  if (issued_at.empty() || !valid_seconds.is_number()) return {};
  try {
    const double seconds = valid_seconds.get<double>();
    // The bound keeps the conversion below in range: 1e11 seconds is 1e17 microseconds, well under
    // the 64-bit limit of about 9.2e18. Infinity and NaN are turned away first, as llround has no
    // defined result for them.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) return {};
    // Working in microseconds keeps fractions of a second: 1.5 becomes 1,500,000, and the usual
    // 300 becomes 300,000,000, five minutes after issue.
    const auto delta = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
    return ca_timestamp(parse_ca_timestamp(issued_at) + delta);
  } catch (const std::exception&) {
    return {};
  }
}

// One row per issued certificate (CREATE entries of sessions), in sequence order. A failure
// during the scan is logged and the rows built so far are kept.
std::vector<Json> reconstruct_certs(core::Ledger& ledger) {
  // Declared outside the try so that the rows already built survive an exception in the scan.
  std::vector<Json> rows;
  try {
    // Read once, so entries appended during the scan are left out. Sequences start at 1, which is
    // why the loop includes count itself.
    const std::int64_t count = ledger.count();
    for (std::int64_t seq = 1; seq <= count; ++seq) {
      const auto entry = ledger.get_by_sequence(seq);
      // A sequence with no entry is skipped like an entry of another kind; it does not end the
      // scan.
      if (!entry || entry->action != "CREATE" || entry->resource_type != "session") continue;
      const Json payload = payload_object(entry->payload);
      // A payload without valid_seconds is shown as 300. The same value feeds both valid_seconds
      // and expires_at, so the two agree; if it is present but not a number, it is shown as it is
      // and expires_at is empty.
      const Json valid = member_or(payload, "valid_seconds", 300);
      rows.push_back(Json{
          {"request_id", entry->resource_id},
          {"principal", member_or(payload, "principal", "")},
          {"target_host", member_or(payload, "target_host", "")},
          {"issued_at", entry->ca_timestamp},
          {"expires_at", expiry_time(entry->ca_timestamp, valid)},
          {"valid_seconds", valid},
          {"gateway", member_or(payload, "gateway", "")},
          {"gateway_url", member_or(payload, "gateway_url", "")},
      });
    }
  } catch (const std::exception& e) {
    control_views_log()->error("reconstruct certs failed: {}", e.what());
  }
  return rows;
}

// A payload member as text for the ledger view: strings unchanged, absent as empty, other values
// in their compact JSON form.
std::string payload_text(const Json& payload, const char* name) {
  // A member that is present as null is not treated as absent: it comes out as the text null.
  const auto it = payload.find(name);
  if (it == payload.end()) return {};
  return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

std::string ssh_fingerprint_of(const core::CertAuthority& ca) {
  // A fail-closed CA is not asked for its public key. An empty key or an exception gives the same
  // empty text, so the status can still be answered.
  if (ca.is_fail_closed()) return {};
  try {
    const Bytes blob = ca.public_key_bytes();
    return blob.empty() ? std::string() : core::ssh_style_fingerprint(blob);
  } catch (const std::exception&) {
    return {};
  }
}

// The one JSON shape for a key file, shared by the settings view and, through
// key_file_description, by the key-file inspection action.
Json key_file_json(const core::KeyFileInfo& info) {
  return Json{{"path", info.path},         {"exists", info.exists},
              {"ok", info.ok},             {"fingerprint", info.fingerprint},
              {"key_type", info.key_type}, {"perms_ok", info.perms_ok},
              {"error", info.error}};
}

Json device_json(const DeviceRow& d) {
  return Json{{"serial", d.serial}, {"version", d.version}, {"form_factor", d.form_factor}};
}

// Reduces the refused serials, for good, to those the watchdog currently sees, once it has
// observed presence at all; answers the list.
Json refused_serials(ControlContext& ctx, const WatchdogView& watchdog) {
  std::vector<std::int64_t> refused;
  // Pruning and copying happen in one update, so the answer is exactly the list this call left
  // behind.
  ctx.service.boot->update([&](BootState& boot) {
    // Without this check, a watchdog that is absent or has not finished a poll would look like "no
    // tokens plugged in" and wipe the whole list.
    if (watchdog.present.has_value()) {
      // With 111 and 222 refused and only 222 plugged in, 222 remains. Plugging 111 back in does
      // not restore its entry here. The device serial is widened to 64 bits to match the stored
      // type.
      std::erase_if(boot.yubikey_refused_serials, [&](std::int64_t serial) {
        return std::none_of(watchdog.devices.begin(), watchdog.devices.end(),
                            [&](const DeviceRow& d) { return std::int64_t{d.serial} == serial; });
      });
    }
    refused.assign(boot.yubikey_refused_serials.begin(), boot.yubikey_refused_serials.end());
  });
  return refused;
}

}  // namespace

// Combines the saved configuration with the state of the running CA, and the two can differ: a
// setting that needs a restart shows its new value at once while the CA still runs with the old
// one. That is why yubikey_serial comes from the configuration and yubikey_ca_serial from the CA.
// Though it is a read view, it also prunes the refused serials.
Json view_status(ControlContext& ctx) {
  ServiceContext& s = ctx.service;
  const CAConfig c = s.config->get();
  const core::CertAuthority& ca = *s.ca;
  const bool loaded = !ca.is_fail_closed();

  // The placeholder stays when the CA cannot name its key type, so that failure does not cost the
  // whole status.
  std::string key_type = "?";
  try {
    key_type = std::string(core::key_type_text(ca.key_type()));
  } catch (const std::exception&) {
  }

  const auto kms = kms_ca_state(ctx);
  bool kms_ready = false;
  std::string kms_error;
  // The KMS fields are filled only when the configuration selects aws_kms and a key is loaded;
  // otherwise they stay false and empty.
  if (c.key_source == "aws_kms" && loaded) {
    kms_ready = kms && kms->ready;
    // No KMS state here means the configuration already says aws_kms while the running CA is not a
    // KMS one, which the message explains.
    kms_error = kms ? kms->health_error : KMS_NOT_RELOADED;
  }

  const WatchdogView watchdog = watchdog_view(ctx);
  // Serial 0 is left out of this list but still counted in yubikey_count: devices with serials 0
  // and 123 give a count of 2 and the list [123].
  Json serials = Json::array();
  for (const DeviceRow& d : watchdog.devices) {
    if (d.serial != 0) serials.push_back(d.serial);
  }
  const Json refused = refused_serials(ctx, watchdog);
  // Copied after the refused serials are pruned, so the other boot fields are no older than that
  // list.
  const BootState boot = s.boot->get();

  bool connected = false;
  std::string gateway_error;
  try {
    connected = s.gateway->is_connected();
    // The last error is asked for only while the link is down, so an old error is not shown beside
    // a working connection.
    if (!connected) gateway_error = s.gateway->last_error();
  } catch (const std::exception&) {
    connected = false;
  }

  // cert_count is the size of the list view_certs would return, so both follow the same rules.
  // Getting it scans the ledger from the first entry, and the work grows with the ledger's length.
  return Json{
      {"ca_key_loaded", loaded},
      {"ca_fingerprint", ca.fingerprint()},
      {"ca_key_type", key_type},
      {"key_source", c.key_source},
      {"kms_key_arn", c.kms_key_arn},
      {"aws_profile", c.aws_profile},
      {"kms_key_fingerprints", optional_json(c.kms_key_fingerprints)},
      {"kms_ready", kms_ready},
      {"kms_error", kms_error},
      {"ca_ssh_fingerprint", ssh_fingerprint_of(ca)},
      {"yubikey_serial", c.yubikey_serial},
      {"yubikey_ca_serial", ca.serial()},
      {"yubikey_slot", c.yubikey_slot},
      {"yubikey_present", watchdog.present ? Json(*watchdog.present) : Json(nullptr)},
      {"yubikey_count", watchdog.devices.size()},
      {"yubikey_choice_required", boot.yubikey_choice_required},
      {"yubikey_slots_empty", boot.yubikey_slots_empty},
      {"yubikey_keys", optional_json(c.yubikey_keys)},
      {"yubikey_not_allowed", boot.yubikey_not_allowed},
      {"yubikey_slot_occupied", boot.yubikey_slot_occupied},
      {"yubikey_serials", serials},
      {"yubikey_refused_serials", refused},
      {"pin_unlocked", pin_unlocked(ctx)},
      {"ws_connected", connected},
      {"gateway_ws_url", c.gateway_ws_url},
      {"ca_id", c.ca_id},
      {"cert_count", reconstruct_certs(*s.ledger).size()},
      {"ledger_count", s.ledger->count()},
      {"root_count", s.root_store->size()},
      {"revoked_count", s.revoked->size()},
      {"required_tiers", c.required_tiers},
      {"cert_ttl", c.cert_ttl},
      {"ca_init_error", boot.ca_init_error},
      {"gateway_error", gateway_error},
  };
}

Json view_certs(ControlContext& ctx) { return Json{{"certs", reconstruct_certs(*ctx.service.ledger)}}; }

Json view_ledger(ControlContext& ctx) {
  core::Ledger& ledger = *ctx.service.ledger;
  // The count returned is the one that bounds the loop. Sequences without an entry are skipped, so
  // entries can be shorter than count.
  const std::int64_t count = ledger.count();
  Json entries = Json::array();
  for (std::int64_t seq = 1; seq <= count; ++seq) {
    const auto e = ledger.get_by_sequence(seq);
    if (!e) continue;
    // Parsed only to fill the two gateway fields. The payload itself is returned as the stored
    // text, so one that is not valid JSON still shows in full, with both gateway fields empty.
    const Json payload = payload_object(e->payload);
    entries.push_back(Json{
        {"entry_id", e->entry_id},
        {"sequence", e->sequence},
        {"action", e->action},
        {"resource_type", e->resource_type},
        {"resource_id", e->resource_id},
        {"actor_role", e->actor_role},
        {"actor_key_id", e->actor_key_id},
        {"ca_timestamp", e->ca_timestamp},
        {"entry_hash", hex_encode(e->entry_hash)},
        {"prev_hash", hex_encode(e->prev_hash)},
        {"payload", optional_json(e->payload)},
        {"gateway", payload_text(payload, "gateway")},
        {"gateway_url", payload_text(payload, "gateway_url")},
    });
  }
  return Json{{"count", count}, {"entries", entries}};
}

Json view_ledger_validate(ControlContext& ctx) {
  // An empty result means the chain holds; otherwise it carries the error text, which is passed on
  // as it is.
  const auto error = ctx.service.ledger->validate_chain();
  if (!error) return Json{{"ok", true}, {"error", nullptr}};
  return Json{{"ok", false}, {"error", *error}};
}

// A revoked root stays in the list and is only flagged. Revocation is looked up by subject_id on
// each call, so a revoke or unrevoke shows in the next answer.
Json view_roots(ControlContext& ctx) {
  Json roots = Json::array();
  for (const core::RootEntry& entry : ctx.service.root_store->list()) {
    const core::Cert& cert = entry.cert;
    roots.push_back(Json{
        {"filename", entry.filename},
        {"subject_name", cert.subject_name},
        {"subject_id", hex_encode(cert.subject_id)},
        {"subject_key_type", cert.subject_key_type},
        {"not_after", cert.not_after},
        {"role", cert.role},
        {"self_signed", cert.is_self_signed()},
        {"revoked", ctx.service.revoked->is_revoked(cert.subject_id)},
    });
  }
  return Json{{"roots", roots}};
}

// Shows the configuration as it is in memory, including values whose change waits for a restart.
// Two members come from elsewhere: pin_unlocked from the running CA, and key_file from inspecting
// the configured path on each call, or null when no path is set.
Json view_settings(ControlContext& ctx) {
  const CAConfig c = ctx.service.config->get();
  return Json{
      {"key_file", c.key_path.empty() ? Json(nullptr) : key_file_json(core::inspect_key_file(c.key_path))},
      {"gateway_ws_url", c.gateway_ws_url},
      {"ca_id", c.ca_id},
      {"ca_token", c.ca_token},
      {"tls_insecure", c.tls_insecure},
      {"tls_ca_file", c.tls_ca_file},
      {"tls_cert_file", c.tls_cert_file},
      {"tls_key_file", c.tls_key_file},
      {"key_source", c.key_source},
      {"key_path", c.key_path},
      {"kms_key_arn", c.kms_key_arn},
      {"aws_profile", c.aws_profile},
      {"kms_key_fingerprints", optional_json(c.kms_key_fingerprints)},
      {"yubikey_serial", c.yubikey_serial},
      {"yubikey_keys", optional_json(c.yubikey_keys)},
      {"yubikey_slot", c.yubikey_slot},
      {"pin_unlocked", pin_unlocked(ctx)},
      {"required_tiers", c.required_tiers},
      {"require_approver_identity", c.require_approver_identity},
      {"approval_sig_policy", c.approval_sig_policy},
      {"root_certs_dir", c.root_certs_dir},
      {"revoked_path", c.revoked_path},
      {"cert_ttl", c.cert_ttl},
      {"ledger_db_path", c.ledger_db_path},
      {"checkpoint_interval_entries", c.checkpoint_interval_entries},
      {"checkpoint_interval_seconds", c.checkpoint_interval_seconds},
      {"config_path", c.config_path.string()},
  };
}

// Makes the file-local key_file_json available to the settings actions.
Json key_file_description(const core::KeyFileInfo& info) { return key_file_json(info); }

Json view_export_pubkey(ControlContext& ctx) {
  const core::CertAuthority& ca = *ctx.service.ca;
  // A fail-closed CA is not asked for key bytes; the answer then has an empty pubkey_b64 in place
  // of an error.
  const Bytes blob = ca.is_fail_closed() ? Bytes{} : ca.public_key_bytes();
  return Json{{"pubkey_b64", base64_encode(blob)}, {"fingerprint", ca.fingerprint()}};
}

Json view_devices(ControlContext& ctx) {
  Json rows = Json::array();
  for (const DeviceRow& d : yubikey_devices(ctx)) rows.push_back(device_json(d));
  return Json{{"devices", rows}};
}

// Joins two sides: the keys found on plugged-in tokens, each marked as allowed or not, and the
// configured list, each entry with the place where its key was found. The token scan must come
// first because it fills the map that the second part reads.
Json view_allowed_keys(ControlContext& ctx) {
  const CAConfig c = ctx.service.config->get();
  const core::CertAuthority& ca = *ctx.service.ca;
  // An empty list still counts as list mode, with no key allowed. Without a list, allowed is false
  // for each key, so that field has meaning only together with list_mode.
  const bool list_mode = c.yubikey_keys.has_value();
  const auto on_list = [&](const std::string& fp) {
    return list_mode && std::find(c.yubikey_keys->begin(), c.yubikey_keys->end(), fp) !=
                            c.yubikey_keys->end();
  };

  std::map<std::string, std::pair<std::uint32_t, std::string>> seen;  // first place of each key
  Json tokens = Json::array();
  for (const DeviceRow& device : yubikey_devices(ctx)) {
    // A device with serial 0 is passed over, as in the status view's serial list.
    if (device.serial == 0) continue;
    // For the running CA's own token this gives just the slot in use, so an allowed key in another
    // of its slots is not found here.
    const TokenSlots listing = token_slots(ctx, device.serial);
    Json slots = Json::array();
    Json keys = Json::array();
    for (const SlotRow& row : listing.rows) {
      slots.push_back(Json{{"slot", row.slot}, {"state", row.state}});
      // Slots that are empty, unusable or failed appear in slots with their state, but only
      // readable keys go on to keys and to the map.
      if (row.state != "key") continue;
      // try_emplace leaves an existing entry alone: a key found on token 111 and again on 222 is
      // reported at 111.
      seen.try_emplace(row.fingerprint, device.serial, row.slot);
      keys.push_back(Json{{"slot", row.slot},
                          {"fingerprint", row.fingerprint},
                          {"allowed", on_list(row.fingerprint)},
                          {"key_type", row.key_type}});
    }
    // A token whose scan broke off is still listed, with its error beside whatever slots were read
    // before it.
    tokens.push_back(Json{{"serial", device.serial},
                          {"in_use", core::ca_is_yubikey(ca) && ca.serial() == device.serial},
                          {"error", listing.error},
                          {"slots", slots},
                          {"keys", keys}});
  }

  Json allowed = Json::array();
  if (list_mode) {
    // The configured order is kept. An allowed key that was not found on any scanned token still
    // appears, with null for serial and slot.
    for (const std::string& fp : *c.yubikey_keys) {
      const auto it = seen.find(fp);
      allowed.push_back(Json{{"fingerprint", fp},
                             {"serial", it == seen.end() ? Json(nullptr) : Json(it->second.first)},
                             {"slot", it == seen.end() ? Json(nullptr) : Json(it->second.second)}});
    }
  }
  return Json{{"list_mode", list_mode}, {"error", c.yubikey_keys_error}, {"allowed", allowed}, {"tokens", tokens}};
}

}  // namespace ca_service::control
