// The main window as a whole: header, start-up warning, status bar, screenshots of every tab at
// the default and the minimum size, and the headless fallback of the real program without a
// display.

#include <csignal>
#include <fstream>
#include <thread>

#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTabBar>
#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/file_ca.h"
#include "ca_service/core/ledger.h"
#include "ca_service/core/trust_store.h"
#include "ca_service/service.h"
#include "ca_service/ui/cert_viewer_tab.h"
#include "support/approval_factory.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ::testing::HasSubstr;
using testing::WindowFixture;

std::vector<std::string> label_texts(QWidget& root) {
  std::vector<std::string> out;
  for (auto* label : root.findChildren<QLabel*>()) out.push_back(label->text().toStdString());
  return out;
}

TEST(Window, FailClosedCaShowsUninitializedAndWarnsHalfASecondLater) {
  WindowFixture f(std::make_shared<core::NullCertAuthority>("no token"),
                  std::string("YubiKey not found\n\n") + ROOT_WARNING);
  auto& window = f.window();
  EXPECT_EQ(window.windowTitle().toStdString(), "Corvane — CA Service");
  EXPECT_THAT(label_texts(window), ::testing::IsSupersetOf({std::string("Corvane — Certificate Authority"),
                                                            std::string("CA:"),
                                                            std::string("SHA256:uninitialized")}));
  std::vector<std::string> tabs;
  for (int i = 0; i < window.tabs()->count(); ++i) tabs.push_back(window.tabs()->tabText(i).toStdString());
  EXPECT_EQ(tabs, (std::vector<std::string>{"  Dashboard  ", "  Certificates  ", "  Root Certs  ",
                                            "  Ledger  ", "  Settings  "}));
  EXPECT_EQ(window.status_text(), "Ready");
  EXPECT_EQ(window.gateway_label()->text().toStdString(), "Gateway: disconnected");
  EXPECT_EQ(window.ledger_label()->text().toStdString(), "Ledger: 0 entries");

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
  f.services.gateway_connected = [&] { return connected; };
  auto& window = f.window();
  window.update_status();
  EXPECT_EQ(window.gateway_label()->text().toStdString(), "Gateway: connected");
  EXPECT_EQ(window.status_text(), "Connected to ws://127.0.0.1:8443/v1/ca/ws");
  connected = false;
  window.update_status();
  EXPECT_EQ(window.status_text(), "Reconnecting to ws://127.0.0.1:8443/v1/ca/ws…");
  testing::pump(700);
  EXPECT_TRUE(f.prompter->shown.empty());
}

TEST(Window, ScreenshotsOfEveryTabAtDefaultAndMinimumSize) {
  WindowFixture f;
  ca_service::testing::ApprovalFactory approvals;
  f.services.root_store->add(approvals.root_cert());
  f.services.revoked->revoke(Bytes(32, 0xab));
  const std::string fp = f.services.ca->fingerprint();
  for (int i = 1; i <= 30; ++i) {
    const std::string id = "req-" + std::to_string(1000 + i) + "-7f3c2a9e";
    f.services.ledger->append(i % 7 == 0 ? "FAILED" : "CREATE", "session", id,
                              R"({"principal":")" + std::string(i % 3 ? "deploy" : "alice") +
                                  R"(","target_host":"web-)" + std::to_string(i % 4) +
                                  R"(.prod.example","valid_seconds":300})",
                              fp, "ca");
    if (i % 10 == 0) f.services.ledger->append("CHECKPOINT", "system", "ledger", "{}", fp, "ca");
  }
  auto& window = f.window();
  window.show();
  const QString dir = CA_SCREENSHOT_DIR;
  QDir().mkpath(dir);
  const char* names[] = {"dashboard", "certificates", "root_certs", "ledger", "settings"};
  for (const QSize size : {QSize(1000, 700), QSize(800, 500)}) {
    window.resize(size);
    for (int tab = 0; tab < 5; ++tab) {
      window.tabs()->setCurrentIndex(tab);
      testing::pump(50);
      QWidget* page = window.tabs()->currentWidget();
      // Nothing is squeezed below what its layout needs at this size.
      EXPECT_LE(page->minimumSizeHint().width(), page->width()) << names[tab] << " at " << size.width();
      EXPECT_LE(page->minimumSizeHint().height(), page->height()) << names[tab] << " at " << size.width();
      const QString file = QString("%1/%2_%3x%4.png").arg(dir, names[tab]).arg(size.width()).arg(size.height());
      ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
    }
  }
  EXPECT_EQ(window.width(), 800);
  EXPECT_EQ(window.height(), 500);
  window.resize(600, 300);  // the minimum size holds
  EXPECT_GE(window.width(), 800);
  window.close();
}

TEST(Window, ProgramWithoutDisplayFallsBackToHeadlessAndStopsOnSignal) {
  ca_service::testing::TempDir home;
  const auto key = home / "ca_key.pem";
  core::FileCertAuthority::generate().save_to_file(key);
  const auto config = home / "ca.toml";
  std::ofstream(config) << "[ca]\nkey_source = 'file'\nkey_path = '" << key.string()
                        << "'\ngateway_ws_url = 'ws://127.0.0.1:1/v1/ca/ws'\nledger_db_path = '"
                        << (home / "ledger.db").string() << "'\n";
  const auto log = home / "ca.log";
  ca_service::testing::Subprocess ca({CA_SERVICE_BINARY, "--config", config.string()}, log,
                                     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                                      {"XDG_CONFIG_HOME", home.path().string()}});
  auto text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool headless = false;
  for (int i = 0; i < 200 && !headless; ++i) {
    headless = text().find("Running in headless mode (no UI)") != std::string::npos;
    if (!headless) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(headless) << text();
  EXPECT_THAT(text(), HasSubstr("[WARNING] ca_service.main: UI not available (no display: DISPLAY and "
                                "WAYLAND_DISPLAY are not set), falling back to headless mode"));
  EXPECT_EQ(ca.stop(SIGTERM, std::chrono::seconds(15)), 0) << text();
}

}  // namespace
}  // namespace ca_service::ui
