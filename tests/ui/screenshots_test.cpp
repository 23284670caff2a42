// The window on a real X server (Xvfb, started here): screenshots of every tab at the default
// and at the minimum size, written to build/screenshots/ for a person to look at, with the
// layout check that no tab needs more room than it gets; and the real program opening its
// window there and stopping on a signal.

#include <csignal>
#include <fstream>
#include <thread>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/custody/yubikey_client.h"
#include "ca_service/ui/generate_key_dialog.h"
#include "ca_service/ui/paste_root_dialog.h"
#include "ca_service/ui/settings_tab.h"
#include "ca_service/ui/yubikey_panel.h"
#include "support/approval_factory.h"
#include "support/virtual_piv_card.h"
#include "permchain_window.h"
#include "ui_fixture.h"

namespace ca_service::ui {
namespace {

using ca_service::testing::Subprocess;
using ca_service::testing::TempDir;

// An Xvfb server on a display number it picks itself; the Qt application of this process uses
// it. Stopped when the test program ends.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    server_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 "1280x1024x24"},
        dir_ / "xvfb.log");
    for (int i = 0; i < 200 && display_.empty(); ++i) {
      std::ifstream in(dir_ / "xvfb.log");
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
      }
      if (display_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::string& display() const { return display_; }
  std::string log() const {
    std::ifstream in(dir_ / "xvfb.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

// The one X server of this program, started on first use; built before the application, so it
// is destroyed (and the server stopped) after it.
XvfbDisplay& xvfb() {
  static XvfbDisplay display;
  return display;
}

class Screenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(xvfb().display().empty()) << "Xvfb did not start:\n" << xvfb().log();
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb().display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    testing::ensure_app();
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  }

  // Shows `window` at `size` on the X server and saves a screen grab of each tab as
  // {prefix}{tab}_{w}x{h}.png.
  static void shoot(CAApp& window, const std::string& prefix, const std::vector<int>& tabs) {
    const char* names[] = {"dashboard", "certificates", "root_certs", "ledger", "settings",
                           "permchain"};
    const QString dir = CA_SCREENSHOT_DIR;
    QDir().mkpath(dir);
    window.show();
    ASSERT_TRUE(testing::wait_until([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    for (const QSize size : {QSize(1000, 700), QSize(800, 500)}) {
      window.resize(size);
      for (int tab : tabs) {
        window.tabs()->setCurrentIndex(tab);
        testing::pump(150);
        EXPECT_EQ(window.size(), size);
        QWidget* page = window.tabs()->currentWidget();
        // Nothing is squeezed below what its layout needs at this size.
        EXPECT_LE(page->minimumSizeHint().width(), page->width()) << names[tab] << " at " << size.width();
        EXPECT_LE(page->minimumSizeHint().height(), page->height()) << names[tab] << " at " << size.width();
        const QPixmap shot = window.screen()->grabWindow(window.winId());
        EXPECT_EQ(shot.size(), size);
        const QString file = QString("%1/%2%3_%4x%5.png")
                                 .arg(dir, QString::fromStdString(prefix), names[tab])
                                 .arg(size.width())
                                 .arg(size.height());
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
        if (tab == CAApp::SETTINGS) {  // the long Settings page, scrolled to its end too
          auto* scroll = page->findChild<QScrollArea*>();
          ASSERT_NE(scroll, nullptr);
          scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
          testing::pump(100);
          const QString end = QString(file).replace("settings_", "settings_end_");
          EXPECT_TRUE(window.screen()->grabWindow(window.winId()).save(end)) << end.toStdString();
          scroll->verticalScrollBar()->setValue(0);
        }
      }
    }
    window.resize(600, 300);  // the minimum size holds
    testing::pump(50);
    EXPECT_GE(window.width(), 800);
    EXPECT_GE(window.height(), 500);
    window.close();
  }
};

TEST_F(Screenshots, EveryTabAtDefaultAndMinimumSize) {
  testing::WindowFixture f;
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
  bool connected = true;
  f.services.gateway_connected = [&] { return connected; };
  auto& window = f.window();
  window.update_status();
  shoot(window, "", {CAApp::DASHBOARD, CAApp::CERTIFICATES, CAApp::ROOT_CERTS, CAApp::LEDGER,
                     CAApp::SETTINGS});
}

// The Settings tab in YubiKey mode, with two tokens listed, and the fail-closed header.
TEST_F(Screenshots, SettingsWithYubiKeysAndFailClosedCa) {
  auto stack = std::make_shared<ca_service::testing::InProcessCardStack>();
  stack->insert("Yubico YubiKey OTP+FIDO+CCID 00 00",
                std::make_shared<ca_service::testing::VirtualPivCard>(16019390, core::piv::Version{5, 4, 3}));
  stack->insert("Yubico YubiKey OTP+FIDO+CCID 01 00",
                std::make_shared<ca_service::testing::VirtualPivCard>(31415926, core::piv::Version{5, 7, 1}));
  testing::WindowFixture f(std::make_shared<core::NullCertAuthority>("no token"));
  f.services.config->update([](CAConfig& c) {
    c.key_source = "yubikey";
    c.yubikey_serial = 31415926;
  });
  f.services.yubikey = make_yubikey_ops(std::make_shared<core::YubiKeyClient>(stack), nullptr);
  auto& window = f.window();
  ASSERT_TRUE(testing::wait_until([&] { return !window.busy(); }));
  shoot(window, "yubikey_", {CAApp::SETTINGS});

  // The two dialogs of their own, at the sizes they open with.
  GenerateKeyDialog generate(window, window.settings(), 31415926, "9c", /*ed25519_offered=*/true,
                             /*slot_occupied=*/true, SecretString("123456"), {});
  PasteRootDialog paste(*f.prompter, &window);
  paste.text()->setPlainText("MIIBkTCCATegAwIBAgIUJ3m8\nq1Xz9f0c2h6sV0QkR5l3bY0w\nCgYIKoZIzj0EAwIwHjEcMBoG");
  for (auto [dialog, name] : {std::pair<QDialog*, const char*>{&generate, "generate_key_dialog"},
                              std::pair<QDialog*, const char*>{&paste, "paste_root_dialog"}}) {
    dialog->show();
    ASSERT_TRUE(testing::wait_until([&] { return dialog->windowHandle() && dialog->windowHandle()->isExposed(); }));
    testing::pump(150);
    EXPECT_LE(dialog->minimumSizeHint().height(), dialog->height()) << name;
    const QString file = QString("%1/%2.png").arg(CA_SCREENSHOT_DIR, name);
    EXPECT_TRUE(dialog->screen()->grabWindow(dialog->winId()).save(file)) << file.toStdString();
    dialog->close();
  }
}

// The Permission chain tab (and the dashboard beside it) in the states an operator meets, and
// with a table of a few hundred rows.
TEST_F(Screenshots, PermissionChainInEachState) {
  struct Case {
    const char* prefix;
    int commands;
    std::function<void(chain::PermStore&)> change;
  };
  const std::vector<Case> cases = {
      {"chain_ready_", 12, [](chain::PermStore& s) { s.set_restart_lock(false); }},
      {"chain_pending_", 12,
       [](chain::PermStore& s) {
         s.set_restart_lock(false);
         s.set_pending("cmd-7c1e9a40-phone-import", std::string(64, 'c'), "2025-01-02T00:00:00Z");
         s.set_ca_state("PENDING");
       }},
      {"chain_degraded_", 12,
       [](chain::PermStore& s) {
         s.set_restart_lock(false);
         s.set_ca_state("DEGRADED");
       }},
      {"chain_large_", 150, [](chain::PermStore& s) { s.set_restart_lock(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    testing::ChainWindow chain(c.commands);
    c.change(*chain.wiring->store());
    testing::WindowFixture f;
    f.services.perm = chain.wiring;
    f.clock = [] { return SystemTime(std::chrono::seconds(1735776000 + 754)); };
    auto& window = f.window();
    ASSERT_TRUE(chain.read(window));
    shoot(window, c.prefix, {CAApp::PERMCHAIN, CAApp::DASHBOARD});
  }
}

// The real program with a display: it runs the window (no fallback), and a signal ends it even
// while the start-up warning (no root certificate yet) waits for the operator.
TEST(RealDisplay, ProgramRunsItsWindowAndStopsOnSignalWithADialogOpen) {
  ASSERT_FALSE(xvfb().display().empty()) << xvfb().log();
  TempDir home;
  testing::RealProgram ca(home, {{"DISPLAY", xvfb().display()}, {"QT_QPA_PLATFORM", "xcb"}});
  const auto text = [&] { return ca.log_text(); };
  ASSERT_TRUE(ca.wait_for_log("WS client connecting to")) << text();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the warning opens after 500 ms
  ASSERT_FALSE(ca.process().poll().has_value()) << text();
  EXPECT_EQ(text().find("falling back to headless mode"), std::string::npos) << text();
  EXPECT_EQ(ca.process().stop(SIGTERM, std::chrono::seconds(15)), 0) << text();
  EXPECT_NE(text().find("Shutting down CA Service..."), std::string::npos) << text();
}

}  // namespace
}  // namespace ca_service::ui
