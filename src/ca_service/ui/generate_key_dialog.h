#pragma once

// The modal "Generate YubiKey Key" dialog: key type, fixed slot policies, management key and
// PIN, then the generation on a worker thread. The success action runs on the window's thread.

#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "ca_service/base/secret.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace ca_service::ui {

class CAApp;

// (slot, key type text, public key length).
using GenerateSuccess = std::function<void(const std::string&, const std::string&, std::size_t)>;

class GenerateKeyDialog : public QDialog {
  Q_OBJECT

 public:
  GenerateKeyDialog(CAApp& app, QWidget* parent, std::uint32_t serial, std::string slot,
                    bool ed25519_offered, bool slot_occupied, const SecretString& pin,
                    GenerateSuccess on_success);

  void generate();

  QComboBox* key_type() const { return key_type_; }
  QLineEdit* management_key() const { return management_key_; }
  QLineEdit* pin() const { return pin_; }

 private:
  CAApp& app_;
  std::uint32_t serial_;
  std::string slot_;
  GenerateSuccess on_success_;
  QComboBox* key_type_ = nullptr;
  QLineEdit* management_key_ = nullptr;
  QLineEdit* pin_ = nullptr;
  QPushButton* generate_ = nullptr;
};

}  // namespace ca_service::ui
