#pragma once

// The Dashboard tab: four status cards, the system status box with its badge, the newest 20
// ledger entries, and the Refresh and Validate Ledger buttons. Window thread only.

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace ca_service::ui {

class CAApp;

class DashboardTab : public QWidget {
  Q_OBJECT

 public:
  explicit DashboardTab(CAApp& app);

  // Updates the Gateway, Certs Issued and Ledger Entries cards and rebuilds the activity table.
  void refresh();
  // Runs the chain validation on a worker thread; the verdict comes back on the window's thread.
  void validate_ledger();

  QLabel* gateway_value() const { return gateway_value_; }
  QLabel* certs_value() const { return certs_value_; }
  QLabel* entries_value() const { return entries_value_; }
  QLabel* badge() const { return badge_; }
  QLabel* status_text() const { return status_text_; }
  QTableWidget* activity() const { return activity_; }
  QPushButton* validate_button() const { return validate_button_; }

 private:
  void refresh_activity();
  void show_validation(const std::optional<std::string>& result);

  CAApp& app_;
  QLabel* gateway_value_ = nullptr;
  QLabel* certs_value_ = nullptr;
  QLabel* entries_value_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* status_text_ = nullptr;
  QTableWidget* activity_ = nullptr;
  QPushButton* validate_button_ = nullptr;
};

}  // namespace ca_service::ui
