#pragma once

// The CA record key held in a PIV slot of the CA's own YubiKey (permchain_record_key =
// "yubikey:<slot>"). The private key never leaves the token.

#include <memory>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service {

// Signs through the YubiKey CA it is built on: that CA's PIV session, its session lock and its
// PIN (this object never holds or logs a PIN). The card admits one exclusive connection, so the
// record key and the CA key take turns under the one lock instead of opening the card twice;
// a lock() of the CA (by the operator or the presence watchdog) stops both.
//
// Thread-safe (the CA serialises every card access). Keeps the CA alive for its own lifetime.
class PivRecordSigner final : public chain::RecordSigner {
 public:
  // Reads the slot's public key once, now. ValueError, naming the slot and the reason, when the
  // slot is unknown, is the CA key's own slot, holds no key, holds a key other than P-256, or
  // cannot be read.
  static std::unique_ptr<PivRecordSigner> open(std::shared_ptr<core::YubiKeyCertAuthority> ca,
                                               std::string_view slot);

  // SignerUnavailable, naming the slot and the reason, whenever the token cannot give a
  // signature: the CA is locked, the PIN was refused, the token is gone or the card fails. A
  // signature that does not verify under public_key_raw() (the slot's key was replaced since
  // start-up) is never returned.
  Bytes sign(ByteView canonical) const override;
  Bytes public_key_raw() const override { return public_raw_; }
  const std::string& slot() const { return slot_; }

 private:
  PivRecordSigner(std::shared_ptr<core::YubiKeyCertAuthority> ca, std::string slot,
                  Bytes public_raw);

  const std::shared_ptr<core::YubiKeyCertAuthority> ca_;
  const std::string slot_;
  const Bytes public_raw_;
};

}  // namespace ca_service
