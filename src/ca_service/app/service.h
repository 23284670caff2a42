#pragma once

// The service assembly: everything built after the CA, the gateway link on its own thread, the
// run mode on the main thread, and the ordered shutdown.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ca_service/app/app.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/app/config.h"
#include "ca_service/app/perm_wiring.h"
#include "ca_service/app/sign_pipeline.h"

namespace ca_service {
namespace core {
class CertAuthority;
class CheckpointManager;
class GatewayWSClient;
class GatewayVerifier;
class Ledger;
class PersistentRevocationList;
class PersistentRootStore;
class YubiKeyWatchdog;
}  // namespace core

// Lines of the warning logged (and shown by the front-ends) while no trust anchor exists.
extern const char* const ROOT_WARNING;

// Boot state shared with the front-ends: the control API clears the root warning from
// ca_init_error once a root is imported. Thread-safe.
class SharedBootState {
 public:
  explicit SharedBootState(BootState state) : state_(std::move(state)) {}
  BootState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void update(const std::function<void(BootState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

 private:
  mutable std::mutex mutex_;
  BootState state_;
};

// Everything start-up built, handed to the run mode. Owned by run_service for the life of the
// process; the run mode borrows it on the main thread.
struct ServiceContext {
  Options options;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<core::CertAuthority> ca;
  std::shared_ptr<SharedBootState> boot;
  std::shared_ptr<core::PersistentRootStore> root_store;
  std::shared_ptr<core::PersistentRevocationList> revoked;
  std::shared_ptr<core::Ledger> ledger;
  std::shared_ptr<core::CheckpointManager> checkpoints;
  std::shared_ptr<const core::GatewayVerifier> gateway_verifier;
  std::shared_ptr<core::GatewayWSClient> gateway;
  std::shared_ptr<AppRef> app_ref;
  std::shared_ptr<core::YubiKeyWatchdog> watchdog;  // null unless the key source is "yubikey"
  std::shared_ptr<PermWiring> perm;                 // null unless permchain_enabled
  std::shared_ptr<PermSignGate> perm_gate;          // null unless permchain_enabled
  std::string gateway_fallback_id;
  // Stops the service from any thread (the window's close, a test): the run mode returns.
  std::function<void()> request_shutdown;
};

// A run mode that a front-end library provides (the desktop window). It runs on the main thread
// until the operator closes it and returns the exit status; it throws when it cannot start (no
// display), and start-up then runs headless.
using RunModeFn = std::function<int(ServiceContext&)>;

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later), so the
// run mode can wait for them synchronously.
void block_shutdown_signals();

// The permission chain of this CA: null while `permchain_enabled` is off. With the flag on it
// holds the store, the role, the permission handlers and the signing gate; it never fails, but a
// chain it cannot use refuses every SSH signature (the reasons are logged). `ca` is the
// process's CA, built first: a record key on the YubiKey signs through it.
std::shared_ptr<PermWiring> build_perm_wiring(const CAConfig& config,
                                              const std::shared_ptr<core::CertAuthority>& ca = nullptr);

// Builds the service and runs the chosen mode until interrupted; returns the exit status.
// `window` is empty when the program was built without the desktop window.
// `watchdog` is the YubiKey presence watchdog (null for other key sources); it is stopped before
// the checkpoint timer and the ledger. `perm`, when not null, answers the permission messages
// and gates every sign request.
int run_service(const Options& options, CAConfig config, std::shared_ptr<core::CertAuthority> ca,
                BootState boot, std::shared_ptr<core::YubiKeyWatchdog> watchdog = nullptr,
                std::shared_ptr<PermWiring> perm = nullptr, const RunModeFn& window = {});

}  // namespace ca_service
