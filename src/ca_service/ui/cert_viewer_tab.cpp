/*
 * Builds the certificate list view and keeps it in step with the records held by CAApp. refresh()
 * copies the matching records into shown_, newest first, then rebuilds the table from that copy,
 * so row N of the table is shown_[N]. Selecting a row leads to show_detail(), which relies on that
 * match to find its record. The constructor only lays out and connects the widgets; rows appear
 * with the first refresh().
 */
#include "ca_service/ui/cert_viewer_tab.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

const QColor ACTIVE{"#28a745"};
const QColor EXPIRED{"#6c757d"};

}  // namespace

CertViewerTab::CertViewerTab(CAApp& app) : app_(app) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);

  count_ = theme::add_section_header(*layout, *this, "Issued Certificates", "Total: 0");

  auto* filter_row = new QHBoxLayout();
  filter_row->addWidget(new QLabel("Filter:", this));
  filter_ = new QLineEdit(this);
  filter_row->addWidget(filter_, 1);
  auto* search = new QPushButton("Search", this);
  auto* clear = new QPushButton("Clear", this);
  filter_row->addWidget(search);
  filter_row->addWidget(clear);
  layout->addLayout(filter_row);
  connect(search, &QPushButton::clicked, this, &CertViewerTab::refresh);
  connect(filter_, &QLineEdit::returnPressed, this, &CertViewerTab::refresh);
  // The filter is emptied before refresh() runs, because refresh() reads its text from the widget.
  connect(clear, &QPushButton::clicked, this, [this] {
    filter_->clear();
    refresh();
  });

  auto* splitter = new QSplitter(Qt::Vertical, this);
  table_ = new QTableWidget(0, 6, splitter);
  table_->setHorizontalHeaderLabels(
      {"Request ID", "Principal", "Target Host", "Issued At", "Expires At", "Status"});
  theme::style_table(*table_);
  theme::set_column_widths(*table_, {140, 110, 0, 145, 145, 70});
  connect(table_, &QTableWidget::itemSelectionChanged, this, &CertViewerTab::show_detail);

  detail_ = theme::add_table_with_detail(*layout, *splitter, *table_, "Certificate Detail");
}

void CertViewerTab::refresh() {
  const std::string filter = lowercase(filter_->text().toStdString());
  const auto& all = app_.issued_certs();
  const SystemTime now = app_.now();
  shown_.clear();
  // Walked backwards because issued_certs() holds the oldest record first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (matches_filter(*it, filter)) shown_.push_back(*it);
  }
  // Dropping to zero rows first discards the old items and the selection; the table is then sized
  // once for all rows instead of growing row by row.
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(shown_.size()));
  for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
    const IssuedCert& cert = shown_[row];
    // Status and colour are fixed at this moment. A row keeps saying active after its expiry until
    // the next refresh(), while the detail box works the status out again at each selection.
    const std::string status = cert_status(cert, now);
    const std::string cells[] = {head(cert.request_id, 16), cert.principal,
                                 cert.target_host.empty() ? "—" : cert.target_host,
                                 head(cert.issued_at, 19), head(cert.expires_at, 19), status};
    for (int col = 0; col < 6; ++col) {
      auto* item = new QTableWidgetItem(q(cells[col]));
      item->setForeground(status == "active" ? ACTIVE : EXPIRED);
      item->setBackground(theme::row_background(row));
      table_->setItem(row, col, item);
    }
  }
  // With 12 records and 3 matches this reads "Total: 12 | Shown: 3".
  count_->setText(QString("Total: %1 | Shown: %2").arg(all.size()).arg(shown_.size()));
}

void CertViewerTab::show_detail() {
  const auto rows = table_->selectionModel()->selectedRows();
  // Rebuilding the table can clear the selection, which also lands here; the detail box then keeps
  // its text.
  if (rows.isEmpty()) return;
  const int row = rows.first().row();
  if (row < 0 || row >= static_cast<int>(shown_.size())) return;
  try {
    detail_->setPlainText(q(cert_detail(shown_[row], app_.now())));
  } catch (const std::exception&) {
    // The box keeps what it showed.
  }
}

}  // namespace ca_service::ui
