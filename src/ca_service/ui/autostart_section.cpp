/*
 * Shows the state of the auto-start task and turns button clicks into scheduler calls. Each action
 * calls the scheduler, reports through the window's prompter, and then calls refresh, which reads
 * the state again instead of assuming that the action worked. Install and uninstall report both
 * outcomes and refresh at once; start and stop speak up only on failure and refresh after a delay.
 * The scheduler is called directly on the window thread, so the window waits while a command runs.
 */
#include "ca_service/ui/autostart_section.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {

AutostartSection::AutostartSection(CAApp& app, std::shared_ptr<autostart::TaskScheduler> scheduler,
                                   QWidget* parent)
    : QGroupBox("Service Auto-Start (Windows)", parent), app_(app), scheduler_(std::move(scheduler)) {
  auto* grid = new QGridLayout(this);
  grid->setColumnMinimumWidth(0, 150);
  grid->addWidget(new QLabel("Status:", this), 0, 0);
  auto* status_row = new QHBoxLayout();
  status_ = new QLabel(this);
  auto* refresh_button = new QPushButton("↻ Refresh", this);
  status_row->addWidget(status_);
  status_row->addStretch(1);
  status_row->addWidget(refresh_button);
  grid->addLayout(status_row, 0, 1);

  auto* buttons = new QHBoxLayout();
  install_ = new QPushButton("Install", this);
  uninstall_ = new QPushButton("Uninstall", this);
  start_ = new QPushButton("Start Now", this);
  stop_ = new QPushButton("Stop", this);
  for (auto* b : {install_, uninstall_, start_, stop_}) buttons->addWidget(b);
  buttons->addStretch(1);
  grid->addLayout(buttons, 1, 1);
  detail_ = new QLabel(this);
  detail_->setObjectName("note");
  grid->addWidget(detail_, 2, 1);

  connect(refresh_button, &QPushButton::clicked, this, &AutostartSection::refresh);
  connect(install_, &QPushButton::clicked, this, &AutostartSection::install);
  connect(uninstall_, &QPushButton::clicked, this, &AutostartSection::uninstall);
  connect(start_, &QPushButton::clicked, this, &AutostartSection::start);
  connect(stop_, &QPushButton::clicked, this, &AutostartSection::stop);
  // Must come last, since refresh writes to both labels and all four action buttons.
  refresh();
}

// Sets the enabled state of all four action buttons on either path, so nothing is left over from
// the previous state. Without a task only Install is usable; with one, exactly one of Start Now
// and Stop is.
void AutostartSection::refresh() {
  const autostart::TaskStatus status = scheduler_->task_status();
  if (!status.installed) {
    status_->setText("● Not installed");
    status_->setStyleSheet({});
    detail_->setText("Click Install to register the auto-start task.");
    install_->setText("Install");
    install_->setEnabled(true);
    uninstall_->setEnabled(false);
    start_->setEnabled(false);
    stop_->setEnabled(false);
    return;
  }
  if (status.running) {
    status_->setText("● Running");
    status_->setStyleSheet(theme::label_color(theme::SUCCESS, true));
  } else {
    // The task's own status word is shown, or "Ready" when the query gave no Status line.
    status_->setText(q("● " + status.status.value_or("Ready")));
    status_->setStyleSheet({});
  }
  start_->setEnabled(!status.running);
  stop_->setEnabled(status.running);
  install_->setText("Reinstall");
  install_->setEnabled(true);
  uninstall_->setEnabled(true);
  detail_->setText(q("Last run: " + status.last_run.value_or("—") +
                     "   Result: " + status.last_run_result.value_or("—")));
}

void AutostartSection::report(bool ok, const std::string& title, const std::string& message) {
  if (ok) {
    app_.prompter().info(this, title, message);
  } else {
    app_.prompter().error(this, title, message);
  }
}

void AutostartSection::install() {
  const auto path = app_.services().config->get().config_path;
  // An empty config path becomes nullopt, which keeps "--config" out of the task's command line.
  const auto [ok, message] =
      scheduler_->install_task(path.empty() ? std::nullopt : std::optional<std::string>(path.string()));
  report(ok, "Install Service", message);
  refresh();
}

void AutostartSection::uninstall() {
  // Any answer other than "Remove" leaves the task alone.
  if (app_.prompter().choose(this, "Uninstall Service", "Remove the auto-start task?",
                             {"Remove", "Cancel"}) != "Remove") {
    return;
  }
  const auto [ok, message] = scheduler_->uninstall_task();
  report(ok, "Uninstall Service", message);
  refresh();
}

void AutostartSection::start() {
  const auto [ok, message] = scheduler_->start_task();
  if (!ok) app_.prompter().error(this, "Start Service", message);
  // The state is read again 800 ms later, after a failure too, because schtasks only asks for the
  // start and the task may not yet show as running.
  app_.after(800, [this] { refresh(); });
}

void AutostartSection::stop() {
  const auto [ok, message] = scheduler_->stop_task();
  if (!ok) app_.prompter().error(this, "Stop Service", message);
  // The same delay as in start gives the task time to end before its state is read.
  app_.after(800, [this] { refresh(); });
}

}  // namespace ca_service::ui
