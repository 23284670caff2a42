/*
 * Signs 32-byte digests with one AWS KMS key and reads that key's public half, turning client
 * failures into the exception types a caller uses to decide whether another CA may try. The region
 * comes out of the key ARN, so a malformed ARN stops construction before any client exists.
 * Signing and reading go through separate clients that differ only in their attempt count. An
 * error is reported as not ready only when it proves that no signature was made; every other
 * failed Sign counts as outcome unknown.
 */
#include "ca_service/core/custody/kms/aws_kms_signer.h"

#include <regex>

#include "ca_service/base/ossl.h"
#include "ca_service/core/custody/kms/kms_errors.h"

namespace ca_service::core::kms {
namespace {

KmsClientSettings client_settings(const std::string& region, const std::string& profile,
                                  int attempts, const KmsTransportOptions& options) {
  KmsClientSettings settings;
  settings.region = region;
  settings.profile = profile;
  settings.max_attempts = attempts;
  settings.http.connect_timeout = options.connect_timeout;
  settings.http.read_timeout = options.read_timeout;
  settings.sleep = options.retry_sleep;
  settings.credentials = options.credentials;
  return settings;
}

}  // namespace

// The base class is initialised first and copies the text out of reason; only then is reason moved
// into reason_. Moving it earlier would leave the message without its cause.
KmsNotReady::KmsNotReady(std::string reason)
    : std::runtime_error(std::string(NOT_READY_PREFIX) + "AWS KMS " + reason),
      reason_(std::move(reason)) {}

std::string parse_kms_key_arn(std::string_view arn) {
  static const std::regex kArn(
      "arn:aws(?:-cn|-us-gov)?:kms:([a-z0-9-]+):[0-9]{12}:key/"
      "(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|mrk-[0-9a-f]{32})");
  std::match_results<std::string_view::const_iterator> match;
  // The whole string must match, so surrounding blanks or a trailing suffix are refused. Group 1
  // is the region: "arn:aws:kms:eu-west-1:" plus twelve digits and a key id yields "eu-west-1".
  if (!std::regex_match(arn.begin(), arn.end(), match, kArn)) {
    throw ValueError(
        "kms_key_arn must be the full key ARN (arn:aws:kms:<region>:<account>:key/<id>); an alias "
        "or a key id alone is not accepted");
  }
  return match[1].str();
}

std::string ssh_keygen_fingerprint(ByteView ssh_public_key_blob) {
  // A 32-byte hash encodes to 44 base64 characters ending in one '='; 43 remain after the loop.
  std::string text = base64_encode(ossl::sha256(ssh_public_key_blob));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// region_ is parsed from key_arn_, so key_arn_ must stay declared before region_ in the class.
AwsKmsSigner::AwsKmsSigner(std::string key_arn, std::string profile, int read_attempts,
                           KmsTransportOptions options)
    : key_arn_(std::move(key_arn)), region_(parse_kms_key_arn(key_arn_)) {
  sign_client_ = std::make_shared<KmsClient>(client_settings(region_, profile, 1, options));
  read_client_ = std::make_shared<KmsClient>(client_settings(region_, profile, read_attempts, options));
}

AwsKmsSigner::AwsKmsSigner(std::string key_arn, std::shared_ptr<KmsApi> sign_client,
                           std::shared_ptr<KmsApi> read_client)
    : key_arn_(std::move(key_arn)),
      region_(parse_kms_key_arn(key_arn_)),
      sign_client_(std::move(sign_client)),
      read_client_(std::move(read_client)) {}

Bytes AwsKmsSigner::public_key_spki_der() {
  KmsPublicKey key = read_client_->get_public_key(key_arn_);
  if (key.key_id != key_arn_) throw KmsKeyMismatch("KMS returned a different key ('" + key.key_id + "')");
  if (key.key_usage != "SIGN_VERIFY" || key.key_spec != "ECC_NIST_P256") {
    throw KmsKeyMismatch("the KMS key must be created as ECC_NIST_P256 with usage SIGN_VERIFY (this one is " +
                         key.key_spec + " / " + key.key_usage + ")");
  }
  return std::move(key.public_key);
}

Bytes AwsKmsSigner::sign_p256_digest_der(ByteView digest) {
  if (digest.size() != 32) throw ValueError("KMS DIGEST signing needs a 32-byte SHA-256 digest");
  try {
    return sign_client_->sign_digest(key_arn_, digest);
  } catch (const KmsRequestNotSent& e) {
    throw KmsNotReady("refused the signing request (" + describe_failure(e) + ")");
  } catch (const KmsServiceError& e) {
    // A 400 means KMS refused, so nothing was signed; a 503, or an error with no HTTP status,
    // falls through to outcome unknown.
    if (e.http_status() && *e.http_status() < 500) {
      throw KmsNotReady("refused the signing request (" + describe_failure(e) + ")");
    }
    // A proxy or load balancer may answer 5xx after KMS ran the Sign.
    throw KmsOutcomeUnknown("KMS answered with a server error (" + describe_failure(e) +
                            "); the Sign may have run, no certificate issued");
  } catch (const std::exception& e) {
    throw KmsOutcomeUnknown("Sign may or may not have completed (" + describe_failure(e) +
                            "); no certificate issued");
  }
}

}  // namespace ca_service::core::kms
