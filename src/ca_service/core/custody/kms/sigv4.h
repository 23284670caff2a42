#pragma once

// AWS Signature Version 4 for requests signed in headers (the form every KMS call uses).
// Pure functions of their inputs: no clock, no I/O, so the AWS signing test suite checks them
// byte for byte. The secret access key is used only to derive the signing key and is never
// copied into a result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/secret.h"
#include "ca_service/base/time.h"

namespace ca_service::core::kms {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One set of AWS credentials. The session token is empty for long-term keys.
struct AwsCredentials {
  std::string access_key_id;
  SecretString secret_access_key;
  SecretString session_token;
  std::optional<SystemTime> expiration;  // nullopt: does not expire
};

// A request as it will be sent. `headers` must hold Host; names in any case, duplicates allowed
// (their values are joined in order).
struct SigV4Request {
  std::string method;
  std::string path = "/";  // as sent, not yet percent-encoded
  std::string query;       // as sent, without '?'
  std::vector<HttpHeader> headers;
  std::string body;
};

struct SigV4Options {
  std::string region;
  std::string service;
  SystemTime time;
  bool normalize_path = true;        // remove "." and ".." segments and empty segments
  bool add_content_sha256 = false;   // also sign an x-amz-content-sha256 header
  bool sign_session_token = true;    // false: the token header is added after signing
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;                 // 64 lowercase hex digits
  std::vector<HttpHeader> added_headers; // to send beside the request's own, Authorization last
};

SigV4Result sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                       const SigV4Options& options);

// The pieces, for a server that checks a signature it received.

// "20150830T123600Z" for a time.
std::string amz_date(SystemTime time);
// Canonical request over exactly the given headers (the signed ones).
std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view query, const std::vector<HttpHeader>& headers,
                              std::string_view payload_sha256_hex, bool normalize_path);
// "host;x-amz-date": lower-cased, sorted, unique header names.
std::string signed_header_names(const std::vector<HttpHeader>& headers);
// "20150830/us-east-1/service/aws4_request".
std::string credential_scope(std::string_view yyyymmdd, std::string_view region,
                             std::string_view service);
std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);
// Hex HMAC-SHA256 of `string_to_sign` under the key derived from the secret and the scope.
std::string sigv4_signature(const SecretString& secret_access_key, std::string_view yyyymmdd,
                            std::string_view region, std::string_view service,
                            std::string_view string_to_sign);

}  // namespace ca_service::core::kms
