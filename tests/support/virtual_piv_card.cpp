/*
 * Plays a PIV smart card in memory: it takes raw command APDUs and answers with data and a
 * two-byte status word, using real OpenSSL keys. A command is parsed, joined with earlier chained
 * fragments and passed to a handler, and a long answer is handed out in pieces. Handlers share
 * session state (application selected, PIN verified, management key proven), so a client must
 * select first, verify the PIN before most signatures and authenticate before writing or
 * generating. Tests set up keys, PINs and certificates directly and read counters back. The public
 * calls that touch changing state take one mutex, and the handlers run with it held.
 */
#include "support/virtual_piv_card.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

#include "ca_service/core/custody/piv/tlv.h"
#include "ca_service/core/custody/yubikey_client.h"

namespace ca_service::testing {
namespace {

using piv::Algorithm;

constexpr std::uint16_t SW_OK = 0x9000;
constexpr std::uint8_t PIV_AID[] = {0xA0, 0x00, 0x00, 0x03, 0x08};

Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool is_key_slot(std::uint8_t slot) {
  return slot == 0x9A || slot == 0x9C || slot == 0x9D || slot == 0x9E;
}

std::uint8_t slot_ref(std::string_view text) { return core::resolve_slot(text).reference; }

// OpenSSL allocates the number, so it is handed to an owner before the copy, which could throw.
// The result is big-endian without leading zeros.
Bytes bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA parameter");
  ossl::Bignum owned(bn);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The fallbacks matter: an RSA size not listed counts as RSA2048, and a key that is neither
// Ed25519 nor RSA counts as P-256 unless it has 384 bits.
Algorithm algorithm_of(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return Algorithm::ED25519;
    case EVP_PKEY_RSA:
      switch (EVP_PKEY_get_bits(key)) {
        case 1024: return Algorithm::RSA1024;
        case 3072: return Algorithm::RSA3072;
        case 4096: return Algorithm::RSA4096;
        default: return Algorithm::RSA2048;
      }
    default:
      return EVP_PKEY_get_bits(key) == 384 ? Algorithm::ECCP384 : Algorithm::ECCP256;
  }
}

// The first call only asks for the length, the second fills the buffer. An uncompressed P-256
// point takes 65 bytes: 04, then 32 for X and 32 for Y.
Bytes ec_point(const EVP_PKEY* key) {
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len);
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &len) != 1) {
    throw std::runtime_error("EC point");
  }
  out.resize(len);
  return out;
}

// Padding is off, so the output is as long as the input and the input must be a whole number of
// cipher blocks. The 32 spare bytes are only working room and are cut off at the end.
Bytes ecb(Algorithm algorithm, ByteView key, ByteView block, bool encrypt) {
  const EVP_CIPHER* cipher = algorithm == Algorithm::TDES     ? EVP_des_ede3_ecb()
                             : algorithm == Algorithm::AES128 ? EVP_aes_128_ecb()
                             : algorithm == Algorithm::AES192 ? EVP_aes_192_ecb()
                                                              : EVP_aes_256_ecb();
  ossl::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(block.size() + 32);
  int len = 0;
  int tail = 0;
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &len, block.data(), static_cast<int>(block.size()));
  EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::size_t block_size(Algorithm algorithm) { return algorithm == Algorithm::TDES ? 8 : 16; }

// A bare private-key operation: the caller has already padded the block to the modulus size, and
// no digest or padding is added here.
Bytes rsa_raw(EVP_PKEY* key, ByteView block) {
  ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, block.data(), block.size()) != 1) {
    throw std::runtime_error(ossl::last_error("RSA sign"));
  }
  Bytes out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, block.data(), block.size()) != 1) {
    throw std::runtime_error(ossl::last_error("RSA sign"));
  }
  out.resize(len);
  return out;
}

}  // namespace

ossl::EvpPkey make_slot_key(SlotKeyKind kind) {
  switch (kind) {
    case SlotKeyKind::P256: return ossl::generate_p256();
    case SlotKeyKind::ED25519: return ossl::generate_ed25519();
    case SlotKeyKind::RSA2048: return ossl::EvpPkey(EVP_RSA_gen(2048));
    case SlotKeyKind::P384: return ossl::EvpPkey(EVP_EC_gen("P-384"));
  }
  throw std::logic_error("key kind");
}

Bytes self_signed_certificate(EVP_PKEY* key) {
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("virtual piv"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Ed25519 does its own hashing, and OpenSSL refuses to sign with it when a digest is named.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key, md) <= 0) throw std::runtime_error(ossl::last_error("X509_sign"));
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  const int len = i2d_X509(cert.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// These 24 bytes fit both Triple DES and AES-192, so one default serves either algorithm.
// do_metadata compares the current key with it to report whether the default is still in use.
Bytes default_management_key() {
  return {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
}

// The version decides what the card can do: a 5.4 card has metadata but a Triple DES management
// key, while from 5.7 the key is AES-192.
VirtualPivCard::VirtualPivCard(std::uint32_t serial, piv::Version version)
    : serial_(serial),
      version_(version),
      management_algorithm_(version.at_least(5, 7) ? Algorithm::AES192 : Algorithm::TDES),
      management_key_(default_management_key()) {
  metadata_supported_ = version.at_least(5, 3);
}

void VirtualPivCard::set_pin(std::string pin, int retries) {
  std::lock_guard guard(mutex_);
  pin_ = std::move(pin);
  pin_retries_ = pin_remaining_ = retries;
}

// Changes only what is left, not the limit. With 0 the PIN is blocked and even the right one is
// refused, until this or set_pin raises the count again.
void VirtualPivCard::set_pin_attempts_remaining(int remaining) {
  std::lock_guard guard(mutex_);
  pin_remaining_ = remaining;
}

void VirtualPivCard::set_management_key(Algorithm algorithm, Bytes key) {
  std::lock_guard guard(mutex_);
  management_algorithm_ = algorithm;
  management_key_ = std::move(key);
}

// Makes a new key and replaces whatever the slot held. The raw public key is returned for P-256
// and Ed25519 only; for the other kinds the result is empty. A certificate stored for the slot is
// left as it was.
Bytes VirtualPivCard::put_key(std::string_view slot, SlotKeyKind kind, piv::PinPolicy pin_policy,
                              piv::TouchPolicy touch_policy) {
  Slot entry;
  // The key is made before the lock is taken, so slow RSA generation does not hold up other
  // threads.
  entry.key = make_slot_key(kind);
  entry.algorithm = algorithm_of(entry.key.get());
  entry.pin_policy = pin_policy;
  entry.touch_policy = touch_policy;
  Bytes raw;
  if (kind == SlotKeyKind::P256) raw = ec_point(entry.key.get());
  if (kind == SlotKeyKind::ED25519) raw = ossl::ed25519_raw_public(entry.key.get());
  std::lock_guard guard(mutex_);
  slots_[slot_ref(slot)] = std::move(entry);
  return raw;
}

// The stored object is the certificate (70), an info byte of 0 for "not compressed" (71) and an
// empty check field (FE). The outer 53 wrapper is left out, because do_get_data adds it on
// reading.
void VirtualPivCard::put_certificate(std::string_view slot, ByteView der) {
  const Bytes object = cat(cat(piv::tlv_encode(0x70, der), piv::tlv_encode(0x71, Bytes{0})),
                           piv::tlv_encode(0xFE, {}));
  std::lock_guard guard(mutex_);
  objects_[piv::certificate_object_id(slot_ref(slot))] = object;
}

void VirtualPivCard::set_metadata_supported(bool supported) {
  std::lock_guard guard(mutex_);
  metadata_supported_ = supported;
}

int VirtualPivCard::pin_attempts_remaining() const {
  std::lock_guard guard(mutex_);
  return pin_remaining_;
}

int VirtualPivCard::pin_verifications() const {
  std::lock_guard guard(mutex_);
  return verifications_;
}

int VirtualPivCard::signatures() const {
  std::lock_guard guard(mutex_);
  return signatures_;
}

int VirtualPivCard::slot_reads() const {
  std::lock_guard guard(mutex_);
  return slot_reads_;
}

bool VirtualPivCard::pin_verified() const {
  std::lock_guard guard(mutex_);
  return pin_verified_;
}

// Gives the same encoding that do_metadata and do_generate send, or nothing for an empty slot, and
// does not count as a slot read.
std::optional<Bytes> VirtualPivCard::slot_public_key(std::string_view slot) const {
  std::lock_guard guard(mutex_);
  const auto it = slots_.find(slot_ref(slot));
  if (it == slots_.end()) return std::nullopt;
  return public_tlvs(it->second);
}

Bytes VirtualPivCard::atr() const {
  // The ATR of a YubiKey 5 (its historical bytes spell "YubiKey").
  return {0x3B, 0xFD, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15, 0x80, 0x73, 0xC0,
          0x21, 0xC0, 0x57, 0x59, 0x75, 0x62, 0x69, 0x4B, 0x65, 0x79, 0x40};
}

void VirtualPivCard::reset() {
  std::lock_guard guard(mutex_);
  reset_locked();
}

// The caller must hold the mutex. Only the session is dropped, as when a card loses power: keys,
// objects, PIN tries left and the test counters stay.
void VirtualPivCard::reset_locked() {
  selected_ = false;
  pin_verified_ = false;
  management_authenticated_ = false;
  witness_.reset();
  chain_ins_.reset();
  chain_data_.clear();
  pending_.clear();
}

// RSA keys are described by modulus and exponent, Ed25519 by its 32 raw bytes and the other curves
// by their encoded point. Each answer that carries a public key is built here, so they agree.
Bytes VirtualPivCard::public_tlvs(const Slot& slot) const {
  piv::PublicKey key;
  key.algorithm = slot.algorithm;
  if (piv::is_rsa(slot.algorithm)) {
    key.modulus = bn_bytes(slot.key.get(), "n");
    key.exponent = bn_bytes(slot.key.get(), "e");
  } else if (slot.algorithm == Algorithm::ED25519) {
    key.point = ossl::ed25519_raw_public(slot.key.get());
  } else {
    key.point = ec_point(slot.key.get());
  }
  return piv::encode_public_key(key);
}

// The lock covers the whole command, so two threads cannot mix their session state within one
// APDU. A longer exchange, such as verify then sign, spans several calls and is not held together
// here.
Bytes VirtualPivCard::process(ByteView apdu) {
  std::lock_guard guard(mutex_);
  const auto with_sw = [](Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
  };
  if (apdu.size() < 4) return with_sw({}, 0x6700);
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];
  const std::uint8_t p1 = apdu[2];
  const std::uint8_t p2 = apdu[3];
  Bytes data;
  // Short (Lc one byte) or extended (00 then two bytes) command data; a trailing Le is ignored.
  if (apdu.size() > 5) {
    std::size_t lc = apdu[4];
    std::size_t start = 5;
    if (lc == 0 && apdu.size() > 7) {
      lc = (std::size_t{apdu[5]} << 8) | apdu[6];
      start = 7;
    }
    // A length that runs past the end of the APDU is refused before anything is copied.
    if (start + lc > apdu.size()) return with_sw({}, 0x6700);
    data.assign(apdu.begin() + static_cast<std::ptrdiff_t>(start),
                apdu.begin() + static_cast<std::ptrdiff_t>(start + lc));
  }

  Answer answer{{}, SW_OK};
  // GET RESPONSE fetches the rest of the last long answer. With nothing waiting it returns no data
  // and 9000. Any other command throws the rest away.
  if (ins == 0xC0) {
    answer.data = std::move(pending_);
    pending_.clear();
  } else {
    pending_.clear();
    // Bit 0x10 of the class byte says more fragments follow. They are only stored and
    // acknowledged; a fragment for another instruction starts the collection afresh.
    if (cla & 0x10) {
      if (chain_ins_ && *chain_ins_ != ins) chain_data_.clear();
      chain_ins_ = ins;
      chain_data_.insert(chain_data_.end(), data.begin(), data.end());
      return with_sw({}, SW_OK);
    }
    // The last fragment comes without the chaining bit and is appended to the stored ones; its own
    // P1 and P2 apply. If it is a different instruction, the stored data is dropped and it runs on
    // its own data alone.
    if (chain_ins_) {
      if (*chain_ins_ == ins) data = cat(chain_data_, data);
      chain_ins_.reset();
      chain_data_.clear();
    }
    answer = dispatch(ins, p1, p2, data);
  }
  // Answers longer than one short response wait for GET RESPONSE (61 xx).
  if (answer.data.size() > 256) {
    pending_.assign(answer.data.begin() + 256, answer.data.end());
    answer.data.resize(256);
    const std::size_t left = pending_.size();
    return with_sw(std::move(answer.data), static_cast<std::uint16_t>(0x6100 | (left > 255 ? 0 : left)));
  }
  return with_sw(std::move(answer.data), answer.sw);
}

VirtualPivCard::Answer VirtualPivCard::dispatch(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                                const Bytes& data) {
  if (ins == 0xA4) return do_select(data);
  // Until the PIV application is selected, every other instruction is answered as unknown.
  if (!selected_) return {{}, 0x6D00};
  // Counted before the handler runs, so a read that finds nothing, or that the card does not
  // support, counts too.
  if (ins == 0xF7 || ins == 0xCB) ++slot_reads_;
  switch (ins) {
    case 0xFD:
      return {{static_cast<std::uint8_t>(version_.major), static_cast<std::uint8_t>(version_.minor),
               static_cast<std::uint8_t>(version_.patch)},
              SW_OK};
    case 0xF8:
      if (!version_.at_least(5, 0)) return {{}, 0x6D00};
      return {{static_cast<std::uint8_t>(serial_ >> 24), static_cast<std::uint8_t>(serial_ >> 16),
               static_cast<std::uint8_t>(serial_ >> 8), static_cast<std::uint8_t>(serial_)},
              SW_OK};
    case 0x20: return do_verify(p1, p2, data);
    case 0xF7: return do_metadata(p2);
    case 0xCB: return do_get_data(data);
    case 0xDB: return do_put_data(data);
    case 0x87: return do_authenticate(p1, p2, data);
    case 0x47: return do_generate(p2, data);
    default: return {{}, 0x6D00};
  }
}

// Only the leading bytes must match, so a longer identifier with a version suffix also selects. A
// wrong one changes nothing, and the earlier selection stays.
VirtualPivCard::Answer VirtualPivCard::do_select(const Bytes& data) {
  if (data.size() < sizeof PIV_AID || !std::equal(std::begin(PIV_AID), std::end(PIV_AID), data.begin())) {
    return {{}, 0x6A82};
  }
  // Selecting again within a session keeps the PIN and management state; only the first selection
  // after a reset starts without them.
  if (!selected_) {
    pin_verified_ = false;
    management_authenticated_ = false;
  }
  selected_ = true;
  // Application property template: the PIV application identifier and its authority.
  const Bytes aid = {0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  const Bytes authority = piv::tlv_encode(0x4F, PIV_AID);
  return {piv::tlv_encode(0x61, cat(piv::tlv_encode(0x4F, aid), piv::tlv_encode(0x79, authority))), SW_OK};
}

// One instruction does three things: P1 of FF forgets the verified PIN, empty data asks for the
// state, and eight bytes are an attempt. Only the attempt can use up a try.
VirtualPivCard::Answer VirtualPivCard::do_verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
  if (p2 != piv::PIN_REFERENCE) return {{}, 0x6A88};
  if (p1 == 0xFF) {
    pin_verified_ = false;
    return {{}, SW_OK};
  }
  if (data.empty()) {
    if (pin_verified_) return {{}, SW_OK};
    if (pin_remaining_ == 0) return {{}, 0x6983};
    // The low four bits carry the tries left, so 3 gives 63C3. That holds for counts up to 15.
    return {{}, static_cast<std::uint16_t>(0x63C0 | pin_remaining_)};
  }
  // A PIN of the wrong length is refused before it costs a try.
  if (data.size() != 8) return {{}, 0x6A80};
  if (pin_remaining_ == 0) return {{}, 0x6983};
  ++verifications_;
  std::string given(data.begin(), data.end());
  // PINs arrive filled up with FF to eight bytes: "123456" plus two FF bytes becomes six
  // characters again. If all eight are FF, nothing is found, npos + 1 wraps to 0 and the whole
  // string is erased.
  given.erase(given.find_last_not_of('\xFF') + 1);
  // The lengths are compared first because CRYPTO_memcmp reads pin_.size() bytes from both sides.
  const bool match = given.size() == pin_.size() &&
                     CRYPTO_memcmp(given.data(), pin_.data(), pin_.size()) == 0;
  OPENSSL_cleanse(given.data(), given.size());
  if (match) {
    pin_remaining_ = pin_retries_;
    pin_verified_ = true;
    return {{}, SW_OK};
  }
  // A wrong PIN also ends an earlier verification, so signing stops working until the right one is
  // given.
  pin_verified_ = false;
  --pin_remaining_;
  return {{}, static_cast<std::uint16_t>(0x63C0 | pin_remaining_)};
}

VirtualPivCard::Answer VirtualPivCard::do_metadata(std::uint8_t p2) {
  if (!metadata_supported_) return {{}, 0x6D00};
  const auto one = [](std::uint32_t tag, std::uint8_t v) { return piv::tlv_encode(tag, Bytes{v}); };
  if (p2 == piv::PIN_REFERENCE) {
    // Tag 05 tells whether the PIN is still the default, and tag 06 gives the limit followed by
    // the tries left.
    Bytes out = cat(one(0x01, 0xFF), one(0x05, pin_ == DEFAULT_PIN ? 1 : 0));
    return {cat(out, piv::tlv_encode(0x06, Bytes{static_cast<std::uint8_t>(pin_retries_),
                                                  static_cast<std::uint8_t>(pin_remaining_)})),
            SW_OK};
  }
  if (p2 == piv::SLOT_CARD_MANAGEMENT) {
    Bytes out = cat(one(0x01, static_cast<std::uint8_t>(management_algorithm_)),
                    piv::tlv_encode(0x02, Bytes{0x00, 0x01}));
    return {cat(out, one(0x05, management_key_ == default_management_key() ? 1 : 0)), SW_OK};
  }
  const auto it = slots_.find(p2);
  if (!is_key_slot(p2) || it == slots_.end()) return {{}, 0x6A88};
  Bytes out = cat(one(0x01, static_cast<std::uint8_t>(it->second.algorithm)),
                  piv::tlv_encode(0x02, Bytes{static_cast<std::uint8_t>(it->second.pin_policy),
                                              static_cast<std::uint8_t>(it->second.touch_policy)}));
  // Tag 03 is the same for keys from put_key and from do_generate, so a client cannot tell them
  // apart by it.
  out = cat(out, one(0x03, 0x01));
  return {cat(out, piv::tlv_encode(0x04, public_tlvs(it->second))), SW_OK};
}

VirtualPivCard::Answer VirtualPivCard::do_get_data(const Bytes& data) {
  std::vector<piv::Tlv> items;
  try {
    items = piv::tlv_parse(data);
  } catch (const std::exception&) {
    return {{}, 0x6A80};
  }
  const auto id = piv::tlv_find(items, 0x5C);
  if (!id || id->empty() || id->size() > 3) return {{}, 0x6A80};
  std::uint32_t key = 0;
  // The one to three identifier bytes are read as one big-endian number: 5F C1 05 becomes
  // 0x5FC105, the form of key that objects_ uses.
  for (auto b : *id) key = (key << 8) | b;
  const auto it = objects_.find(key);
  if (it == objects_.end()) return {{}, 0x6A82};
  return {piv::tlv_encode(0x53, it->second), SW_OK};
}

// Needs the management key proven first. The value is stored without its 53 wrapper, in the same
// form as put_certificate leaves it, so do_get_data can serve both.
VirtualPivCard::Answer VirtualPivCard::do_put_data(const Bytes& data) {
  if (!management_authenticated_) return {{}, 0x6982};
  std::vector<piv::Tlv> items;
  try {
    items = piv::tlv_parse(data);
  } catch (const std::exception&) {
    return {{}, 0x6A80};
  }
  const auto id = piv::tlv_find(items, 0x5C);
  const auto value = piv::tlv_find(items, 0x53);
  if (!id || !value || id->size() != 3) return {{}, 0x6A80};
  const std::uint32_t key = (std::uint32_t{(*id)[0]} << 16) | (std::uint32_t{(*id)[1]} << 8) | (*id)[2];
  // An empty value deletes the object, and later reads get 6A82 as if it had never been there.
  // Deleting one that does not exist also succeeds.
  if (value->empty()) {
    objects_.erase(key);
  } else {
    objects_[key] = *value;
  }
  return {{}, SW_OK};
}

// P2 selects between two uses of this instruction: proving the management key in two steps, or
// signing with a slot key. Both take their fields from inside a 7C template.
VirtualPivCard::Answer VirtualPivCard::do_authenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
  std::vector<piv::Tlv> inner;
  try {
    inner = piv::tlv_parse(piv::tlv_unwrap(data, 0x7C));
  } catch (const std::exception&) {
    return {{}, 0x6A80};
  }
  if (p2 == piv::SLOT_CARD_MANAGEMENT) {
    if (p1 != static_cast<std::uint8_t>(management_algorithm_)) return {{}, 0x6A86};
    const auto witness = piv::tlv_find(inner, 0x80);
    const auto challenge = piv::tlv_find(inner, 0x81);
    // First step: an empty 80 asks for a witness. The card keeps a random block and sends it
    // encrypted, so only a holder of the management key can return the plain bytes.
    if (witness && witness->empty() && !challenge) {
      witness_ = ossl::random_bytes(block_size(management_algorithm_));
      const Bytes sealed = ecb(management_algorithm_, management_key_, *witness_, true);
      return {piv::tlv_encode(0x7C, piv::tlv_encode(0x80, sealed)), SW_OK};
    }
    // Second step: the client returns the decrypted witness together with its own challenge, and
    // the card encrypts that challenge to prove in turn that it knows the key.
    if (witness && challenge && witness_) {
      const bool proven = *witness == *witness_;
      // Cleared whatever the outcome, so each witness allows one try and a new attempt must begin
      // with the first step.
      witness_.reset();
      if (!proven) {
        management_authenticated_ = false;
        return {{}, 0x6982};
      }
      management_authenticated_ = true;
      const Bytes response = ecb(management_algorithm_, management_key_, *challenge, true);
      return {piv::tlv_encode(0x7C, piv::tlv_encode(0x82, response)), SW_OK};
    }
    // Fields that fit neither step also drop a waiting witness.
    witness_.reset();
    return {{}, 0x6A80};
  }
  if (!is_key_slot(p2)) return {{}, 0x6A86};
  const auto it = slots_.find(p2);
  if (it == slots_.end()) return {{}, 0x6A88};
  Slot& slot = it->second;
  if (p1 != static_cast<std::uint8_t>(slot.algorithm)) return {{}, 0x6A80};
  // Every policy except NEVER needs a verified PIN. This comes before the message is looked at, so
  // a missing PIN is reported even when the request is malformed as well.
  if (slot.pin_policy != piv::PinPolicy::NEVER && !pin_verified_) return {{}, 0x6982};
  const auto message = piv::tlv_find(inner, 0x81);
  const auto placeholder = piv::tlv_find(inner, 0x82);
  // The empty 82 is the client's way of asking for a signature in the answer; without it the
  // request is refused.
  if (!message || !placeholder || !placeholder->empty()) return {{}, 0x6A80};
  Bytes signature;
  // What must be sent depends on the key: Ed25519 takes the whole message, P-256 a 32-byte digest,
  // and RSA a block already padded to the modulus size, 256 bytes for RSA2048.
  if (slot.algorithm == Algorithm::ED25519) {
    signature = ossl::ed25519_sign(slot.key.get(), *message);
  } else if (slot.algorithm == Algorithm::ECCP256) {
    if (message->size() != 32) return {{}, 0x6A80};
    signature = ossl::ecdsa_sign_digest(slot.key.get(), *message);
  } else if (piv::is_rsa(slot.algorithm)) {
    if (message->size() != static_cast<std::size_t>(EVP_PKEY_get_size(slot.key.get()))) return {{}, 0x6A80};
    signature = rsa_raw(slot.key.get(), *message);
  } else {
    // P-384 keys end here: a slot can hold and report one, but not sign with it.
    return {{}, 0x6A80};
  }
  ++signatures_;
  // ALWAYS means one PIN entry for each signature. A request refused above does not use up the
  // entry, because this line is reached only after signing.
  if (slot.pin_policy == piv::PinPolicy::ALWAYS) pin_verified_ = false;
  return {piv::tlv_encode(0x7C, piv::tlv_encode(0x82, signature)), SW_OK};
}

// Makes a key inside the card from an AC template holding the algorithm (80) and optional PIN (AA)
// and touch (AB) policies. The old key is replaced only after every check has passed, so a refused
// request leaves the slot as it was.
VirtualPivCard::Answer VirtualPivCard::do_generate(std::uint8_t p2, const Bytes& data) {
  if (!management_authenticated_) return {{}, 0x6982};
  if (!is_key_slot(p2)) return {{}, 0x6A86};
  std::vector<piv::Tlv> spec;
  try {
    spec = piv::tlv_parse(piv::tlv_unwrap(data, 0xAC));
  } catch (const std::exception&) {
    return {{}, 0x6A80};
  }
  const auto algorithm = piv::tlv_find(spec, 0x80);
  if (!algorithm || algorithm->size() != 1) return {{}, 0x6A80};
  Slot entry;
  entry.algorithm = static_cast<Algorithm>((*algorithm)[0]);
  switch (entry.algorithm) {
    case Algorithm::ECCP256: entry.key = make_slot_key(SlotKeyKind::P256); break;
    case Algorithm::ECCP384: entry.key = make_slot_key(SlotKeyKind::P384); break;
    case Algorithm::RSA2048: entry.key = make_slot_key(SlotKeyKind::RSA2048); break;
    case Algorithm::ED25519:
      if (!version_.at_least(5, 7)) return {{}, 0x6A80};
      entry.key = make_slot_key(SlotKeyKind::ED25519);
      break;
    default: return {{}, 0x6A80};
  }
  // A policy that is absent, of the wrong length or zero keeps the default that Slot starts with.
  if (const auto pin = piv::tlv_find(spec, 0xAA); pin && pin->size() == 1 && (*pin)[0] != 0) {
    entry.pin_policy = static_cast<piv::PinPolicy>((*pin)[0]);
  }
  if (const auto touch = piv::tlv_find(spec, 0xAB); touch && touch->size() == 1 && (*touch)[0] != 0) {
    entry.touch_policy = static_cast<piv::TouchPolicy>((*touch)[0]);
  }
  // The public part is read before the move, which leaves `entry` without its key.
  const Bytes key = public_tlvs(entry);
  slots_[p2] = std::move(entry);
  return {piv::tlv_encode(0x7F49, key), SW_OK};
}

}  // namespace ca_service::testing
