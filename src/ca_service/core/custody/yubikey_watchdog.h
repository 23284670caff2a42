#pragma once

// The presence watchdog: polls the attached tokens on a thread of its own and locks the CA when
// its token goes away, so that a re-plug always lands on a locked CA. It is also the one poller
// of the smart-card stack: others read its cached device list instead of enumerating again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ca_service/base/secret.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/custody/yubikey_client.h"

namespace ca_service::core {

inline constexpr double POLL_SECONDS = 1.0;
// Consecutive polls without the token before it counts as gone (values below 1 count as 1).
inline constexpr int MISS_THRESHOLD = 2;

using DeviceLister = std::function<std::vector<YubiKeyDeviceInfo>()>;

struct YubiKeyWatchdogOptions {
  std::uint32_t serial = 0;  // the token watched; 0 = any attached token
  double poll_seconds = POLL_SECONDS;
  int miss_threshold = MISS_THRESHOLD;
  DeviceLister lister;       // empty: list through PC/SC
  // Unattended mode: unlock the CA with this PIN whenever the token is present and the CA is
  // locked. A PIN the token refuses is never tried again.
  std::optional<SecretString> auto_unlock_pin;
};

// Thread-safe. The watchdog's own lock guards only `present`, `devices` and the miss count;
// locking and unlocking the CA happen outside it, relying on the CA's session lock. It never
// takes TRUST_LOCK. No failure stops it: each is logged and the next poll goes on.
class YubiKeyWatchdog {
 public:
  // Nothing runs until start(). A CA that cannot be locked (file, KMS, fail-closed) is only
  // watched, never locked.
  YubiKeyWatchdog(std::shared_ptr<CertAuthority> ca, YubiKeyWatchdogOptions options);
  ~YubiKeyWatchdog();  // stops
  YubiKeyWatchdog(const YubiKeyWatchdog&) = delete;
  YubiKeyWatchdog& operator=(const YubiKeyWatchdog&) = delete;

  // Absent until the first conclusive observation.
  std::optional<bool> present() const;
  // The tokens seen by the last poll that saw the watched token; empty while it is absent.
  std::vector<YubiKeyDeviceInfo> devices() const;

  // Starts the polling thread ("yubikey-watchdog"); a second call does nothing.
  void start();
  // Signals the thread and waits for it at most 5 seconds; a thread still busy then (a stuck
  // smart-card call) is left to finish on its own and never touches this object again.
  void stop();
  // One observation with the debounce; gives the resulting `present`.
  std::optional<bool> poll_once();

  std::uint32_t serial() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Deletes the PIN that older versions stored in the operating system's secret store for this
// token (service "corvane-ca", user "yubikey-{serial}"). True when one was deleted. Never
// fails and never reads a PIN; without a secret-store backend it answers false.
bool purge_pin(std::uint32_t serial);

}  // namespace ca_service::core
