/*
 * Shows the configuration as editable widgets, tracks whether they differ from the last loaded or
 * saved state, and writes them back on request. The constructor builds the sections from the
 * shared configuration and then takes a snapshot; values() reads all fields into one
 * SettingsValues, and comparing it with the snapshot drives the unsaved-changes marker. The
 * loading_ flag mutes that comparison while fields are being filled by code. Nothing reaches the
 * configuration before save(), though key generation and the connection test act at once on what
 * the fields contain.
 */
#include "ca_service/ui/settings_tab.h"

#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/ui/autostart_section.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/connection_test.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"
#include "ca_service/ui/yubikey_panel.h"

namespace ca_service::ui {
namespace {

// The reverse of q(): Qt text back to a UTF-8 std::string.
std::string s(const QString& text) { return text.toStdString(); }

// The stored lifetime is a JSON value that may fail validation. It then falls back to the maximum
// instead of throwing, so a bad entry cannot keep the tab from opening.
int configured_ttl(const Json& value) {
  try {
    return static_cast<int>(validate_cert_ttl(value));
  } catch (const std::exception&) {
    return MAX_CERT_TTL_SECONDS;
  }
}

// A configured value outside the range is shown as the nearest limit: with a range of 10 to 10000,
// a stored 5 appears as 10. The snapshot sees the 10 as well, so the tab starts without a change
// marker, and the next save writes 10.
QSpinBox* spin(QWidget* parent, int low, int high, std::int64_t value) {
  auto* box = new QSpinBox(parent);
  // The range must come before the value, because a new spin box accepts only 0 to 99 and would
  // cut a larger value down.
  box->setRange(low, high);
  // Clamped as a 64-bit number before the cast, so a huge stored value becomes the upper limit and
  // does not wrap around in an int.
  box->setValue(static_cast<int>(std::clamp<std::int64_t>(value, low, high)));
  box->setMinimumWidth(110);
  box->setMinimumHeight(28);  // the height of the line edits and buttons beside it
  return box;
}

// A row "label: field [extra]" in a two-column grid.
void add_row(QGridLayout& grid, int row, const char* label, QWidget* field, QWidget* extra = nullptr) {
  // The label takes the field's parent, so both belong to the same box and are hidden or deleted
  // with it.
  grid.addWidget(new QLabel(label, field->parentWidget()), row, 0);
  if (!extra) {
    grid.addWidget(field, row, 1);
    return;
  }
  auto* line = new QHBoxLayout();
  line->setSpacing(6);
  // The stretch gives spare width to the field, while the extra button keeps its own size.
  line->addWidget(field, 1);
  line->addWidget(extra);
  grid.addLayout(line, row, 1);
}

// Keeps the mouse wheel scrolling the page while the pointer passes over a number field or a
// choice: such a field takes the wheel only once it has the keyboard focus, so scrolling never
// changes a setting behind the operator's back.
class WheelToPage final : public QObject {
 public:
  // Holds the page by reference, so the scroll area must live as long as fields with this filter
  // can receive events.
  WheelToPage(QScrollArea& page, QObject* parent) : QObject(parent), page_(page) {}

 protected:
  // Returning false lets the field handle the event as usual; returning true stops it there. Only
  // wheel events over a widget without focus are taken, and they are handed to the page's vertical
  // scroll bar.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() != QEvent::Wheel || !widget || widget->hasFocus()) return false;
    QCoreApplication::sendEvent(page_.verticalScrollBar(), event);
    return true;
  }

 private:
  QScrollArea& page_;
};

// Creates the grid as the box's own layout, so the box owns it. The fixed first column lines up
// the labels of separate sections, and the second column takes the spare width.
QGridLayout* section_grid(QGroupBox& box) {
  auto* grid = new QGridLayout(&box);
  grid->setColumnMinimumWidth(0, 150);
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(8);
  return grid;
}

}  // namespace

// Builds every section inside one scrolling page and then sets the baseline for change tracking.
// The order matters: event filters need the finished fields, and the snapshot needs all of them
// filled.
SettingsTab::SettingsTab(CAApp& app) : app_(app) {
  // update_dirty() returns at once while this is set. It uses the marker label and the save
  // button, which are created only after the sections.
  loading_ = true;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(10);

  column->addWidget(build_key_section(content));
  column->addWidget(build_gateway_section(content));
  // Adds its own three boxes to the column, unlike the two builders above, so the returned widget
  // is not needed here.
  build_numbers_sections(content, *column);

  // A scheduler supplied through the services is preferred over the system one, and lets the
  // section be considered even where autostart is not supported. Either way the scheduler itself
  // must report support before the section is added.
  if (autostart::is_supported() || app_.services().scheduler) {
    auto scheduler = app_.services().scheduler
                         ? app_.services().scheduler
                         : std::make_shared<autostart::TaskScheduler>(autostart::TaskScheduler::system());
    if (scheduler->supported()) {
      autostart_ = new AutostartSection(app_, scheduler, content);
      column->addWidget(autostart_);
    }
  }

  auto* actions = new QHBoxLayout();
  dirty_label_ = new QLabel(content);
  dirty_label_->setStyleSheet(theme::label_color(theme::WARNING, true));
  auto* reset = new QPushButton("Reset to Defaults", content);
  save_ = new QPushButton("Save Settings", content);
  save_->setMinimumWidth(130);
  actions->addWidget(dirty_label_);
  actions->addStretch(1);
  actions->addWidget(reset);
  actions->addWidget(save_);
  column->addLayout(actions);
  column->addStretch(1);
  connect(reset, &QPushButton::clicked, this, &SettingsTab::reset_to_defaults);
  connect(save_, &QPushButton::clicked, this, &SettingsTab::save);

  scroll->setWidget(content);
  outer->addWidget(scroll);
  // Must follow the building of all sections, because findChildren() sees only widgets that exist
  // now. It searches nested panels too.
  auto* wheel = new WheelToPage(*scroll, this);
  for (QWidget* field : content->findChildren<QAbstractSpinBox*>()) {
    // A spin box normally accepts focus from the wheel itself, which would give it focus before
    // the filter looks. StrongFocus leaves only clicking and tabbing.
    field->setFocusPolicy(Qt::StrongFocus);
    field->installEventFilter(wheel);
  }
  for (QWidget* field : content->findChildren<QComboBox*>()) {
    field->setFocusPolicy(Qt::StrongFocus);
    field->installEventFilter(wheel);
  }

  // Called directly because the initial choice was set before its signal was connected. It shows
  // the matching panel and, for yubikey, starts the device listing that is asked about below.
  on_key_source_changed();
  // Cleared before the snapshot, since take_snapshot() calls update_dirty(), which would otherwise
  // do nothing.
  loading_ = false;
  take_snapshot();
  // The snapshot is retaken once the first device listing has filled the device choice.
  snapshot_pending_listing_ = yubikey_->listing();
}

// Builds the fields of both key sources, whichever is configured; on_key_source_changed() then
// shows one set and hides the other. Hidden fields keep their values and still count in values().
QWidget* SettingsTab::build_key_section(QWidget* parent) {
  const CAConfig config = app_.services().config->get();
  auto* box = new QGroupBox("CA Key", parent);
  auto* grid = section_grid(*box);

  auto* fingerprint = new QLineEdit(q(app_.services().ca->fingerprint()), box);
  fingerprint->setReadOnly(true);
  theme::use_fixed_font(*fingerprint);
  add_row(*grid, 0, "Fingerprint:", fingerprint);

  key_source_ = new QComboBox(box);
  key_source_->addItems({"yubikey", "file"});
  // Any source other than "file" appears as yubikey, including aws_kms, which has no entry in the
  // list. The save step keeps aws_kms in the configuration, so this display does not overwrite it.
  key_source_->setCurrentText(config.key_source == "file" ? "file" : "yubikey");
  key_source_->setMinimumWidth(140);
  // The wrapper holds a trailing stretch, so the choice stays narrow and does not fill the column.
  auto* source_row = new QWidget(box);
  auto* source_line = new QHBoxLayout(source_row);
  source_line->setContentsMargins(0, 0, 0, 0);
  source_line->addWidget(key_source_);
  source_line->addStretch(1);
  add_row(*grid, 1, "Key Source:", source_row);

  file_rows_ = new QWidget(box);
  auto* file_grid = new QGridLayout(file_rows_);
  file_grid->setContentsMargins(0, 0, 0, 0);
  file_grid->setColumnMinimumWidth(0, 150);
  key_path_ = new QLineEdit(q(config.key_path), file_rows_);
  auto* browse = new QPushButton("Browse...", file_rows_);
  add_row(*file_grid, 0, "Key Path:", key_path_, browse);
  auto* file_buttons = new QHBoxLayout();
  auto* export_button = new QPushButton("Export CA Public Key", file_rows_);
  auto* generate = new QPushButton("Generate New Key", file_rows_);
  file_buttons->addWidget(export_button);
  file_buttons->addWidget(generate);
  file_buttons->addStretch(1);
  file_grid->addLayout(file_buttons, 1, 1);
  // Spans both columns and carries its own grid with the same 150-pixel label column, so its
  // labels line up with the rows above while the whole group can be hidden as one widget.
  grid->addWidget(file_rows_, 2, 0, 1, 2);

  yubikey_ = new YubiKeyPanel(app_, config.yubikey_serial, config.yubikey_slot, box);
  grid->addWidget(yubikey_, 3, 0, 1, 2);

  connect(key_source_, &QComboBox::currentTextChanged, this, [this] {
    on_key_source_changed();
    update_dirty();
  });
  connect(key_path_, &QLineEdit::textChanged, this, &SettingsTab::update_dirty);
  connect(browse, &QPushButton::clicked, this, [this] {
    if (auto path = app_.prompter().open_file(this, "Select CA Private Key",
                                              {"PEM files (*.pem)", "All files (*)"})) {
      // Setting the text fires textChanged, so the change marker updates without a further call.
      key_path_->setText(q(*path));
    }
  });
  connect(export_button, &QPushButton::clicked, this, &SettingsTab::export_public_key);
  connect(generate, &QPushButton::clicked, this, &SettingsTab::generate_file_key);
  connect(yubikey_, &YubiKeyPanel::changed, this, &SettingsTab::update_dirty);
  connect(yubikey_, &YubiKeyPanel::listed, this, [this] {
    // The device choice may still be empty when the constructor takes its snapshot, and filling it
    // would then look like an edit. The first listing therefore corrects the snapshot, once. Only
    // the device is copied, so edits made in other fields in the meantime still count as unsaved.
    if (snapshot_pending_listing_) {
      snapshot_pending_listing_ = false;
      if (snapshot_) snapshot_->device = yubikey_->selected_serial();
    }
    update_dirty();
  });
  return box;
}

// Fills the gateway fields from a copy of the configuration and connects them afterwards, so the
// initial values raise no change signals. The test row reads these same fields, saved or not.
QWidget* SettingsTab::build_gateway_section(QWidget* parent) {
  const CAConfig config = app_.services().config->get();
  auto* box = new QGroupBox("Gateway Connection", parent);
  auto* grid = section_grid(*box);
  url_ = new QLineEdit(q(config.gateway_ws_url), box);
  add_row(*grid, 0, "Gateway WS URL:", url_);
  ca_id_ = new QLineEdit(q(config.ca_id), box);
  add_row(*grid, 1, "CA ID:", ca_id_);
  token_ = new QLineEdit(q(config.ca_token), box);
  // Hides the characters on screen only; text() still returns the real token for saving and
  // testing.
  token_->setEchoMode(QLineEdit::Password);
  add_row(*grid, 2, "Auth Token:", token_);
  tls_insecure_ = new QCheckBox("Skip certificate verification (DEV ONLY — self-signed)", box);
  tls_insecure_->setChecked(config.tls_insecure);
  add_row(*grid, 3, "TLS insecure:", tls_insecure_);
  tls_ca_file_ = new QLineEdit(q(config.tls_ca_file), box);
  auto* browse = new QPushButton("Browse...", box);
  add_row(*grid, 4, "Custom CA file:", tls_ca_file_, browse);
  auto* test_row = new QHBoxLayout();
  test_button_ = new QPushButton("Test Connection", box);
  test_result_ = new QLabel(box);
  test_result_->setWordWrap(true);
  test_row->addWidget(test_button_);
  test_row->addWidget(test_result_, 1);
  grid->addLayout(test_row, 5, 1);

  for (auto* field : {url_, ca_id_, token_, tls_ca_file_}) {
    connect(field, &QLineEdit::textChanged, this, &SettingsTab::update_dirty);
  }
  connect(tls_insecure_, &QCheckBox::toggled, this, &SettingsTab::update_dirty);
  connect(browse, &QPushButton::clicked, this, [this] {
    if (auto path = app_.prompter().open_file(this, "Select CA bundle (PEM)",
                                              {"PEM files (*.pem *.crt *.cer)", "All files (*)"})) {
      tls_ca_file_->setText(q(*path));
    }
  });
  connect(test_button_, &QPushButton::clicked, this, &SettingsTab::test_connection);
  return box;
}

// Adds the certificate, checkpoint and database boxes to the column in that order and returns the
// last one. The ranges set here are the limits the operator can enter.
QWidget* SettingsTab::build_numbers_sections(QWidget* parent, QVBoxLayout& column) {
  const CAConfig config = app_.services().config->get();
  auto* certs = new QGroupBox("Certificate Settings", parent);
  auto* certs_grid = section_grid(*certs);
  const int ttl = configured_ttl(config.cert_ttl);
  // The range is in seconds, one to five minutes. save() still runs validate_cert_ttl() on the
  // result, so the two limits should be changed together.
  ttl_ = spin(certs, 60, 300, ttl);
  auto* minutes = new QLabel(QString("  = %1 min").arg(ttl / 60), certs);
  auto* ttl_row = new QHBoxLayout();
  ttl_row->addWidget(ttl_);
  ttl_row->addWidget(minutes);
  ttl_row->addStretch(1);
  certs_grid->addWidget(new QLabel("Cert TTL (seconds):", certs), 0, 0);
  certs_grid->addLayout(ttl_row, 0, 1);
  column.addWidget(certs);

  auto* checkpoints = new QGroupBox("Ledger Checkpoint", parent);
  auto* cp_grid = section_grid(*checkpoints);
  // Out-of-range configured intervals are clamped by spin(): 5 entries would show as 10, and
  // 100000 seconds as 86400.
  cp_entries_ = spin(checkpoints, 10, 10000, config.checkpoint_interval_entries);
  cp_seconds_ = spin(checkpoints, 60, 86400, config.checkpoint_interval_seconds);
  for (auto [row, label, box] : {std::tuple{0, "Every N entries:", cp_entries_},
                                 std::tuple{1, "Every N seconds:", cp_seconds_}}) {
    auto* line = new QHBoxLayout();
    line->addWidget(box);
    line->addStretch(1);
    cp_grid->addWidget(new QLabel(label, checkpoints), row, 0);
    cp_grid->addLayout(line, row, 1);
  }
  column.addWidget(checkpoints);

  auto* database = new QGroupBox("Ledger Database", parent);
  auto* db_grid = section_grid(*database);
  db_path_ = new QLineEdit(q(config.ledger_db_path), database);
  add_row(*db_grid, 0, "DB Path:", db_path_);
  column.addWidget(database);

  // Connected after the values are set, so filling the boxes does not count as a change.
  for (auto* box : {ttl_, cp_entries_, cp_seconds_}) {
    connect(box, &QSpinBox::valueChanged, this, &SettingsTab::update_dirty);
  }
  connect(db_path_, &QLineEdit::textChanged, this, &SettingsTab::update_dirty);
  return database;
}

// Shows the panel of the chosen source and hides the other. Each switch to yubikey also asks for a
// new device listing, so devices plugged in since the last one can appear.
void SettingsTab::on_key_source_changed() {
  const bool file = key_source_->currentText() == "file";
  file_rows_->setVisible(file);
  yubikey_->setVisible(!file);
  if (!file) yubikey_->list_devices();
}

// Collects the whole tab into one comparable value, used for the snapshot, the change check and
// saving. A new setting has to be added here, in load_values() and in the assignments inside
// save(); left out here, its edits would not be noticed.
SettingsValues SettingsTab::values() const {
  SettingsValues v;
  v.key_source = s(key_source_->currentText());
  v.key_path = s(key_path_->text());
  v.device = yubikey_->selected_serial();
  v.slot = yubikey_->selected_slot();
  v.gateway_ws_url = s(url_->text());
  v.ca_id = s(ca_id_->text());
  v.ca_token = s(token_->text());
  v.tls_insecure = tls_insecure_->isChecked();
  v.tls_ca_file = s(tls_ca_file_->text());
  v.cert_ttl = ttl_->value();
  v.checkpoint_entries = cp_entries_->value();
  v.checkpoint_seconds = cp_seconds_->value();
  v.ledger_db_path = s(db_path_->text());
  return v;
}

// Puts a set of values into the fields. loading_ keeps the half-filled states from being compared,
// and one update at the end settles the marker.
void SettingsTab::load_values(const SettingsValues& v) {
  loading_ = true;
  // A changed source still runs on_key_source_changed() here, because loading_ mutes only the
  // marker. The right panel is therefore visible before the device and slot are restored.
  key_source_->setCurrentText(q(v.key_source));
  key_path_->setText(q(v.key_path));
  yubikey_->restore(v.device, v.slot);
  url_->setText(q(v.gateway_ws_url));
  ca_id_->setText(q(v.ca_id));
  token_->setText(q(v.ca_token));
  tls_insecure_->setChecked(v.tls_insecure);
  tls_ca_file_->setText(q(v.tls_ca_file));
  ttl_->setValue(v.cert_ttl);
  cp_entries_->setValue(v.checkpoint_entries);
  cp_seconds_->setValue(v.checkpoint_seconds);
  db_path_->setText(q(v.ledger_db_path));
  loading_ = false;
  update_dirty();
}

// Compares the fields with the snapshot, so typing a change and then undoing it by hand makes the
// tab clean again. Before the first snapshot nothing counts as changed.
bool SettingsTab::is_dirty() const {
  if (!snapshot_) return false;
  try {
    return !(values() == *snapshot_);
  } catch (const std::exception&) {
    return true;  // a value that cannot be read counts as changed
  }
}

// Makes the current field contents the new baseline and clears the marker.
void SettingsTab::take_snapshot() {
  snapshot_ = values();
  update_dirty();
}

// Connected to the change signals of the fields, so it runs on each keystroke. The marker appears
// twice, as the label text and as the star on the save button.
void SettingsTab::update_dirty() {
  if (loading_) return;
  const bool dirty = is_dirty();
  dirty_label_->setText(dirty ? "● Unsaved changes" : "");
  save_->setText(dirty ? "Save Settings *" : "Save Settings");
}

// Goes back to the last loaded or saved state, not to the built-in defaults.
void SettingsTab::discard_changes() {
  if (snapshot_) load_values(*snapshot_);
}

// Checks the lifetime, writes the file and then moves the baseline. Each failure returns early
// with a dialog, leaving the fields as typed and the changes still marked unsaved.
void SettingsTab::save() {
  auto& prompter = app_.prompter();
  const SettingsValues v = values();
  try {
    validate_cert_ttl(Json(v.cert_ttl));
  } catch (const std::exception& e) {
    prompter.error(this, "Invalid Certificate Lifetime", e.what());
    return;
  }
  // Assigns only the settings this tab shows, onto the configuration handed in at write time, so
  // settings kept elsewhere survive even if they changed since the tab was opened.
  auto apply = [&v](CAConfig& c) {
    if (c.key_source != "aws_kms") c.key_source = v.key_source;  // this tab cannot show aws_kms
    c.key_path = v.key_path;
    c.yubikey_serial = v.device;
    // An empty slot, as when none is selected, is stored as the default "9c".
    c.yubikey_slot = v.slot.empty() ? "9c" : v.slot;
    c.gateway_ws_url = v.gateway_ws_url;
    c.ca_id = v.ca_id;
    c.ca_token = v.ca_token;
    c.tls_insecure = v.tls_insecure;
    c.tls_ca_file = v.tls_ca_file;
    c.cert_ttl = v.cert_ttl;
    c.checkpoint_interval_entries = v.checkpoint_entries;
    c.checkpoint_interval_seconds = v.checkpoint_seconds;
    c.ledger_db_path = v.ledger_db_path;
  };
  // The running configuration changes only once the file is on disk, so a failed write leaves
  // both as they were; the write is ordered with every other configuration writer.
  SharedConfig& shared = *app_.services().config;
  // Fetched beforehand so the error message can name the file if the write throws. On success it
  // is replaced by the path of the configuration that was written.
  std::string path = shared.get().file_path().string();
  try {
    path = shared
               .change_and_write(
                   [&](CAConfig& c) {
                     apply(c);
                     return true;
                   },
                   SharedConfig::OnWriteFailure::drop_change)
               .file_path()
               .string();
  } catch (const std::exception& e) {
    prompter.error(this, "Save Error", "Failed to write " + path + ": " + e.what());
    return;
  }
  // Only reached after a successful write; taken earlier, a failed save would look like a saved
  // one.
  take_snapshot();
  app_.set_status("Settings saved to " + path);
  prompter.info(this, "Settings",
                "Settings saved to:\n" + path +
                    "\n\nRestart the CA Service if you changed key source or gateway URL.");
}

// Resets the gateway, lifetime, checkpoint and database fields only. Key source, key path, device
// and slot stay as they are. loading_ is not set, so the change signals update the marker, and
// nothing is stored until the operator saves.
void SettingsTab::reset_to_defaults() {
  const CAConfig defaults;
  url_->setText(q(defaults.gateway_ws_url));
  ca_id_->setText(q(defaults.ca_id));
  token_->setText(q(defaults.ca_token));
  tls_insecure_->setChecked(defaults.tls_insecure);
  tls_ca_file_->setText(q(defaults.tls_ca_file));
  // The default lifetime is a JSON value too, so it goes through the same conversion as the
  // configured one.
  ttl_->setValue(configured_ttl(defaults.cert_ttl));
  cp_entries_->setValue(static_cast<int>(defaults.checkpoint_interval_entries));
  cp_seconds_->setValue(static_cast<int>(defaults.checkpoint_interval_seconds));
  db_path_->setText(q(defaults.ledger_db_path));
  app_.set_status("Settings reset to defaults (not saved)");
}

// Writes the running CA's public key as one OpenSSH line: key type, base64 of the key blob,
// comment. It uses the key in service now, not the key path or source currently shown in the
// fields.
void SettingsTab::export_public_key() {
  const auto path = app_.prompter().save_file(this, "Export CA Public Key", ".pub");
  if (!path) return;
  try {
    const auto& ca = *app_.services().ca;
    const Bytes blob = ca.public_key_bytes();
    // An empty blob means there is no key to export. Checking before the stream opens keeps an
    // existing file from being truncated for nothing.
    if (blob.empty()) throw ValueError("CA key not initialized");
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << core::ssh_key_type_name(ca.key_type()) << ' ' << base64_encode(blob) << " ca@corvane\n";
    // Closing flushes the buffered text, so a full disk may show up only here. The stream is
    // tested after the close for that reason.
    out.close();
    if (!out) throw ValueError("cannot write " + *path);
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Export Error", e.what());
    return;
  }
  app_.set_status("CA public key exported to " + *path);
  app_.prompter().info(this, "Export Success",
                       "CA public key exported to:\n" + *path +
                           "\n\nAdd this to TrustedUserCAKeys on your SSH servers.");
}

// Creates a key and saves it at the path in the field, even if that path has not been saved as a
// setting. The service goes on using its present key; the new file matters only once the settings
// are saved.
void SettingsTab::generate_file_key() {
  const std::string path = s(key_path_->text());
  if (path.empty()) {
    app_.prompter().warning(this, "Generate Key", "Set a Key Path first.");
    return;
  }
  std::string fingerprint;
  try {
    const auto key = core::FileCertAuthority::generate();
    // The exclusive mode refuses an existing file, which protects a CA key already at that path
    // from being overwritten.
    key.save_to_file(path, std::nullopt, /*exclusive=*/true);
    fingerprint = key.fingerprint();
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) {
      app_.prompter().error(this, "Generate Key",
                            "A key already exists at " + path + ".\nMove or delete it first.");
    } else {
      app_.prompter().error(this, "Generate Key", e.what());
    }
    return;
  } catch (const std::exception& e) {
    app_.prompter().error(this, "Generate Key", e.what());
    return;
  }
  app_.prompter().info(this, "Generate Key",
                       "New key saved. Fingerprint:\n" + fingerprint + "\n\nSave Settings to use it.");
}

// Probes the gateway with the fields as they stand, so settings can be tried before they are
// saved. The probe runs in the background, and the window stays responsive meanwhile.
void SettingsTab::test_connection() {
  // The URL is trimmed, so a field holding only spaces is reported as empty as well.
  const std::string url = s(url_->text()).empty() ? "" : s(url_->text().trimmed());
  if (url.empty()) {
    test_result_->setText("URL is empty");
    test_result_->setStyleSheet(theme::label_color(theme::WARNING));
    return;
  }
  test_result_->setText("Testing...");
  test_result_->setStyleSheet(theme::label_color(theme::MUTED));
  // Stays disabled until the result arrives, so a second click cannot start an overlapping test.
  test_button_->setEnabled(false);
  ProbeSettings probe;
  probe.url = url;
  probe.ca_id = s(ca_id_->text());
  probe.token = SecretString(s(token_->text()));
  probe.tls_insecure = tls_insecure_->isChecked();
  probe.tls_ca_file = s(tls_ca_file_->text());
  // The settings are captured by value, so the background step reads no widgets and later edits do
  // not affect it. Widgets are touched only in the function it returns, which needs the tab to be
  // alive when it is called.
  app_.run_background([this, probe]() -> std::function<void()> {
    const ProbeResult result = probe_gateway(probe);
    return [this, result] {
      test_button_->setEnabled(true);
      test_result_->setText(q(result.message));
      test_result_->setStyleSheet(theme::label_color(result.ok ? theme::SUCCESS : theme::DANGER));
    };
  });
}

}  // namespace ca_service::ui
