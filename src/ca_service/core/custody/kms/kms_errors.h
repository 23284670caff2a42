#pragma once

// Failures of the AWS KMS client, split by what they prove about the request: never sent, sent
// without a complete answer, or answered with a service error. The KMS CA decides from this
// split whether a failed Sign can have signed anything.

#include <optional>
#include <stdexcept>
#include <string>

namespace ca_service::core::kms {

// Every client failure. `kind()` names it the way operators know it from AWS tools
// ("EndpointConnectionError", "ReadTimeoutError", "NoCredentialsError", ...). Texts never
// carry a secret.
class KmsClientError : public std::runtime_error {
 public:
  KmsClientError(std::string kind, const std::string& text)
      : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The request never left the machine or never reached AWS (credentials, configuration, DNS,
// connect, TLS handshake).
class KmsRequestNotSent : public KmsClientError {
 public:
  using KmsClientError::KmsClientError;
};

// The request may have reached AWS, but no complete answer came back (read time-out, dropped
// connection, an answer that cannot be read).
class KmsNoAnswer : public KmsClientError {
 public:
  using KmsClientError::KmsClientError;
};

// AWS (or something in front of it) answered with an error.
class KmsServiceError : public KmsClientError {
 public:
  KmsServiceError(std::string code, std::string message, std::optional<int> http_status,
                  const std::string& operation);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  std::optional<int> http_status() const { return http_status_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<int> http_status_;
};

// "{Code}: {Message}" trimmed for a service error ("error" without a code); "{kind}: {text}" for
// any other client failure; "{kind}: {text}" with a generic kind for anything else.
std::string describe_failure(const std::exception& error);

}  // namespace ca_service::core::kms
