#pragma once

#include <filesystem>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"

namespace ca_service::testing {

// The gateway's Ed25519 identity key, signing requests the way the gateway does: a top-level
// "gateway_sig" {"signer_id", "signature"} over SHA-256 of the canonical JSON of the message
// without that member.
class GatewaySigner {
 public:
  static GatewaySigner generate();
  // Loads the PEM (PKCS#8) key at `path`, creating it (mode 0600) when the file is missing.
  static GatewaySigner load_or_create(const std::filesystem::path& path);

  // The 32 raw public key bytes in base64: the CA's gateway_pubkey_b64 setting.
  std::string public_key_b64() const;
  // Lowercase hex SHA-256 of the raw public key.
  std::string signer_id() const;

  // Replaces any "gateway_sig" of `message` with a fresh signature.
  void sign(Json& message) const;
  Json signed_copy(Json message) const {
    sign(message);
    return message;
  }

 private:
  explicit GatewaySigner(ossl::EvpPkey key);
  ossl::EvpPkey key_;
};

}  // namespace ca_service::testing
