#pragma once

// The per-user runtime directory that holds the configuration and every data file, and the
// resolution of configured relative paths against it.

#include <filesystem>
#include <string_view>

namespace ca_service {

// Windows: %APPDATA%\corvane (else AppData\Roaming\corvane under the home directory).
// Elsewhere: $XDG_CONFIG_HOME/corvane when set and not empty, else ~/.config/corvane.
// Not created.
std::filesystem::path runtime_dir();
// Creates the runtime directory with all missing parents; succeeds when it exists.
std::filesystem::path ensure_runtime_dir();
// Empty stays empty; a leading "~" becomes the home directory; absolute paths are returned
// unchanged; relative ones are joined to the runtime directory.
std::filesystem::path resolve_runtime_path(std::string_view path);
// The user's home directory (HOME, else the password database).
std::filesystem::path home_dir();
// "~" or "~/..." expanded to the home directory; anything else unchanged.
std::filesystem::path expand_user(std::string_view path);

}  // namespace ca_service
