#pragma once

// The Ledger tab: every audit ledger entry, one entry's full content, and the chain validation.
// Read-only; window thread only. The chain walk runs on a worker thread.

#include <cstdint>

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace ca_service::ui {

class CAApp;

class LedgerViewerTab : public QWidget {
  Q_OBJECT

 public:
  explicit LedgerViewerTab(CAApp& app);

  // Shows every entry from 1 to the current count. Entries never change once written, so rows
  // already shown are kept and only new ones are read.
  void refresh();
  void validate_chain();

  QTableWidget* table() const { return table_; }
  QLabel* count_label() const { return count_; }
  QLabel* chain_status() const { return chain_status_; }
  QPlainTextEdit* detail() const { return detail_; }
  QPushButton* validate_button() const { return validate_button_; }

 private:
  void add_row(std::int64_t sequence);
  void show_detail();

  CAApp& app_;
  QLabel* count_ = nullptr;
  QLabel* chain_status_ = nullptr;
  QPushButton* validate_button_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
};

}  // namespace ca_service::ui
