#pragma once

// The desktop operator window: header with the CA fingerprint, five tabs (Dashboard,
// Certificates, Root Certs, Ledger, Settings), a sixth (Permission chain) while the chain is
// enabled, and a status bar fed by a 2-second updater.
//
// Threads: every member runs on the window's (main) thread. Other threads reach the window only
// through after() (or post_issued_cert(), which uses it). Work that may take long (ledger
// validation, token operations, the connection test) runs through run_background(), whose
// completion comes back on the window's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "ca_service/ui/issued_certs.h"
#include "ca_service/ui/window_services.h"

class QLabel;
class QProgressBar;
class QTabWidget;
class QThread;
class QTimer;

namespace ca_service::ui {

class CertViewerTab;
class DashboardTab;
class LedgerViewerTab;
class PermChainTab;
class RootCertsTab;
class SettingsTab;

// A one-line label that shortens its text in the middle when it has less room than the text
// needs (the whole text stays in its tooltip). Used for the CA fingerprint in the header.
class ElidedLabel : public QWidget {
 public:
  ElidedLabel(const QString& text, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  const QString& text() const { return text_; }
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class CAApp : public QMainWindow {
  Q_OBJECT

 public:
  enum TabIndex {
    DASHBOARD = 0,
    CERTIFICATES = 1,
    ROOT_CERTS = 2,
    LEDGER = 3,
    SETTINGS = 4,
    PERMCHAIN = 5  // only while the chain is enabled
  };

  // Loads the issued certificates from the ledger, builds the tabs, starts the status updater
  // and, when start-up recorded a CA problem, schedules the start-up warning 500 ms later.
  explicit CAApp(WindowServices services, QWidget* parent = nullptr);
  // Waits for the window's background work to finish.
  ~CAApp() override;

  void set_status(const std::string& text);
  std::string status_text() const;
  // Appends the record and refreshes the Certificates tab when it is current. Window thread only.
  void add_issued_cert(const IssuedCert& record);
  // Thread-safe: posts add_issued_cert onto the window's thread.
  void post_issued_cert(const IssuedCert& record);
  // Runs `action` on the window's thread after `delay_ms`; callable from any thread.
  void after(int delay_ms, std::function<void()> action);

  // Runs `work` on a worker thread while the status bar shows progress; the closure it returns
  // then runs on the window's thread (unless the window is gone).
  void run_background(std::function<std::function<void()>()> work);
  // Whether background work is still running (tests wait on this).
  bool busy() const { return busy_count_ > 0; }

  const WindowServices& services() const { return services_; }
  Prompter& prompter() { return *prompter_; }
  const std::vector<IssuedCert>& issued_certs() const { return issued_; }
  SystemTime now() const { return services_.clock(); }

  QTabWidget* tabs() const { return tabs_; }
  DashboardTab* dashboard() const { return dashboard_; }
  CertViewerTab* cert_viewer() const { return certs_; }
  RootCertsTab* root_certs() const { return roots_; }
  LedgerViewerTab* ledger_viewer() const { return ledger_; }
  SettingsTab* settings() const { return settings_; }
  // Null while the chain is off.
  PermChainTab* permchain() const { return permchain_; }
  ElidedLabel* fingerprint_label() const { return fingerprint_; }
  QLabel* gateway_label() const { return gateway_label_; }
  QLabel* ledger_label() const { return ledger_label_; }

  // One run of the status updater (the timer calls it every 2000 ms).
  void update_status();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_layout();
  void show_startup_warning();
  void on_tab_changed(int index);

  WindowServices services_;
  std::shared_ptr<Prompter> prompter_;
  std::vector<IssuedCert> issued_;

  QTabWidget* tabs_ = nullptr;
  DashboardTab* dashboard_ = nullptr;
  CertViewerTab* certs_ = nullptr;
  RootCertsTab* roots_ = nullptr;
  LedgerViewerTab* ledger_ = nullptr;
  SettingsTab* settings_ = nullptr;
  PermChainTab* permchain_ = nullptr;
  ElidedLabel* fingerprint_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* gateway_label_ = nullptr;
  QLabel* ledger_label_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* status_timer_ = nullptr;

  int previous_tab_ = DASHBOARD;
  bool guarding_ = false;
  int busy_count_ = 0;
  std::vector<QPointer<QThread>> workers_;
};

}  // namespace ca_service::ui
