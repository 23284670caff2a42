/*
 * Turns the PC/SC smart-card layer into token operations for the CA: finding tokens, opening a PIV
 * session, reading a slot's key, checking a PIN and generating a key. Reading, checking and
 * generating go through open_token, which lists the tokens, connects to the chosen one and
 * confirms its serial again on the new session. Keys from slot metadata, from a certificate or
 * from key generation are reduced to the two kinds the CA accepts, Ed25519 and P-256. Card errors
 * the operator can act on are translated into SmartCardUnavailable, SlotEmpty, SlotUnusable or
 * InvalidYubiKeyPin; others propagate as they are.
 */
#include "ca_service/core/custody/yubikey_client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> yubikey_client_log() { return get_logger("ca_service.core.yubikey_client"); }

std::string lower_text(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a Yubico USB device (vendor 1050) is plugged in, as far as the kernel tells us. Used
// only to word the error when the smart-card service is missing.
bool yubico_usb_device_present() {
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, so the answer is then false.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    // Entries without an idVendor file leave the stream failed, and the extraction below is then
    // false, so they are skipped.
    std::ifstream vendor(entry.path() / "idVendor");
    std::string id;
    if (vendor >> id && id == "1050") return true;
  }
  return false;
}

std::string version_text(const piv::Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// The order here is the order piv_slot_texts reports. The texts must stay lower case, because
// resolve_slot lowers its input before comparing.
const PivSlot kSlots[] = {
    {"9a", piv::SLOT_AUTHENTICATION, "AUTHENTICATION"},
    {"9c", piv::SLOT_SIGNATURE, "SIGNATURE"},
    {"9d", piv::SLOT_KEY_MANAGEMENT, "KEY_MANAGEMENT"},
    {"9e", piv::SLOT_CARD_AUTH, "CARD_AUTH"},
};

// An unknown word throws rather than falling back to a default, so a typing error cannot quietly
// produce a key with another policy.
piv::PinPolicy parse_pin_policy(std::string_view text) {
  const std::string p = lower_text(text);
  if (p == "never") return piv::PinPolicy::NEVER;
  if (p == "once") return piv::PinPolicy::ONCE;
  if (p == "always") return piv::PinPolicy::ALWAYS;
  throw ValueError(fmt::format("unknown PIN policy: {}", text));
}

piv::TouchPolicy parse_touch_policy(std::string_view text) {
  const std::string p = lower_text(text);
  if (p == "never") return piv::TouchPolicy::NEVER;
  if (p == "always") return piv::TouchPolicy::ALWAYS;
  if (p == "cached") return piv::TouchPolicy::CACHED;
  throw ValueError(fmt::format("unknown touch policy: {}", text));
}

// Used only to word the error for a refused key. RSA is tested first, so its key sizes share one
// name.
std::string piv_key_type_name(const piv::PublicKey& key) {
  if (piv::is_rsa(key.algorithm)) return "RSAPublicKey";
  switch (key.algorithm) {
    case piv::Algorithm::ECCP384: return "EllipticCurvePublicKey (secp384r1)";
    case piv::Algorithm::X25519: return "X25519PublicKey";
    default: return piv::algorithm_name(key.algorithm);
  }
}

}  // namespace

SmartCardUnavailable::SmartCardUnavailable() : std::runtime_error(smart_card_help_text()) {}

std::string smart_card_help_text() {
#if defined(__linux__)
  return "YubiKey found, but its PIV (smart-card) interface is unreachable. On Linux this needs "
         "the PC/SC service (pcscd), which is NOT bundled with the app:\n"
         "  Debian/Ubuntu:  sudo apt install pcscd libccid\n"
         "  Fedora/RHEL:    sudo dnf install pcsc-lite pcsc-lite-ccid\n"
         "  Arch:           sudo pacman -S pcsclite ccid\n"
         "Then run: sudo systemctl enable --now pcscd.socket, re-plug the YubiKey, and restart "
         "the CA. (Windows and macOS include PC/SC — this affects Linux only.)";
#else
  return "YubiKey found, but its PIV (smart-card) interface is unreachable. Make sure no other "
         "application (e.g. GPG/scdaemon or another PIV tool) is holding the card exclusively, "
         "then re-plug it and restart the CA.";
#endif
}

// Returns a copy of the table entry, so the caller gets the lower-case text whatever it passed:
// "9A" yields the entry whose text is "9a".
PivSlot resolve_slot(std::string_view text) {
  const std::string key = lower_text(text);
  for (const auto& slot : kSlots) {
    if (slot.text == key) return slot;
  }
  throw ValueError(fmt::format("unknown slot: {}", text));
}

// The views point into the static table, so they stay valid after the returned vector is gone.
std::vector<std::string_view> piv_slot_texts() {
  std::vector<std::string_view> texts;
  for (const auto& slot : kSlots) texts.emplace_back(slot.text);
  return texts;
}

// An Ed25519 key whose point is not exactly 32 bytes fails the first test and ends at the throw,
// like any unsupported kind.
SlotPublicKey ca_key_from_piv(const piv::PublicKey& key) {
  if (key.algorithm == piv::Algorithm::ED25519 && key.point.size() == 32) {
    return {CAKeyType::ED25519, key.point};
  }
  if (key.algorithm == piv::Algorithm::ECCP256) {
    // Parsing checks that the point lies on the curve; the CA keeps the uncompressed form.
    const ossl::EvpPkey pkey = ossl::p256_public_from_point(key.point);
    return {CAKeyType::P256, ossl::p256_uncompressed_point(pkey.get())};
  }
  throw ValueError("unsupported YubiKey public key: " + piv_key_type_name(key));
}

SlotPublicKey ca_key_from_certificate(ByteView der) {
  // d2i_X509 advances the pointer it is given, so it works on this local copy.
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw ValueError(ossl::last_error("slot certificate is not DER X.509"));
  // The key is borrowed from the certificate: it must not be freed here, and it is valid only
  // while cert lives.
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) throw ValueError(ossl::last_error("slot certificate has no public key"));
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return {CAKeyType::ED25519, ossl::ed25519_raw_public(key)};
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      // If no name is obtained, len stays 0 and the empty name matches neither spelling below, so
      // the key is refused.
      EVP_PKEY_get_group_name(key, group, sizeof group, &len);
      const std::string_view name(group, len);
      // OpenSSL knows this curve under both names, so either one must be accepted.
      if (name == "prime256v1" || name == "P-256") {
        return {CAKeyType::P256, ossl::p256_uncompressed_point(key)};
      }
      throw ValueError(fmt::format("unsupported YubiKey public key: EllipticCurvePublicKey ({})", name));
    }
    case EVP_PKEY_RSA:
      throw ValueError("unsupported YubiKey public key: RSAPublicKey");
    default:
      throw ValueError(fmt::format("unsupported YubiKey public key: {}", EVP_PKEY_get0_type_name(key)));
  }
}

InvalidYubiKeyPin invalid_pin_error(const piv::InvalidPinError& error) {
  // Three cases: no count reported gives the bare message, 0 says the PIN is blocked, and for
  // example 2 gives "2 attempt(s) left".
  const auto left = error.attempts_remaining();
  if (!left) return InvalidYubiKeyPin("Invalid YubiKey PIN.");
  if (*left == 0) {
    return InvalidYubiKeyPin(
        "Invalid YubiKey PIN. (the PIN is blocked - unblock it with the PUK before the CA can "
        "sign)");
  }
  return InvalidYubiKeyPin(fmt::format(
      "Invalid YubiKey PIN. ({} attempt(s) left before the YubiKey blocks the PIN)", *left));
}

// The first match wins, so a derived class must be tested before its base: SlotUnusable is also a
// SlotEmpty and would be logged as one if the two lines were swapped. A type not tested here is
// logged as "RuntimeError".
std::string error_kind(const std::exception& error) {
  if (dynamic_cast<const piv::CardServiceUnavailable*>(&error)) return "CardServiceUnavailable";
  if (dynamic_cast<const piv::CardAbsent*>(&error)) return "CardAbsent";
  if (dynamic_cast<const piv::CardBusy*>(&error)) return "CardBusy";
  if (dynamic_cast<const piv::CardError*>(&error)) return "CardError";
  if (dynamic_cast<const piv::InvalidPinError*>(&error)) return "InvalidPinError";
  if (dynamic_cast<const piv::ApduError*>(&error)) return "ApduError";
  if (dynamic_cast<const SmartCardUnavailable*>(&error)) return "SmartCardUnavailable";
  if (dynamic_cast<const SlotUnusable*>(&error)) return "SlotUnusable";
  if (dynamic_cast<const SlotEmpty*>(&error)) return "SlotEmpty";
  if (dynamic_cast<const InvalidYubiKeyPin*>(&error)) return "InvalidYubiKeyPin";
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  return "RuntimeError";
}

YubiKeyClient::YubiKeyClient(std::shared_ptr<piv::SmartCardStack> stack) : stack_(std::move(stack)) {}

// Opens each matching reader in turn with a shared connection that lasts for one loop pass. A busy
// or absent card drops only its own reader, while errors not caught here end the whole listing.
std::vector<YubiKeyDeviceInfo> YubiKeyClient::list_devices() const {
  std::vector<std::string> readers;
  try {
    readers = stack_->list_readers();
  } catch (const piv::CardServiceUnavailable&) {
    // A missing service is an error only when a Yubico device is plugged in; without one, the
    // result is the same as having no token.
    if (yubico_usb_device_present()) throw SmartCardUnavailable();
    return {};
  }
  std::vector<YubiKeyDeviceInfo> devices;
  for (const auto& reader : readers) {
    if (lower_text(reader).find("yubikey") == std::string::npos) continue;
    std::unique_ptr<piv::CardConnection> connection;
    try {
      connection = stack_->connect(reader, piv::ShareMode::SHARED);
    } catch (const piv::CardAbsent&) {
      continue;  // a reader without a token in it
    } catch (const piv::CardBusy& e) {
      yubikey_client_log()->debug("YubiKey reader '{}' is held by another connection; not listed ({})", reader, e.what());
      continue;
    }
    YubiKeyDeviceInfo info;
    info.reader = reader;
    try {
      piv::PivSession session(*connection);
      info.version = version_text(session.version());
      try {
        // This inner try keeps the version already read: a token that refuses only the serial is
        // still listed, with serial 0.
        info.serial = session.serial();
      } catch (const piv::ApduError&) {
        info.serial = 0;  // firmware before 5 does not report a serial through PIV
      }
    } catch (const piv::ApduError& e) {
      // The token is still listed after this, with serial 0 and whatever was filled in before the
      // refusal, unlike a pulled one, which is skipped.
      yubikey_client_log()->debug("YubiKey in '{}' answered no PIV information ({})", reader, e.what());
    } catch (const piv::CardAbsent&) {
      continue;  // pulled while we looked
    }
    devices.push_back(std::move(info));
  }
  return devices;
}

// The serial cannot be asked of a reader without connecting, so the token is found through
// list_devices, whose connections are closed by then, and its reader is opened again in the
// requested mode.
OpenToken YubiKeyClient::open_token(std::uint32_t serial, piv::ShareMode mode) const {
  const auto devices = list_devices();
  if (devices.empty()) throw std::runtime_error("no YubiKey found — is it plugged in?");
  // Serial 0 means "any", so it takes the first listed token without comparing serials.
  const auto it = serial == 0 ? devices.begin()
                              : std::find_if(devices.begin(), devices.end(),
                                             [&](const auto& d) { return d.serial == serial; });
  if (it == devices.end()) throw std::runtime_error(fmt::format("YubiKey with serial {} not found", serial));
  OpenToken token;
  token.info = *it;
  try {
    token.connection = stack_->connect(it->reader, mode);
  } catch (const piv::CardBusy&) {
    // A busy card and a stopped service both reach the operator as the same help text.
    throw SmartCardUnavailable();
  } catch (const piv::CardServiceUnavailable&) {
    throw SmartCardUnavailable();
  }
  // The session is built on the heap-held connection, whose address does not change when the token
  // is moved to the caller. In OpenToken the connection is declared first, so the session is
  // destroyed before it.
  token.session = std::make_unique<piv::PivSession>(*token.connection);
  token.version = token.session->version();
  // The reader may have been given another token since it was listed.
  if (serial != 0) {
    // Stays 0 when the token refuses to report a serial. As the requested serial is not 0 here,
    // that counts as a mismatch and the token is refused.
    std::uint32_t actual = 0;
    try {
      actual = token.session->serial();
    } catch (const piv::ApduError&) {
    }
    if (actual != serial) throw std::runtime_error(fmt::format("YubiKey with serial {} not found", serial));
  }
  return token;
}

// Asks for slot metadata first and falls back to the slot's certificate. The fallback runs only
// when metadata gave no key: a metadata key of an unsupported kind is reported as SlotUnusable
// without looking at the certificate.
SlotPublicKey YubiKeyClient::read_public_key(std::uint32_t serial, std::string_view slot_text) const {
  const PivSlot slot = resolve_slot(slot_text);
  OpenToken token = open_token(serial, piv::ShareMode::SHARED);
  std::optional<piv::PublicKey> key;
  try {
    key = token.session->slot_metadata(slot.reference).public_key;
    // Thrown only to reach the catch just below, so that missing metadata and metadata without a
    // key take the same path to the certificate.
    if (!key) throw ValueError("metadata carries no public key");
  } catch (const std::exception& e) {
    yubikey_client_log()->debug("slot metadata not available ({}); trying cert", e.what());
  }
  try {
    if (key) return ca_key_from_piv(*key);
    Bytes der;
    try {
      der = token.session->read_certificate(slot.reference);
    } catch (const piv::ApduError& e) {
      // Only "file not found" means an empty slot. Any other status is passed on, so a card fault
      // is not mistaken for a free slot.
      if (e.sw() == piv::SW_FILE_NOT_FOUND) {
        throw SlotEmpty(fmt::format("PIV slot {} holds no key", slot.text));
      }
      throw;
    }
    return ca_key_from_certificate(der);
  } catch (const ValueError& e) {
    // Both conversions above signal an unsupported key with ValueError. SlotEmpty is not a
    // ValueError, so it leaves this block unchanged.
    throw SlotUnusable(fmt::format("PIV slot {} holds a key this CA cannot use ({})", slot.text, e.what()));
  }
}

void YubiKeyClient::verify_pin(std::uint32_t serial, const SecretString& pin) const {
  // Refused before a token is opened, so an empty PIN does not cost one of the token's attempts.
  if (pin.empty()) throw InvalidYubiKeyPin("Invalid YubiKey PIN. (empty PIN)");
  // Exclusive access keeps other programs off the card while the PIN is verified on it.
  OpenToken token = open_token(serial, piv::ShareMode::EXCLUSIVE);
  try {
    token.session->verify_pin(pin);
  } catch (const piv::InvalidPinError& e) {
    throw invalid_pin_error(e);
  }
}

// The order of steps is deliberate: arguments are checked before the token is opened, then
// firmware, management key and PIN, and only then is the slot written. A failure in any of these
// checks leaves the slot as it was.
Bytes YubiKeyClient::generate_key(std::uint32_t serial, std::string_view slot_text,
                                  ByteView management_key, const SecretString& pin,
                                  CAKeyType key_type, std::string_view pin_policy,
                                  std::string_view touch_policy) const {
  const PivSlot slot = resolve_slot(slot_text);
  const piv::Algorithm algorithm =
      key_type == CAKeyType::ED25519 ? piv::Algorithm::ED25519 : piv::Algorithm::ECCP256;
  const piv::PinPolicy pin_p = parse_pin_policy(pin_policy);
  const piv::TouchPolicy touch_p = parse_touch_policy(touch_policy);

  OpenToken token = open_token(serial, piv::ShareMode::EXCLUSIVE);
  // Firmware 5.4, for example, is refused here for Ed25519, while a P-256 request skips the test.
  if (key_type == CAKeyType::ED25519 && !token.version.at_least(5, 7)) {
    throw ValueError(fmt::format(
        "Ed25519 requires YubiKey firmware 5.7+ (got {}.{}). Use P-256 instead.",
        token.version.major, token.version.minor));
  }
  // This default holds when the token cannot name its algorithm; the type must match the card's
  // management key for authentication to succeed.
  piv::Algorithm management = piv::Algorithm::TDES;
  try {
    management = token.session->management_key_algorithm();
  } catch (const piv::ApduError&) {
    // Firmware without metadata has a triple-DES management key.
  }
  // PIV cards generate keys only after management key authentication, and that state belongs to
  // this session, so it cannot be done on another connection.
  token.session->authenticate(management, management_key);
  try {
    token.session->verify_pin(pin);
  } catch (const piv::InvalidPinError& e) {
    throw invalid_pin_error(e);
  }
  const piv::PublicKey generated = token.session->generate_key(slot.reference, algorithm, pin_p, touch_p);
  // The card answers with the bare key; its size tells which kind it made.
  const std::string returned = generated.point.size() == 65   ? "ECCP256"
                               : generated.point.size() == 32 ? "ED25519"
                                                              : "an unknown key";
  // The strings above must be spelled exactly as algorithm_name spells them, or a correct key
  // would be refused. By now the slot has already been written.
  if (returned != piv::algorithm_name(algorithm)) {
    throw ValueError(fmt::format("YubiKey returned {} but {} was requested", returned,
                                 piv::algorithm_name(algorithm)));
  }
  // The conversion also checks that a P-256 point lies on the curve, so the caller gets a raw key
  // in the form the CA keeps.
  const SlotPublicKey key = ca_key_from_piv(generated);
  return key.raw;
}

}  // namespace ca_service::core
