#pragma once

// The PIV card application (SP 800-73) with the YubiKey extensions (version, serial, metadata,
// Ed25519 and AES management keys), over one card connection.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "ca_service/base/bytes.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/custody/piv/card_connection.h"

namespace ca_service::core::piv {

// Status words the client tells apart.
inline constexpr std::uint16_t SW_SUCCESS = 0x9000;
inline constexpr std::uint16_t SW_FILE_NOT_FOUND = 0x6A82;
inline constexpr std::uint16_t SW_REFERENCE_NOT_FOUND = 0x6A88;
inline constexpr std::uint16_t SW_SECURITY_STATUS_NOT_SATISFIED = 0x6982;
inline constexpr std::uint16_t SW_AUTH_METHOD_BLOCKED = 0x6983;
inline constexpr std::uint16_t SW_INCORRECT_PARAMETERS = 0x6A80;
inline constexpr std::uint16_t SW_WRONG_P1P2 = 0x6A86;
inline constexpr std::uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;

// The card answered a command with a status word other than success.
class ApduError : public std::runtime_error {
 public:
  ApduError(const std::string& message, std::uint16_t sw) : std::runtime_error(message), sw_(sw) {}
  std::uint16_t sw() const { return sw_; }

 private:
  std::uint16_t sw_;
};

// The card refused the PIN. `attempts_remaining` is what the card reported (0 when blocked).
class InvalidPinError : public ApduError {
 public:
  InvalidPinError(const std::string& message, std::uint16_t sw, std::optional<int> remaining)
      : ApduError(message, sw), attempts_remaining_(remaining) {}
  std::optional<int> attempts_remaining() const { return attempts_remaining_; }

 private:
  std::optional<int> attempts_remaining_;
};

// Key references (slots).
inline constexpr std::uint8_t SLOT_AUTHENTICATION = 0x9A;
inline constexpr std::uint8_t SLOT_CARD_MANAGEMENT = 0x9B;
inline constexpr std::uint8_t SLOT_SIGNATURE = 0x9C;
inline constexpr std::uint8_t SLOT_KEY_MANAGEMENT = 0x9D;
inline constexpr std::uint8_t SLOT_CARD_AUTH = 0x9E;
inline constexpr std::uint8_t PIN_REFERENCE = 0x80;

enum class Algorithm : std::uint8_t {
  TDES = 0x03,
  AES128 = 0x08,
  AES192 = 0x0A,
  AES256 = 0x0C,
  RSA1024 = 0x06,
  RSA2048 = 0x07,
  RSA3072 = 0x05,
  RSA4096 = 0x16,
  ECCP256 = 0x11,
  ECCP384 = 0x14,
  ED25519 = 0xE0,
  X25519 = 0xE1,
};
// "ECCP256", "ED25519", "RSA2048", ... ("0x??" for a value this client does not know).
std::string algorithm_name(Algorithm algorithm);
bool is_rsa(Algorithm algorithm);

enum class PinPolicy : std::uint8_t { DEFAULT = 0, NEVER = 1, ONCE = 2, ALWAYS = 3 };
enum class TouchPolicy : std::uint8_t { DEFAULT = 0, NEVER = 1, ALWAYS = 2, CACHED = 3 };

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool at_least(int ma, int mi, int pa = 0) const {
    return std::tie(major, minor, patch) >= std::tie(ma, mi, pa);
  }
};

// A public key as the card gives it: EC point (0x04 || X || Y) or raw Ed25519/X25519 bytes in
// `point`, RSA modulus and exponent otherwise.
struct PublicKey {
  Algorithm algorithm = Algorithm::ECCP256;
  Bytes point;
  Bytes modulus;
  Bytes exponent;
};
// The card's public key TLVs (tags 86, or 81 and 82) for a key of `algorithm`.
PublicKey parse_public_key(Algorithm algorithm, ByteView tlvs);
Bytes encode_public_key(const PublicKey& key);

struct SlotMetadata {
  Algorithm algorithm = Algorithm::ECCP256;
  PinPolicy pin_policy = PinPolicy::DEFAULT;
  TouchPolicy touch_policy = TouchPolicy::DEFAULT;
  std::optional<PublicKey> public_key;
};

// GET DATA object id of the certificate of a key slot; throws ValueError for other slots.
std::uint32_t certificate_object_id(std::uint8_t slot);

// A PIV session: selects the application on construction and keeps `connection` (which must
// outlive it). Not thread-safe. Card refusals throw ApduError (InvalidPinError for a PIN);
// failures of the link throw CardError.
class PivSession {
 public:
  explicit PivSession(CardConnection& connection);

  Version version();
  std::uint32_t serial();
  // A wrong PIN throws InvalidPinError with the attempts left; a blocked PIN has 0 left.
  void verify_pin(const SecretString& pin);
  // The PIN attempts left, as the card reports them without spending one.
  std::optional<int> pin_attempts_remaining();
  // Slot metadata (firmware 5.3 and later). A slot without key answers SW_REFERENCE_NOT_FOUND.
  SlotMetadata slot_metadata(std::uint8_t slot);
  Algorithm management_key_algorithm();
  // Mutual authentication with the management key; a wrong key throws ApduError.
  void authenticate(Algorithm algorithm, ByteView management_key);
  PublicKey generate_key(std::uint8_t slot, Algorithm algorithm, PinPolicy pin_policy,
                         TouchPolicy touch_policy);
  // ECC: `data` is the digest, the answer a DER ECDSA signature. Ed25519: `data` is the whole
  // message, the answer 64 raw bytes.
  Bytes sign(std::uint8_t slot, Algorithm algorithm, ByteView data);
  // The DER certificate stored for a key slot; SW_FILE_NOT_FOUND when there is none.
  Bytes read_certificate(std::uint8_t slot);
  Bytes get_object(std::uint32_t object_id);

  // One command with chaining of long data and collection of long answers. Throws ApduError
  // for any status word but success.
  Bytes send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data = {});

 private:
  std::uint16_t send_raw(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data,
                         Bytes& answer);

  CardConnection& connection_;
};

}  // namespace ca_service::core::piv
