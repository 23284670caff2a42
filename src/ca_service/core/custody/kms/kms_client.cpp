/*
 * Sends KMS operations as signed JSON POSTs and repeats those whose failure may pass.
 * get_public_key and sign_digest build the request body, call runs the retry loop, and call_once
 * does one attempt, reading configuration and credentials and signing afresh each time. Answers
 * are parsed after call has returned, so an unreadable one is not retried. Threads that use the
 * same client share retry_quota_ under quota_mutex_, which is not held while sending or sleeping.
 */
#include "ca_service/core/custody/kms/kms_client.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/core/custody/kms/kms_errors.h"

namespace ca_service::core::kms {
namespace {

using namespace std::chrono_literals;

// Points a retry takes from the quota: a full 500 pays for 100 ordinary retries or 50 after
// time-outs.
constexpr int kRetryCost = 5;
constexpr int kTimeoutRetryCost = 10;

// An unset variable and an empty one look the same to callers, which then fall through to their
// next choice.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool is_true(const std::string& text) {
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "true";
}

std::string endpoint_for(const KmsClientSettings& settings, const SharedConfigFiles& files) {
  if (!is_true(env_or_empty("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    if (std::string url = env_or_empty("AWS_ENDPOINT_URL_KMS"); !url.empty()) return url;
    if (std::string url = env_or_empty("AWS_ENDPOINT_URL"); !url.empty()) return url;
    if (auto url = files.config_value(effective_profile(settings.profile), "endpoint_url")) return *url;
  }
  // A region such as "cn-north-1" gets the suffix ".amazonaws.com.cn", while "eu-west-1" gets just
  // ".amazonaws.com".
  const bool china = settings.region.rfind("cn-", 0) == 0;
  return "https://kms." + settings.region + ".amazonaws.com" + (china ? ".cn" : "");
}

// Throttling can come with status 400, so call looks at the code as well as the status. The match
// is exact, which is why service_error strips the code first.
bool retryable_code(const std::string& code) {
  static const char* const kCodes[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

KmsServiceError service_error(const HttpResponse& response, const std::string& operation) {
  std::string code;
  std::string message;
  try {
    const Json doc = parse_json(response.body);
    if (doc.is_object()) {
      for (const char* key : {"__type", "code", "Code"}) {
        if (doc.contains(key) && doc[key].is_string()) {
          code = doc[key].get<std::string>();
          break;
        }
      }
      for (const char* key : {"message", "Message"}) {
        if (doc.contains(key) && doc[key].is_string()) {
          message = doc[key].get<std::string>();
          break;
        }
      }
    }
  } catch (const ValueError&) {
    message = "HTTP status " + std::to_string(response.status) + " without an AWS error body";
  }
  // The header overrides a code found in the body. With neither, the code stays empty and the
  // status alone decides on a retry.
  if (auto header = response.header("x-amzn-ErrorType"); header && !header->empty()) code = *header;
  // "com.amazonaws.kms#AccessDeniedException" and "AccessDeniedException:http://..." both
  // name AccessDeniedException.
  if (const auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (const auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  return KmsServiceError(code, message, static_cast<int>(response.status), operation);
}

Json parse_answer(const std::string& body, const std::string& operation) {
  try {
    Json doc = parse_json(body);
    if (doc.is_object()) return doc;
  } catch (const ValueError&) {
  }
  // Also reached for valid JSON that is not an object. Reported as no answer because KMS may
  // already have carried out the operation.
  throw KmsNoAnswer("ResponseParserError", "unreadable answer to " + operation);
}

std::string text_member(const Json& doc, const char* name, const std::string& operation) {
  if (!doc.contains(name) || !doc[name].is_string()) {
    throw KmsNoAnswer("ResponseParserError", "answer to " + operation + " lacks " + name);
  }
  return doc[name].get<std::string>();
}

Bytes base64_member(const Json& doc, const char* name, const std::string& operation) {
  try {
    return base64_decode_strict(text_member(doc, name, operation));
  } catch (const ValueError&) {
    throw KmsNoAnswer("ResponseParserError",
                      std::string("answer to ") + operation + " has undecodable " + name);
  }
}

void default_sleep(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

}  // namespace

KmsClient::KmsClient(KmsClientSettings settings) : settings_(std::move(settings)) {
  if (!settings_.credentials) {
    settings_.credentials = std::make_shared<DefaultCredentialChain>(settings_.profile, settings_.clock);
  }
  if (!settings_.sleep) settings_.sleep = default_sleep;
  settings_.max_attempts = std::max(settings_.max_attempts, 1);
}

std::string KmsClient::call_once(const std::string& operation, const std::string& body) {
  if (settings_.region.empty()) throw KmsRequestNotSent("NoRegionError", "You must specify a region.");
  // Loaded once per attempt for both the endpoint and the CA bundle, so an edited file takes
  // effect at the next attempt.
  const SharedConfigFiles files = SharedConfigFiles::load();
  const std::string endpoint = endpoint_for(settings_, files);
  // Taken from the endpoint that is used as the URL, so the signed Host matches the one sent.
  const std::string host = url_host_header(endpoint);
  const AwsCredentials credentials = settings_.credentials->get();

  HttpSettings http = settings_.http;
  if (http.ca_bundle.empty()) http.ca_bundle = env_or_empty("AWS_CA_BUNDLE");
  if (http.ca_bundle.empty()) {
    http.ca_bundle = files.config_value(effective_profile(settings_.profile), "ca_bundle").value_or("");
  }

  SigV4Request to_sign;
  to_sign.method = "POST";
  to_sign.path = "/";
  to_sign.headers = {{"Host", host},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "TrentService." + operation}};
  to_sign.body = body;
  SigV4Options options;
  options.region = settings_.region;
  options.service = "kms";
  // Read anew for each attempt, so a retry after a wait carries a current signing time.
  options.time = settings_.clock();
  const SigV4Result signature = sigv4_sign(to_sign, credentials, options);

  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  // The signed headers and body must go out unchanged or the signature no longer fits. User-Agent
  // is added after signing and is not covered by it.
  request.headers = to_sign.headers;
  request.headers.insert(request.headers.end(), signature.added_headers.begin(),
                         signature.added_headers.end());
  request.headers.push_back({"User-Agent", "ca_service-kms/1"});
  request.body = body;
  const HttpResponse response = http_send(request, http);
  if (response.status == 200) return response.body;
  throw service_error(response, operation);
}

std::string KmsClient::call(const std::string& operation, const std::string& body) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    int cost = 0;
    std::exception_ptr failure;
    try {
      std::string answer = call_once(operation, body);
      std::lock_guard lock(quota_mutex_);
      // A success at the first try adds 1 point and a success after retries adds 5, capped at 500:
      // one ordinary retry that works costs nothing in the end, one after a time-out costs 5.
      retry_quota_ = std::min(500, retry_quota_ + (attempt == 1 ? 1 : kRetryCost));
      return answer;
    } catch (const KmsServiceError& e) {
      const int status = e.http_status().value_or(0);
      const bool transient = status == 500 || status == 502 || status == 503 || status == 504;
      if (!transient && !retryable_code(e.code())) throw;
      cost = kRetryCost;
      if (attempt >= settings_.max_attempts) throw;
      failure = std::current_exception();
    } catch (const KmsNoAnswer& e) {
      // Without an answer KMS may still have done the work, so a retry can run the operation
      // twice; an answer that was too large is not asked for again.
      if (e.kind() == "ResponseParserError" || e.kind() == "ResponseTooLargeError") throw;
      cost = e.kind() == "ReadTimeoutError" ? kTimeoutRetryCost : kRetryCost;
      if (attempt >= settings_.max_attempts) throw;
      failure = std::current_exception();
    } catch (const KmsRequestNotSent& e) {
      // Bad settings, missing credentials and TLS failures end the call here, since a short wait
      // does not mend them.
      if (e.kind() != "EndpointConnectionError" && e.kind() != "ConnectTimeoutError") throw;
      cost = e.kind() == "ConnectTimeoutError" ? kTimeoutRetryCost : kRetryCost;
      if (attempt >= settings_.max_attempts) throw;
      failure = std::current_exception();
    }
    {
      // Test and deduction share one lock so two threads cannot spend the same points. When too
      // few are left the original error is rethrown.
      std::lock_guard lock(quota_mutex_);
      if (retry_quota_ < cost) std::rethrow_exception(failure);  // quota spent
      retry_quota_ -= cost;
    }
    // The ceiling is 1, 2, 4, 8 and 16 s for attempts 1 to 5 and 20 s from the sixth. With 4 s and
    // a jitter of 0.25 the wait is 1000 ms.
    const double ceiling_s = std::min(20.0, static_cast<double>(1u << std::min(attempt - 1, 5)));
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    settings_.sleep(std::chrono::milliseconds(static_cast<long long>(jitter * ceiling_s * 1000)));
  }
}

KmsPublicKey KmsClient::get_public_key(const std::string& key_id) {
  Json request = Json::object();
  request["KeyId"] = key_id;
  const Json answer = parse_answer(call("GetPublicKey", dump_compact(request)), "GetPublicKey");
  KmsPublicKey key;
  key.key_id = text_member(answer, "KeyId", "GetPublicKey");
  // KeyUsage and KeySpec may be absent and then become empty strings; KeyId and PublicKey must be
  // present.
  auto optional_text = [&](const char* name) {
    return answer.contains(name) && answer[name].is_string() ? answer[name].get<std::string>()
                                                             : std::string();
  };
  key.key_usage = optional_text("KeyUsage");
  key.key_spec = optional_text("KeySpec");
  key.public_key = base64_member(answer, "PublicKey", "GetPublicKey");
  return key;
}

Bytes KmsClient::sign_digest(const std::string& key_id, ByteView digest) {
  Json request = Json::object();
  request["KeyId"] = key_id;
  request["Message"] = base64_encode(digest);
  // Tells KMS that the message is already hashed; otherwise it would hash the digest again.
  request["MessageType"] = "DIGEST";
  request["SigningAlgorithm"] = "ECDSA_SHA_256";
  const Json answer = parse_answer(call("Sign", dump_compact(request)), "Sign");
  return base64_member(answer, "Signature", "Sign");
}

}  // namespace ca_service::core::kms
