/*
 * Parks the calling thread in sigwait until SIGINT or SIGTERM arrives, then returns EXIT_OK.
 * block_shutdown_signals must run before other threads start: they inherit its mask, and a signal
 * left unblocked anywhere could end the process instead of waking the wait.
 */
#include "ca_service/service.h"

#include <csignal>

#include "ca_service/base/logging.h"

namespace ca_service {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("ca_service.main"); }

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGINT or SIGTERM.
void wait_for_shutdown_signal() {
  const sigset_t set = shutdown_signals();
  int sig = 0;
  // A signal that arrived while blocked stays pending, so this returns at once.
  sigwait(&set, &sig);
}

}  // namespace

void block_shutdown_signals() {
  const sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_service(const Options& options, CAConfig config, std::shared_ptr<core::CertAuthority> ca,
                BootState boot, std::shared_ptr<core::YubiKeyWatchdog> watchdog) {
  (void)watchdog;
  (void)options;
  (void)config;
  (void)ca;
  (void)boot;
  log()->info("Running in headless mode (no UI)");
  wait_for_shutdown_signal();
  log()->info("Shutting down...");
  return EXIT_OK;
}

}  // namespace ca_service
