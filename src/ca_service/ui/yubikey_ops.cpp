#include "ca_service/ui/yubikey_ops.h"

namespace ca_service::ui {

std::shared_ptr<YubiKeyOps> system_yubikey_ops() { return nullptr; }

}  // namespace ca_service::ui
