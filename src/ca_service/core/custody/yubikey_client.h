#pragma once

// The YubiKey token operations that need no CA object: listing attached tokens, opening a PIV
// session on one by serial, reading a slot's public key, checking a PIN and generating a key.
// Each operation opens its own connection and closes it before returning, also on failure;
// closing resets the card, so no verified PIN outlives the operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/custody/piv/card_connection.h"
#include "ca_service/core/custody/piv/piv_session.h"
#include "ca_service/core/signing/ssh_cert.h"

namespace ca_service::core {

// The token is (or may be) attached, but its smart-card interface cannot be reached: the PC/SC
// service is missing or stopped, or another program holds the card exclusively.
class SmartCardUnavailable : public std::runtime_error {
 public:
  SmartCardUnavailable();
};
// The operator help that SmartCardUnavailable carries on this platform.
std::string smart_card_help_text();

// The token answered but the slot holds no key.
class SlotEmpty : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The slot holds a key this CA cannot sign with. Everything that treats SlotEmpty as "no usable
// CA key here" covers it, so callers that tell the two apart must test this one first.
class SlotUnusable : public SlotEmpty {
 public:
  using SlotEmpty::SlotEmpty;
};

// The token refused the PIN (or it was empty). The message names the attempts left when the
// token reported them.
class InvalidYubiKeyPin : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct YubiKeyDeviceInfo {
  std::uint32_t serial = 0;   // 0 when the token reports none
  std::string version;        // "5.7.1"; empty when unknown
  std::string form_factor;    // empty when unknown
  std::string reader;         // the PC/SC reader the token sits in; empty when not known

  bool operator==(const YubiKeyDeviceInfo&) const = default;
};

// A usable CA key read from a slot: Ed25519 raw 32 bytes, or the 65-byte P-256 point.
struct SlotPublicKey {
  CAKeyType key_type = CAKeyType::P256;
  Bytes raw;
};

// The PIV slots a CA key may live in, by their text ("9a", "9c", "9d", "9e").
struct PivSlot {
  std::string text;       // lower case
  std::uint8_t reference;
  std::string_view name;  // "AUTHENTICATION", "SIGNATURE", "KEY_MANAGEMENT", "CARD_AUTH"
};
// Case-insensitive. Throws ValueError "unknown slot: {slot}".
PivSlot resolve_slot(std::string_view text);
// The texts resolve_slot accepts, in slot order ("9a", "9c", "9d", "9e").
std::vector<std::string_view> piv_slot_texts();

// Converts a key the card reported to a CA key. Throws ValueError
// "unsupported YubiKey public key: {type}" for any other kind of key.
SlotPublicKey ca_key_from_piv(const piv::PublicKey& key);
// The same for the key of a DER X.509 certificate.
SlotPublicKey ca_key_from_certificate(ByteView der);

// A PIV session opened on one token. Destroying it closes the connection.
struct OpenToken {
  std::unique_ptr<piv::CardConnection> connection;
  std::unique_ptr<piv::PivSession> session;
  YubiKeyDeviceInfo info;
  piv::Version version;
};

// Thread-safe (it holds only the stack, which is).
class YubiKeyClient {
 public:
  explicit YubiKeyClient(std::shared_ptr<piv::SmartCardStack> stack);

  // Every attached token, in the stack's reader order. Readers whose name does not contain
  // "YubiKey" (any case), empty readers and cards held exclusively elsewhere are left out.
  // Throws SmartCardUnavailable when the smart-card service is missing but a YubiKey is
  // plugged in.
  std::vector<YubiKeyDeviceInfo> list_devices() const;

  // Serial 0 opens the first token listed. Errors: "no YubiKey found — is it plugged in?",
  // "YubiKey with serial {serial} not found", SmartCardUnavailable; link errors propagate.
  OpenToken open_token(std::uint32_t serial, piv::ShareMode mode) const;

  // Needs no PIN. SlotEmpty "PIV slot {slot} holds no key", SlotUnusable for other keys.
  SlotPublicKey read_public_key(std::uint32_t serial, std::string_view slot) const;

  // Returns when the PIN is right (which resets the token's counter); a wrong one costs one
  // attempt and throws InvalidYubiKeyPin. The PIN is not kept.
  void verify_pin(std::uint32_t serial, const SecretString& pin) const;

  // Generates a key in the slot and returns its raw public key. Policies: "never", "once",
  // "always" (PIN) and "never", "always", "cached" (touch), in any case. No certificate is
  // written to the slot.
  Bytes generate_key(std::uint32_t serial, std::string_view slot, ByteView management_key,
                     const SecretString& pin, CAKeyType key_type = CAKeyType::P256,
                     std::string_view pin_policy = "once",
                     std::string_view touch_policy = "never") const;

  const std::shared_ptr<piv::SmartCardStack>& stack() const { return stack_; }

 private:
  std::shared_ptr<piv::SmartCardStack> stack_;
};

// The InvalidYubiKeyPin for a PIN the token refused.
InvalidYubiKeyPin invalid_pin_error(const piv::InvalidPinError& error);

// The short name of an error's kind for log lines ("CardAbsent", "ApduError", ...).
std::string error_kind(const std::exception& error);

}  // namespace ca_service::core
