/*
 * Issues certificates whose signature comes from a remote P-256 signer. Construction reads the
 * signer's public key once, checks its curve and its fingerprint, and keeps the parsed key, its
 * SSH blob and the fingerprint for later calls. Signing builds the body, sends only its digest
 * out, verifies the answer with the kept key and joins body and signature.
 */
#include "ca_service/core/signing/digest_ca.h"

#include <algorithm>

#include <openssl/obj_mac.h>

#include "ca_service/base/errors.h"
#include "ca_service/core/signing/allowed_keys.h"

namespace ca_service::core {
namespace {

constexpr const char* kNotAValidKey = "remote CA key is not a valid public key";

bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  // The two names denote the same curve; len limits the view to the characters OpenSSL wrote.
  return EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
         (std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256");
}

}  // namespace

DigestCertAuthority::DigestCertAuthority(std::shared_ptr<P256DigestSigner> signer,
                                         const std::optional<Json>& allowed_fingerprints,
                                         ClockFn clock)
    : CertAuthority(std::move(clock)), signer_(std::move(signer)) {
  Bytes der;
  try {
    der = signer_->public_key_spki_der();
  } catch (const ValueError&) {
    throw ValueError(kNotAValidKey);  // a malformed key; network and credential errors pass on
  }
  try {
    public_key_ = ossl::public_key_from_spki_der(der);
  } catch (const ValueError&) {
    throw ValueError(kNotAValidKey);
  }
  if (!is_p256(public_key_.get())) throw ValueError("remote CA key must be ECDSA P-256");
  // The fingerprint hashes the SSH blob, not the DER that was read, so allowed entries must be
  // hashes of that form.
  public_blob_ = encode_ca_public_key(CAKeyType::P256, ossl::p256_uncompressed_point(public_key_.get()));
  fingerprint_ = blob_fingerprint(public_blob_);

  const AllowedKeys allowed = parse_yubikey_keys(allowed_fingerprints);
  // Absent and damaged lists both stop here, so the search below can dereference keys. A clean
  // empty list gets past this check and then matches nothing.
  if (!allowed.keys || !allowed.error.empty()) {
    throw ValueError("allowed fingerprints must be a list of SHA256:<64 hex> entries");
  }
  if (std::find(allowed.keys->begin(), allowed.keys->end(), fingerprint_) == allowed.keys->end()) {
    throw ValueError("remote CA key " + fingerprint_ + " is not in the allowed fingerprints");
  }
}

Bytes DigestCertAuthority::sign_cert(ByteView user_public_key, std::string_view key_id,
                                     const std::vector<std::string>& principals,
                                     std::int64_t valid_seconds) {
  // These exact bytes are hashed here and assembled at the end. Building the body a second time
  // would draw a new nonce, and the signature would not fit it.
  const Bytes body = build_cert_body(user_public_key, key_id, principals, valid_seconds,
                                     public_blob_, CAKeyType::P256, now_unix());
  const Bytes digest = ossl::sha256(body);
  const Bytes der = signer_->sign_p256_digest_der(digest);
  // Nothing leaves the CA unless it verifies against the pinned key: a confused or hostile
  // signer cannot make us issue a certificate under another key.
  if (!ossl::ecdsa_verify_digest(public_key_.get(), digest, der)) {
    throw RemoteSignatureError(
        "remote signer returned a signature that does not verify against the CA public key; no "
        "certificate issued");
  }
  Bytes blob;
  try {
    blob = wrap_signature(der, CAKeyType::P256);
  } catch (const ValueError&) {
    throw RemoteSignatureError(
        "remote signer returned a signature that does not verify against the CA public key; no "
        "certificate issued");
  }
  return assemble_certificate(body, blob);
}

}  // namespace ca_service::core
