#pragma once

// The CA whose private key never leaves a YubiKey PIV slot. The PIN is held only in memory:
// present means unlocked. It is forgotten on lock(), when the token rejects it, and when the
// presence watchdog sees the token go.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/secret.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/custody/yubikey_client.h"

namespace ca_service::core {

// A CA that signs only while an operator secret unlocks it.
class LockableCertAuthority : public CertAuthority {
 public:
  // Checks the PIN on the token, then keeps it. A failure leaves the kept PIN as it was and
  // propagates (InvalidYubiKeyPin for a wrong PIN).
  virtual void unlock(const SecretString& pin) = 0;
  // Forgets the PIN and ends any session that carries the token's verified state. Never fails.
  virtual void lock() = 0;
  // The attached tokens, without competing with the CA's own hold on its card.
  virtual std::vector<YubiKeyDeviceInfo> probe_devices() = 0;

 protected:
  using CertAuthority::CertAuthority;
};

inline constexpr const char* YUBIKEY_LOCKED_MESSAGE =
    "CA is locked — the YubiKey PIN has not been entered since the token was last plugged in. "
    "Open the CA app → Settings → YubiKey and enter the PIN to unlock signing.";

// Thread-safe. One re-entrant session lock guards the held PIV session: signing (with the CA
// key or another slot's key), reading another slot, lock(), unlock() (its session part) and
// probe_devices() take it, so a probe never opens the card while a signature runs and a lock
// never tears a session down under one. The PIN has its own small lock; lock() clears it
// before waiting for the session lock, so a signature already running finishes and the next
// one finds the CA locked.
class YubiKeyCertAuthority final : public LockableCertAuthority {
 public:
  // Touches no token. `pin` present (and not empty) makes the CA unlocked; it is checked on the
  // token only when the first signature opens a session.
  YubiKeyCertAuthority(std::shared_ptr<const YubiKeyClient> client, std::uint32_t serial,
                       std::string_view slot, std::optional<SecretString> pin,
                       CAKeyType key_type, ByteView raw_public_key, ClockFn clock = system_now);
  ~YubiKeyCertAuthority() override;

  // Refuses with YUBIKEY_LOCKED_MESSAGE without touching the token while locked. A PIN the
  // token rejects locks the CA and throws InvalidYubiKeyPin; any other fault drops the session
  // and retries once on a new one.
  Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                  const std::vector<std::string>& principals,
                  std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) override;
  Bytes public_key_bytes() const override { return public_blob_; }
  std::string fingerprint() const override { return fingerprint_; }
  CAKeyType key_type() const override { return key_type_; }
  bool is_unlocked() const override;
  std::uint32_t serial() const override { return serial_; }
  const std::string& slot() const { return slot_.text; }

  void unlock(const SecretString& pin) override;
  void lock() override;
  // While a session is held: one plain read through it (never a PIN attempt) and, when it
  // answers, this CA's token alone. Otherwise (or when the read fails) the client's listing.
  std::vector<YubiKeyDeviceInfo> probe_devices() override;

  // Whether a PIV session is held right now (for tests and diagnostics).
  bool has_session() const;

  // Another key of this CA's token (the permission chain's record key), used through this CA's
  // own session, session lock and PIN: the card is held exclusively by one connection, so a
  // second signer on the same token must share it rather than open its own.
  //
  // The public key of `slot` (metadata, else its certificate), read without a PIN. Takes the
  // session lock and ends a held session first, since the read needs a connection of its own.
  // Throws ValueError for an unknown slot or this CA's own slot, and the errors of
  // YubiKeyClient::read_public_key.
  SlotPublicKey read_other_slot_key(std::string_view slot);
  // A DER ECDSA signature of `digest` (a SHA-256) by the P-256 key in `slot`, with the same
  // rules as sign_cert: refused while locked, a rejected PIN locks the CA, any other fault
  // reopens the session once. Throws ValueError for an unknown slot or this CA's own slot.
  Bytes sign_p256_digest_in_slot(std::string_view slot, ByteView digest);

 private:
  PivSlot other_slot(std::string_view text) const;
  Bytes sign_on_token(std::uint8_t slot, piv::Algorithm algorithm, ByteView data);
  void open_session(const SecretString& pin);
  void drop_session() noexcept;
  std::optional<SecretString> current_pin() const;
  void forget_pin();

  const std::shared_ptr<const YubiKeyClient> client_;
  const std::uint32_t serial_;
  const PivSlot slot_;
  const CAKeyType key_type_;
  const Bytes raw_public_key_;
  const Bytes public_blob_;
  const std::string fingerprint_;

  mutable std::mutex pin_mutex_;
  SecretString pin_;  // empty: locked

  mutable std::recursive_mutex session_mutex_;
  std::optional<OpenToken> held_;
};

}  // namespace ca_service::core
