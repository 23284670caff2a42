/*
 * Turns pasted base64 text into certificate bytes and keeps the dialog open until that succeeds.
 * Import runs try_import(), which decodes through decode_pasted_root(), stores the bytes and only
 * then accepts; Cancel rejects and leaves data_ empty.
 */
#include "ca_service/ui/paste_root_dialog.h"

#include <cctype>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ca_service/ui/prompter.h"
#include "ca_service/ui/theme.h"

namespace ca_service::ui {

std::optional<Bytes> decode_pasted_root(const std::string& text) {
  std::string compact;
  for (char c : text) {
    // isspace() is undefined for negative values, so bytes above 127, as in pasted UTF-8, need the
    // cast where char is signed.
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  if (compact.empty()) return std::nullopt;
  return base64_decode_strict(compact);
}

PasteRootDialog::PasteRootDialog(Prompter& prompter, QWidget* parent)
    : QDialog(parent), prompter_(prompter) {
  setWindowTitle("Paste Root Cert (base64)");
  setModal(true);
  resize(560, 320);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(
      "Paste the base64 string copied from Tessaly →\nSigner detail → Copy Root Cert (base64):", this));
  text_ = new QPlainTextEdit(this);
  theme::use_fixed_font(*text_);
  layout->addWidget(text_, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  import_ = new QPushButton("Import", this);
  auto* cancel = new QPushButton("Cancel", this);
  import_->setDefault(true);
  buttons->addWidget(import_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(import_, &QPushButton::clicked, this, &PasteRootDialog::try_import);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void PasteRootDialog::try_import() {
  std::optional<Bytes> decoded;
  try {
    // Three outcomes: a throw reports the error and keeps the pasted text for correction, nullopt
    // (nothing but white space) returns silently with the dialog still open, and bytes close it.
    decoded = decode_pasted_root(text_->toPlainText().toStdString());
  } catch (const std::exception&) {
    prompter_.error(this, "Paste failed",
                    "Not valid base64. Copy the full string from Tessaly without extra characters.");
    return;
  }
  if (!decoded) return;
  // Stored before accept(), which ends the modal loop, so that a caller finds data() filled.
  data_ = std::move(*decoded);
  accept();
}

}  // namespace ca_service::ui
