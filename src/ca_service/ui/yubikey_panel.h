#pragma once

// The YubiKey part of the Settings tab's "CA Key" section: attached tokens, slot, PIN with
// Unlock and Lock of the running CA, Read Key and Gen Key. Device listing and key generation run
// on worker threads. Without YubiKey support the controls are disabled and say so.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "ca_service/ui/yubikey_ops.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ca_service::ui {

class CAApp;

class YubiKeyPanel : public QWidget {
  Q_OBJECT

 public:
  YubiKeyPanel(CAApp& app, std::int64_t configured_serial, const std::string& configured_slot,
               QWidget* parent);

  // Lists the attached tokens on a worker thread; the list, the selection and the status line
  // change when the answer arrives.
  void list_devices();
  void unlock();
  void lock();
  void read_key();
  void gen_key();
  void update_pin_state();

  // The selected token's serial; the configured one while no token is listed.
  std::int64_t selected_serial() const;
  std::string selected_slot() const;
  // Selects the token with this serial when it is listed (else keeps none selected), and the slot.
  void restore(std::int64_t serial, const std::string& slot);
  bool listing() const { return listing_; }

  QComboBox* device() const { return device_; }
  QComboBox* slot() const { return slot_; }
  QLineEdit* pin() const { return pin_; }
  QLabel* pin_state() const { return pin_state_; }
  QLabel* status() const { return status_; }

 signals:
  // A tracked value (device or slot) changed.
  void changed();
  // A device listing finished (successfully or not).
  void listed();

 private:
  void set_status(const std::string& text, const QColor& colour);
  void fill_devices(const std::vector<TokenInfo>& tokens);
  std::string selected_version() const;

  CAApp& app_;
  std::int64_t wanted_serial_;
  bool listing_ = false;
  bool listed_once_ = false;
  std::vector<TokenInfo> tokens_;
  QComboBox* device_ = nullptr;
  QPushButton* relist_ = nullptr;
  QComboBox* slot_ = nullptr;
  QLineEdit* pin_ = nullptr;
  QLabel* pin_state_ = nullptr;
  QLabel* status_ = nullptr;
  std::vector<QWidget*> controls_;
};

// The firmware version's major.minor is at least 5.7 (anything unreadable counts as no).
bool firmware_offers_ed25519(const std::string& version);

}  // namespace ca_service::ui
