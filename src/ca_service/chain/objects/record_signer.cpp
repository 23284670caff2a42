/*
 * Signs canonical bytes for the CA with a P-256 key held in memory; the hardware class throws
 * instead. PEM bytes go through from_pem into the constructor, which checks the key and derives
 * its raw public key and fingerprint once. Signing afterwards only reads the stored key.
 */
#include "ca_service/chain/objects/record_signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

// Refuses every pass phrase request, so an encrypted PEM fails instead of prompting on a
// terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::string signer_fingerprint(const RecordSigner& signer) {
  return fingerprint_raw(signer.public_key_raw());
}

SoftwareRecordSigner::SoftwareRecordSigner(ossl::EvpPkey private_key) {
  if (!private_key || EVP_PKEY_get_base_id(private_key.get()) != EVP_PKEY_EC) {
    throw ValueError("the CA record key must be P-256");
  }
  // private_key_public refuses any curve but P-256 with "unsupported curve: <name>".
  auto [type, raw] = private_key_public(private_key.get());
  public_raw_ = std::move(raw);
  fingerprint_ = fingerprint_raw(public_raw_);
  // Ownership moves into a shared_ptr, so copies of a signer share one key and the last copy frees
  // it.
  key_ = std::shared_ptr<EVP_PKEY>(private_key.release(), EVP_PKEY_free);
}

SoftwareRecordSigner SoftwareRecordSigner::from_pem(ByteView pem) {
  // The BIO reads `pem` in place without a copy, so the bytes must stay alive until parsing ends.
  const ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw ValueError(ossl::last_error("cannot read the CA record key"));
  ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) throw ValueError(ossl::last_error("cannot load the CA record key"));
  return SoftwareRecordSigner(std::move(key));
}

Bytes SoftwareRecordSigner::sign(ByteView canonical) const {
  return sign_with_key(key_.get(), canonical);
}

Bytes HardwareRecordSigner::sign(ByteView) const { throw SignerUnavailable(UNAVAILABLE); }
Bytes HardwareRecordSigner::public_key_raw() const { throw SignerUnavailable(UNAVAILABLE); }

}  // namespace ca_service::chain
