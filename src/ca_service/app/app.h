#pragma once

// The program after its command line is parsed: key generation, or start-up and a run mode.

#include <functional>
#include <optional>
#include <string>

namespace ca_service {

struct Options {
  std::optional<std::string> config;
  bool no_ui = false;
  std::optional<std::string> generate_key;
  std::optional<std::string> generate_record_key;
  bool control_api = false;
  bool permchain_status = false;
  std::string control_host = "127.0.0.1";
  int control_port = 8765;
  std::string control_token;  // a secret: never logged
};

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_KEY_EXISTS = 2;

inline constexpr const char* HEADLESS_PIN_MESSAGE =
    "No YubiKey PIN available and no UI to ask for one. Headless mode needs CA_YUBIKEY_PIN set; "
    "the GUI asks the operator instead (Settings → YubiKey).";

// `--generate-key`: writes a fresh Ed25519 key exclusively. Returns 0, or 2 when something
// exists at the path; other errors propagate.
int generate_key(const std::string& path);

// `--generate-record-key`: writes a fresh P-256 record key exclusively (mode 0600) and prints
// its chain fingerprint and raw public key (hex) on standard output, one per line:
//   record_fingerprint=<64 hex digits>
//   record_pub=<130 hex digits>
// Returns 0, or 2 when something exists at the path; other errors propagate.
int generate_record_key(const std::string& path);

// `--permchain-status`: prints the permission chain's status from the store the configuration
// names, one "key: value" a line, read-only and safe beside a running CA. Creates nothing.
// Returns 0 when SSH signing would be allowed (also with the chain off), 3 when the chain
// refuses it, 2 when the store cannot be read (perm_status.h).
int permchain_status(const Options& options);

struct ServiceContext;

// Start-up and the chosen run mode; returns the exit status. Errors that end start-up
// propagate to the caller, which reports them and exits non-zero. `window` runs the desktop
// window when the program has one (see RunModeFn in service.h).
int run(const Options& options, const std::function<int(ServiceContext&)>& window = {});

}  // namespace ca_service
