/*
 * Collects the settings for a new YubiKey key and has the key generated for the serial and slot
 * fixed at construction. generate() checks the fields on the window's thread, hands copies of the
 * values to a background task, and gets a follow-up function back on the window's thread. That
 * follow-up either reports the error and leaves the dialog open, or calls on_success_ and accepts
 * the dialog.
 */
#include "ca_service/ui/generate_key_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "ca_service/base/bytes.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/qt_text.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {
// The caller decides whether Ed25519 is offered and whether the slot is occupied; the dialog does
// not ask the device. An occupied slot brings up a warning but does not block the generation.
GenerateKeyDialog::GenerateKeyDialog(CAApp& app, QWidget* parent, std::uint32_t serial,
                                     std::string slot, bool ed25519_offered, bool slot_occupied,
                                     const SecretString& pin, GenerateSuccess on_success)
    : QDialog(parent), app_(app), serial_(serial), slot_(std::move(slot)),
      on_success_(std::move(on_success)) {
  setWindowTitle("Generate YubiKey Key");
  setModal(true);
  resize(560, 520);
  auto* layout = new QVBoxLayout(this);

  auto* heading = new QLabel(q("YubiKey " + std::to_string(serial_) + " — slot " + slot_), this);
  heading->setObjectName("sectionTitle");
  layout->addWidget(heading);
  if (slot_occupied) {
    auto* warning = new QLabel(
        q("⚠ Slot " + slot_ + " already contains a key. Generating will OVERWRITE it."), this);
    warning->setStyleSheet(theme::label_color(theme::WARNING, true));
    warning->setWordWrap(true);
    layout->addWidget(warning);
  }

  // One grid for every labelled field, so the fields line up under each other.
  auto* form = new QGridLayout();
  form->setColumnMinimumWidth(0, 150);
  form->setColumnStretch(1, 1);
  form->setVerticalSpacing(8);
  auto add_field = [this, form](int row, const char* label, QWidget* field) {
    form->addWidget(new QLabel(label, this), row, 0);
    form->addWidget(field, row, 1);
  };
  key_type_ = new QComboBox(this);
  // The second argument is the item's data, which generate() compares. The visible label differs
  // between the two cases and must not be used for that.
  key_type_->addItem(ed25519_offered ? "Ed25519" : "Ed25519 (needs FW ≥ 5.7)", "ed25519");
  key_type_->addItem("P-256", "p256");
  if (ed25519_offered) {
    key_type_->setCurrentIndex(0);
  } else {
    if (auto* model = qobject_cast<QStandardItemModel*>(key_type_->model())) {
      // The entry stays visible but cannot be picked, so the user sees why it is missing as a
      // choice. P-256 is then selected, since index 0 would otherwise remain current.
      model->item(0)->setEnabled(false);
    }
    key_type_->setCurrentIndex(1);
  }
  add_field(0, "Key Type:", key_type_);

  auto* policies = new QGroupBox("Slot Policies", this);
  auto* policies_layout = new QVBoxLayout(policies);
  // These lines are plain labels; the policies are not passed to generate_key().
  for (const char* line : {"PIN policy:  ONCE   (verified at startup, cached until power cycle)",
                           "Touch policy: NEVER  (no physical touch needed per sign)"}) {
    auto* label = new QLabel(line, policies);
    theme::use_fixed_font(*label);
    policies_layout->addWidget(label);
  }
  form->addWidget(policies, 1, 0, 1, 2);

  management_key_ = new QLineEdit(
      QString::fromStdString(app_.services().config->get().yubikey_default_management_key), this);
  management_key_->setEchoMode(QLineEdit::Password);
  add_field(2, "Management Key (hex):", management_key_);
  auto* note = new QLabel("Default for fresh YubiKeys shown above. Clear and enter yours if changed.", this);
  note->setObjectName("note");
  note->setWordWrap(true);
  form->addWidget(note, 3, 1);
  // The length is passed explicitly, so the conversion does not depend on a terminating zero.
  pin_ = new QLineEdit(QString::fromUtf8(pin.reveal().data(), static_cast<qsizetype>(pin.reveal().size())), this);
  pin_->setEchoMode(QLineEdit::Password);
  add_field(4, "PIV PIN:", pin_);
  layout->addLayout(form);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  generate_ = new QPushButton("Generate", this);
  auto* cancel = new QPushButton("Cancel", this);
  buttons->addWidget(generate_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(generate_, &QPushButton::clicked, this, &GenerateKeyDialog::generate);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Each check returns before the button is disabled, so after a message the user can correct the
// field and press Generate again.
void GenerateKeyDialog::generate() {
  auto& prompter = app_.prompter();
  const std::string mgmt_hex = management_key_->text().trimmed().toStdString();
  if (mgmt_hex.empty()) {
    prompter.error(this, "Generate", "Management key required");
    return;
  }
  // Unlike the management key, the PIN is not trimmed: spaces are passed on as typed.
  if (pin_->text().isEmpty()) {
    prompter.error(this, "Generate", "PIN required");
    return;
  }
  Bytes management_key;
  try {
    // Only the hex form is checked here. A key of the wrong length is not caught at this point.
    management_key = hex_decode(mgmt_hex);
  } catch (const std::exception&) {
    prompter.error(this, "Generate", "Management key must be hex");
    return;
  }
  auto ops = app_.services().yubikey;
  if (!ops) {
    prompter.error(this, "Generate failed", "YubiKey support is not available");
    return;
  }
  const bool ed25519 = key_type_->currentData().toString() == "ed25519";
  SecretString pin(pin_->text().toStdString());
  // Blocks a second generation while this one runs; the follow-up below undoes this and the cursor
  // on success and on failure.
  generate_->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // Cancel still works during the generation, so the dialog may be destroyed before the result
  // arrives. QPointer then turns null, and the follow-up returns without touching it.
  QPointer<GenerateKeyDialog> self(this);
  // The task works on copies of the values and does not read the widgets, which belong to the
  // window's thread.
  app_.run_background([self, ops, serial = serial_, slot = slot_, management_key, pin,
                       ed25519]() -> std::function<void()> {
    std::optional<SlotKey> key;
    std::string error;
    try {
      key = ops->generate_key(serial, slot, management_key, pin, ed25519);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [self, key, error] {
      if (!self) return;
      self->unsetCursor();
      self->generate_->setEnabled(true);
      if (!key) {
        // The dialog stays open with its entries, so the user can change them and try again.
        self->app_.prompter().error(self, "Generate failed", error);
        return;
      }
      // Called before accept(), so the caller's action has finished by the time the dialog closes.
      if (self->on_success_) self->on_success_(self->slot_, key->key_type, key->length);
      self->accept();
    };
  });
}

}  // namespace ca_service::ui
