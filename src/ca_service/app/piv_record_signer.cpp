/*
 * Makes a key in a YubiKey PIV slot usable as a chain record signer. open() resolves the slot,
 * reads its public key and accepts only P-256; sign() sends a SHA-256 digest to the token and
 * checks the answer against the public key kept from open(). Failures in open() become ValueError
 * and those in sign() become SignerUnavailable, so a bad setting stays distinct from a token that
 * stopped working.
 */
#include "ca_service/app/piv_record_signer.h"

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service {
namespace {

std::string slot_label(std::string_view slot) { return fmt::format("PIV slot {}", slot); }

}  // namespace

PivRecordSigner::PivRecordSigner(std::shared_ptr<core::YubiKeyCertAuthority> ca, std::string slot,
                                 Bytes public_raw)
    : ca_(std::move(ca)), slot_(std::move(slot)), public_raw_(std::move(public_raw)) {}

std::unique_ptr<PivRecordSigner> PivRecordSigner::open(
    std::shared_ptr<core::YubiKeyCertAuthority> ca, std::string_view slot) {
  if (!ca) throw ValueError("the CA record key on the YubiKey needs the YubiKey CA");
  core::SlotPublicKey key;
  // Declared outside the try so the handlers can name the slot: it is still empty if
  // resolve_slot() threw, and the message then falls back to the caller's spelling.
  std::string text;
  try {
    text = core::resolve_slot(slot).text;
    key = ca->read_other_slot_key(text);
  } catch (const core::SlotUnusable& e) {
    throw ValueError(fmt::format("the CA record key must be P-256: {}", e.what()));
  } catch (const std::exception& e) {
    throw ValueError(fmt::format("cannot read the CA record key from {}: {}",
                                 slot_label(text.empty() ? slot : text), e.what()));
  }
  if (key.key_type != core::CAKeyType::P256) {
    throw ValueError(
        fmt::format("the CA record key must be P-256: {} holds an Ed25519 key", slot_label(text)));
  }
  return std::unique_ptr<PivRecordSigner>(new PivRecordSigner(std::move(ca), std::move(text),
                                                              std::move(key.raw)));
}

Bytes PivRecordSigner::sign(ByteView canonical) const {
  Bytes signature;
  try {
    // The token gets the digest, while verify_p256() below takes the whole canonical bytes.
    signature = ca_->sign_p256_digest_in_slot(slot_, ossl::sha256(canonical));
  } catch (const std::exception& e) {
    throw chain::SignerUnavailable(fmt::format(
        "the CA record key in YubiKey {} cannot sign: {}", slot_label(slot_), e.what()));
  }
  if (!chain::verify_p256(public_raw_, canonical, signature)) {
    throw chain::SignerUnavailable(fmt::format(
        "the CA record key in YubiKey {} gave a signature that does not verify under the key "
        "read at start-up (was the slot's key replaced?) - restart the CA",
        slot_label(slot_)));
  }
  return signature;
}

}  // namespace ca_service
