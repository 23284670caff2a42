/*
 * Carries out the token operations by choosing between the watchdog's last poll, the running CA
 * and the smart-card client. What the running CA can do is found by dynamic_cast at the time of
 * the call, so a CA that is not lockable falls through to the client for a listing and makes
 * can_unlock answer false. The object keeps no changing state of its own.
 */
#include "ca_service/ui/yubikey_ops.h"

#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/core/custody/yubikey_watchdog.h"

namespace ca_service::ui {
namespace {

std::vector<TokenInfo> tokens_of(const std::vector<core::YubiKeyDeviceInfo>& devices) {
  std::vector<TokenInfo> out;
  for (const auto& d : devices) out.push_back({d.serial, d.version});
  return out;
}

class ClientYubiKeyOps final : public YubiKeyOps {
 public:
  ClientYubiKeyOps(std::shared_ptr<const core::YubiKeyClient> client,
                   std::shared_ptr<core::YubiKeyWatchdog> watchdog)
      : client_(std::move(client)), watchdog_(std::move(watchdog)) {}

  std::vector<TokenInfo> list_devices(core::CertAuthority& running) override {
    if (watchdog_ && watchdog_->present() == true) {
      auto devices = watchdog_->devices();
      // An empty poll falls through, so the token can still be found by a probe.
      if (!devices.empty()) return tokens_of(devices);
    }
    // A lockable CA's answer is final, even when empty; the client is not asked as well.
    if (auto* lockable = dynamic_cast<core::LockableCertAuthority*>(&running)) {
      return tokens_of(lockable->probe_devices());
    }
    return tokens_of(client_->list_devices());
  }

  SlotKey read_public_key(core::CertAuthority& running, std::uint32_t serial,
                          const std::string& slot) override {
    const auto* own = dynamic_cast<core::YubiKeyCertAuthority*>(&running);
    // Serial 0 names no particular token, so it goes to the client even if the CA's token is the
    // first one. resolve_slot brings the caller's slot to the form that own->slot() is compared
    // in.
    if (own && serial != 0 && own->serial() == serial && own->slot() == core::resolve_slot(slot).text) {
      const bool ed25519 = own->key_type() == core::CAKeyType::ED25519;
      // Raw key sizes: 32 bytes for Ed25519, 65 for an uncompressed P-256 point (1 + 32 + 32).
      return {std::string(core::key_type_text(own->key_type())), std::size_t{ed25519 ? 32u : 65u}};
    }
    const core::SlotPublicKey key = client_->read_public_key(serial, slot);
    return {std::string(core::key_type_text(key.key_type)), key.raw.size()};
  }

  SlotKey generate_key(std::uint32_t serial, const std::string& slot, const Bytes& management_key,
                       const SecretString& pin, bool ed25519) override {
    const auto type = ed25519 ? core::CAKeyType::ED25519 : core::CAKeyType::P256;
    const Bytes raw = client_->generate_key(serial, slot, management_key, pin, type, "once", "never");
    return {std::string(core::key_type_text(type)), raw.size()};
  }

  bool can_unlock(core::CertAuthority& ca) override {
    return dynamic_cast<core::LockableCertAuthority*>(&ca) != nullptr;
  }
  void unlock(core::CertAuthority& ca, const SecretString& pin) override {
    // The reference cast throws std::bad_cast for a CA that is not lockable, so callers ask
    // can_unlock first.
    dynamic_cast<core::LockableCertAuthority&>(ca).unlock(pin);
  }
  void lock(core::CertAuthority& ca) override { dynamic_cast<core::LockableCertAuthority&>(ca).lock(); }

 private:
  const std::shared_ptr<const core::YubiKeyClient> client_;
  const std::shared_ptr<core::YubiKeyWatchdog> watchdog_;
};

}  // namespace

std::shared_ptr<YubiKeyOps> make_yubikey_ops(std::shared_ptr<const core::YubiKeyClient> client,
                                             std::shared_ptr<core::YubiKeyWatchdog> watchdog) {
  return std::make_shared<ClientYubiKeyOps>(std::move(client), std::move(watchdog));
}

}  // namespace ca_service::ui
