/*
 * Shows the CA's state at a glance and lets the user start a ledger validation. refresh() pulls
 * the card values and the activity rows from CAApp's services, while show_chain() is handed the
 * permission chain's status from outside. Validation runs in the background and comes back through
 * show_validation(). The last two both write the badge and status text, and the flags
 * chain_refusing_ and integrity_error_ decide which of them may do so.
 */
#include "ca_service/ui/dashboard_tab.h"

#include <optional>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ca_service/base/logging.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> dashboard_tab_log() { return get_logger("ca_service.ui.dashboard_tab"); }


// Returns only the value label, since that is the part that changes later. The card frame belongs
// to parent and owns both labels. The stretch of 1 gives the cards in a row equal shares of the
// width.
QLabel* add_card(QHBoxLayout& row, QWidget* parent, const char* title, const char* value) {
  auto* card = new QFrame(parent);
  card->setObjectName("card");
  card->setMinimumHeight(72);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(14, 8, 14, 8);
  layout->setSpacing(2);
  auto* title_label = new QLabel(title, card);
  title_label->setObjectName("cardTitle");
  auto* value_label = new QLabel(value, card);
  value_label->setObjectName("cardValue");
  layout->addWidget(title_label);
  layout->addWidget(value_label);
  layout->addStretch(1);
  row.addWidget(card, 1);
  return value_label;
}

// Sets text and colour together so that the badge cannot show one state's words on another state's
// background.
void set_badge(QLabel& badge, const char* text, const QColor& colour) {
  badge.setText(text);
  badge.setStyleSheet(QString("background: %1; color: white; font-weight: bold; padding: 4px 6px; "
                              "border-radius: 3px;")
                          .arg(colour.name()));
}

}  // namespace

DashboardTab::DashboardTab(CAApp& app) : app_(app) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  auto* cards = new QHBoxLayout();
  cards->setSpacing(10);
  auto* ca_value = add_card(*cards, this, "CA Status", "Active");
  ca_value->setStyleSheet(theme::label_color(theme::SUCCESS, true) + " font-size: 18pt;");
  gateway_value_ = add_card(*cards, this, "Gateway", "Disconnected");
  certs_value_ = add_card(*cards, this, "Certs Issued", "0");
  entries_value_ = add_card(*cards, this, "Ledger Entries", "0");
  layout->addLayout(cards);

  auto* status_box = new QGroupBox("System Status", this);
  auto* status_row = new QHBoxLayout(status_box);
  badge_ = new QLabel(status_box);
  set_badge(*badge_, "  NORMAL  ", theme::SUCCESS);
  // A fixed size policy keeps the badge as large as its text, leaving the rest of the row to the
  // status text.
  badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  status_text_ = new QLabel("All systems operational. New SSH requests are being processed.", status_box);
  status_text_->setWordWrap(true);
  status_row->addWidget(badge_);
  status_row->addSpacing(8);
  status_row->addWidget(status_text_, 1);
  layout->addWidget(status_box);

  auto* activity_box = new QGroupBox("Recent Activity", this);
  auto* activity_layout = new QVBoxLayout(activity_box);
  activity_ = new QTableWidget(0, 4, activity_box);
  activity_->setHorizontalHeaderLabels({"Time", "Action", "Resource", "Actor"});
  theme::style_table(*activity_);
  theme::set_column_widths(*activity_, {150, 110, 0, 190});
  activity_layout->addWidget(activity_);
  layout->addWidget(activity_box, 1);

  auto* buttons = new QHBoxLayout();
  auto* refresh_button = new QPushButton("Refresh", this);
  validate_button_ = new QPushButton("Validate Ledger", this);
  buttons->addWidget(refresh_button);
  buttons->addWidget(validate_button_);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(refresh_button, &QPushButton::clicked, this, &DashboardTab::refresh);
  connect(validate_button_, &QPushButton::clicked, this, &DashboardTab::validate_ledger);

  // Runs last because it writes to the labels and the table created above.
  refresh();
}

// Can be called at any time on the window's thread. If the ledger throws, the error is logged and
// the cards not yet reached keep their earlier values.
void DashboardTab::refresh() {
  try {
    const auto& services = app_.services();
    // gateway_connected is a callback that may be unset; an unset one counts as disconnected.
    const bool connected = services.gateway_connected && services.gateway_connected();
    gateway_value_->setText(connected ? "Connected" : "Disconnected");
    gateway_value_->setStyleSheet(
        theme::label_color(connected ? theme::SUCCESS : theme::WARNING, true) + " font-size: 18pt;");
    certs_value_->setText(QString::number(app_.issued_certs().size()));
    entries_value_->setText(QString::number(services.ledger->count()));
  } catch (const std::exception& e) {
    dashboard_tab_log()->error("Dashboard refresh error: {}", e.what());
  }
  // Stands outside the try block, so the activity table is still attempted when a card could not
  // be updated.
  refresh_activity();
}

void DashboardTab::refresh_activity() {
  try {
    auto& ledger = *app_.services().ledger;
    const std::int64_t count = ledger.count();
    // Gives at most 20 entries, both ends included: a count of 50 reads 50 down to 31, and a count
    // of 5 is clamped from -14 to 1. With a count of 0 the loop does not run.
    const std::int64_t first = std::max<std::int64_t>(1, count - 19);
    activity_->setRowCount(0);
    int row = 0;
    for (std::int64_t seq = count; seq >= first; --seq) {
      const auto entry = ledger.get_by_sequence(seq);
      // A sequence without an entry is skipped, and row moves on only after a row is filled, so a
      // gap leaves no blank line.
      if (!entry) continue;
      std::string actor = entry->actor_key_id;
      if (actor.size() > 20) actor = head(actor, 20) + "...";
      // The first 19 bytes of a timestamp are the date and time down to the second, as in
      // 2026-12-31T23:59:59.
      const std::string cells[] = {head(entry->ca_timestamp, 19), entry->action,
                                   entry->resource_type + "/" + entry->resource_id, actor};
      activity_->insertRow(row);
      for (int col = 0; col < 4; ++col) {
        auto* item = new QTableWidgetItem(q(cells[col]));
        item->setBackground(theme::row_background(row));
        activity_->setItem(row, col, item);
      }
      ++row;
    }
  } catch (const std::exception& e) {
    dashboard_tab_log()->error("Activity refresh error: {}", e.what());
  }
}

void DashboardTab::validate_ledger() {
  // Stays disabled until show_validation() enables it again, so the button cannot start a second
  // run meanwhile.
  validate_button_->setEnabled(false);
  app_.set_status("Validating ledger chain...");
  auto ledger = app_.services().ledger;
  // The outer function does the slow work and touches no widget. The function it returns updates
  // the tab and has to run on the window's thread.
  app_.run_background([this, ledger]() -> std::function<void()> {
    std::optional<std::string> result;
    try {
      result = ledger->validate_chain();
    } catch (const std::exception& e) {
      // An empty result means the chain is valid, so an exception must leave text here; it is then
      // shown as a failed validation.
      result = std::string(e.what());
    }
    return [this, result] { show_validation(result); };
  });
}

void DashboardTab::show_chain(const Json& status) {
  // Once validation has failed, later chain updates no longer touch the box. Nothing in this class
  // clears the flag again.
  if (integrity_error_) return;
  if (!status.is_object()) {  // before the chain's first answer
    chain_refusing_ = true;
    set_badge(*badge_, "  CHECKING  ", theme::MUTED);
    status_text_->setText("Reading the permission chain's state…");
    return;
  }
  // A status without signing_allowed is treated as a refusal.
  const bool allowed = status.value("signing_allowed", false);
  if (!allowed) {
    chain_refusing_ = true;
    set_badge(*badge_, "  SIGNING REFUSED  ", theme::DANGER);
    status_text_->setText(q("The permission chain refuses new SSH requests: " +
                            status.value("refusal_reason", std::string())));
  } else if (chain_refusing_) {
    // Reached only when the chain allows signing after a refusal or the initial check. Repeated
    // allowed updates change nothing, so they do not overwrite a message such as "Ledger
    // validation passed".
    chain_refusing_ = false;
    set_badge(*badge_, "  NORMAL  ", theme::SUCCESS);
    status_text_->setText("All systems operational. New SSH requests are being processed.");
  }
}

void DashboardTab::show_validation(const std::optional<std::string>& result) {
  validate_button_->setEnabled(true);
  if (!result) {
    status_text_->setText("Ledger validation passed. Chain integrity verified.");
    app_.set_status("Ledger validation: OK");
  } else {
    // Set before anything else is shown, so that the next show_chain() leaves this error in place.
    integrity_error_ = true;
    set_badge(*badge_, "  INTEGRITY ERROR  ", theme::DANGER);
    status_text_->setText(q("Validation failed: " + *result));
    app_.set_status("ALERT: " + *result);
  }
}

}  // namespace ca_service::ui
