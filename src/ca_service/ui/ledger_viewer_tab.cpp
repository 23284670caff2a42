/*
 * Lists the ledger's entries in sequence order, shows one in full on selection and validates the
 * hash chain on request. refresh() only appends what the table lacks, which works because row N
 * always holds sequence N + 1; add_row() guards that by refusing gaps. show_detail() reads the
 * entry again from the ledger, using the sequence stored in the row's first cell. Validation runs
 * in the background and reports back on the window's thread.
 */
#include "ca_service/ui/ledger_viewer_tab.h"

#include <map>
#include <optional>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ca_service/base/bytes.h"
#include "ca_service/base/logging.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

std::shared_ptr<spdlog::logger> ledger_viewer_tab_log() { return get_logger("ca_service.ui.ledger_viewer_tab"); }


// The keys are lower case and the action is lowered before the lookup, so CREATE finds "create".
// An action not listed gives nullopt, and its row keeps the table's default text colour.
std::optional<QColor> action_colour(const std::string& action) {
  static const std::map<std::string, QColor> colours = {
      {"create", QColor("#28a745")},   {"update", QColor("#ffc107")},
      {"delete", QColor("#dc3545")},   {"freeze", QColor("#dc3545")},
      {"unfreeze", QColor("#28a745")}, {"checkpoint", QColor("#17a2b8")},
      {"promote", QColor("#6f42c1")},  {"revoke", QColor("#fd7e14")},
      {"failed", QColor("#dc3545")},
  };
  auto it = colours.find(lowercase(action));
  if (it == colours.end()) return std::nullopt;
  return it->second;
}

}  // namespace

LedgerViewerTab::LedgerViewerTab(CAApp& app) : app_(app) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);

  count_ = theme::add_section_header(*layout, *this, "Append-Only Ledger", "Entries: 0");

  auto* chain_row = new QHBoxLayout();
  chain_status_ = new QLabel("Chain Status: Not validated", this);
  chain_status_->setWordWrap(true);
  validate_button_ = new QPushButton("Validate Chain", this);
  auto* refresh_button = new QPushButton("Refresh", this);
  chain_row->addWidget(chain_status_, 1);
  chain_row->addWidget(validate_button_);
  chain_row->addWidget(refresh_button);
  layout->addLayout(chain_row);
  connect(validate_button_, &QPushButton::clicked, this, &LedgerViewerTab::validate_chain);
  connect(refresh_button, &QPushButton::clicked, this, &LedgerViewerTab::refresh);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  table_ = new QTableWidget(0, 8, splitter);
  table_->setHorizontalHeaderLabels(
      {"#", "Action", "Type", "Resource ID", "Role", "Actor Key", "Timestamp", "Entry Hash"});
  theme::style_table(*table_);
  // Fixed-form columns are as wide as their longest form, so they are never cut; at narrow window
  // sizes the table scrolls sideways instead. The entry hash takes any room left over.
  const auto width = [this](const char* sample) { return theme::column_width_for(*table_, sample); };
  theme::set_column_widths(*table_, {width("00000"), width("CHECKPOINT"), width("session"), 170,
                                     width("admin"), width("SHA256:0123456789..."),
                                     width("2026-12-31T23:59:59"), width("0123456789abcdef...")});
  table_->horizontalHeader()->setStretchLastSection(true);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &LedgerViewerTab::show_detail);

  detail_ = theme::add_table_with_detail(*layout, *splitter, *table_, "Entry Detail");

  // Fills the table at construction and comes last because it needs the table and the count label.
  refresh();
}

// Appends new entries instead of rebuilding, which keeps the selection and avoids reading the
// whole ledger each time.
void LedgerViewerTab::refresh() {
  try {
    const std::int64_t count = app_.services().ledger->count();
    // Fewer entries than rows means the rows no longer describe this ledger, so the table is
    // emptied and the loop below fills it from sequence 1.
    if (count < table_->rowCount()) table_->setRowCount(0);
    // With 40 rows and a count of 43 this adds 41, 42 and 43. If one of them throws, the rows
    // added so far stay, the count label keeps its old text, and the next refresh() resumes at the
    // sequence that failed.
    for (std::int64_t seq = table_->rowCount() + 1; seq <= count; ++seq) add_row(seq);
    count_->setText(QString("Entries: %1").arg(count));
  } catch (const std::exception& e) {
    ledger_viewer_tab_log()->error("Ledger refresh error: {}", e.what());
  }
}

void LedgerViewerTab::add_row(std::int64_t sequence) {
  const auto entry = app_.services().ledger->get_by_sequence(sequence);
  // Skipping a missing entry would shift all later rows, and refresh() would then work out the
  // wrong next sequence from the row count. Throwing before a row is inserted keeps the two in
  // step.
  if (!entry) throw std::runtime_error("missing entry at sequence " + std::to_string(sequence));
  std::string actor = entry->actor_key_id;
  if (actor.size() > 16) actor = head(actor, 16) + "...";
  // The order must match the header labels set in the constructor. Actor key, timestamp and hash
  // are shortened for the table; show_detail() gives them in full.
  const std::string cells[] = {std::to_string(entry->sequence),
                               entry->action,
                               entry->resource_type,
                               entry->resource_id,
                               entry->actor_role,
                               actor,
                               head(entry->ca_timestamp, 19),
                               hex_encode(entry->entry_hash).substr(0, 16) + "..."};
  const int row = table_->rowCount();
  table_->insertRow(row);
  const auto colour = action_colour(entry->action);
  for (int col = 0; col < 8; ++col) {
    auto* item = new QTableWidgetItem(q(cells[col]));
    if (colour) item->setForeground(*colour);
    // The shading follows the sequence, so an entry keeps its shade when the table is rebuilt.
    item->setBackground(theme::row_background(static_cast<int>(entry->sequence % 2)));
    // Only the first cell carries the sequence as a number; show_detail() reads it from there and
    // does not parse the visible text.
    if (col == 0) item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(entry->sequence));
    table_->setItem(row, col, item);
  }
}

void LedgerViewerTab::show_detail() {
  const auto rows = table_->selectionModel()->selectedRows();
  // Emptying the table in refresh() can clear the selection and lead here; the box then keeps the
  // last entry shown.
  if (rows.isEmpty()) return;
  const auto* item = table_->item(rows.first().row(), 0);
  if (!item) return;
  try {
    const auto entry = app_.services().ledger->get_by_sequence(item->data(Qt::UserRole).toLongLong());
    if (!entry) return;
    // A missing payload and an empty one both appear as "null".
    const std::string payload = entry->payload && !entry->payload->empty() ? *entry->payload : "null";
    detail_->setPlainText(q("Entry ID:      " + entry->entry_id +
                            "\nSequence:      " + std::to_string(entry->sequence) +
                            "\nAction:        " + entry->action +
                            "\nResource:      " + entry->resource_type + "/" + entry->resource_id +
                            "\nActor:         " + entry->actor_role + " (" + entry->actor_key_id + ")" +
                            "\nTimestamp:     " + entry->ca_timestamp +
                            "\nPrev Hash:     " + hex_encode(entry->prev_hash) +
                            "\nEntry Hash:    " + hex_encode(entry->entry_hash) +
                            "\nPayload:       " + payload));
  } catch (const std::exception& e) {
    ledger_viewer_tab_log()->error("Ledger detail error: {}", e.what());
  }
}

// The button stays disabled until the follow-up runs, so it cannot start a second validation in
// between.
void LedgerViewerTab::validate_chain() {
  app_.set_status("Validating ledger chain...");
  validate_button_->setEnabled(false);
  auto ledger = app_.services().ledger;
  app_.run_background([this, ledger]() -> std::function<void()> {
    std::optional<std::string> result;
    std::int64_t count = 0;
    try {
      // The count is read once and used as the upper end of the range. Entries appended during the
      // run are left out, and the number reported afterwards is the number that was covered.
      count = ledger->count();
      result = ledger->validate_chain(1, count);
    } catch (const std::exception& e) {
      // An exception takes the same path as a broken chain: result holds its text, and the tab
      // shows INVALID with that text.
      result = std::string(e.what());
    }
    // Runs on the window's thread, where labels and message boxes may be used. It carries result
    // and count by value, since the worker's own variables are gone by then.
    return [this, result, count] {
      validate_button_->setEnabled(true);
      if (!result) {
        chain_status_->setText(QString("Chain Status: VALID (%1 entries verified)").arg(count));
        chain_status_->setStyleSheet(theme::label_color(theme::SUCCESS, true));
        app_.prompter().info(this, "Validation Result",
                             "Ledger chain validation passed.\n" + std::to_string(count) +
                                 " entries verified.");
      } else {
        chain_status_->setText(q("Chain Status: INVALID — " + *result));
        chain_status_->setStyleSheet(theme::label_color(theme::DANGER, true));
        app_.prompter().error(this, "Validation Error",
                              "Ledger chain validation FAILED:\n\n" + *result);
      }
      // Replaces the "Validating" status after either verdict; the verdict itself stays in
      // chain_status_.
      app_.set_status("Ready");
    };
  });
}

}  // namespace ca_service::ui
