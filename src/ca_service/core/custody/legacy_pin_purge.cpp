// The one-time purge of PINs that older versions kept in the operating system's secret store.
// Only deletion is ever asked of the store; nothing is read from it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ca_service/base/logging.h"
#include "ca_service/core/custody/yubikey_watchdog.h"

#if defined(CA_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> legacy_pin_purge_log() { return get_logger("ca_service.core.yubikey_watchdog"); }

#if defined(CA_HAVE_LIBSECRET)
// Without a session bus there is no Secret Service; asking anyway would try to launch one.
bool session_bus_available() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}
#endif

}  // namespace

bool purge_pin(std::uint32_t serial) {
  const std::string user = "yubikey-" + std::to_string(serial);
#if defined(CA_HAVE_LIBSECRET)
  try {
    if (!session_bus_available()) {
      legacy_pin_purge_log()->debug("legacy PIN purge skipped for {}: no D-Bus session bus for the Secret Service", user);
      return false;
    }
    // Entries were written under the generic schema with these two attributes.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(&schema, nullptr, &error, "service", "corvane-ca",
                                                        "username", user.c_str(), nullptr);
    if (error != nullptr) {
      legacy_pin_purge_log()->debug("legacy PIN purge for {} not possible: {}", user, error->message);
      g_error_free(error);
      return false;
    }
    if (removed) {
      legacy_pin_purge_log()->info("Purged the legacy stored PIN for {} from the OS secret store", user);
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    legacy_pin_purge_log()->debug("legacy PIN purge for {} failed: {}", user, e.what());
    return false;
  }
#else
  legacy_pin_purge_log()->debug("legacy PIN purge for {} skipped: built without a secret-store backend", user);
  return false;
#endif
}

}  // namespace ca_service::core
