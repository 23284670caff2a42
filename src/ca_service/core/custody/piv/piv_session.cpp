/*
 * Speaks the PIV command set over a card connection: it builds APDUs, sends them and decodes the
 * TLV answers. Operations go through send, which turns a failing status word into ApduError,
 * except the two PIN calls, which use send_raw because they read the attempt count out of the
 * status. send_raw splits long commands and joins long answers, so the code above it deals in
 * whole values. Constructing the session selects the application, and what the card then grants, a
 * verified PIN or an authenticated management key, lives in the card rather than in this object.
 */
#include "ca_service/core/custody/piv/piv_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/custody/piv/tlv.h"

namespace ca_service::core::piv {
namespace {

constexpr std::uint8_t INS_VERIFY = 0x20;
constexpr std::uint8_t INS_GENERATE = 0x47;
constexpr std::uint8_t INS_AUTHENTICATE = 0x87;
constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
constexpr std::uint8_t INS_GET_DATA = 0xCB;
constexpr std::uint8_t INS_GET_METADATA = 0xF7;
constexpr std::uint8_t INS_GET_SERIAL = 0xF8;
constexpr std::uint8_t INS_GET_VERSION = 0xFD;

// The most GET RESPONSE commands one answer may take. The largest PIV object is a few KiB, a
// dozen pieces of 256 bytes; a card that keeps answering 61xx past this is refused.
constexpr int MAX_GET_RESPONSES = 1024;

constexpr std::uint8_t PIV_AID[] = {0xA0, 0x00, 0x00, 0x03, 0x08};

constexpr std::uint32_t TAG_DYN_AUTH = 0x7C;
constexpr std::uint32_t TAG_AUTH_WITNESS = 0x80;
constexpr std::uint32_t TAG_AUTH_CHALLENGE = 0x81;
constexpr std::uint32_t TAG_AUTH_RESPONSE = 0x82;
constexpr std::uint32_t TAG_GEN_TEMPLATE = 0xAC;
// Shares its value with the witness tag without conflict: this one counts only inside the generate
// template 0xAC, the other only inside 0x7C.
constexpr std::uint32_t TAG_GEN_ALGORITHM = 0x80;
constexpr std::uint32_t TAG_GEN_PIN_POLICY = 0xAA;
constexpr std::uint32_t TAG_GEN_TOUCH_POLICY = 0xAB;
constexpr std::uint32_t TAG_PUBLIC_KEY = 0x7F49;
constexpr std::uint32_t TAG_OBJECT_ID = 0x5C;
constexpr std::uint32_t TAG_OBJECT_DATA = 0x53;
constexpr std::uint32_t TAG_CERTIFICATE = 0x70;
constexpr std::uint32_t TAG_CERT_INFO = 0x71;
constexpr std::uint32_t TAG_META_ALGORITHM = 0x01;
constexpr std::uint32_t TAG_META_POLICY = 0x02;
constexpr std::uint32_t TAG_META_PUBLIC_KEY = 0x04;
constexpr std::uint32_t TAG_META_RETRIES = 0x06;

std::string_view sw_text(std::uint16_t sw) {
  switch (sw) {
    case SW_FILE_NOT_FOUND: return "file not found";
    case SW_REFERENCE_NOT_FOUND: return "reference data not found";
    case SW_SECURITY_STATUS_NOT_SATISFIED: return "security status not satisfied";
    case SW_AUTH_METHOD_BLOCKED: return "authentication method blocked";
    case SW_INCORRECT_PARAMETERS: return "incorrect parameters in the data field";
    case SW_WRONG_P1P2: return "incorrect parameters P1-P2";
    case SW_INS_NOT_SUPPORTED: return "instruction not supported";
    case 0x6E00: return "class not supported";
    case 0x6700: return "wrong length";
    case 0x6A84: return "not enough memory";
    default: return "card error";
  }
}

[[noreturn]] void throw_sw(std::uint8_t ins, std::uint16_t sw) {
  throw ApduError(fmt::format("PIV command 0x{:02X} failed with status {:04X} ({})", ins, sw,
                              sw_text(sw)),
                  sw);
}

// Big-endian and always three bytes: 0x5FC105 becomes 5F C1 05, and bits above the low 24 are
// dropped.
Bytes object_id_bytes(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id)};
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

const EVP_CIPHER* block_cipher(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::TDES: return EVP_des_ede3_ecb();
    case Algorithm::AES128: return EVP_aes_128_ecb();
    case Algorithm::AES192: return EVP_aes_192_ecb();
    case Algorithm::AES256: return EVP_aes_256_ecb();
    default: throw ValueError("not a management key algorithm: " + algorithm_name(algorithm));
  }
}

}  // namespace

std::string algorithm_name(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::TDES: return "TDES";
    case Algorithm::AES128: return "AES128";
    case Algorithm::AES192: return "AES192";
    case Algorithm::AES256: return "AES256";
    case Algorithm::RSA1024: return "RSA1024";
    case Algorithm::RSA2048: return "RSA2048";
    case Algorithm::RSA3072: return "RSA3072";
    case Algorithm::RSA4096: return "RSA4096";
    case Algorithm::ECCP256: return "ECCP256";
    case Algorithm::ECCP384: return "ECCP384";
    case Algorithm::ED25519: return "ED25519";
    case Algorithm::X25519: return "X25519";
  }
  // Reached when a byte the card reported matches no enumerator; the enum's fixed underlying type
  // lets it hold such a value.
  return fmt::format("0x{:02X}", static_cast<unsigned>(algorithm));
}

bool is_rsa(Algorithm algorithm) {
  return algorithm == Algorithm::RSA1024 || algorithm == Algorithm::RSA2048 ||
         algorithm == Algorithm::RSA3072 || algorithm == Algorithm::RSA4096;
}

// The TLVs do not name the key type, so `algorithm` decides which tags are required: RSA needs
// both modulus and exponent, the others need the point. Other tags are ignored.
PublicKey parse_public_key(Algorithm algorithm, ByteView tlvs) {
  const auto items = tlv_parse(tlvs);
  PublicKey key;
  key.algorithm = algorithm;
  if (is_rsa(algorithm)) {
    auto n = tlv_find(items, 0x81);
    auto e = tlv_find(items, 0x82);
    if (!n || !e) throw ValueError("RSA public key without modulus or exponent");
    key.modulus = std::move(*n);
    key.exponent = std::move(*e);
  } else {
    auto point = tlv_find(items, 0x86);
    if (!point) throw ValueError("public key without point");
    key.point = std::move(*point);
  }
  return key;
}

Bytes encode_public_key(const PublicKey& key) {
  if (is_rsa(key.algorithm)) return concat(tlv_encode(0x81, key.modulus), tlv_encode(0x82, key.exponent));
  return tlv_encode(0x86, key.point);
}

std::uint32_t certificate_object_id(std::uint8_t slot) {
  switch (slot) {
    case SLOT_AUTHENTICATION: return 0x5FC105;
    case SLOT_SIGNATURE: return 0x5FC10A;
    case SLOT_KEY_MANAGEMENT: return 0x5FC10B;
    case SLOT_CARD_AUTH: return 0x5FC101;
    default: throw ValueError(fmt::format("no certificate object for slot {:02x}", slot));
  }
}

// P1 0x04 selects by application identifier. This has to be the first command, since the later
// ones are meant for the selected application; a refusal throws here and no session comes into
// being.
PivSession::PivSession(CardConnection& connection) : connection_(connection) {
  send(INS_SELECT, 0x04, 0x00, PIV_AID);
}

// Returns the final status word instead of throwing, and leaves in `answer` the data without
// status bytes. Link failures and answers too short to hold a status still throw.
std::uint16_t PivSession::send_raw(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                   ByteView data, Bytes& answer) {
  answer.clear();
  // Command chaining: every block but the last carries CLA 0x10 and at most 255 bytes.
  std::size_t offset = 0;
  Bytes response;
  // The body runs at least once, so a command without data still goes out, as header and Le alone.
  // With 300 bytes of data it runs twice: 255 bytes with CLA 0x10, then 45 with CLA 0x00.
  do {
    const std::size_t chunk = std::min<std::size_t>(255, data.size() - offset);
    const bool last = offset + chunk == data.size();
    Bytes apdu = {static_cast<std::uint8_t>(last ? 0x00 : 0x10), ins, p1, p2};
    if (chunk > 0) {
      apdu.push_back(static_cast<std::uint8_t>(chunk));
      apdu.insert(apdu.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                  data.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    }
    apdu.push_back(0x00);  // Le: up to 256 bytes
    response = connection_.transmit(apdu);
    OPENSSL_cleanse(apdu.data(), apdu.size());  // may carry a PIN or key material
    offset += chunk;
    if (response.size() < 2) throw CardError("card answered with fewer than two bytes");
    const std::uint16_t sw = static_cast<std::uint16_t>((response[response.size() - 2] << 8) |
                                                        response.back());
    // A refusal in mid-chain ends the command: the remaining blocks are not sent and `answer`
    // stays empty.
    if (!last && sw != SW_SUCCESS) return sw;
  } while (offset < data.size());

  // Long answers come in pieces: 61 xx means more is waiting for GET RESPONSE.
  for (int get_responses = 0;; ++get_responses) {
    const std::uint16_t sw = static_cast<std::uint16_t>((response[response.size() - 2] << 8) |
                                                        response.back());
    answer.insert(answer.end(), response.begin(), response.end() - 2);
    if ((sw >> 8) != 0x61) return sw;
    // The counter holds the GET RESPONSE commands already sent, so exactly 1024 go out before the
    // refusal.
    if (get_responses == MAX_GET_RESPONSES) {
      throw CardError(fmt::format(
          "card answer still continues after {} GET RESPONSE commands; refused as endless",
          MAX_GET_RESPONSES));
    }
    // The low status byte becomes Le: 61 20 asks for 32 more bytes, and 61 00 for 256, since Le 00
    // means 256.
    const std::uint8_t get_response[] = {0x00, INS_GET_RESPONSE, 0x00, 0x00,
                                         static_cast<std::uint8_t>(sw & 0xFF)};
    response = connection_.transmit(get_response);
    if (response.size() < 2) throw CardError("card answered with fewer than two bytes");
  }
}

Bytes PivSession::send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data) {
  Bytes answer;
  const std::uint16_t sw = send_raw(ins, p1, p2, data, answer);
  if (sw != SW_SUCCESS) throw_sw(ins, sw);
  return answer;
}

Version PivSession::version() {
  const Bytes v = send(INS_GET_VERSION, 0, 0);
  if (v.size() < 3) throw ValueError("malformed version answer");
  return {v[0], v[1], v[2]};
}

// Big-endian: 00 BC 61 4E reads as 12345678.
std::uint32_t PivSession::serial() {
  const Bytes s = send(INS_GET_SERIAL, 0, 0);
  if (s.size() != 4) throw ValueError("malformed serial answer");
  return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) |
         s[3];
}

void PivSession::verify_pin(const SecretString& pin) {
  const std::string_view text = pin.reveal();
  // Checked before anything is sent, so a PIN of impossible length costs no attempt. The remaining
  // count is unset because the card was not asked.
  if (text.empty() || text.size() > 8) {
    throw InvalidPinError("PIN must be 1 to 8 characters", SW_INCORRECT_PARAMETERS, std::nullopt);
  }
  // The card expects a fixed eight-byte field, so a shorter PIN is filled up with 0xFF: six digits
  // are followed by FF FF.
  Bytes padded(8, 0xFF);
  std::copy(text.begin(), text.end(), padded.begin());
  Bytes answer;
  const std::uint16_t sw = send_raw(INS_VERIFY, 0x00, PIN_REFERENCE, padded, answer);
  // Wiped before the status is examined, because the failure branches below leave by throwing.
  OPENSSL_cleanse(padded.data(), padded.size());
  if (sw == SW_SUCCESS) return;
  // Status 63 Cx carries the attempts left in its low four bits: 63C2 means two.
  if ((sw & 0xFFF0) == 0x63C0) {
    throw InvalidPinError("wrong PIN", sw, static_cast<int>(sw & 0x0F));
  }
  if (sw == SW_AUTH_METHOD_BLOCKED) throw InvalidPinError("PIN is blocked", sw, 0);
  throw_sw(INS_VERIFY, sw);
}

// An empty result means the count is unknown: it covers any status other than 63Cx and blocked,
// not only success.
std::optional<int> PivSession::pin_attempts_remaining() {
  // An empty VERIFY asks for the state without spending an attempt.
  Bytes answer;
  const std::uint16_t sw = send_raw(INS_VERIFY, 0x00, PIN_REFERENCE, {}, answer);
  if ((sw & 0xFFF0) == 0x63C0) return static_cast<int>(sw & 0x0F);
  if (sw == SW_AUTH_METHOD_BLOCKED) return 0;
  return std::nullopt;  // already verified in this session: the card does not say
}

// Only the algorithm is mandatory. Without a two-byte policy element both policies stay DEFAULT,
// and without a public key element `public_key` stays empty; a key element that lacks its required
// tags throws.
SlotMetadata PivSession::slot_metadata(std::uint8_t slot) {
  const auto items = tlv_parse(send(INS_GET_METADATA, 0x00, slot));
  SlotMetadata meta;
  const auto algorithm = tlv_find(items, TAG_META_ALGORITHM);
  if (!algorithm || algorithm->size() != 1) throw ValueError("metadata without algorithm");
  meta.algorithm = static_cast<Algorithm>((*algorithm)[0]);
  if (const auto policy = tlv_find(items, TAG_META_POLICY); policy && policy->size() == 2) {
    meta.pin_policy = static_cast<PinPolicy>((*policy)[0]);
    meta.touch_policy = static_cast<TouchPolicy>((*policy)[1]);
  }
  if (const auto key = tlv_find(items, TAG_META_PUBLIC_KEY)) {
    meta.public_key = parse_public_key(meta.algorithm, *key);
  }
  return meta;
}

Algorithm PivSession::management_key_algorithm() {
  const auto items = tlv_parse(send(INS_GET_METADATA, 0x00, SLOT_CARD_MANAGEMENT));
  const auto algorithm = tlv_find(items, TAG_META_ALGORITHM);
  if (!algorithm || algorithm->size() != 1) throw ValueError("metadata without algorithm");
  return static_cast<Algorithm>((*algorithm)[0]);
}

namespace {

// Encrypts or decrypts whole blocks in one go. Padding is off, so the output is as long as the
// input and a partial block fails.
Bytes ecb_block(Algorithm algorithm, ByteView key, ByteView block, bool encrypt) {
  const EVP_CIPHER* cipher = block_cipher(algorithm);
  // OpenSSL reads as many key bytes as the cipher needs and never learns the buffer's size, so a
  // short key must be stopped here.
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
    throw ValueError(fmt::format("management key must be {} bytes for {}",
                                 EVP_CIPHER_get_key_length(cipher), algorithm_name(algorithm)));
  }
  ossl::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(block.size() + 32);
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, block.data(), static_cast<int>(block.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    throw ValueError(ossl::last_error("management key cipher failed"));
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

}  // namespace

// Each side proves the key to the other: the card checks our decryption of its witness, and we
// check its encryption of our random challenge. The challenge is fresh on each call, so an earlier
// answer cannot serve again.
void PivSession::authenticate(Algorithm algorithm, ByteView management_key) {
  const auto mode = static_cast<std::uint8_t>(algorithm);
  // Step 1: the card sends a witness encrypted under the management key.
  const Bytes request = tlv_encode(TAG_DYN_AUTH, tlv_encode(TAG_AUTH_WITNESS, {}));
  const Bytes first = send(INS_AUTHENTICATE, mode, SLOT_CARD_MANAGEMENT, request);
  const Bytes witness = tlv_find(tlv_parse(tlv_unwrap(first, TAG_DYN_AUTH)), TAG_AUTH_WITNESS)
                            .value_or(Bytes{});
  const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(block_cipher(algorithm)));
  // Also catches a missing witness, which was turned into an empty value above. The block is 8
  // bytes for TDES and 16 for AES.
  if (witness.size() != block) throw ValueError("malformed management key witness");
  // Step 2: we prove the key by decrypting it, and challenge the card in turn.
  const Bytes challenge = ossl::random_bytes(block);
  const Bytes proof = concat(tlv_encode(TAG_AUTH_WITNESS, ecb_block(algorithm, management_key, witness, false)),
                             tlv_encode(TAG_AUTH_CHALLENGE, challenge));
  const Bytes second = send(INS_AUTHENTICATE, mode, SLOT_CARD_MANAGEMENT, tlv_encode(TAG_DYN_AUTH, proof));
  const auto answer = tlv_find(tlv_parse(tlv_unwrap(second, TAG_DYN_AUTH)), TAG_AUTH_RESPONSE);
  const Bytes expected = ecb_block(algorithm, management_key, challenge, true);
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers; its
  // run time does not depend on where they differ.
  if (!answer || answer->size() != expected.size() ||
      CRYPTO_memcmp(answer->data(), expected.data(), expected.size()) != 0) {
    throw ValueError("card failed to prove the management key");
  }
}

PublicKey PivSession::generate_key(std::uint8_t slot, Algorithm algorithm, PinPolicy pin_policy,
                                   TouchPolicy touch_policy) {
  Bytes spec = tlv_encode(TAG_GEN_ALGORITHM, Bytes{static_cast<std::uint8_t>(algorithm)});
  // A DEFAULT policy is left out of the template, so the card applies its own.
  if (pin_policy != PinPolicy::DEFAULT) {
    spec = concat(spec, tlv_encode(TAG_GEN_PIN_POLICY, Bytes{static_cast<std::uint8_t>(pin_policy)}));
  }
  if (touch_policy != TouchPolicy::DEFAULT) {
    spec = concat(spec, tlv_encode(TAG_GEN_TOUCH_POLICY, Bytes{static_cast<std::uint8_t>(touch_policy)}));
  }
  const Bytes answer = send(INS_GENERATE, 0x00, slot, tlv_encode(TAG_GEN_TEMPLATE, spec));
  return parse_public_key(algorithm, tlv_unwrap(answer, TAG_PUBLIC_KEY));
}

// The empty response element asks the card for its result, and the challenge element carries the
// input, which is passed on as given. The inner headers take 6 of the 65535 bytes the template may
// hold, so `data` above 65529 bytes throws ValueError before anything is sent.
Bytes PivSession::sign(std::uint8_t slot, Algorithm algorithm, ByteView data) {
  const Bytes request = tlv_encode(
      TAG_DYN_AUTH, concat(tlv_encode(TAG_AUTH_RESPONSE, {}), tlv_encode(TAG_AUTH_CHALLENGE, data)));
  const Bytes answer = send(INS_AUTHENTICATE, static_cast<std::uint8_t>(algorithm), slot, request);
  auto signature = tlv_find(tlv_parse(tlv_unwrap(answer, TAG_DYN_AUTH)), TAG_AUTH_RESPONSE);
  if (!signature || signature->empty()) throw ValueError("card answered without a signature");
  return std::move(*signature);
}

Bytes PivSession::get_object(std::uint32_t object_id) {
  // The object is named in the data field, not in P1 and P2, which stay at 3F FF: 0x5FC105 goes
  // out as 5C 03 5F C1 05.
  const Bytes answer = send(INS_GET_DATA, 0x3F, 0xFF, tlv_encode(TAG_OBJECT_ID, object_id_bytes(object_id)));
  return tlv_unwrap(answer, TAG_OBJECT_DATA);
}

Bytes PivSession::read_certificate(std::uint8_t slot) {
  const auto items = tlv_parse(get_object(certificate_object_id(slot)));
  // A non-zero first byte of the info element marks the certificate as compressed; a missing or
  // empty element counts as uncompressed.
  if (const auto info = tlv_find(items, TAG_CERT_INFO); info && !info->empty() && (*info)[0] != 0) {
    throw ValueError("compressed certificates are not supported");
  }
  auto cert = tlv_find(items, TAG_CERTIFICATE);
  if (!cert || cert->empty()) throw ValueError("certificate object without certificate");
  return std::move(*cert);
}

}  // namespace ca_service::core::piv
