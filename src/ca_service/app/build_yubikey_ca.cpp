// The YubiKey branch of start-up: the selection of token and slot with this process's
// configuration, the one-time migration of a serial pin into the allowed-key list, and the
// presence watchdog.

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_selection.h"

namespace ca_service::detail {
namespace {

std::shared_ptr<spdlog::logger> build_yubikey_ca_log() { return get_logger("ca_service.main"); }

// The field is a signed 64-bit number, so the range is checked before the narrowing cast. Without
// the check 4294967296 would wrap to 0, which migrate_serial_pin_to_keys reads as no pin at all.
std::uint32_t configured_serial(const CAConfig& config) {
  if (config.yubikey_serial < 0 || config.yubikey_serial > std::numeric_limits<std::uint32_t>::max()) {
    throw ValueError(fmt::format("yubikey_serial {} is not a YubiKey serial number", config.yubikey_serial));
  }
  return static_cast<std::uint32_t>(config.yubikey_serial);
}

}  // namespace

std::optional<SecretString> yubikey_pin_from_env() {
  const char* value = std::getenv("CA_YUBIKEY_PIN");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return SecretString(value);
}

std::shared_ptr<const core::YubiKeyClient> yubikey_client() {
  // Built on the first call and kept for the life of the process, so key selection and the
  // watchdog share one client. If construction throws, the next call tries again.
  static const auto client = std::make_shared<const core::YubiKeyClient>(core::piv::pcsc_stack());
  return client;
}

std::unique_ptr<core::CertAuthority> build_yubikey_ca(CAConfig& config) {
  core::YubiKeySelectionConfig selection;
  selection.yubikey_keys = config.yubikey_keys;
  selection.yubikey_keys_error = config.yubikey_keys_error;
  selection.yubikey_serial = configured_serial(config);
  selection.slot_candidates = config.slot_candidates();
  auto chosen = core::select_yubikey_ca(selection, yubikey_client(), yubikey_pin_from_env());
  // Reached only when the selection succeeded, since a failed one throws above. The migration may
  // change `config`, so the caller must go on with this same record.
  if (chosen.migrate_fingerprint) migrate_serial_pin_to_keys(config, *chosen.migrate_fingerprint);
  // A member of a local object is not moved implicitly on return, and a unique_ptr cannot be
  // copied.
  return std::move(chosen.ca);
}

void migrate_serial_pin_to_keys(CAConfig& config, const std::string& fingerprint) {
  // Does nothing when memory already holds a list, even a damaged one, when no serial is pinned,
  // or when the record has no file to save to.
  if (config.yubikey_keys || !config.yubikey_keys_error.empty() || config.yubikey_serial == 0 ||
      config.config_path.empty()) {
    return;
  }
  const std::filesystem::path path = config.config_path;
  std::optional<CAConfig> on_disk;
  try {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) on_disk = CAConfig::from_toml(path);
  } catch (const std::exception&) {
    on_disk.reset();  // unreadable counts as no file
  }
  // A list in the file (even empty or damaged) is already a decision: never rebuilt from the pin.
  if (on_disk && (on_disk->yubikey_keys || !on_disk->yubikey_keys_error.empty())) {
    // List and error text are taken together, so a list that is damaged in the file counts as
    // damaged in memory too.
    config.yubikey_keys = on_disk->yubikey_keys;
    config.yubikey_keys_error = on_disk->yubikey_keys_error;
    return;
  }
  // to_toml writes the record itself, so the list must be in memory before the save. The catch
  // below removes it again, which puts the process back on the pin.
  config.yubikey_keys = std::vector<std::string>{fingerprint};
  try {
    config.to_toml(path);
  } catch (const std::exception& e) {
    config.yubikey_keys.reset();
    build_yubikey_ca_log()->warn("Could not save yubikey_keys to {} ({}); staying on the serial pin", path.string(), e.what());
    return;
  }
  build_yubikey_ca_log()->info("Pinned YubiKey key {} saved to yubikey_keys in {}", core::short_fingerprint(fingerprint),
              path.string());
}

std::shared_ptr<core::YubiKeyWatchdog> build_yubikey_watchdog(std::shared_ptr<core::CertAuthority> ca,
                                                              const CAConfig& config,
                                                              const std::optional<SecretString>& pin) {
  if (config.key_source != "yubikey") return nullptr;
  std::uint32_t serial = 0;
  try {
    serial = configured_serial(config);
  } catch (const ValueError&) {
    serial = 0;  // the build already failed on it; watch any token
  }
  // A damaged list counts as a list, as in migrate_serial_pin_to_keys: the error text alone is
  // enough.
  const bool allowed_list_mode = config.yubikey_keys.has_value() || !config.yubikey_keys_error.empty();
  return core::build_yubikey_watchdog(std::move(ca), allowed_list_mode, serial, pin, yubikey_client());
}

}  // namespace ca_service::detail
