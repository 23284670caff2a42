#pragma once

// The Root Certs tab: the trust anchors (list, import from a file or pasted base64, remove) and
// the revocation list (revoke, un-revoke by subject id). Window thread only; the stores are
// shared with the signing threads and handle their own locking.

#include <string>

#include <QWidget>

#include "ca_service/base/bytes.h"

class QLabel;
class QTableWidget;

namespace ca_service::ui {

class CAApp;

class RootCertsTab : public QWidget {
  Q_OBJECT

 public:
  explicit RootCertsTab(CAApp& app);

  // Reloads the root store from its directory and lists roots and revoked ids.
  void refresh();
  // The status updater's refresh: reloads only when the directory's files changed (names,
  // sizes, modification times), so an open tab does not log a reload every two seconds.
  void refresh_if_changed();

  void import_from_file();
  void import_from_paste();
  // The shared import of raw certificate bytes; every refusal is shown as an error dialog.
  // True when a root was imported.
  bool import_bytes(const Bytes& data);
  void remove_selected();
  void revoke_by_id();
  void unrevoke_selected();

  QTableWidget* roots_table() const { return roots_; }
  QTableWidget* revoked_table() const { return revoked_; }
  QLabel* roots_count() const { return roots_count_; }
  QLabel* revoked_count() const { return revoked_count_; }

 private:
  std::string directory_state() const;
  void show_lists();

  CAApp& app_;
  std::string listed_state_;
  QTableWidget* roots_ = nullptr;
  QTableWidget* revoked_ = nullptr;
  QLabel* roots_count_ = nullptr;
  QLabel* revoked_count_ = nullptr;
};

}  // namespace ca_service::ui
