/*
 * Declares a group box whose buttons act on the task through a shared scheduler, and whose refresh
 * redraws the labels and buttons from the state it reads back.
 */
#pragma once

// The Settings tab's "Service Auto-Start (Windows)" section over the auto-start task. Shown on
// Windows only. Window thread only.

#include <QGroupBox>

#include "ca_service/ui/autostart.h"

class QLabel;
class QPushButton;

namespace ca_service::ui {

class CAApp;

class AutostartSection : public QGroupBox {
  Q_OBJECT

 public:
  AutostartSection(CAApp& app, std::shared_ptr<autostart::TaskScheduler> scheduler, QWidget* parent);

  void refresh();
  void install();
  void uninstall();
  void start();
  void stop();

  QLabel* status() const { return status_; }
  QLabel* detail() const { return detail_; }
  QPushButton* install_button() const { return install_; }
  QPushButton* uninstall_button() const { return uninstall_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* stop_button() const { return stop_; }

 private:
  void report(bool ok, const std::string& title, const std::string& message);

  // Held by reference, so the window must outlive this section; it supplies the prompter, the
  // configuration and the delayed calls.
  CAApp& app_;
  std::shared_ptr<autostart::TaskScheduler> scheduler_;
  // The constructor creates these widgets as children of the section, so Qt deletes them with it.
  QLabel* status_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* uninstall_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
};

}  // namespace ca_service::ui
