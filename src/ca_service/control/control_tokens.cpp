// The control API's view of YubiKey tokens: the device list, the slot listing of one token, and
// the running CA's unlock and lock. The running CA's own token is never opened here (the CA may
// hold its PIV session), and while the watchdog has concluded a poll its cached device list is
// the only enumeration the API uses, so the watchdog stays the one poller of the smart-card stack.

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "ca_service/core/signing/trust_lock.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/core/custody/yubikey_watchdog.h"

namespace ca_service::control {
namespace {

std::shared_ptr<spdlog::logger> control_tokens_log() { return get_logger("ca_service.control_api"); }

// Null when the running CA is not of a lockable type, so callers must check. The pointer is
// borrowed from ctx.service.ca and must not be deleted.
core::LockableCertAuthority* lockable(ControlContext& ctx) {
  return dynamic_cast<core::LockableCertAuthority*>(ctx.service.ca.get());
}

DeviceRow device_row(const core::YubiKeyDeviceInfo& info) {
  return DeviceRow{info.serial, info.version, info.form_factor};
}

}  // namespace

// With no watchdog, present stays empty, which callers read as "not known" rather than as "no
// token". Only a present that holds a value makes the device list meaningful.
WatchdogView watchdog_view(ControlContext& ctx) {
  const core::YubiKeyWatchdog* watchdog = ctx.service.watchdog.get();
  if (watchdog == nullptr) return {};
  WatchdogView view;
  view.present = watchdog->present();
  for (const auto& info : watchdog->devices()) view.devices.push_back(device_row(info));
  return view;
}

std::vector<DeviceRow> yubikey_devices(ControlContext& ctx) {
  WatchdogView watchdog = watchdog_view(ctx);
  // The test is has_value, not the value: a watchdog that has seen no token also settles the
  // answer, and its empty list is returned without a second enumeration.
  if (watchdog.present.has_value()) return std::move(watchdog.devices);
  try {
    std::vector<DeviceRow> rows;
    for (const auto& info : detail::yubikey_client()->list_devices()) rows.push_back(device_row(info));
    return rows;
  } catch (const std::exception& e) {
    // A failed enumeration looks like an empty device list to the caller; only this debug line
    // tells them apart.
    control_tokens_log()->debug("yubikey list unavailable: {}", e.what());
    return {};
  }
}

TokenSlots token_slots(ControlContext& ctx, std::uint32_t serial) {
  const core::CertAuthority& ca = *ctx.service.ca;
  // The running CA's own token is described from the CA object in memory. The result is a single
  // row for the slot in use, so other slots on that token are not listed.
  if (core::ca_is_yubikey(ca) && ca.serial() == serial) {
    const auto* yubikey = dynamic_cast<const core::YubiKeyCertAuthority*>(&ca);
    // The configured slot stands in when the CA reports itself as a YubiKey CA but is not a
    // YubiKeyCertAuthority object.
    const std::string slot = yubikey != nullptr ? yubikey->slot() : ctx.service.config->get().yubikey_slot;
    return {{SlotRow{slot, "key", ca.fingerprint(), std::string(core::key_type_text(ca.key_type()))}}, ""};
  }
  const auto client = detail::yubikey_client();
  TokenSlots out;
  // Each slot is read in its own try, so one that is empty or fails still gets a row and the scan
  // goes on.
  for (const std::string& slot : ctx.service.config->get().slot_candidates()) {
    try {
      const core::SlotPublicKey key = client->read_public_key(serial, slot);
      out.rows.push_back(SlotRow{slot, "key", core::key_fingerprint(key.key_type, key.raw),
                                 std::string(core::key_type_text(key.key_type))});
    } catch (const core::SmartCardUnavailable& e) {
      // An unavailable card ends the scan, since the remaining slots are on the same card. Rows
      // already read are kept: if the third slot fails this way, the caller gets two rows plus the
      // error text.
      out.error = e.what();
      return out;
    } catch (const core::SlotUnusable&) {  // before SlotEmpty, its base
      out.rows.push_back(SlotRow{slot, "unusable", "", ""});
    } catch (const core::SlotEmpty&) {
      out.rows.push_back(SlotRow{slot, "empty", "", ""});
    } catch (const std::exception&) {
      out.rows.push_back(SlotRow{slot, "error", "", ""});
    }
  }
  return out;
}

// Keeps only the slots that hold a readable key, as slot and fingerprint pairs. The listing's
// error is passed along so that a caller can tell a token without keys from one that could not be
// read fully.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> token_keys(
    ControlContext& ctx, std::uint32_t serial) {
  const TokenSlots listing = token_slots(ctx, serial);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const SlotRow& row : listing.rows) {
    if (row.state == "key") keys.emplace_back(row.slot, row.fingerprint);
  }
  return {keys, listing.error};
}

// A lockable CA answers for itself; otherwise a KMS CA counts as unlocked when it is ready. Any
// other CA, or an exception while asking, gives false.
bool pin_unlocked(ControlContext& ctx) {
  try {
    if (const auto* ca = lockable(ctx)) return ca->is_unlocked();
    if (const auto kms = kms_ca_state(ctx)) return kms->ready;
  } catch (const std::exception&) {
  }
  return false;
}

void unlock_ca(ControlContext& ctx, const SecretString& pin) {
  core::LockableCertAuthority* ca = lockable(ctx);
  try {
    // Thrown inside the try on purpose: the last handler turns it into the same kind of bad
    // request as other unlock failures, with the "Cannot unlock the CA" prefix.
    if (ca == nullptr) throw ValueError(NO_HARDWARE_KEY);
    ca->unlock(pin);
  } catch (const core::InvalidYubiKeyPin& e) {
    // A wrong PIN and an unavailable card keep their own wording. These handlers must stay ahead
    // of the std::exception one, which would otherwise catch them and add its prefix.
    throw bad_request(e.what());
  } catch (const core::SmartCardUnavailable& e) {
    throw bad_request(e.what());
  } catch (const std::exception& e) {
    throw bad_request(std::string("Cannot unlock the CA: ") + e.what());
  }
}

void lock_ca(ControlContext& ctx) {
  // Does nothing for a CA that cannot be locked, where unlock_ca refuses instead.
  if (auto* ca = lockable(ctx)) ca->lock();
}

}  // namespace ca_service::control
