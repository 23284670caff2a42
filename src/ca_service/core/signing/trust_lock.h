#pragma once

// The process-wide boundary over which CA key is trusted and over every use of it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/core/signing/cert_authority.h"

namespace ca_service::core {

// Held for the whole of every read-then-act on the allowed key lists and for every use of the
// CA key (the sign pipeline from the removed-key check through the signature; the control API's
// unlock, allow, remove, prefer and KMS switch). Re-entrant. Taken after the permission intake
// lock and before any store's own lock. Never taken on the gateway link's event-loop thread.
inline std::recursive_mutex TRUST_LOCK;

// A YubiKey CA: not the fail-closed CA and on a token with a non-zero serial.
bool ca_is_yubikey(const CertAuthority& ca);

inline constexpr const char* REMOVED_KEY_REFUSAL =
    "This CA's key is no longer on the allowed list. Reload the CA to pick an allowed key.";

// Empty when the CA may use its key; otherwise the refusal text. Refuses only a YubiKey CA in
// allowed-list mode (`yubikey_keys` present) whose fingerprint is not on the list.
std::string removed_key_refusal(const std::optional<std::vector<std::string>>& yubikey_keys,
                                const CertAuthority& ca);

}  // namespace ca_service::core
