#include "ca_service/app/app.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "ca_service/base/logging.h"
#include "ca_service/base/runtime_paths.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/app/config.h"
#include "ca_service/app/perm_status.h"
#include "ca_service/control/control_api.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/app/record_key.h"
#include "ca_service/app/service.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> app_log() { return get_logger("ca_service.main"); }

}  // namespace

int generate_key(const std::string& path) {
  const auto ca = core::FileCertAuthority::generate();
  try {
    ca.save_to_file(path, std::nullopt, /*exclusive=*/true);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) {
      app_log()->error("Refusing to overwrite existing key: {}", path);
      return EXIT_KEY_EXISTS;
    }
    throw;
  }
  app_log()->info("Generated CA key {} fingerprint={}", path, ca.fingerprint());
  return EXIT_OK;
}

int generate_record_key(const std::string& path) {
  CreatedRecordKey created;
  try {
    created = create_record_key_file(path);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) {
      app_log()->error("Refusing to overwrite existing record key: {}", path);
      return EXIT_KEY_EXISTS;
    }
    throw;
  }
  app_log()->info("Generated CA record key {}", path);
  std::cout << "record_fingerprint=" << created.fingerprint << "\n"
            << "record_pub=" << created.public_hex << std::endl;
  return EXIT_OK;
}

int permchain_status(const Options& options) {
  CAConfig config;
  const auto found = resolve_config_path(options.config);
  if (found) config = CAConfig::from_toml(*found);
  normalize_runtime_paths(config);
  return print_permchain_status(config, std::cout);
}

int run(const Options& options, const std::function<int(ServiceContext&)>& window) {
  // The control API's token and answers travel in clear HTTP: it never listens beyond the
  // machine. Refused before anything is started.
  if (options.control_api) require_loopback_host(options.control_host);
  // Signals are taken synchronously by the run mode; worker threads inherit the mask.
  block_shutdown_signals();

  ensure_runtime_dir();
  CAConfig config;
  const auto found = resolve_config_path(options.config);
  if (found) {
    config = CAConfig::from_toml(*found);
    app_log()->info("Loaded config from {}", found->string());
  } else {
    app_log()->info("No config file found — using defaults");
  }
  config.config_path = found ? *found : runtime_dir() / CONFIG_FILE_NAME;
  normalize_runtime_paths(config);

  BootState boot;
  std::shared_ptr<core::CertAuthority> ca;
  try {
    ca = detail::build_ca(config);
  } catch (const std::exception& e) {
    if (options.no_ui) throw;
    boot.ca_init_error = e.what();
    detail::set_boot_flags(e, boot);
    app_log()->error(
        "Failed to build CA ({}); starting fail-closed — the CA will REFUSE to sign until a "
        "YubiKey is configured in Settings and the CA restarted",
        e.what());
    ca = std::make_unique<core::NullCertAuthority>(e.what());
  }
  app_log()->info("CA fingerprint: {}", ca->fingerprint());

  if (options.no_ui && !ca_unlocked(*ca)) {
    std::cerr << HEADLESS_PIN_MESSAGE << std::endl;
    return EXIT_FAILURE_STATUS;
  }
  // After the CA: a record key on the YubiKey signs through the CA's own session. Before the
  // watchdog, so reading the record key's slot never competes with its first poll.
  const std::shared_ptr<PermWiring> perm = build_perm_wiring(config, ca);
  // The presence watchdog (key source "yubikey" only, also over a fail-closed CA) runs from here
  // until the service has stopped; its destructor stops it on every way out.
  const std::shared_ptr<core::YubiKeyWatchdog> watchdog =
      detail::build_yubikey_watchdog(ca, config, detail::yubikey_pin_from_env());
  if (watchdog) watchdog->start();
  const int status =
      run_service(options, std::move(config), ca, std::move(boot), watchdog, perm, window);
  if (watchdog) watchdog->stop();
  return status;
}

}  // namespace ca_service
