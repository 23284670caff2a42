#pragma once

// RAII ownership for every OpenSSL type the service uses, and the few digest and random helpers
// that every module needs. OpenSSL errors become ValueError with OpenSSL's own reason text.

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ca_service/base/bytes.h"

namespace ca_service::ossl {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, Free<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using EvpMac = std::unique_ptr<EVP_MAC, Free<EVP_MAC, EVP_MAC_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

// The most recent OpenSSL error reason on this thread (and clears the queue), or `fallback`.
std::string last_error(std::string_view fallback = "OpenSSL error");

// SHA-256, fetched from the provider once for the process. EVP_sha256() would look it up again,
// under the provider store's lock, on every digest it starts.
const EVP_MD* sha256_md();
Bytes sha256(ByteView data);
std::string sha256_hex(ByteView data);

// SHA-256 over data fed in parts; hex() may be read after any part without ending the digest.
class Sha256 {
 public:
  Sha256();
  void feed(ByteView data);
  std::string hex() const;

 private:
  EvpMdCtx ctx_;
};
// Bytes from the operating system's cryptographic random source; throws when it fails.
Bytes random_bytes(std::size_t count);

// Ed25519 keys from and to their 32 raw bytes.
EvpPkey ed25519_public_from_raw(ByteView raw);
Bytes ed25519_raw_public(const EVP_PKEY* key);
Bytes ed25519_sign(const EVP_PKEY* private_key, ByteView message);
bool ed25519_verify(const EVP_PKEY* public_key, ByteView message, ByteView signature);

// P-256 (secp256r1) keys.
EvpPkey generate_p256();
EvpPkey generate_ed25519();
// Uncompressed 65-byte point (0x04 || X || Y) of a P-256 key.
Bytes p256_uncompressed_point(const EVP_PKEY* key);
// A P-256 public key from an X9.62 point (compressed 33 bytes or uncompressed 65 bytes).
EvpPkey p256_public_from_point(ByteView point);
// ECDSA over SHA-256 of `message`, DER signature.
Bytes ecdsa_sha256_sign(const EVP_PKEY* private_key, ByteView message);
bool ecdsa_sha256_verify(const EVP_PKEY* public_key, ByteView message, ByteView der_signature);
// The P-256 public keys (65-byte uncompressed points) under which `der_signature` could be an
// ECDSA-SHA-256 signature of `message`, recovered from the signature itself (SEC 1 v2, 4.1.6):
// at most four candidates, empty for a signature that is not DER or not in range. A candidate is
// not a verified signer: the caller picks the one it expects (by fingerprint) and verifies.
std::vector<Bytes> p256_recover_public_keys(ByteView message, ByteView der_signature);
// ECDSA over an already computed 32-byte digest, DER signature.
Bytes ecdsa_sign_digest(const EVP_PKEY* private_key, ByteView digest);
bool ecdsa_verify_digest(const EVP_PKEY* public_key, ByteView digest, ByteView der_signature);

// The parsed key of a raw Ed25519 key or P-256 point, built once and then shared. The same few
// keys sign again and again (approvers, administrators, the chain's root and record keys), and
// building a key costs a large part of a verification. Each cache keeps at most 1024 keys, the
// oldest leaving first; a key that does not parse throws as the builders above and is never
// kept. Thread-safe: a shared key is only read by verifications, which OpenSSL allows from
// several threads at once.
std::shared_ptr<EVP_PKEY> cached_ed25519_public(ByteView raw);
std::shared_ptr<EVP_PKEY> cached_p256_public(ByteView point);

// DER SubjectPublicKeyInfo of a public key, and back.
Bytes public_key_spki_der(const EVP_PKEY* key);
EvpPkey public_key_from_spki_der(ByteView der);

}  // namespace ca_service::ossl
