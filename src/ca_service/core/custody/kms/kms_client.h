#pragma once

// A small AWS KMS client: the JSON 1.1 protocol for the two operations the CA uses, signed with
// SigV4, over one fresh HTTPS connection per attempt.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/base/time.h"
#include "ca_service/core/custody/kms/credentials.h"
#include "ca_service/core/custody/kms/http_transport.h"

namespace ca_service::core::kms {

struct KmsPublicKey {
  std::string key_id;
  std::string key_usage;
  std::string key_spec;
  Bytes public_key;  // DER SubjectPublicKeyInfo
};

// The two KMS operations. Implementations are thread-safe. Failures are KmsClientError
// subclasses (kms_errors.h).
class KmsApi {
 public:
  virtual ~KmsApi() = default;
  virtual KmsPublicKey get_public_key(const std::string& key_id) = 0;
  // ECDSA_SHA_256 over a precomputed digest (MessageType DIGEST); the DER signature.
  virtual Bytes sign_digest(const std::string& key_id, ByteView digest) = 0;
};

struct KmsClientSettings {
  std::string region;
  std::string profile;   // empty: the default profile resolution
  int max_attempts = 3;  // attempts in total; 1 never resends
  HttpSettings http;     // time-outs; an empty ca_bundle means AWS_CA_BUNDLE, the profile's
                         // ca_bundle, else the system store
  // Waits between attempts (standard retry mode backoff). Tests make it instant.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Credentials; default: DefaultCredentialChain(profile).
  std::shared_ptr<CredentialSource> credentials;
  ClockFn clock = system_now;
};

// The endpoint is AWS_ENDPOINT_URL_KMS, else AWS_ENDPOINT_URL, else the profile's endpoint_url,
// else https://kms.<region>.amazonaws.com (".com.cn" in China regions); the environment and the
// profile are ignored when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true".
// Retries follow the standard mode: connection failures, time-outs, HTTP 500/502/503/504 and
// throttling errors are retried with jittered exponential backoff (at most 20 s) while attempts
// and the client's retry quota last; credential and 4xx service errors are never retried.
class KmsClient final : public KmsApi {
 public:
  explicit KmsClient(KmsClientSettings settings);
  KmsPublicKey get_public_key(const std::string& key_id) override;
  Bytes sign_digest(const std::string& key_id, ByteView digest) override;

 private:
  std::string call(const std::string& operation, const std::string& body);
  std::string call_once(const std::string& operation, const std::string& body);

  KmsClientSettings settings_;
  std::mutex quota_mutex_;
  int retry_quota_ = 500;
};

}  // namespace ca_service::core::kms
