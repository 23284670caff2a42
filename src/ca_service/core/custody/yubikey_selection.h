#pragma once

// Start-up's choice of the YubiKey and PIV slot that hold this CA's key, made without a PIN
// (reading a slot's public key needs none). Two configurations exist side by side: the
// allowed-key list (the only authority when present, even empty or damaged) and the legacy
// serial pin (no list: look on the token with the configured serial, 0 = the single token).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ca_service/base/secret.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/core/custody/yubikey_watchdog.h"

namespace ca_service::core {

// Legacy pin with serial 0 and two or more tokens attached: the operator must pick one.
class YubiKeySelectionRequired : public std::runtime_error {
 public:
  YubiKeySelectionRequired(const std::string& message, std::vector<std::uint32_t> serials)
      : std::runtime_error(message), serials_(std::move(serials)) {}
  const std::vector<std::uint32_t>& serials() const { return serials_; }

 private:
  std::vector<std::uint32_t> serials_;
};

// Allowed-key list present and no attached token holds an allowed key. The message is the whole
// line the operator reads; `serials` are the tokens with a serial that were attached.
class YubiKeyNotAllowed : public std::runtime_error {
 public:
  YubiKeyNotAllowed(const std::string& message, std::vector<std::uint32_t> serials,
                    bool slots_empty = false, bool slot_occupied = false)
      : std::runtime_error(message), serials_(std::move(serials)), slots_empty_(slots_empty),
        slot_occupied_(slot_occupied) {}
  const std::vector<std::uint32_t>& serials() const { return serials_; }
  bool slots_empty() const { return slots_empty_; }
  bool slot_occupied() const { return slot_occupied_; }

 private:
  std::vector<std::uint32_t> serials_;
  bool slots_empty_;
  bool slot_occupied_;
};

// Legacy pin: every candidate slot holds a key or certificate this CA cannot use.
class SlotOccupied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Legacy pin: every candidate slot is empty or unusable, at least one empty.
class NoCaKeyInSlots : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the front-ends read to explain a failed start (never parsing the message).
struct BootFailureFlags {
  bool yubikey_choice_required = false;
  bool yubikey_slots_empty = false;
  bool yubikey_slot_occupied = false;
  bool yubikey_not_allowed = false;
  std::vector<std::uint32_t> yubikey_refused_serials;
};
BootFailureFlags boot_failure_flags(const std::exception& error);

// "SHA256:" and 12 hex digits, then "…".
std::string short_fingerprint(std::string_view fingerprint);

// The configuration the selection reads.
struct YubiKeySelectionConfig {
  std::optional<std::vector<std::string>> yubikey_keys;  // absent: legacy serial pin
  std::string yubikey_keys_error;                        // non-empty: damaged list
  std::uint32_t yubikey_serial = 0;
  std::vector<std::string> slot_candidates;              // in order of preference
};

struct ResolvedKey {
  std::uint32_t serial = 0;
  std::string slot;
  CAKeyType key_type = CAKeyType::P256;
  Bytes raw;
  std::string fingerprint;
};

// The preferred allowed key among the attached tokens, or YubiKeyNotAllowed /
// SmartCardUnavailable. Tokens are read in listing order and stop being read once the most
// preferred key is found.
ResolvedKey resolve_allowed_key(const YubiKeySelectionConfig& config, const YubiKeyClient& client);

struct YubiKeySelection {
  std::unique_ptr<YubiKeyCertAuthority> ca;
  // Legacy pin on a configured (non-zero) serial: the fingerprint to write once into
  // `yubikey_keys`, so later starts take the allowed-key path.
  std::optional<std::string> migrate_fingerprint;
};

// Builds the YubiKey CA (unlocked when `pin` is given and not empty), or throws one of the
// errors above, SmartCardUnavailable, or a plain runtime error. `purge` deletes a legacy
// stored PIN for the chosen serial (purge_pin in production).
YubiKeySelection select_yubikey_ca(const YubiKeySelectionConfig& config,
                                   std::shared_ptr<const YubiKeyClient> client,
                                   const std::optional<SecretString>& pin,
                                   const std::function<bool(std::uint32_t)>& purge = purge_pin);

// The watchdog for a "yubikey" key source, whether or not the YubiKey CA could be built. It
// watches the CA's own serial when non-zero, else any token (allowed-list mode) or the
// configured serial; it lists through the CA's probe when the CA has one.
std::unique_ptr<YubiKeyWatchdog> build_yubikey_watchdog(
    std::shared_ptr<CertAuthority> ca, bool allowed_list_mode, std::uint32_t configured_serial,
    const std::optional<SecretString>& auto_unlock_pin,
    std::shared_ptr<const YubiKeyClient> client);

}  // namespace ca_service::core
