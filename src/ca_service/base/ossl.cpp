/*
 * Wraps OpenSSL's Ed25519, P-256, SHA-256 and random calls in functions that work on byte
 * containers and owning pointers. Message signatures run through one shared pair of sign and
 * verify helpers, while digests made beforehand go straight to the key operations. A failure to
 * produce a key, digest or signature throws ValueError and drains the thread's OpenSSL error queue
 * into its text; a failed verification returns false and clears the queue, so a stale reason
 * cannot surface in a later error. The fetched SHA-256 and two public key caches are process-wide
 * and set up on first use.
 */
#include "ca_service/base/ossl.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "ca_service/base/errors.h"

namespace ca_service::ossl {
namespace {

[[noreturn]] void fail(std::string_view what) { throw ValueError(last_error(what)); }

// A null `group` skips the curve setting: Ed25519 has no such parameter, while "EC" needs one to
// know which curve to generate on.
EvpPkey generate(const char* name, const char* group) {
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) fail("key generation failed");
  if (group != nullptr) {
    if (EVP_PKEY_CTX_set_group_name(ctx.get(), group) <= 0) fail("key generation failed");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) fail("key generation failed");
  return EvpPkey(raw);
}

// A null `md` is how Ed25519 is requested, since that scheme hashes internally; it also works only
// through the one-shot EVP_DigestSign, not in update steps. The first call, with no output buffer,
// only asks for the size.
Bytes digest_sign(const EVP_PKEY* key, const EVP_MD* md, ByteView message) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, const_cast<EVP_PKEY*>(key)) <= 0) {
    fail("signing failed");
  }
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) <= 0) {
    fail("signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) <= 0) {
    fail("signing failed");
  }
  // The size query gives an upper bound. A DER P-256 signature can need 72 bytes but often takes
  // 70 or 71, because its integers vary in length, so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

// A key that cannot be used with `md` and a malformed signature both give false, just as a wrong
// signature does; neither throws.
bool digest_verify(const EVP_PKEY* key, const EVP_MD* md, ByteView message, ByteView sig) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, const_cast<EVP_PKEY*>(key)) <= 0) {
    ERR_clear_error();
    return false;
  }
  const int ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size());
  ERR_clear_error();
  // OpenSSL may return a negative value for an error, which would count as true if converted to
  // bool, so only 1 is accepted.
  return ok == 1;
}

// Parsed public keys by their raw bytes; see cached_ed25519_public.
class PublicKeyCache {
 public:
  explicit PublicKeyCache(EvpPkey (*build)(ByteView)) : build_(build) {}

  // Looks up under the lock, builds without it, then locks again to insert. Hits do not renew a
  // key's age, so eviction follows the order of insertion.
  std::shared_ptr<EVP_PKEY> get(ByteView raw) {
    std::string bytes(raw.begin(), raw.end());
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = keys_.find(bytes); it != keys_.end()) return it->second;
    }
    // Parsing outside the lock keeps other threads' lookups from waiting. If build_ throws,
    // nothing has been inserted yet.
    std::shared_ptr<EVP_PKEY> key(build_(raw).release(), EVP_PKEY_free);
    const std::lock_guard lock(mutex_);
    // Two threads can miss on the same bytes and both build. Only the one whose emplace succeeds
    // records an arrival; a second record would make a later eviction remove the key too early.
    // The other thread returns its own equal key.
    if (keys_.emplace(bytes, key).second) {
      arrival_.push_back(std::move(bytes));
      // The 1025th key pushes out the first. Callers still holding the evicted key keep it alive
      // through their shared_ptr.
      if (arrival_.size() > CAPACITY) {
        keys_.erase(arrival_.front());
        arrival_.pop_front();
      }
    }
    return key;
  }

 private:
  static constexpr std::size_t CAPACITY = 1024;
  EvpPkey (*const build_)(ByteView);
  // Guards keys_ and arrival_, which change together.
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
  // The same byte strings as in keys_, oldest at the front.
  std::deque<std::string> arrival_;
};

}  // namespace

// ERR_get_error removes the oldest entry first, so the loop ends with the newest one in `last` and
// an empty queue. With fallback "signing failed" and reason "invalid key" the result is "signing
// failed: invalid key".
std::string last_error(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  // Null when OpenSSL has no text for the code; the numeric form in `buf` is used then.
  const char* reason = ERR_reason_error_string(last);
  return std::string(fallback) + ": " + (reason != nullptr ? reason : buf);
}

// The static is initialized once, even when threads race. A failed fetch is not retried: the
// pointer stays null and each later call throws too. Callers must not free the result.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, Free<EVP_MD, EVP_MD_free>> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) fail("SHA-256 is unavailable");
  return md.get();
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) {
    fail("SHA-256 is unavailable");
  }
}

void Sha256::feed(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fail("SHA-256 update failed");
}

// Finalizing ends a digest context, so it is done on a copy; ctx_ can then take more data after
// this call.
std::string Sha256::hex() const {
  const EvpMdCtx copy(EVP_MD_CTX_new());
  Bytes out(32);
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) {
    fail("SHA-256 final failed");
  }
  return hex_encode(out);
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    fail("random source failed");
  }
  return out;
}

EvpPkey generate_ed25519() { return generate("ED25519", nullptr); }
EvpPkey generate_p256() { return generate("EC", "P-256"); }

EvpPkey ed25519_public_from_raw(ByteView raw) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) fail("invalid Ed25519 public key");
  return key;
}

// Each key type has its own cache, because the bytes alone do not say which builder they belong
// to.
std::shared_ptr<EVP_PKEY> cached_ed25519_public(ByteView raw) {
  static PublicKeyCache cache(ed25519_public_from_raw);
  return cache.get(raw);
}

// Entries go by the exact bytes given, so the compressed and uncompressed forms of one point take
// two places.
std::shared_ptr<EVP_PKEY> cached_p256_public(ByteView point) {
  static PublicKeyCache cache(p256_public_from_point);
  return cache.get(point);
}

Bytes ed25519_raw_public(const EVP_PKEY* key) {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) {
    fail("not an Ed25519 key");
  }
  return out;
}

Bytes ed25519_sign(const EVP_PKEY* private_key, ByteView message) {
  return digest_sign(private_key, nullptr, message);
}

bool ed25519_verify(const EVP_PKEY* public_key, ByteView message, ByteView signature) {
  return digest_verify(public_key, nullptr, message, signature);
}

Bytes p256_uncompressed_point(const EVP_PKEY* key) {
  Bytes out(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &len) != 1) {
    fail("not a P-256 key");
  }
  // Trimmed before the length tests, so the expansion below receives exactly the encoded bytes
  // without zero padding.
  out.resize(len);
  if (len == 33) {
    // Some providers answer with the compressed form; expand it through the curve.
    EvpPkey expanded = p256_public_from_point(out);
    return p256_uncompressed_point(expanded.get());
  }
  if (len != 65 || out[0] != 0x04) fail("not a P-256 key");
  return out;
}

// Tries each possible nonce point R: up to two x values, each with an even and an odd y, hence at
// most four keys. Malformed or out-of-range signatures give an empty list; failures inside
// OpenSSL's arithmetic throw.
std::vector<Bytes> p256_recover_public_keys(ByteView message, ByteView der_signature) {
  std::vector<Bytes> keys;
  const unsigned char* next = der_signature.data();
  const EcdsaSig sig(
      d2i_ECDSA_SIG(nullptr, &next, static_cast<long>(der_signature.size())));
  // d2i_ECDSA_SIG moves `next` past what it parsed, so a signature followed by extra bytes is
  // rejected here.
  if (!sig || next != der_signature.data() + der_signature.size()) {
    ERR_clear_error();
    return keys;
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  const EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const BnCtx ctx(BN_CTX_new());
  const Bignum field(BN_new()), zero(BN_new()), e(BN_new()), r_inv(BN_new()), u1(BN_new()),
      u2(BN_new()), x(BN_new());
  if (!group || !ctx || !field || !zero || !e || !r_inv || !u1 || !u2 || !x) {
    fail("P-256 key recovery failed");
  }
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  const auto in_range = [&](const BIGNUM* v) {
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0;
  };
  // Must come before the inversion: r = 0 has no inverse and would throw instead of returning no
  // candidates.
  if (!in_range(r) || !in_range(s)) return keys;
  // With e the digest (P-256's order has 256 bits, so all of it), every R whose x is r gives
  // Q = r^-1 (sR - eG) = u1 G + u2 R with u1 = -e r^-1 and u2 = s r^-1 (mod n).
  const Bytes digest = sha256(message);
  BN_zero(zero.get());
  // r_inv has to be ready before both products, and u1 is negated by subtracting from zero so that
  // it stays in 0..n-1. With small numbers n = 7, r = 2, s = 5, e = 3: r_inv = 4, e * r_inv = 5,
  // u1 = 0 - 5 = 2 and u2 = 5 * 4 = 6, all mod 7.
  if (EC_GROUP_get_curve(group.get(), field.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !BN_bin2bn(digest.data(), static_cast<int>(digest.size()), e.get()) ||
      !BN_mod_inverse(r_inv.get(), r, n, ctx.get()) ||
      BN_mod_mul(u1.get(), e.get(), r_inv.get(), n, ctx.get()) != 1 ||
      BN_mod_sub(u1.get(), zero.get(), u1.get(), n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), s, r_inv.get(), n, ctx.get()) != 1 || !BN_copy(x.get(), r)) {
    fail("P-256 key recovery failed");
  }
  // R's x is r, or r + n when that is still below the field prime.
  for (int j = 0; j < 2; ++j) {
    // The field prime and n differ by less than about 2^129, so for nearly every r the sum is too
    // large and the loop ends after one pass with at most two keys.
    if (j == 1 && (BN_add(x.get(), x.get(), n) != 1 || BN_cmp(x.get(), field.get()) >= 0)) break;
    // An x on the curve belongs to both R and -R, which differ in the parity of y and lead to
    // different keys.
    for (int odd = 0; odd < 2; ++odd) {
      const EcPoint big_r(EC_POINT_new(group.get()));
      const EcPoint q(EC_POINT_new(group.get()));
      if (!big_r || !q) fail("P-256 key recovery failed");
      if (EC_POINT_set_compressed_coordinates(group.get(), big_r.get(), x.get(), odd,
                                              ctx.get()) != 1) {
        ERR_clear_error();  // no point on the curve has this x
        continue;
      }
      if (EC_POINT_mul(group.get(), q.get(), u1.get(), big_r.get(), u2.get(), ctx.get()) != 1) {
        fail("P-256 key recovery failed");
      }
      // Infinity is no public key, and it encodes as a single byte, so the length check below
      // would throw.
      if (EC_POINT_is_at_infinity(group.get(), q.get()) == 1) continue;
      Bytes point(65);
      if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                             point.size(), ctx.get()) != point.size()) {
        fail("P-256 key recovery failed");
      }
      keys.push_back(std::move(point));
    }
  }
  return keys;
}

// Decodes the point, which fails if it is not on the curve, then imports it as a key in its
// 65-byte form whichever form came in.
EvpPkey p256_public_from_point(ByteView point) {
  EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  EcPoint pt(EC_POINT_new(group.get()));
  if (!group || !pt ||
      EC_POINT_oct2point(group.get(), pt.get(), point.data(), point.size(), nullptr) != 1) {
    fail("invalid P-256 point");
  }
  Bytes uncompressed(65);
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED,
                         uncompressed.data(), uncompressed.size(), nullptr) != 65) {
    fail("invalid P-256 point");
  }
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) fail("invalid P-256 point");
  char group_name[] = "prime256v1";
  // The parameters only point at group_name and `uncompressed`, so both must live until
  // EVP_PKEY_fromdata returns. The length 0 lets OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(),
                                        uncompressed.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    fail("invalid P-256 point");
  }
  return EvpPkey(raw);
}

// Hashes `message` itself; passing a digest here would sign the hash of the hash.
Bytes ecdsa_sha256_sign(const EVP_PKEY* private_key, ByteView message) {
  return digest_sign(private_key, sha256_md(), message);
}

bool ecdsa_sha256_verify(const EVP_PKEY* public_key, ByteView message, ByteView der_signature) {
  return digest_verify(public_key, sha256_md(), message, der_signature);
}

// Signs the digest as given, without hashing. A signature over sha256(m) made here also passes
// ecdsa_sha256_verify for m.
Bytes ecdsa_sign_digest(const EVP_PKEY* private_key, ByteView digest) {
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(private_key), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) fail("signing failed");
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0) {
    fail("signing failed");
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) <= 0) {
    fail("signing failed");
  }
  sig.resize(len);
  return sig;
}

bool ecdsa_verify_digest(const EVP_PKEY* public_key, ByteView digest, ByteView der_signature) {
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(public_key), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
    ERR_clear_error();
    return false;
  }
  const int ok = EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(),
                                 digest.data(), digest.size());
  ERR_clear_error();
  return ok == 1;
}

// With a null `buf`, i2d_PUBKEY allocates the output, which has to be released with OPENSSL_free
// after the copy.
Bytes public_key_spki_der(const EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int len = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &buf);
  if (len <= 0) fail("cannot encode public key");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

EvpPkey public_key_from_spki_der(ByteView der) {
  const unsigned char* p = der.data();
  EvpPkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // `p` stops after the parsed structure, so trailing bytes make the input invalid.
  if (!key || p != der.data() + der.size()) fail("invalid public key");
  return key;
}

}  // namespace ca_service::ossl
