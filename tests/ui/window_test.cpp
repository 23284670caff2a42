// The main window as a whole: header, start-up warning, status bar, and the headless fallback
// of the real program without a display.

#include <csignal>
#include <fstream>
#include <thread>

#include <QLabel>
#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/app/service.h"
#include "ca_service/ui/cert_viewer_tab.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using testing::WindowFixture;

// Searches the whole widget tree and not just direct children, so labels nested in the header are
// found too.
std::vector<std::string> label_texts(QWidget& root) {
  std::vector<std::string> out;
  for (auto* label : root.findChildren<QLabel*>()) out.push_back(label->text().toStdString());
  return out;
}

TEST(Window, FailClosedCaShowsUninitializedAndWarnsHalfASecondLater) {
  // The second argument is the start-up error as the service would pass it on, already ending in
  // ROOT_WARNING. The dialog checked below wraps this text between "Reason:" and the advice.
  WindowFixture f(std::make_shared<core::NullCertAuthority>("no token"),
                  std::string("YubiKey not found\n\n") + ROOT_WARNING);
  auto& window = f.window();
  EXPECT_EQ(window.windowTitle().toStdString(), "Corvane — CA Service");
  // The window holds many other labels, so only the presence of these two is required.
  EXPECT_THAT(label_texts(window), ::testing::IsSupersetOf({std::string("Corvane — Certificate Authority"),
                                                            std::string("CA:")}));
  EXPECT_EQ(window.fingerprint_label()->text().toStdString(), "SHA256:uninitialized");
  std::vector<std::string> tabs;
  for (int i = 0; i < window.tabs()->count(); ++i) tabs.push_back(window.tabs()->tabText(i).toStdString());
  // The padding spaces are part of the tab texts. Other tests select tabs by index, so the order
  // counts as well.
  EXPECT_EQ(tabs, (std::vector<std::string>{"  Dashboard  ", "  Certificates  ", "  Root Certs  ",
                                            "  Ledger  ", "  Settings  "}));
  EXPECT_EQ(window.status_text(), "Ready");
  EXPECT_EQ(window.gateway_label()->text().toStdString(), "Gateway: disconnected");
  EXPECT_EQ(window.ledger_label()->text().toStdString(), "Ledger: 0 entries");

  // The warning hangs on a timer, and no events have been processed yet, so nothing may be shown
  // here. The wait below runs the event loop and lets the timer fire.
  EXPECT_TRUE(f.prompter->shown.empty());
  ASSERT_TRUE(testing::wait_until([&] { return !f.prompter->shown.empty(); }));
  EXPECT_EQ(f.prompter->last().kind, "warning");
  EXPECT_EQ(f.prompter->last().title, "CA Key Unavailable");
  EXPECT_EQ(f.prompter->last().text,
            "Reason:\nYubiKey not found\n\n" + std::string(ROOT_WARNING) +
                "\n\nFix in the Settings tab, then restart the CA Service.");
}

TEST(Window, HealthyStartShowsNoWarningAndConnectedStatus) {
  WindowFixture f;
  bool connected = true;
  // Captures the variable by reference, so flipping it later changes what the window sees. It has
  // to be assigned before window() builds the window.
  f.services.gateway_connected = [&] { return connected; };
  auto& window = f.window();
  // Called directly so that the test doesn't depend on the window's own status tick.
  window.update_status();
  EXPECT_EQ(window.gateway_label()->text().toStdString(), "Gateway: connected");
  EXPECT_EQ(window.status_text(), "Connected to ws://127.0.0.1:8443/v1/ca/ws");
  connected = false;
  window.update_status();
  EXPECT_EQ(window.status_text(), "Reconnecting to ws://127.0.0.1:8443/v1/ca/ws…");
  // Longer than the half second after which the warning would appear, so an empty list afterwards
  // means that it was never raised.
  testing::pump(700);
  EXPECT_TRUE(f.prompter->shown.empty());
}

// The real program, started where no window can open: it logs why, serves the gateway headless
// and still stops cleanly on a signal.
TEST(Window, ProgramWithoutDisplayFallsBackToHeadlessAndStopsOnSignal) {
  struct Case {
    const char* display;
    const char* reason;
  };
  // The first case has no display set at all, and the second names one that no server is expected
  // to answer for. Each has its own reason in the log.
  for (const Case& c : {Case{"", "no display: DISPLAY and WAYLAND_DISPLAY are not set"},
                        Case{":987", "cannot connect to display :987"}}) {
    // A new home for each case keeps the logs apart. Declared before the program, it is also
    // removed after the process object is gone.
    ca_service::testing::TempDir home;
    // QT_QPA_PLATFORM is emptied because ensure_app() may have set it to offscreen in this
    // process, and the child would inherit that and open a window without a display.
    testing::RealProgram ca(home, {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    const auto text = [&] { return ca.log_text(); };
    ASSERT_TRUE(ca.wait_for_log("Running in headless mode (no UI)")) << text();
    EXPECT_THAT(text(), HasSubstr(std::string("[WARNING] ca_service.main: UI not available (") + c.reason +
                                  "), falling back to headless mode"));
    // Exit code 0 shows that the program handled SIGTERM and ended by itself; a process killed by
    // the signal would not report a normal exit.
    EXPECT_EQ(ca.process().stop(SIGTERM, std::chrono::seconds(15)), 0) << text();
  }
}

}  // namespace
}  // namespace ca_service::ui
