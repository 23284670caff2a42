#pragma once

// The OpenSSH user certificate this CA issues, byte for byte, and the SSH form of CA keys.
// Every key source builds its certificate as build_cert_body(...) followed by the string of
// wrap_signature(...); no other code writes these bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/time.h"

namespace ca_service::core {

enum class CAKeyType { ED25519, P256 };

// "ed25519" / "p256": the text used in logs, the gateway hello and the control API.
std::string_view key_type_text(CAKeyType type);
// "ssh-ed25519" / "ecdsa-sha2-nistp256".
std::string_view ssh_key_type_name(CAKeyType type);

inline constexpr std::string_view USER_CERT_TYPE = "ssh-ed25519-cert-v01@openssh.com";
// Valid-after is always this far in the past, whatever the lifetime, to absorb clock skew.
inline constexpr std::int64_t USER_CERT_BACKDATE_SECONDS = 300;

// The CA public key blob: the SSH key type name, then the raw Ed25519 key (32 bytes) or the
// curve name "nistp256" and the uncompressed point (65 bytes).
Bytes encode_ca_public_key(CAKeyType type, ByteView raw_key);
// "SHA256:" + 64 lowercase hex digits of the SHA-256 of the CA public key blob.
std::string key_fingerprint(CAKeyType type, ByteView raw_key);
std::string blob_fingerprint(ByteView public_key_blob);
// "SHA256:" + unpadded base64 of the same digest: the form ssh-keygen prints.
std::string ssh_style_fingerprint(ByteView public_key_blob);

// The user's Ed25519 key: exactly 32 bytes are the raw key; anything else is read as an SSH
// public key blob (type name skipped, then the key string). Throws ValueError on short input.
Bytes user_key_raw(ByteView user_public_key);

// Fields 1 to 13 of the certificate (everything the signature covers). `now` is read once by
// the caller; valid after = now - 300, valid before = now + valid_seconds.
Bytes build_cert_body(ByteView user_public_key, std::string_view key_id,
                      const std::vector<std::string>& principals, std::int64_t valid_seconds,
                      ByteView ca_public_key_blob, CAKeyType ca_key_type, std::int64_t now_unix);

// The signature blob from a raw 64-byte Ed25519 signature or a DER ECDSA (r, s) signature.
// Throws ValueError on a malformed DER signature.
Bytes wrap_signature(ByteView signature, CAKeyType ca_key_type);

// body || string(signature blob): the whole certificate.
Bytes assemble_certificate(ByteView body, ByteView signature_blob);

// The certificate as one line of an OpenSSH certificate file: type name, base64, comment.
std::string certificate_line(ByteView certificate, std::string_view comment = {});

}  // namespace ca_service::core
