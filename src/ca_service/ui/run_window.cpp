#include "ca_service/ui/run_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QTimer>

#include "ca_service/base/logging.h"
#include "ca_service/app/build_ca.h"
#include "ca_service/core/link/ws_client.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> run_window_log() { return get_logger("ca_service.ui.ca_app"); }

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool connects(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, address, length) == 0;
  ::close(fd);
  return ok;
}

bool unix_socket_answers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                             (abstract ? 0 : 1));
  return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

// Whether the X server named by `display` ("[host]:N[.S]") accepts connections. Only local
// servers are tried (the socket, or loopback TCP for "localhost:N" as ssh forwarding uses);
// a remote host is taken on trust, since nothing here may reach out to the network.
bool x_display_answers(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  const std::string number = rest.substr(0, rest.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  if (number.size() > 5) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return unix_socket_answers(path, true) || unix_socket_answers(path, false);
  }
  if (host == "localhost" || host == "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + std::stoi(number)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connects(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  return true;
}

bool wayland_display_answers(const std::string& display) {
  if (display.empty()) return false;
  if (display.front() == '/') return unix_socket_answers(display, false);
  const std::string runtime = env("XDG_RUNTIME_DIR");
  return !runtime.empty() && unix_socket_answers(runtime + "/" + display, false);
}

// Qt ends the process when its platform cannot open a display, so that case is found first and
// reported as an error that start-up turns into the headless fallback.
void require_display() {
#if defined(__linux__) || defined(__FreeBSD__)
  const std::string platform = env("QT_QPA_PLATFORM");
  // An explicit platform other than X (offscreen, vnc, wayland, ...) is trusted.
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return;
  const std::string display = env("DISPLAY");
  if (!display.empty() && x_display_answers(display)) return;
  if (platform.empty() && wayland_display_answers(env("WAYLAND_DISPLAY"))) return;
  if (display.empty() && !env_set("WAYLAND_DISPLAY")) {
    throw std::runtime_error("no display: DISPLAY and WAYLAND_DISPLAY are not set");
  }
  throw std::runtime_error("cannot connect to display " +
                           (display.empty() ? env("WAYLAND_DISPLAY") : display));
#endif
}

// The sink the sign pipeline calls from its threads: it only posts onto the window's thread,
// and stops reaching the window once the window is going away.
struct WindowBridge {
  std::mutex mutex;
  CAApp* window = nullptr;
};

}  // namespace

int run_window(ServiceContext& ctx) {
  require_display();
  static int argc = 1;
  static char name[] = "ca_service";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  theme::apply(app);

  WindowServices services;
  services.config = ctx.config;
  services.ca = ctx.ca;
  services.boot = ctx.boot;
  services.root_store = ctx.root_store;
  services.revoked = ctx.revoked;
  services.ledger = ctx.ledger;
  services.perm = ctx.perm;
  services.gateway_connected = [gateway = ctx.gateway] { return gateway && gateway->is_connected(); };
  services.yubikey = make_yubikey_ops(detail::yubikey_client(), ctx.watchdog);

  auto window = std::make_unique<CAApp>(std::move(services));
  auto bridge = std::make_shared<WindowBridge>();
  bridge->window = window.get();
  if (ctx.app_ref) {
    ctx.app_ref->set([bridge](const IssuedCertNotice& notice) {
      std::lock_guard lock(bridge->mutex);
      if (bridge->window) bridge->window->post_issued_cert(notice);
    });
  }

  // The main thread has SIGINT and SIGTERM blocked; look for them while the window runs.
  QTimer signal_poll;
  QObject::connect(&signal_poll, &QTimer::timeout, window.get(), [&window] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec zero{0, 0};
    if (sigtimedwait(&set, nullptr, &zero) > 0) {
      run_window_log()->info("Shutting down...");
      window->close();
      // A dialog may be open in a nested event loop; leaving every loop ends the run mode
      // whatever the operator is being asked.
      QCoreApplication::exit(0);
    }
  });
  signal_poll.start(200);

  window->show();
  const int status = app.exec();
  signal_poll.stop();
  {
    std::lock_guard lock(bridge->mutex);
    bridge->window = nullptr;
  }
  if (ctx.app_ref) ctx.app_ref->set(nullptr);
  window.reset();
  return status;
}

}  // namespace ca_service::ui
