/*
 * Lets the operator choose a token and slot, unlock or lock the running CA, and read or generate a
 * key. Listing tokens and checking a slot before generation go through run_background; unlock,
 * lock and read_key call the operations directly. The token and slot chosen here are settings to
 * be saved, while the PIN controls act on the CA that is already running, so a new choice does not
 * change which key signs until a restart. The configured serial stands in for the device choice
 * until a listing has found tokens.
 */
#include "ca_service/ui/yubikey_panel.h"

#include <charconv>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/generate_key_dialog.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
namespace {

// Takes the text up to the first space: "9c (Sign)" gives "9c", a bare "9c" stays as it is, and
// empty text gives an empty code.
std::string slot_code(const QString& text) { return text.section(' ', 0, 0).trimmed().toStdString(); }

std::string device_label(const TokenInfo& token) {
  return std::to_string(token.serial) + " (FW " + token.version + ")";
}

const char* const NOT_AVAILABLE = "YubiKey support is not available in this build";

}  // namespace

// True from firmware 5.7 on. Parts are compared as numbers, so "5.10.0" passes (10 >= 7) while
// "5.4.3" does not, and "6.0" passes on its major number alone. An empty string, one without a
// dot, or a part that is not wholly a number that fits an int answers false, and gen_key then uses
// P-256.
bool firmware_offers_ed25519(const std::string& version) {
  const auto dot = version.find('.');
  if (dot == std::string::npos) return false;
  int major = 0;
  int minor = 0;
  const char* begin = version.data();
  auto a = std::from_chars(begin, begin + dot, major);
  if (a.ec != std::errc() || a.ptr != begin + dot) return false;
  const std::size_t end = version.find('.', dot + 1);
  const char* minor_end = begin + (end == std::string::npos ? version.size() : end);
  auto b = std::from_chars(begin + dot + 1, minor_end, minor);
  if (b.ec != std::errc() || b.ptr != minor_end) return false;
  return major > 5 || (major == 5 && minor >= 7);
}

YubiKeyPanel::YubiKeyPanel(CAApp& app, std::int64_t configured_serial,
                           const std::string& configured_slot, QWidget* parent)
    : QWidget(parent), app_(app), wanted_serial_(configured_serial) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnMinimumWidth(0, 150);

  grid->addWidget(new QLabel("Device:", this), 0, 0);
  auto* device_row = new QHBoxLayout();
  device_ = new QComboBox(this);
  device_->setMinimumWidth(220);
  relist_ = new QPushButton("↻", this);
  relist_->setFixedWidth(36);
  device_row->addWidget(device_);
  device_row->addWidget(relist_);
  device_row->addStretch(1);
  grid->addLayout(device_row, 0, 1);

  grid->addWidget(new QLabel("Slot:", this), 1, 0);
  slot_ = new QComboBox(this);
  slot_->setEditable(true);
  // The box is editable so that setEditText can show the bare code while the list keeps its
  // descriptions; the read-only line stops the operator from typing a slot.
  slot_->lineEdit()->setReadOnly(true);
  slot_->addItems({"9a (Auth)", "9c (Sign)", "9d (Key Mgmt)", "9e (Card)"});
  slot_->setMinimumWidth(140);
  // The device list is still empty here, so this records the serial for later and sets the slot
  // text.
  restore(configured_serial, configured_slot.empty() ? "9c" : configured_slot);
  auto* slot_row = new QHBoxLayout();
  slot_row->addWidget(slot_);
  slot_row->addStretch(1);
  grid->addLayout(slot_row, 1, 1);

  grid->addWidget(new QLabel("PIN:", this), 2, 0);
  auto* pin_row = new QHBoxLayout();
  pin_ = new QLineEdit(this);
  pin_->setEchoMode(QLineEdit::Password);
  pin_->setMaximumWidth(160);
  auto* unlock_button = new QPushButton("Unlock", this);
  auto* lock_button = new QPushButton("Lock", this);
  pin_state_ = new QLabel("🔴 Locked", this);
  pin_row->addWidget(pin_);
  pin_row->addWidget(unlock_button);
  pin_row->addWidget(lock_button);
  pin_row->addSpacing(8);
  pin_row->addWidget(pin_state_);
  pin_row->addStretch(1);
  grid->addLayout(pin_row, 2, 1);

  auto* note = new QLabel("PIN is not stored — re-enter it after each re-plug.", this);
  note->setObjectName("note");
  grid->addWidget(note, 3, 1);

  auto* key_row = new QHBoxLayout();
  auto* read_button = new QPushButton("Read Key", this);
  auto* gen_button = new QPushButton("Gen Key", this);
  key_row->addWidget(read_button);
  key_row->addWidget(gen_button);
  key_row->addStretch(1);
  grid->addLayout(key_row, 4, 1);

  status_ = new QLabel(this);
  status_->setWordWrap(true);
  grid->addWidget(status_, 5, 1);

  // What gets disabled as a group when there are no YubiKey operations; a new control that needs
  // them belongs in this list.
  controls_ = {device_, relist_, slot_, pin_, unlock_button, lock_button, read_button, gen_button};
  connect(relist_, &QPushButton::clicked, this, &YubiKeyPanel::list_devices);
  connect(unlock_button, &QPushButton::clicked, this, &YubiKeyPanel::unlock);
  connect(pin_, &QLineEdit::returnPressed, this, &YubiKeyPanel::unlock);
  connect(lock_button, &QPushButton::clicked, this, &YubiKeyPanel::lock);
  connect(read_button, &QPushButton::clicked, this, &YubiKeyPanel::read_key);
  connect(gen_button, &QPushButton::clicked, this, &YubiKeyPanel::gen_key);
  // Picking an entry puts its full text in the box, so it is cut back to the code: "9d (Key Mgmt)"
  // becomes "9d".
  connect(slot_, &QComboBox::activated, this, [this](int index) {
    slot_->setEditText(q(slot_code(slot_->itemText(index))));
    emit changed();
  });
  // The activated signal comes from the operator's choice and not from setCurrentIndex, so
  // refilling the list or restoring settings does not wipe a typed PIN. A PIN belongs to one
  // token, hence the clearing when another is picked.
  connect(device_, &QComboBox::activated, this, [this] {
    pin_->clear();
    set_status("Selected " + device_->currentText().toStdString(), theme::MUTED);
    update_pin_state();
    emit changed();
  });

  if (!app_.services().yubikey) {
    for (auto* control : controls_) control->setEnabled(false);
    set_status(NOT_AVAILABLE, theme::MUTED);
  }
  update_pin_state();
}

void YubiKeyPanel::set_status(const std::string& text, const QColor& colour) {
  status_->setText(q(text));
  status_->setStyleSheet(theme::label_color(colour));
}

void YubiKeyPanel::list_devices() {
  auto ops = app_.services().yubikey;
  // One listing at a time: listing_ stays set until the result function below has run, whether the
  // listing succeeded or failed.
  if (!ops || listing_) return;
  listing_ = true;
  relist_->setEnabled(false);
  set_status("Looking for YubiKeys...", theme::MUTED);
  // The outer function touches no widget, because Qt allows widgets on the GUI thread alone; it
  // brings back tokens or an error text, and the function it returns updates the panel. Holding
  // ops and ca as shared pointers keeps both alive until the job ends.
  app_.run_background([this, ops, ca = app_.services().ca]() -> std::function<void()> {
    std::vector<TokenInfo> tokens;
    std::string error;
    try {
      tokens = ops->list_devices(*ca);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, tokens, error] {
      listing_ = false;
      // Must be set before fill_devices, which asks selected_serial for the current choice.
      listed_once_ = true;
      relist_->setEnabled(true);
      if (!error.empty()) {
        fill_devices({});
        set_status("YubiKey error: " + error, theme::DANGER);
      } else if (tokens.empty()) {
        fill_devices({});
        set_status("No YubiKey detected", theme::WARNING);
      } else {
        fill_devices(tokens);
        std::string labels;
        for (const auto& token : tokens) labels += (labels.empty() ? "" : ", ") + device_label(token);
        set_status("Found " + std::to_string(tokens.size()) + " device(s): " + labels, theme::SUCCESS);
        update_pin_state();
      }
      // Sent after failed and empty listings too. The selected serial can change without the
      // operator touching anything, for example from the configured token to the first one found,
      // so listeners have to compare again.
      emit listed();
      emit changed();
    };
  });
}

void YubiKeyPanel::fill_devices(const std::vector<TokenInfo>& tokens) {
  // Read before clear() empties the list, so that a relist keeps the same token selected even if
  // its position moved. With serials 111 and 222 and 222 to keep, row 1 is selected; if 222 is
  // gone, row 0 is. An empty list selects nothing.
  const std::int64_t keep = device_->count() > 0 ? selected_serial() : wanted_serial_;
  tokens_ = tokens;
  device_->clear();
  int selected = tokens.empty() ? -1 : 0;
  for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
    device_->addItem(q(device_label(tokens[i])), QVariant::fromValue<qlonglong>(tokens[i].serial));
    if (static_cast<std::int64_t>(tokens[i].serial) == keep) selected = i;
  }
  device_->setCurrentIndex(selected);
}

std::int64_t YubiKeyPanel::selected_serial() const {
  // Before the first listing, and while no token is attached to choose from, the configured
  // token stands: saving other settings with the token unplugged must not drop its serial.
  if (!listed_once_ || device_->count() == 0) return wanted_serial_;
  // Tokens are listed but none is selected; 0 means the first token attached.
  if (device_->currentIndex() < 0) return 0;
  return device_->currentData().toLongLong();
}

std::string YubiKeyPanel::selected_version() const {
  // Rows of the box and entries of tokens_ share their indexes because fill_devices fills both in
  // the same order. Before a listing the version is empty.
  const int index = device_->currentIndex();
  if (index < 0 || index >= static_cast<int>(tokens_.size())) return {};
  return tokens_[index].version;
}

std::string YubiKeyPanel::selected_slot() const {
  const std::string code = slot_code(slot_->currentText());
  return code.empty() ? "9c" : code;
}

// Puts saved values back without emitting changed(). If the serial is not among the listed tokens
// the current row stays, and wanted_serial_ takes effect while the list is empty. The slot is
// shown as given, so pass the code rather than a list entry.
void YubiKeyPanel::restore(std::int64_t serial, const std::string& slot) {
  wanted_serial_ = serial;
  for (int i = 0; i < device_->count(); ++i) {
    if (device_->itemData(i).toLongLong() == serial) device_->setCurrentIndex(i);
  }
  slot_->setEditText(q(slot));
}

void YubiKeyPanel::update_pin_state() {
  // A CA that has failed closed is shown as locked even if it reports itself unlocked.
  const bool unlocked = app_.services().ca->is_unlocked() && !app_.services().ca->is_fail_closed();
  pin_state_->setText(unlocked ? "🟢 Unlocked" : "🔴 Locked");
  pin_state_->setStyleSheet(theme::label_color(unlocked ? theme::SUCCESS : theme::DANGER));
}

void YubiKeyPanel::unlock() {
  auto& prompter = app_.prompter();
  if (pin_->text().isEmpty()) {
    prompter.warning(this, "Unlock", "Enter the PIN first.");
    return;
  }
  auto ops = app_.services().yubikey;
  auto& ca = *app_.services().ca;
  // can_unlock has to be asked before unlock, which throws for a CA that is not lockable.
  if (!ops || !ops->can_unlock(ca)) {
    // The running CA has no PIN (a file key, or the fail-closed CA): switching key source needs
    // a restart, so nothing is unlocked here.
    prompter.error(this, "Unlock",
                   "Unlock failed: the running CA is not a YubiKey CA. Save the settings and "
                   "restart the CA Service to use the YubiKey.");
    update_pin_state();
    return;
  }
  try {
    ops->unlock(ca, SecretString(pin_->text().toStdString()));
  } catch (const std::exception& e) {
    prompter.error(this, "Unlock", std::string("Unlock failed: ") + e.what());
    update_pin_state();
    return;
  }
  update_pin_state();
  app_.set_status("YubiKey PIN unlocked — ready to sign");
}

void YubiKeyPanel::lock() {
  // The typed PIN is wiped first, even when the running CA has nothing to lock.
  pin_->clear();
  auto ops = app_.services().yubikey;
  auto& ca = *app_.services().ca;
  if (ops && ops->can_unlock(ca)) ops->lock(ca);
  update_pin_state();
  app_.set_status("YubiKey PIN cleared from memory");
}

void YubiKeyPanel::read_key() {
  auto ops = app_.services().yubikey;
  if (!ops) return;
  // Before a listing this is the configured serial. If it is the running CA's own token and slot,
  // the answer comes from the CA's key without going to the card.
  const auto serial = static_cast<std::uint32_t>(selected_serial());
  const std::string slot = selected_slot();
  try {
    const SlotKey key = ops->read_public_key(*app_.services().ca, serial, slot);
    set_status("slot " + slot + ": " + key.key_type + ", " + std::to_string(key.length) + "B",
               theme::SUCCESS);
    app_.prompter().info(this, "YubiKey",
                         "Read " + key.key_type + " public key from slot " + slot +
                             ".\nSave settings + restart CA Service to use this key.");
  } catch (const std::exception& e) {
    set_status(std::string("Read failed: ") + e.what(), theme::DANGER);
  }
}

void YubiKeyPanel::gen_key() {
  auto ops = app_.services().yubikey;
  if (!ops) return;
  const auto serial = static_cast<std::uint32_t>(selected_serial());
  const std::string slot = selected_slot();
  // Depends on a listing having filled in the version: with none the answer is false and the
  // dialog is given P-256.
  const bool ed25519 = firmware_offers_ed25519(selected_version());
  // The widgets are read here, before the job starts, so the slot check and the dialog work on the
  // same serial, slot and PIN even if the operator changes the panel meanwhile.
  const SecretString pin(pin_->text().toStdString());
  app_.run_background([this, ops, ca = app_.services().ca, serial, slot, ed25519,
                       pin]() -> std::function<void()> {
    bool occupied = false;
    try {
      ops->read_public_key(*ca, serial, slot);
      // Reached when the read did not throw, meaning the slot already holds a key; the dialog is
      // told so.
      occupied = true;
    } catch (const std::exception&) {
      occupied = false;
    }
    return [this, serial, slot, ed25519, occupied, pin] {
      GenerateKeyDialog dialog(
          app_, this, serial, slot, ed25519, occupied, pin,
          [this](const std::string& slot_used, const std::string& type, std::size_t length) {
            app_.set_status("Generated " + type + " key in slot " + slot_used + " (" +
                            std::to_string(length) + "B)");
            app_.prompter().info(this, "YubiKey",
                                 "Generated new " + type + " key in slot " + slot_used +
                                     ".\n\nPolicies: PIN=ONCE, TOUCH=NEVER\n"
                                     "  → PIN verified once at CA startup, cached by YubiKey\n"
                                     "  → No physical touch needed per sign\n\n"
                                     "Save settings + restart CA Service to use it.");
          });
      dialog.exec();
    };
  });
}

}  // namespace ca_service::ui
