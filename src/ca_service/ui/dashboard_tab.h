#pragma once

// The Dashboard tab: four status cards, the system status box with its badge, the newest 20
// ledger entries, and the Refresh and Validate Ledger buttons. Window thread only.

#include <QWidget>

#include "ca_service/base/json_text.h"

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
  // Follows the permission chain's status (perm_status.h): while the chain refuses SSH signing
  // the System Status shows the refusal instead of the operational text, and returns to it
  // once the chain allows signing again; a null status (before the chain's first answer) shows
  // that the state is being read. A ledger integrity error stays in front.
  void show_chain(const Json& status);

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
  bool chain_refusing_ = false;
  bool integrity_error_ = false;
};

}  // namespace ca_service::ui
