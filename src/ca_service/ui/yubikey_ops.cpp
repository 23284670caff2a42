#include "ca_service/ui/yubikey_ops.h"

#if __has_include("ca_service/core/yubikey_ca.h")
#define CA_UI_HAVE_YUBIKEY 1
#include "ca_service/core/piv/pcsc_stack.h"
#include "ca_service/core/yubikey_ca.h"
#include "ca_service/core/yubikey_client.h"
#endif

namespace ca_service::ui {

#ifdef CA_UI_HAVE_YUBIKEY
namespace {

class SystemYubiKeyOps final : public YubiKeyOps {
 public:
  SystemYubiKeyOps() : client_(core::piv::pcsc_stack()) {}

  std::vector<TokenInfo> list_devices(core::CertAuthority& running) override {
    auto* lockable = dynamic_cast<core::LockableCertAuthority*>(&running);
    const auto devices = lockable ? lockable->probe_devices() : client_.list_devices();
    std::vector<TokenInfo> out;
    for (const auto& d : devices) out.push_back({d.serial, d.version});
    return out;
  }

  SlotKey read_public_key(std::uint32_t serial, const std::string& slot) override {
    const core::SlotPublicKey key = client_.read_public_key(serial, slot);
    return {std::string(core::key_type_text(key.key_type)), key.raw.size()};
  }

  SlotKey generate_key(std::uint32_t serial, const std::string& slot, const Bytes& management_key,
                       const SecretString& pin, bool ed25519) override {
    const auto type = ed25519 ? core::CAKeyType::ED25519 : core::CAKeyType::P256;
    const Bytes raw = client_.generate_key(serial, slot, management_key, pin, type, "once", "never");
    return {std::string(core::key_type_text(type)), raw.size()};
  }

  bool can_unlock(core::CertAuthority& ca) override {
    return dynamic_cast<core::LockableCertAuthority*>(&ca) != nullptr;
  }
  void unlock(core::CertAuthority& ca, const SecretString& pin) override {
    dynamic_cast<core::LockableCertAuthority&>(ca).unlock(pin);
  }
  void lock(core::CertAuthority& ca) override { dynamic_cast<core::LockableCertAuthority&>(ca).lock(); }

 private:
  core::YubiKeyClient client_;
};

}  // namespace

std::shared_ptr<YubiKeyOps> system_yubikey_ops() { return std::make_shared<SystemYubiKeyOps>(); }
#else
std::shared_ptr<YubiKeyOps> system_yubikey_ops() { return nullptr; }
#endif

}  // namespace ca_service::ui
