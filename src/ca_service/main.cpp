// Entry point: the command line, then key generation or the service.

#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "ca_service/app/app.h"
#include "ca_service/app/perm_status.h"
#include "ca_service/base/logging.h"
#ifdef CA_HAVE_UI
#include "ca_service/ui/run_window.h"
#endif

// Parses the command line, then takes the first mode that was asked for: key generation, chain
// status or record key generation, and otherwise the service. Each mode's result becomes the exit
// status.
int main(int argc, char** argv) {
  ca_service::Options options;
  CLI::App cli("Corvane — CA Service", "ca_service");
  cli.add_option("-c,--config", options.config, "Path to config TOML file");
  cli.add_flag("--no-ui", options.no_ui, "Run without GUI (headless mode)");
  cli.add_option("--generate-key", options.generate_key,
                 "Generate a file CA key (Ed25519 PEM) at this path and exit; refuses to "
                 "overwrite. Only used with [ca] key_source = \"file\".");
  // Excluding --generate-key makes the pair a parse error; otherwise the order of the checks below
  // would drop this option silently.
  cli.add_option("--generate-record-key", options.generate_record_key,
                 "Generate a CA record key (P-256 PEM) at this path, print its fingerprint and "
                 "public key, and exit; refuses to overwrite. Set [ca] permchain_record_key to "
                 "the path to use it.")
      ->excludes("--generate-key");
  cli.add_flag("--control-api", options.control_api,
               "Run the signing service with the loopback HTTP control API for the desktop "
               "front-end, instead of the built-in window");
  // The value already in options is captured as the default shown in the help text.
  cli.add_option("--control-host", options.control_host, "Control API bind host")
      ->capture_default_str();
  cli.add_option("--control-port", options.control_port, "Control API port")->capture_default_str();
  cli.add_option("--control-token", options.control_token,
                 "Bearer token required by the control API (default: read CA_CONTROL_TOKEN env)");
  cli.add_flag("--permchain-status", options.permchain_status,
               "Print the permission chain's state from its store (read-only, safe beside a "
               "running CA) as key: value lines and exit: 0 when SSH signing would be allowed, "
               "3 when the chain refuses it, 2 on error")
      ->excludes("--generate-key")
      ->excludes("--generate-record-key");
  // The macro returns from main on a parse error and also for --help, so nothing below runs in
  // either case.
  CLI11_PARSE(cli, argc, argv);

  ca_service::setup_logging();
  try {
    if (options.generate_key) return ca_service::generate_key(*options.generate_key);
    if (options.permchain_status) {
      // Caught here so that a failed query exits with PERMCHAIN_STATUS_ERROR; the outer handler
      // would answer EXIT_FAILURE_STATUS instead.
      try {
        return ca_service::permchain_status(options);
      } catch (const std::exception& e) {
        ca_service::get_logger("ca_service.main")->error("permission chain status: {}", e.what());
        return ca_service::PERMCHAIN_STATUS_ERROR;
      }
    }
    if (options.generate_record_key) {
      return ca_service::generate_record_key(*options.generate_record_key);
    }
#ifdef CA_HAVE_UI
    // The window function is handed to run() as an argument, so a build without CA_HAVE_UI needs
    // no reference to it.
    return ca_service::run(options, ca_service::ui::run_window);
#else
    return ca_service::run(options);
#endif
  } catch (const std::exception& e) {
    // The message is passed as an argument, not as the format, so braces inside it are printed as
    // they are.
    ca_service::get_logger("ca_service.main")->critical("{}", e.what());
    return ca_service::EXIT_FAILURE_STATUS;
  }
}
