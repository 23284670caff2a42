#pragma once

// Hashes, key fingerprints and signatures of the permission chain. An object hash is the
// SHA-256 of an object's canonical bytes; a key fingerprint is the SHA-256 of the raw public
// key (the 65-byte uncompressed point for P-256, the 32 bytes for Ed25519), never of a wrapper.
// Signatures are DER ECDSA-SHA-256 for `p256` and the plain 64 bytes for `ed25519`, always over
// canonical bytes. Stateless; verification never throws.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/evp.h>

#include "ca_service/base/bytes.h"

namespace ca_service::chain {

// 64 lowercase hex digits of SHA-256(canonical).
std::string object_hash(ByteView canonical);

// 64-hex SHA-256 of raw public key bytes of any length.
std::string fingerprint_raw(ByteView raw);
// ValueError "p256 public key must be a 65-byte uncompressed point" unless 65 bytes from 0x04.
std::string fingerprint_p256(ByteView raw);
// ValueError "ed25519 public key must be 32 bytes" unless 32 bytes.
std::string fingerprint_ed25519(ByteView raw);
// By key type `p256` or `ed25519`; ValueError "unsupported key type: <type>" otherwise.
std::string fingerprint_key(std::string_view key_type, ByteView raw);
// Fingerprint of the bytes that validated lowercase hex spells.
std::string fingerprint_hex(std::string_view hex);

// True only for a valid signature by a well-formed key; every failure is false.
bool verify_p256(ByteView raw_key, ByteView data, ByteView signature);
bool verify_ed25519(ByteView raw_key, ByteView data, ByteView signature);
// False for a key type other than `p256` or `ed25519`.
bool verify_key(std::string_view key_type, ByteView raw_key, ByteView data, ByteView signature);

// Ties a signature to the signer an object names. Absent when `signature` verifies under
// `raw_key` and the key's fingerprint is `signer_fp`; otherwise "bad_signature" (checked first)
// or "identity_mismatch".
std::optional<std::string> verify_with_identity(ByteView raw_key, ByteView data,
                                                ByteView signature, std::string_view signer_fp,
                                                std::string_view key_type = "p256");

// The raw P-256 key with fingerprint `signer_fp` under which `signature` verifies over `data`,
// found from the signature itself; absent when there is none. Authenticates an object signed by
// a key known only by its fingerprint (the pinned root of a CA whose store is still empty).
std::optional<Bytes> recover_p256_signer(ByteView data, ByteView signature,
                                         std::string_view signer_fp);

// Signs with a P-256 key (DER ECDSA-SHA-256) or an Ed25519 key (64 bytes). ValueError
// "unsupported private key type: <name>" for any other key.
Bytes sign_with_key(const EVP_PKEY* private_key, ByteView data);
// (key type, raw public key) of a P-256 or Ed25519 key. ValueError "unsupported curve: <name>"
// for another curve, the sign_with_key error for another type.
std::pair<std::string, Bytes> private_key_public(const EVP_PKEY* private_key);

// Standard padded base64.
std::string b64encode(ByteView bytes);
// Strict: no whitespace ("base64 must not contain whitespace"), only the alphabet with correct
// padding, and re-encoding must give back the text ("base64 is not canonical"). Accepts exactly
// what b64encode produces, the empty text included. Throws ValueError.
Bytes b64decode(std::string_view text);

// A signature given as base64 text (decoded by b64decode) or as raw bytes.
using SignatureInput = std::variant<std::string, Bytes>;
Bytes coerce_signature(const SignatureInput& signature);

// 64-hex SHA-256 of the concatenation of raw 32-byte digests, in the given order. ValueError
// "a hash to concatenate must be 32 raw bytes" for an item of another length.
std::string hash_concat(std::span<const Bytes> digests);

// True exactly for 64 characters of 0-9 and a-f.
bool is_hash(std::string_view text);

}  // namespace ca_service::chain
