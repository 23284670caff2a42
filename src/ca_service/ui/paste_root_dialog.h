#pragma once

// The modal "Paste Root Cert (base64)" dialog: takes the base64 text that the phone signer app
// copies and, once it decodes, closes with the certificate bytes.

#include <optional>
#include <string>

#include <QDialog>

#include "ca_service/base/bytes.h"

class QPlainTextEdit;
class QPushButton;

namespace ca_service::ui {

class Prompter;

// White space removed, then strict standard base64. nullopt for text that is empty once the
// white space is gone; throws ValueError for text that does not decode.
std::optional<Bytes> decode_pasted_root(const std::string& text);

class PasteRootDialog : public QDialog {
  Q_OBJECT

 public:
  PasteRootDialog(Prompter& prompter, QWidget* parent);

  // Set once the dialog was accepted.
  const Bytes& data() const { return data_; }
  QPlainTextEdit* text() const { return text_; }
  QPushButton* import_button() const { return import_; }

 private:
  void try_import();

  Prompter& prompter_;
  QPlainTextEdit* text_ = nullptr;
  QPushButton* import_ = nullptr;
  Bytes data_;
};

}  // namespace ca_service::ui
