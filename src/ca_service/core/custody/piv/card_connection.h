#pragma once

// The smart-card stack as the PIV client sees it: readers by name, and a connection to the card
// in one of them that carries one APDU in and one response out. PC/SC implements it for real
// tokens; tests substitute cards that speak the same protocol.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/bytes.h"

namespace ca_service::core::piv {

// A failure of the smart-card stack or of the link to the card (not a status word of the card).
// `code` is the stack's own error code (a PC/SC SCARD_* value), 0 when there is none.
class CardError : public std::runtime_error {
 public:
  CardError(const std::string& message, long code = 0) : std::runtime_error(message), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

// The smart-card service itself is missing or stopped (pcscd not running).
class CardServiceUnavailable : public CardError {
 public:
  using CardError::CardError;
};

// The reader holds no card, or the card was removed or reset under an open connection.
class CardAbsent : public CardError {
 public:
  using CardError::CardError;
};

// Another connection holds the card exclusively.
class CardBusy : public CardError {
 public:
  using CardError::CardError;
};

// One open connection to the card in one reader. Not thread-safe: one user at a time.
// Closing an exclusive connection (destruction) resets the card, so no security state
// established in it (a verified PIN, an authenticated management key) outlives it; PIN and
// management-key work therefore always runs on exclusive connections. Closing a shared
// connection leaves the card as it is, so plain reads never disturb other programs.
class CardConnection {
 public:
  virtual ~CardConnection() = default;
  // Sends one command APDU and returns the whole response, status word included.
  // Throws CardError (CardAbsent when the card went away).
  virtual Bytes transmit(ByteView apdu) = 0;
};

enum class ShareMode { SHARED, EXCLUSIVE };

class SmartCardStack {
 public:
  virtual ~SmartCardStack() = default;
  // Every reader the stack knows, in its own order. Throws CardServiceUnavailable or CardError.
  virtual std::vector<std::string> list_readers() = 0;
  // Connects to the card in `reader`. Throws CardAbsent (no card), CardBusy (held exclusively
  // elsewhere), CardServiceUnavailable or CardError.
  virtual std::unique_ptr<CardConnection> connect(const std::string& reader, ShareMode mode) = 0;
};

}  // namespace ca_service::core::piv
