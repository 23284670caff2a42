#include "ca_service/ui/run_window.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <QApplication>
#include <QTimer>

#include "ca_service/base/logging.h"
#include "ca_service/core/ws_client.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("ca_service.ui.ca_app"); }

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt ends the process when its platform cannot open a display, so that case is found first.
void require_display() {
#if defined(__linux__) || defined(__FreeBSD__)
  if (env_set("QT_QPA_PLATFORM")) return;  // an explicit platform (offscreen, vnc, ...) is trusted
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    throw std::runtime_error("no display: DISPLAY and WAYLAND_DISPLAY are not set");
  }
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
  services.gateway_connected = [gateway = ctx.gateway] { return gateway && gateway->is_connected(); };
  services.yubikey = system_yubikey_ops();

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
      log()->info("Shutting down...");
      window->close();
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
