/*
 * Finds the home and runtime directories from the environment on each call, with fallbacks, and
 * resolves configured paths against them.
 */
#include "ca_service/base/runtime_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ca_service {
namespace fs = std::filesystem;

namespace {

// Maps unset to empty, so callers treat both alike. The view points into the environment and is
// valid only until that variable changes.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

fs::path home_dir() {
  if (const auto home = env("HOME"); !home.empty()) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  // Only the user's own "~/" form is expanded; "~name/x" stays as it is.
  if (path.starts_with("~/")) return home_dir() / fs::path(path.substr(2));
  return fs::path(path);
}

fs::path runtime_dir() {
#ifdef _WIN32
  if (const auto appdata = env("APPDATA"); !appdata.empty()) return fs::path(appdata) / "corvane";
  return home_dir() / "AppData" / "Roaming" / "corvane";
#else
  if (const auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg) / "corvane";
  return home_dir() / ".config" / "corvane";
#endif
}

fs::path ensure_runtime_dir() {
  const fs::path dir = runtime_dir();
  fs::create_directories(dir);
  return dir;
}

fs::path resolve_runtime_path(std::string_view path) {
  // Joining an empty path would yield the runtime directory itself.
  if (path.empty()) return {};
  const fs::path expanded = expand_user(path);
  if (expanded.is_absolute()) return expanded;
  return runtime_dir() / expanded;
}

}  // namespace ca_service
