/*
 * Builds the operator window and keeps it current from three sources: a repeating timer, tab
 * changes, and closures sent from other threads. The constructor takes over the services, loads
 * the issued certificates, builds the tabs and only then starts the timer, because a tick touches
 * the tabs and labels. Long work goes to a worker thread through run_background and returns as a
 * closure on the window's thread, so the widgets and counters need no locks. The destructor waits
 * for workers that are still running.
 */
#include "ca_service/ui/ca_app.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "ca_service/base/logging.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/ui/cert_viewer_tab.h"
#include "ca_service/ui/dashboard_tab.h"
#include "ca_service/ui/ledger_viewer_tab.h"
#include "ca_service/ui/permchain_tab.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/root_certs_tab.h"
#include "ca_service/ui/settings_tab.h"
#include "ca_service/ui/theme.h"
#include "ca_service/ui/yubikey_panel.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> ca_app_log() { return get_logger("ca_service.ui.ca_app"); }


}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setToolTip(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// Two pixels beyond the text's width, so at its preferred size the label shows the text whole.
QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  return {metrics.horizontalAdvance(text_) + 2, metrics.height()};
}

// Room for the first 12 characters and an ellipsis sets only the minimum width; the text drawn at
// that width is still shortened in the middle.
QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  return {metrics.horizontalAdvance(text_.left(12) + "…") + 2, metrics.height()};
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

CAApp::CAApp(WindowServices services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
  prompter_ = services_.prompter ? services_.prompter : std::make_shared<QtPrompter>();
  // now() calls the clock unchecked, and calling an empty std::function throws, so a default is
  // filled in before the tabs are built.
  if (!services_.clock) services_.clock = system_now;
  // Loaded before build_layout because the tabs receive this window and can read issued_certs()
  // while they are being built.
  issued_ = load_issued_certs(*services_.ledger);

  setWindowTitle("Corvane — CA Service");
  resize(1000, 700);
  setMinimumSize(800, 500);
  build_layout();

  status_timer_ = new QTimer(this);
  status_timer_->setInterval(2000);
  connect(status_timer_, &QTimer::timeout, this, &CAApp::update_status);
  status_timer_->start();

  if (!services_.boot->get().ca_init_error.empty()) {
    QTimer::singleShot(500, this, &CAApp::show_startup_warning);
  }
}

// Destroying a QThread that is still running aborts the process, so each worker is joined while
// the window's members still exist. Completions still queued at this point are dropped with the
// window.
CAApp::~CAApp() {
  for (auto& worker : workers_) {
    if (worker) worker->wait();
  }
}

void CAApp::build_layout() {
  // The status bar comes first: the tabs may report progress while they are being built.
  status_label_ = new QLabel("Ready", this);
  statusBar()->addWidget(status_label_, 1);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);  // indeterminate: shown while background work runs
  progress_->setFixedWidth(120);
  progress_->setTextVisible(false);
  progress_->hide();
  statusBar()->addPermanentWidget(progress_);
  gateway_label_ = new QLabel("Gateway: disconnected", this);
  statusBar()->addPermanentWidget(gateway_label_);
  ledger_label_ = new QLabel("Ledger: 0 entries", this);
  ledger_label_->setContentsMargins(12, 0, 6, 0);
  statusBar()->addPermanentWidget(ledger_label_);

  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(central);
  header->setObjectName("header");
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(14, 10, 14, 10);
  auto* title = new QLabel("Corvane — Certificate Authority", header);
  title->setObjectName("headerTitle");
  QFont title_font = title->font();
  title_font.setPointSize(16);
  title_font.setBold(true);
  title->setFont(title_font);
  header_row->addWidget(title);
  header_row->addStretch(1);
  header_row->addSpacing(16);
  auto* ca_caption = new QLabel("CA:", header);
  ca_caption->setObjectName("headerFingerprint");
  header_row->addWidget(ca_caption);
  fingerprint_ = new ElidedLabel(q(services_.ca->fingerprint()), header);
  fingerprint_->setObjectName("headerFingerprint");
  theme::use_fixed_font(*fingerprint_);
  header_row->addWidget(fingerprint_);
  outer->addWidget(header);

  tabs_ = new QTabWidget(central);
  tabs_->setDocumentMode(false);
  dashboard_ = new DashboardTab(*this);
  certs_ = new CertViewerTab(*this);
  roots_ = new RootCertsTab(*this);
  ledger_ = new LedgerViewerTab(*this);
  settings_ = new SettingsTab(*this);
  // The order must match TabIndex, since update_status and on_tab_changed switch on the position.
  // The optional tab goes last, so its absence shifts no other index.
  tabs_->addTab(dashboard_, "  Dashboard  ");
  tabs_->addTab(certs_, "  Certificates  ");
  tabs_->addTab(roots_, "  Root Certs  ");
  tabs_->addTab(ledger_, "  Ledger  ");
  tabs_->addTab(settings_, "  Settings  ");
  if (services_.perm) {
    permchain_ = new PermChainTab(*this, services_.perm);
    tabs_->addTab(permchain_, "  Permission chain  ");
    // The dashboard's System Status follows the chain: it never calls the CA operational
    // while the chain refuses every SSH request.
    permchain_->on_status([this](const Json& status) { dashboard_->show_chain(status); });
    // The dashboard gets an empty status until the first poll answers. The callback is registered
    // before that poll so that its answer is not missed.
    dashboard_->show_chain(Json());
    permchain_->poll();
  }
  // Connected after the tabs are added, because adding the first tab already emits currentChanged.
  connect(tabs_, &QTabWidget::currentChanged, this, &CAApp::on_tab_changed);
  auto* tab_holder = new QVBoxLayout();
  tab_holder->setContentsMargins(8, 8, 8, 4);
  tab_holder->addWidget(tabs_);
  outer->addLayout(tab_holder, 1);
  setCentralWidget(central);

}

void CAApp::set_status(const std::string& text) { status_label_->setText(q(text)); }

std::string CAApp::status_text() const { return status_label_->text().toStdString(); }

void CAApp::add_issued_cert(const IssuedCert& record) {
  issued_.push_back(record);
  // When another tab is current nothing is redrawn; on_tab_changed refreshes the list when the
  // operator opens it.
  if (tabs_->currentIndex() == CERTIFICATES) certs_->refresh();
}

void CAApp::post_issued_cert(const IssuedCert& record) {
  // The record is captured by value, since the caller's reference may be gone by the time the
  // closure runs.
  after(0, [this, record] { add_issued_cert(record); });
}

// The action is queued even with no delay and even from the window's own thread, so it does not
// run inside the caller. A positive delay starts counting when the window's thread picks up the
// hop, not at the call.
void CAApp::after(int delay_ms, std::function<void()> action) {
  if (delay_ms <= 0) {
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
    return;
  }
  // A timer must be started on the window's thread; hop there first.
  QMetaObject::invokeMethod(
      this, [this, delay_ms, action = std::move(action)] { QTimer::singleShot(delay_ms, this, action); },
      Qt::QueuedConnection);
}

// Call this on the window's thread, as it changes busy_count_, workers_ and widgets. The worker
// writes the shared completion and the window reads it only after finished, so no lock is needed.
// If the work throws a std::exception, the error is logged, the completion stays empty and nothing
// runs afterwards.
void CAApp::run_background(std::function<std::function<void()>()> work) {
  auto completion = std::make_shared<std::function<void()>>();
  QThread* thread = QThread::create([work = std::move(work), completion] {
    try {
      *completion = work();
    } catch (const std::exception& e) {
      ca_app_log()->error("Background task failed: {}", e.what());
    }
  });
  thread->setParent(this);
  ++busy_count_;
  progress_->show();
  // With this as the context object, the handler runs on the window's thread although the worker
  // emits the signal. It is connected before start, so even very short work is noticed.
  connect(thread, &QThread::finished, this, [this, thread, completion] {
    // The bookkeeping comes before the completion, which may therefore start new background work.
    // With two tasks the count goes from 2 to 1 and the bar stays; at 0 it hides.
    --busy_count_;
    if (busy_count_ == 0) progress_->hide();
    std::erase_if(workers_, [thread](const QPointer<QThread>& w) { return w == thread || !w; });
    thread->deleteLater();
    if (*completion) (*completion)();
  });
  workers_.emplace_back(thread);
  thread->start();
}

void CAApp::update_status() {
  try {
    const std::int64_t count = services_.ledger->count();
    // A missing callback counts as disconnected.
    const bool connected = services_.gateway_connected && services_.gateway_connected();
    const std::string url = services_.config->get().gateway_ws_url;
    if (connected) {
      gateway_label_->setText("Gateway: connected");
      gateway_label_->setStyleSheet(theme::label_color(theme::SUCCESS));
      set_status("Connected to " + url);
    } else {
      gateway_label_->setText("Gateway: reconnecting…");
      gateway_label_->setStyleSheet(theme::label_color(theme::WARNING));
      set_status("Reconnecting to " + url + "…");
    }
    ledger_label_->setText(q("Ledger: " + std::to_string(count) + " entries"));
    // Read on the tab's own worker; the dashboard follows when the answer comes back.
    if (permchain_) permchain_->poll();
    // The watchdog may have locked the CA (token pulled) since the label was last set.
    settings_->yubikey()->update_pin_state();
    // A tab's failure is caught separately, so it is not logged every two seconds as a status
    // error.
    try {
      // Only the visible tab is redrawn. Certificates is absent because add_issued_cert updates
      // it.
      switch (tabs_->currentIndex()) {
        case DASHBOARD: dashboard_->refresh(); break;
        case ROOT_CERTS: roots_->refresh_if_changed(); break;
        case LEDGER: ledger_->refresh(); break;
        default: break;
      }
    } catch (const std::exception&) {
      // A failed periodic refresh is retried at the next tick.
    }
  } catch (const std::exception& e) {
    ca_app_log()->error("Status update error: {}", e.what());
  }
}

void CAApp::show_startup_warning() {
  const std::string reason = services_.boot->get().ca_init_error;
  // Read again because the reason may have been cleared during the delay.
  if (reason.empty()) return;
  prompter_->warning(this, "CA Key Unavailable",
                     "Reason:\n" + reason + "\n\nFix in the Settings tab, then restart the CA Service.");
}

// Qt has already switched tabs when this runs, so the guard jumps back to Settings and then asks.
// Those jumps re-enter this method, where guarding_ stops a second question but previous_tab_
// still follows. Going from Settings (4) to Ledger (3) sets it to 3, and the jump back sets it to
// 4. Cancel leaves it at 4, so the next attempt to leave asks again.
void CAApp::on_tab_changed(int index) {
  const int left = previous_tab_;
  previous_tab_ = index;
  if (!guarding_ && left == SETTINGS && index != SETTINGS && settings_->is_dirty()) {
    guarding_ = true;
    tabs_->setCurrentIndex(SETTINGS);
    const std::string choice = prompter_->choose(
        this, "Unsaved changes",
        "You have unsaved changes in Settings.\n\nSave them before switching tabs?",
        {"Save", "Discard", "Cancel"});
    if (choice == "Save") {
      settings_->save();
      // Settings that are still dirty after save() were not stored, so the operator stays on the
      // tab.
      if (!settings_->is_dirty()) tabs_->setCurrentIndex(index);
    } else if (choice == "Discard") {
      settings_->discard_changes();
      tabs_->setCurrentIndex(index);
    }
    guarding_ = false;
    return;
  }
  if (guarding_) return;
  switch (index) {
    case DASHBOARD: dashboard_->refresh(); break;
    case CERTIFICATES: certs_->refresh(); break;
    case ROOT_CERTS: roots_->refresh(); break;
    case LEDGER: ledger_->refresh(); break;
    default: break;
  }
}

void CAApp::closeEvent(QCloseEvent* event) {
  ca_app_log()->info("Shutting down CA Service...");
  // No further tick runs once the window is closed; workers are awaited later, in the destructor.
  status_timer_->stop();
  event->accept();
}

}  // namespace ca_service::ui
