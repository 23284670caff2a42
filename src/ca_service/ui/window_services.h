#pragma once

// The live objects of the service that the window shows and acts on, as start-up built them.
// Every object here is shared with the signing threads and is thread-safe.

#include <functional>
#include <memory>

#include "ca_service/base/time.h"
#include "ca_service/app/config.h"
#include "ca_service/app/service.h"
#include "ca_service/ui/autostart.h"
#include "ca_service/ui/prompter.h"
#include "ca_service/ui/yubikey_ops.h"

namespace ca_service::ui {

struct WindowServices {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<core::CertAuthority> ca;
  std::shared_ptr<SharedBootState> boot;
  std::shared_ptr<core::PersistentRootStore> root_store;
  std::shared_ptr<core::PersistentRevocationList> revoked;
  std::shared_ptr<core::Ledger> ledger;
  // The gateway link's state; null counts as never connected.
  std::function<bool()> gateway_connected;
  std::shared_ptr<YubiKeyOps> yubikey;  // null: YubiKey controls not available
  std::shared_ptr<Prompter> prompter;   // null: the real dialogs
  std::shared_ptr<autostart::TaskScheduler> scheduler;  // null: the system's
  ClockFn clock = system_now;
  // The permission chain; null while it is off (the window then has no chain tab).
  std::shared_ptr<PermWiring> perm;
};

}  // namespace ca_service::ui
