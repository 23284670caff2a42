#pragma once

// The gateway's signature on the requests it sends.
//
// The gateway puts {"signature": base64, "signer_id": hex} in the top-level member "gateway_sig"
// of a message. The signed digest D is the SHA-256 of canonical_json(message), which never
// includes that top-level member; Ed25519 signs the 32 bytes of D, P-256 signs them with
// ECDSA-SHA-256 (DER signature).

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"

namespace ca_service::core {

inline constexpr std::string_view GATEWAY_SIG_KEY = "gateway_sig";

// The configured gateway public key. Immutable; built once at start-up and then shared
// read-only by any number of threads.
class GatewayVerifier {
 public:
  // Raw key bytes: Ed25519 32 bytes, P-256 a 33-byte compressed point. Throws ValueError
  // ("Ed25519 key must be 32 bytes, got 31", "Unknown key type 'rsa'", or the curve library's
  // error for a point off the curve).
  static GatewayVerifier from_raw(ByteView key, std::string_view key_type);
  // The same key as base64 text (characters outside the alphabet skipped).
  static GatewayVerifier from_b64(std::string_view key_b64, std::string_view key_type);

  const std::string& key_type() const { return key_type_; }
  // SHA-256 of the raw key bytes as configured, 64 lowercase hex digits.
  const std::string& signer_id() const { return signer_id_; }
  const EVP_PKEY* public_key() const { return public_key_.get(); }

 private:
  GatewayVerifier(std::string key_type, std::shared_ptr<EVP_PKEY> key, std::string signer_id);

  std::string key_type_;
  std::shared_ptr<EVP_PKEY> public_key_;
  std::string signer_id_;
};

// The bytes the gateway signs: the message as JSON with object members sorted by code point,
// no whitespace, UTF-8 text, integers in decimal of any size and floats in their shortest form,
// without the top-level "gateway_sig" member (nested members of that name stay). A message read
// from the gateway is hashed as a JsonDocument, so that integers beyond 64 bits keep their exact
// digits; a Json built in the process holds none. Throws ValueError when a text value is not
// valid UTF-8.
std::string canonical_json(const JsonDocument& message);
std::string canonical_json(const Json& message);
// SHA-256 of canonical_json(message), 32 bytes.
Bytes canonical_hash(const JsonDocument& message);
Bytes canonical_hash(const Json& message);

// Returns when the envelope of `message` verifies under `verifier`; throws ValueError
// ("missing gateway_sig in payload", "signer_id mismatch: ...", "signature not base64: ...",
// "signature verification failed") otherwise. `message` is never modified.
void verify_payload(const GatewayVerifier& verifier, const JsonDocument& message);
void verify_payload(const GatewayVerifier& verifier, const Json& message);

// True when the message may be acted on. No verifier: always true (with a warning when the
// message is signed anyway). Otherwise true exactly when verify_payload succeeds. Logs the
// outcome under "[{context}] ...". Thread-safe.
bool maybe_verify(const GatewayVerifier* verifier, const JsonDocument& message, std::string_view context);
bool maybe_verify(const GatewayVerifier* verifier, const Json& message, std::string_view context);

// The envelope's signer_id verbatim when the envelope is an object and the member is text, else
// the empty text. Read whether or not verification is configured; never checked here.
std::string request_gateway_signer_id(const Json& message);

// A short stable name for the gateway when a request carries no signer id: "gw-" and the first
// 16 hex digits of the signer id (or of the SHA-256 of the configured key), else "url-" and the
// first 16 hex digits of the SHA-256 of the URL.
std::string gateway_identity_slug(std::string_view signer_id = {}, std::string_view pubkey_b64 = {},
                                  std::string_view gateway_url = {});

}  // namespace ca_service::core
