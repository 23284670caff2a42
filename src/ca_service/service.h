#pragma once

// The service assembly: everything built after the CA, the gateway link on its own thread, the
// run mode on the main thread, and the ordered shutdown.

#include <memory>

#include "ca_service/app.h"
#include "ca_service/build_ca.h"
#include "ca_service/config.h"
#include "ca_service/core/cert_authority.h"

namespace ca_service {

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later), so the
// run mode can wait for them synchronously.
void block_shutdown_signals();

// Runs until interrupted; returns the exit status.
int run_service(const Options& options, CAConfig config, std::unique_ptr<core::CertAuthority> ca,
                BootState boot);

}  // namespace ca_service
