#pragma once

// The YubiKey operations the Settings tab offers, behind one seam: the window runs them on
// worker threads, and tests replace them. Absent (a null pointer) when the program has no
// YubiKey support; the tab then shows its YubiKey controls as not available.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/secret.h"

namespace ca_service::core {
class CertAuthority;
}

namespace ca_service::ui {

struct TokenInfo {
  std::uint32_t serial = 0;
  std::string version;  // "5.7.1"; empty when unknown
};

// A public key read from or generated in a slot.
struct SlotKey {
  std::string key_type;  // "ed25519" or "p256"
  std::size_t length = 0;  // bytes of the raw public key
};

// Thread-safe; every call may block on the token and throws with an operator message.
class YubiKeyOps {
 public:
  virtual ~YubiKeyOps() = default;
  // The attached tokens. When `running` is a YubiKey CA the listing goes through it, so that it
  // never competes with the CA's own hold on its card.
  virtual std::vector<TokenInfo> list_devices(core::CertAuthority& running) = 0;
  // Serial 0: the first token attached.
  virtual SlotKey read_public_key(std::uint32_t serial, const std::string& slot) = 0;
  // PIN policy "once", touch policy "never".
  virtual SlotKey generate_key(std::uint32_t serial, const std::string& slot,
                               const Bytes& management_key, const SecretString& pin,
                               bool ed25519) = 0;
  // Whether the running CA is one that unlock/lock act on.
  virtual bool can_unlock(core::CertAuthority& ca) = 0;
  virtual void unlock(core::CertAuthority& ca, const SecretString& pin) = 0;
  virtual void lock(core::CertAuthority& ca) = 0;
};

// The token operations over the system's smart-card service; null when this build has none.
std::shared_ptr<YubiKeyOps> system_yubikey_ops();

}  // namespace ca_service::ui
