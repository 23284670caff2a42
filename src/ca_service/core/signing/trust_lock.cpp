/*
 * Compares a YubiKey CA's fingerprint with the allowed list and turns a miss into a refusal text.
 */
#include "ca_service/core/signing/trust_lock.h"

#include <algorithm>

namespace ca_service::core {

bool ca_is_yubikey(const CertAuthority& ca) { return !ca.is_fail_closed() && ca.serial() != 0; }

std::string removed_key_refusal(const std::optional<std::vector<std::string>>& yubikey_keys,
                                const CertAuthority& ca) {
  // An absent list restricts nothing; a present but empty one refuses every YubiKey CA.
  if (!yubikey_keys || !ca_is_yubikey(ca)) return {};
  const std::string fp = ca.fingerprint();
  if (std::find(yubikey_keys->begin(), yubikey_keys->end(), fp) != yubikey_keys->end()) return {};
  return REMOVED_KEY_REFUSAL;
}

}  // namespace ca_service::core
