#pragma once

// The Settings tab: edits the configuration and saves it to the configuration file; manages
// the file key (generate, export the public key) and the YubiKey (through YubiKeyPanel); tests
// a gateway connection; on Windows, the auto-start task. Tracks unsaved changes over thirteen
// values. Window thread only; the connection test runs on a worker thread.

#include <cstdint>
#include <optional>
#include <string>

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace ca_service::ui {

class AutostartSection;
class CAApp;
class YubiKeyPanel;

// The thirteen values the unsaved-changes guard tracks.
struct SettingsValues {
  std::string key_source;
  std::string key_path;
  std::int64_t device = 0;
  std::string slot;
  std::string gateway_ws_url;
  std::string ca_id;
  std::string ca_token;
  bool tls_insecure = false;
  std::string tls_ca_file;
  int cert_ttl = 300;
  int checkpoint_entries = 100;
  int checkpoint_seconds = 300;
  std::string ledger_db_path;
  bool operator==(const SettingsValues&) const = default;
};

class SettingsTab : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsTab(CAApp& app);

  bool is_dirty() const;
  void discard_changes();
  // Validates, writes the configuration file, then applies the values to the running
  // configuration. Nothing changes when a check or the write fails.
  void save();
  void reset_to_defaults();
  void export_public_key();
  void generate_file_key();
  void test_connection();

  SettingsValues values() const;

  QComboBox* key_source() const { return key_source_; }
  QLineEdit* key_path() const { return key_path_; }
  QLineEdit* gateway_url() const { return url_; }
  QLineEdit* ca_id() const { return ca_id_; }
  QLineEdit* token() const { return token_; }
  QCheckBox* tls_insecure() const { return tls_insecure_; }
  QLineEdit* tls_ca_file() const { return tls_ca_file_; }
  QSpinBox* cert_ttl() const { return ttl_; }
  QSpinBox* checkpoint_entries() const { return cp_entries_; }
  QSpinBox* checkpoint_seconds() const { return cp_seconds_; }
  QLineEdit* db_path() const { return db_path_; }
  QLabel* dirty_label() const { return dirty_label_; }
  QPushButton* save_button() const { return save_; }
  QLabel* test_result() const { return test_result_; }
  YubiKeyPanel* yubikey() const { return yubikey_; }
  AutostartSection* autostart() const { return autostart_; }

 private:
  QWidget* build_key_section(QWidget* parent);
  QWidget* build_gateway_section(QWidget* parent);
  QWidget* build_numbers_sections(QWidget* parent, QVBoxLayout& column);
  void load_values(const SettingsValues& values);
  void on_key_source_changed();
  void update_dirty();
  void take_snapshot();

  CAApp& app_;
  std::optional<SettingsValues> snapshot_;
  bool loading_ = false;
  bool snapshot_pending_listing_ = false;

  QComboBox* key_source_ = nullptr;
  QWidget* file_rows_ = nullptr;
  QLineEdit* key_path_ = nullptr;
  YubiKeyPanel* yubikey_ = nullptr;
  QLineEdit* url_ = nullptr;
  QLineEdit* ca_id_ = nullptr;
  QLineEdit* token_ = nullptr;
  QCheckBox* tls_insecure_ = nullptr;
  QLineEdit* tls_ca_file_ = nullptr;
  QPushButton* test_button_ = nullptr;
  QLabel* test_result_ = nullptr;
  QSpinBox* ttl_ = nullptr;
  QSpinBox* cp_entries_ = nullptr;
  QSpinBox* cp_seconds_ = nullptr;
  QLineEdit* db_path_ = nullptr;
  AutostartSection* autostart_ = nullptr;
  QLabel* dirty_label_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace ca_service::ui
