/*
 * Hashes and fingerprints with SHA-256, checks and makes P-256 and Ed25519 signatures, and reads
 * base64 strictly. A malformed key makes the typed fingerprint functions throw ValueError, while
 * the verify functions answer false, so callers can treat bad input as a failed signature.
 * verify_with_identity joins the two halves by tying a valid signature to an expected fingerprint,
 * and recover_p256_signer uses it to pick the signer among the keys recovered from a signature.
 */
#include "ca_service/chain/objects/chain_crypto.h"

#include <memory>
#include <string>

#include <openssl/err.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"

namespace ca_service::chain {
namespace {

// An uncompressed point is the byte 0x04 followed by two 32-byte coordinates, which gives 65. The
// size test comes first so that raw[0] is not read from an empty view.
bool is_p256_raw(ByteView raw) { return raw.size() == 65 && raw[0] == 0x04; }

// Whitespace as a text reader sees it: ASCII, the separators U+001C-U+001F, and the Unicode
// spaces, so that no kind of blank slips through as "not canonical".
bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
    if (c == 0xc2 && i + 1 < text.size()) {  // U+0085, U+00A0
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d == 0x85 || d == 0xa0) return true;
    }
    if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      const auto e = static_cast<unsigned char>(text[i + 2]);
      // Joins the payload bits of a three-byte UTF-8 sequence. For example, e2 80 83 gives 0x2000
      // | 0 | 3 = 0x2003, which lies in the range of spaces tested below.
      const std::uint32_t cp = ((c & 0x0fu) << 12) | ((d & 0x3fu) << 6) | (e & 0x3fu);
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
          cp == 0x202f || cp == 0x205f || cp == 0x3000) {
        return true;
      }
    }
  }
  return false;
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Alphabet and padding only: groups of four, at most two '=' and only at the very end.
bool well_formed_b64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  // Counting stops at two, so in "Q===" the first '=' is left to the alphabet loop, which refuses
  // it. "QQ==" has two padding characters and passes, as does empty text.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!is_b64_char(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string object_hash(ByteView canonical) { return ossl::sha256_hex(canonical); }

std::string fingerprint_raw(ByteView raw) { return ossl::sha256_hex(raw); }

std::string fingerprint_p256(ByteView raw) {
  if (!is_p256_raw(raw)) throw ValueError("p256 public key must be a 65-byte uncompressed point");
  return fingerprint_raw(raw);
}

std::string fingerprint_ed25519(ByteView raw) {
  if (raw.size() != 32) throw ValueError("ed25519 public key must be 32 bytes");
  return fingerprint_raw(raw);
}

std::string fingerprint_key(std::string_view key_type, ByteView raw) {
  if (key_type == "p256") return fingerprint_p256(raw);
  if (key_type == "ed25519") return fingerprint_ed25519(raw);
  throw ValueError("unsupported key type: " + std::string(key_type));
}

// Hashes the decoded bytes, not the hex text, and checks neither key type nor length, unlike the
// typed functions above.
std::string fingerprint_hex(std::string_view hex) { return fingerprint_raw(hex_decode(hex)); }

bool verify_p256(ByteView raw_key, ByteView data, ByteView signature) {
  if (!is_p256_raw(raw_key)) return false;
  try {
    const std::shared_ptr<EVP_PKEY> key = ossl::cached_p256_public(raw_key);
    return ossl::ecdsa_sha256_verify(key.get(), data, signature);
  } catch (const ValueError&) {
    // OpenSSL keeps its errors in a per-thread queue. Entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return false;
  }
}

bool verify_ed25519(ByteView raw_key, ByteView data, ByteView signature) {
  // Ed25519 has fixed sizes, a 32-byte key and a 64-byte signature, so other lengths are refused
  // before a key is built.
  if (raw_key.size() != 32 || signature.size() != 64) return false;
  try {
    const ossl::EvpPkey key = ossl::ed25519_public_from_raw(raw_key);
    return ossl::ed25519_verify(key.get(), data, signature);
  } catch (const ValueError&) {
    ERR_clear_error();
    return false;
  }
}

// An unknown key type counts as a failed verification here, whereas fingerprint_key throws for it.
bool verify_key(std::string_view key_type, ByteView raw_key, ByteView data, ByteView signature) {
  if (key_type == "p256") return verify_p256(raw_key, data, signature);
  if (key_type == "ed25519") return verify_ed25519(raw_key, data, signature);
  return false;
}

// An empty result means success and a value is the refusal code, so a caller's `if (code)` is the
// failure branch. The signature is checked first: a wrong key with a wrong fingerprint reports
// "bad_signature", and "identity_mismatch" means the signature did verify under raw_key.
std::optional<std::string> verify_with_identity(ByteView raw_key, ByteView data,
                                                ByteView signature, std::string_view signer_fp,
                                                std::string_view key_type) {
  if (!verify_key(key_type, raw_key, data, signature)) return "bad_signature";
  std::string fp;
  try {
    fp = fingerprint_key(key_type, raw_key);
  } catch (const ValueError&) {
    return "identity_mismatch";
  }
  if (fp != signer_fp) return "identity_mismatch";
  return std::nullopt;
}

// An ECDSA signature fits more than one public key, so recovery alone does not name the signer.
// The fingerprint decides, and the result is empty when no candidate matches it or recovery throws
// ValueError.
std::optional<Bytes> recover_p256_signer(ByteView data, ByteView signature,
                                         std::string_view signer_fp) {
  std::vector<Bytes> candidates;
  try {
    candidates = ossl::p256_recover_public_keys(data, signature);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  for (Bytes& key : candidates) {
    if (!verify_with_identity(key, data, signature, signer_fp)) return std::move(key);
  }
  return std::nullopt;
}

// The key's own type selects the algorithm. Both branches take the whole message, not a digest
// computed by the caller.
Bytes sign_with_key(const EVP_PKEY* private_key, ByteView data) {
  switch (EVP_PKEY_get_base_id(private_key)) {
    case EVP_PKEY_ED25519: return ossl::ed25519_sign(private_key, data);
    case EVP_PKEY_EC: return ossl::ecdsa_sha256_sign(private_key, data);
    default: {
      const char* name = EVP_PKEY_get0_type_name(private_key);
      throw ValueError(std::string("unsupported private key type: ") + (name ? name : "unknown"));
    }
  }
}

std::pair<std::string, Bytes> private_key_public(const EVP_PKEY* private_key) {
  switch (EVP_PKEY_get_base_id(private_key)) {
    case EVP_PKEY_ED25519: return {"ed25519", ossl::ed25519_raw_public(private_key)};
    case EVP_PKEY_EC: {
      char group[80] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_group_name(private_key, group, sizeof group, &len) != 1) {
        ERR_clear_error();
        throw ValueError("unsupported curve: unknown");
      }
      const std::string name(group, len);
      // These three names denote the same curve. Other EC keys are refused, because the "p256"
      // label returned below would be wrong for them.
      if (name != "prime256v1" && name != "P-256" && name != "secp256r1") {
        throw ValueError("unsupported curve: " + name);
      }
      return {"p256", ossl::p256_uncompressed_point(private_key)};
    }
    default: {
      const char* name = EVP_PKEY_get0_type_name(private_key);
      throw ValueError(std::string("unsupported private key type: ") + (name ? name : "unknown"));
    }
  }
}

std::string b64encode(ByteView bytes) { return base64_encode(bytes); }

Bytes b64decode(std::string_view text) {
  if (has_whitespace(text)) throw ValueError("base64 must not contain whitespace");
  if (!well_formed_b64(text)) {
    throw ValueError("base64 holds a character outside the alphabet or has incorrect padding");
  }
  // Text with a sound alphabet and padding can still be non-canonical: "QQ==" and "QR==" both
  // carry the single byte 0x41 and differ only in unused trailing bits. A ValueError at this point
  // is therefore reported as that case.
  try {
    return base64_decode_strict(text);
  } catch (const ValueError&) {
    throw ValueError("base64 is not canonical");
  }
}

// Only the text form is checked here. Raw bytes pass through with any length and are left for
// verification to judge.
Bytes coerce_signature(const SignatureInput& signature) {
  if (const auto* text = std::get_if<std::string>(&signature)) return b64decode(*text);
  return std::get<Bytes>(signature);
}

// The order of the digests changes the result. Requiring 32 bytes each keeps the boundaries fixed,
// so two digests make exactly 64 bytes of input and no other split of them can give the same hash.
// An empty span hashes empty input.
std::string hash_concat(std::span<const Bytes> digests) {
  Bytes all;
  all.reserve(digests.size() * 32);
  for (const Bytes& d : digests) {
    if (d.size() != 32) throw ValueError("a hash to concatenate must be 32 raw bytes");
    all.insert(all.end(), d.begin(), d.end());
  }
  return ossl::sha256_hex(all);
}

bool is_hash(std::string_view text) { return is_lower_hex(text, 64); }

}  // namespace ca_service::chain
