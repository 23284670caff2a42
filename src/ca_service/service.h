#pragma once

// The service assembly: everything built after the CA, the gateway link on its own thread, the
// run mode on the main thread, and the ordered shutdown.

#include <memory>

#include "ca_service/app.h"
#include "ca_service/build_ca.h"
#include "ca_service/config.h"
#include "ca_service/core/cert_authority.h"
#include "ca_service/core/yubikey_watchdog.h"

namespace ca_service {

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later), so the
// run mode can wait for them synchronously.
void block_shutdown_signals();

// Runs until interrupted; returns the exit status.
// `watchdog` is the YubiKey presence watchdog (null for other key sources); the caller starts and
// stops it.
int run_service(const Options& options, CAConfig config, std::shared_ptr<core::CertAuthority> ca,
                BootState boot, std::shared_ptr<core::YubiKeyWatchdog> watchdog = nullptr);

}  // namespace ca_service
