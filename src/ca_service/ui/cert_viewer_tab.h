#pragma once

// The Certificates tab: the window's issued-certificate list, newest first, with a text filter,
// active/expired colouring and a detail box. Read-only; window thread only.

#include <string>
#include <vector>

#include <QWidget>

#include "ca_service/ui/issued_certs.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

namespace ca_service::ui {

class CAApp;

class CertViewerTab : public QWidget {
  Q_OBJECT

 public:
  explicit CertViewerTab(CAApp& app);

  void refresh();

  QLineEdit* filter() const { return filter_; }
  QTableWidget* table() const { return table_; }
  QLabel* count_label() const { return count_; }
  QPlainTextEdit* detail() const { return detail_; }

 private:
  void show_detail();

  CAApp& app_;
  QLabel* count_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  std::vector<IssuedCert> shown_;  // the records behind the table's rows, in row order
};

}  // namespace ca_service::ui
