#pragma once

// Building the CA object from the configured key source, with the fail-closed fallback.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/app/config.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/core/custody/yubikey_watchdog.h"

namespace ca_service {

// Why no CA key could be chosen at start-up, for the operator front-ends. All false/empty when
// the CA came up cleanly.
struct BootState {
  std::string ca_init_error;
  bool yubikey_choice_required = false;
  bool yubikey_slots_empty = false;
  bool yubikey_not_allowed = false;
  bool yubikey_slot_occupied = false;
  std::vector<std::uint32_t> yubikey_refused_serials;
};

// The CA's `is_unlocked` answer (true for key sources without a lock).
inline bool ca_unlocked(const core::CertAuthority& ca) { return ca.is_unlocked(); }

namespace detail {

// The key source dispatch. Throws ValueError (or the key source's own error) with an operator
// message when the CA cannot be built. Never generates a key.
// May write `yubikey_keys` into `config` (and its file) once: see migrate_serial_pin_to_keys.
std::unique_ptr<core::CertAuthority> build_ca(CAConfig& config);
std::unique_ptr<core::CertAuthority> build_file_ca(const CAConfig& config);
// A started AWS KMS CA (its health thread runs until the CA is destroyed).
std::unique_ptr<core::CertAuthority> build_kms_ca(const CAConfig& config);
// Sets the boot failure flags that explain `error` (a YubiKey selection failure), if any.
void set_boot_flags(const std::exception& error, BootState& state);

// The YubiKey branch: the allowed-key list or the legacy serial pin, unlocked when
// CA_YUBIKEY_PIN is set. Throws the selection errors of core/yubikey_selection.h.
std::unique_ptr<core::CertAuthority> build_yubikey_ca(CAConfig& config);
// After the first start on a configured serial pin: writes the key found into `yubikey_keys`
// once (in memory and in the file at config_path), unless the file already holds a list, which
// is then taken as it is. A failed save keeps the serial pin and only logs.
void migrate_serial_pin_to_keys(CAConfig& config, const std::string& fingerprint);
// CA_YUBIKEY_PIN when set and not empty.
std::optional<SecretString> yubikey_pin_from_env();
// The process's YubiKey client over PC/SC.
std::shared_ptr<const core::YubiKeyClient> yubikey_client();
// The presence watchdog for key_source "yubikey" (also over a fail-closed CA); null otherwise.
std::shared_ptr<core::YubiKeyWatchdog> build_yubikey_watchdog(std::shared_ptr<core::CertAuthority> ca,
                                                              const CAConfig& config,
                                                              const std::optional<SecretString>& pin);

}  // namespace detail
}  // namespace ca_service
