/*
 * Signs certificates with a key held in a YubiKey slot. sign_cert builds the body, has the token
 * sign it through sign_on_token and joins the two. The PIN is kept in memory, and its presence is
 * what "unlocked" means; the token session opens when a signature first needs it and is kept for
 * later ones. pin_mutex_ guards the PIN and session_mutex_ the session; where both are needed,
 * session_mutex_ is taken first.
 */
#include "ca_service/core/custody/yubikey_ca.h"

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> yubikey_ca_log() { return get_logger("ca_service.core.yubikey_ca"); }

class CaLocked : public std::runtime_error {
 public:
  CaLocked() : std::runtime_error(YUBIKEY_LOCKED_MESSAGE) {}
};

}  // namespace

// The PIN is only stored here, not checked against the token. fingerprint_ is computed from
// public_blob_, which therefore has to be declared before it in the class.
YubiKeyCertAuthority::YubiKeyCertAuthority(std::shared_ptr<const YubiKeyClient> client,
                                           std::uint32_t serial, std::string_view slot,
                                           std::optional<SecretString> pin, CAKeyType key_type,
                                           ByteView raw_public_key, ClockFn clock)
    : LockableCertAuthority(std::move(clock)),
      client_(std::move(client)),
      serial_(serial),
      slot_(resolve_slot(slot)),
      key_type_(key_type),
      raw_public_key_(raw_public_key.begin(), raw_public_key.end()),
      public_blob_(encode_ca_public_key(key_type, raw_public_key)),
      fingerprint_(blob_fingerprint(public_blob_)) {
  if (pin && !pin->empty()) pin_ = std::move(*pin);
}

YubiKeyCertAuthority::~YubiKeyCertAuthority() { drop_session(); }

bool YubiKeyCertAuthority::is_unlocked() const {
  std::lock_guard guard(pin_mutex_);
  return !pin_.empty();
}

std::optional<SecretString> YubiKeyCertAuthority::current_pin() const {
  std::lock_guard guard(pin_mutex_);
  if (pin_.empty()) return std::nullopt;
  return pin_;
}

void YubiKeyCertAuthority::forget_pin() {
  std::lock_guard guard(pin_mutex_);
  pin_.clear();
}

bool YubiKeyCertAuthority::has_session() const {
  std::lock_guard guard(session_mutex_);
  return held_.has_value();
}

Bytes YubiKeyCertAuthority::sign_cert(ByteView user_public_key, std::string_view key_id,
                                      const std::vector<std::string>& principals,
                                      std::int64_t valid_seconds) {
  // Spares the work of building a body; sign_on_token checks again, since lock() may run in
  // between.
  if (!is_unlocked()) throw CaLocked();
  const Bytes body = build_cert_body(user_public_key, key_id, principals, valid_seconds,
                                     public_blob_, key_type_, now_unix());
  // Ed25519 gets the whole body, because the scheme hashes the message itself; P-256 signs the
  // 32-byte digest.
  const Bytes signature =
      key_type_ == CAKeyType::ED25519
          ? sign_on_token(slot_.reference, piv::Algorithm::ED25519, body)
          : sign_on_token(slot_.reference, piv::Algorithm::ECCP256, ossl::sha256(body));
  return assemble_certificate(body, wrap_signature(signature, key_type_));
}

PivSlot YubiKeyCertAuthority::other_slot(std::string_view text) const {
  PivSlot slot = resolve_slot(text);
  if (slot.reference == slot_.reference) {
    throw ValueError(fmt::format("PIV slot {} holds the CA key itself", slot.text));
  }
  return slot;
}

SlotPublicKey YubiKeyCertAuthority::read_other_slot_key(std::string_view text) {
  const PivSlot slot = other_slot(text);
  std::lock_guard guard(session_mutex_);
  // The held session is exclusive and would stand in the way of a separate read; with the lock
  // kept to the end, no signature can reopen it meanwhile.
  drop_session();
  return client_->read_public_key(serial_, slot.text);
}

Bytes YubiKeyCertAuthority::sign_p256_digest_in_slot(std::string_view text, ByteView digest) {
  const PivSlot slot = other_slot(text);
  if (!is_unlocked()) throw CaLocked();
  return sign_on_token(slot.reference, piv::Algorithm::ECCP256, digest);
}

void YubiKeyCertAuthority::open_session(const SecretString& pin) {
  OpenToken token = client_->open_token(serial_, piv::ShareMode::EXCLUSIVE);
  // The token's "PIN verified" state lives in this connection; it is reset when it closes.
  token.session->verify_pin(pin);
  // Kept only after the PIN passed, so sign_on_token can use a held session without verifying
  // again.
  held_ = std::move(token);
}

void YubiKeyCertAuthority::drop_session() noexcept {
  // Callers such as unlock hold this mutex already, so it has to be one that the same thread may
  // lock again.
  std::lock_guard guard(session_mutex_);
  try {
    held_.reset();  // closing resets the card; a failure to close changes nothing here
  } catch (...) {
  }
}

Bytes YubiKeyCertAuthority::sign_on_token(std::uint8_t slot, piv::Algorithm algorithm,
                                          ByteView data) {
  std::lock_guard guard(session_mutex_);
  for (int attempt = 0;; ++attempt) {
    // Read under the session lock: a lock() that finished before we got here is honoured.
    const std::optional<SecretString> pin = current_pin();
    if (!pin) throw CaLocked();
    try {
      if (!held_) open_session(*pin);
      return held_->session->sign(slot, algorithm, data);
    } catch (const piv::InvalidPinError& e) {
      drop_session();
      forget_pin();
      yubikey_ca_log()->error(
          "YubiKey rejected the cached PIN — CA locked. Re-enter the PIN in Settings; do NOT "
          "retry blindly.");
      throw invalid_pin_error(e);
    } catch (const std::exception& e) {
      // A first fault may come from a stale session, so the loop opens a new one and tries again;
      // a second goes to the caller, with no session left held.
      drop_session();
      if (attempt > 0) throw;
      yubikey_ca_log()->warn("PIV session fault ({}: {}); reopening once", error_kind(e), e.what());
    }
  }
}

void YubiKeyCertAuthority::unlock(const SecretString& pin) {
  std::lock_guard guard(session_mutex_);
  // The held session owns the card exclusively, and the check needs a connection of its own.
  // Dropping it first costs nothing but a reopen: the next signature opens a session verified
  // with whichever PIN is kept then.
  drop_session();
  client_->verify_pin(serial_, pin);
  // Reached only when the PIN check did not throw; a rejected PIN leaves the earlier one in place.
  std::lock_guard pin_guard(pin_mutex_);
  pin_ = pin;
}

void YubiKeyCertAuthority::lock() {
  // The PIN goes first: in the other order a waiting signature could reopen a session with it
  // after the drop.
  forget_pin();
  drop_session();
}

std::vector<YubiKeyDeviceInfo> YubiKeyCertAuthority::probe_devices() {
  std::lock_guard guard(session_mutex_);
  // The card is held exclusively, so the held session itself is asked. A fault drops it and falls
  // through to the full listing.
  if (held_) {
    try {
      try {
        held_->session->slot_metadata(slot_.reference);
      } catch (const piv::ApduError& e) {
        // Firmware without metadata: any other plain read proves the card still answers.
        if (e.sw() != piv::SW_INS_NOT_SUPPORTED) throw;
        held_->session->version();
      }
      // The token as it was listed when the session opened (its firmware version included).
      YubiKeyDeviceInfo info = held_->info;
      info.serial = serial_;
      return {info};
    } catch (const std::exception& e) {
      yubikey_ca_log()->debug("session probe failed ({}); falling back to enumeration", error_kind(e));
      drop_session();
    }
  }
  return client_->list_devices();
}

}  // namespace ca_service::core
