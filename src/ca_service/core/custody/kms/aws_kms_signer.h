#pragma once

// The remote signer of a KMS CA: GetPublicKey and Sign on one asymmetric ECC_NIST_P256 key, and
// the classification of a failed Sign by what it proves about the request in flight.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ca_service/base/errors.h"
#include "ca_service/core/signing/digest_ca.h"
#include "ca_service/core/custody/kms/kms_client.h"

namespace ca_service::core::kms {

// Messages with this prefix mean "nothing was signed": the gateway may try another CA.
inline constexpr std::string_view NOT_READY_PREFIX = "CA cannot sign — ";

// KMS answered with an error or was never reached, so it signed nothing.
// Message: "CA cannot sign — AWS KMS {reason}".
class KmsNotReady : public std::runtime_error {
 public:
  explicit KmsNotReady(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The request may have reached KMS and been signed. Its message never carries NOT_READY_PREFIX,
// so no other CA issues a second certificate for the same request.
class KmsOutcomeUnknown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// KMS answered, but not for the key this CA is pinned to, or with a key that cannot serve.
class KmsKeyMismatch : public ValueError {
 public:
  using ValueError::ValueError;
};

// The region of a full KMS key ARN ("arn:aws[-cn|-us-gov]:kms:<region>:<12 digits>:key/<id>",
// id a lower-case UUID or "mrk-" + 32 lower-case hex). Throws ValueError for anything else.
std::string parse_kms_key_arn(std::string_view arn);

// "SHA256:" + unpadded standard base64 of the SHA-256 of an SSH public key blob: what
// `ssh-keygen -l` prints.
std::string ssh_keygen_fingerprint(ByteView ssh_public_key_blob);

// Time-outs and hooks of the two clients. Production uses the defaults.
struct KmsTransportOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{5000};
  std::function<void(std::chrono::milliseconds)> retry_sleep;  // default: really sleep
  std::shared_ptr<CredentialSource> credentials;               // default: the standard chain
};

// Thread-safe. Two clients on the same profile and region: Sign with exactly one attempt (a Sign
// is never sent twice), reads with `read_attempts`.
class AwsKmsSigner final : public P256DigestSigner {
 public:
  // Throws ValueError when the ARN does not parse.
  AwsKmsSigner(std::string key_arn, std::string profile, int read_attempts = 3,
               KmsTransportOptions options = {});
  // With clients given by the caller (one may serve both roles).
  AwsKmsSigner(std::string key_arn, std::shared_ptr<KmsApi> sign_client,
               std::shared_ptr<KmsApi> read_client);

  const std::string& key_arn() const { return key_arn_; }
  const std::string& region() const { return region_; }

  // GetPublicKey. Client failures propagate; an answer for another key id, or a key that is not
  // ECC_NIST_P256 / SIGN_VERIFY, throws KmsKeyMismatch.
  Bytes public_key_spki_der() override;
  // Sign. Throws ValueError for a digest that is not 32 bytes, KmsNotReady when nothing can
  // have been signed, KmsOutcomeUnknown otherwise.
  Bytes sign_p256_digest_der(ByteView digest) override;

 private:
  std::string key_arn_;
  std::string region_;
  std::shared_ptr<KmsApi> sign_client_;
  std::shared_ptr<KmsApi> read_client_;
};

}  // namespace ca_service::core::kms
