#pragma once

// Building the CA object from the configured key source, with the fail-closed fallback.

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "ca_service/config.h"
#include "ca_service/core/cert_authority.h"

namespace ca_service {

// Why no CA key could be chosen at start-up, for the operator front-ends. All false/empty when
// the CA came up cleanly.
struct BootState {
  std::string ca_init_error;
  bool yubikey_choice_required = false;
  bool yubikey_slots_empty = false;
  bool yubikey_not_allowed = false;
  bool yubikey_slot_occupied = false;
  std::vector<std::int64_t> yubikey_refused_serials;
};

// The CA's `is_unlocked` answer (true for key sources without a lock).
inline bool ca_unlocked(const core::CertAuthority& ca) { return ca.is_unlocked(); }

namespace detail {

// The key source dispatch. Throws ValueError (or the key source's own error) with an operator
// message when the CA cannot be built. Never generates a key.
std::unique_ptr<core::CertAuthority> build_ca(const CAConfig& config);
std::unique_ptr<core::CertAuthority> build_file_ca(const CAConfig& config);
// A started AWS KMS CA (its health thread runs until the CA is destroyed).
std::unique_ptr<core::CertAuthority> build_kms_ca(const CAConfig& config);
// Sets the boot failure flags that explain `error` (a YubiKey selection failure), if any.
void set_boot_flags(const std::exception& error, BootState& state);

}  // namespace detail
}  // namespace ca_service
