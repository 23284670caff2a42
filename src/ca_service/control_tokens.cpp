// The control API's view of YubiKey tokens: the device list, the slot listing of one token, and
// the running CA's unlock and lock. This build has no PIV client, so there is nothing to list:
// the device list is empty and a slot listing names why.

#include "ca_service/base/logging.h"
#include "ca_service/control_context.h"
#include "ca_service/core/cert_authority.h"
#include "ca_service/core/trust_lock.h"

namespace ca_service::control {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("ca_service.control_api"); }

constexpr const char* NO_PIV_SUPPORT = "YubiKey support is not available in this build";

}  // namespace

WatchdogView watchdog_view(ControlContext&) { return {}; }

std::vector<DeviceRow> yubikey_devices(ControlContext& ctx) {
  const WatchdogView watchdog = watchdog_view(ctx);
  if (watchdog.present.has_value()) return watchdog.devices;
  log()->debug("yubikey list unavailable: {}", NO_PIV_SUPPORT);
  return {};
}

TokenSlots token_slots(ControlContext&, std::uint32_t) { return {{}, NO_PIV_SUPPORT}; }

std::pair<std::vector<std::pair<std::string, std::string>>, std::string> token_keys(
    ControlContext& ctx, std::uint32_t serial) {
  const TokenSlots listing = token_slots(ctx, serial);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const SlotRow& row : listing.rows) {
    if (row.state == "key") keys.emplace_back(row.slot, row.fingerprint);
  }
  return {keys, listing.error};
}

bool pin_unlocked(ControlContext& ctx) {
  if (const auto kms = kms_ca_state(ctx)) return kms->ready;
  return false;
}

void unlock_ca(ControlContext&, const SecretString&) {
  throw bad_request(std::string("Cannot unlock the CA: ") + NO_HARDWARE_KEY);
}

void lock_ca(ControlContext&) {}

}  // namespace ca_service::control
