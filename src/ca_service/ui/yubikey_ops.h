#pragma once

// The YubiKey operations the Settings tab offers, behind one seam: the window runs the slow ones
// on worker threads, and tests replace the smart-card stack underneath. Absent (a null pointer)
// when the window has no YubiKey support; the tab then shows its YubiKey controls as not
// available.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/secret.h"

namespace ca_service::core {
class CertAuthority;
class YubiKeyClient;
class YubiKeyWatchdog;
}  // namespace ca_service::core

namespace ca_service::ui {

struct TokenInfo {
  std::uint32_t serial = 0;
  std::string version;  // "5.7.1"; empty when unknown
};

// A public key read from or generated in a slot.
struct SlotKey {
  std::string key_type;    // "ed25519" or "p256"
  std::size_t length = 0;  // bytes of the raw public key
};

// Thread-safe; every call may block on the token and throws with an operator message.
class YubiKeyOps {
 public:
  virtual ~YubiKeyOps() = default;
  // The attached tokens. The running YubiKey CA holds its card exclusively while it has a
  // session, so a plain enumeration would not see that token: the listing comes from the
  // watchdog's last poll while it sees the token, else from the CA's own probe, else from the
  // smart-card stack.
  virtual std::vector<TokenInfo> list_devices(core::CertAuthority& running) = 0;
  // Serial 0: the first token attached. The running YubiKey CA's own slot is answered from the
  // CA's key, without competing for the card it may hold.
  virtual SlotKey read_public_key(core::CertAuthority& running, std::uint32_t serial,
                                  const std::string& slot) = 0;
  // PIN policy "once", touch policy "never".
  virtual SlotKey generate_key(std::uint32_t serial, const std::string& slot,
                               const Bytes& management_key, const SecretString& pin,
                               bool ed25519) = 0;
  // Whether the running CA is one that unlock/lock act on.
  virtual bool can_unlock(core::CertAuthority& ca) = 0;
  virtual void unlock(core::CertAuthority& ca, const SecretString& pin) = 0;
  virtual void lock(core::CertAuthority& ca) = 0;
};

// The token operations over `client`, with the device listing taken from `watchdog` (may be
// null) while it sees its token.
std::shared_ptr<YubiKeyOps> make_yubikey_ops(std::shared_ptr<const core::YubiKeyClient> client,
                                             std::shared_ptr<core::YubiKeyWatchdog> watchdog);

}  // namespace ca_service::ui
