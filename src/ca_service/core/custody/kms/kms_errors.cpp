/*
 * Builds the text of a KMS service error and turns a caught exception into one line for display.
 * The constructor composes what() in the base class and keeps code, message and status apart, so
 * describe_failure can rebuild a shorter line from those parts.
 */
#include "ca_service/core/custody/kms/kms_errors.h"

#include "ca_service/base/errors.h"

namespace ca_service::core::kms {
namespace {

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The base class is initialised first, so the text is composed while code and message are still
// intact; the members take them over afterwards.
KmsServiceError::KmsServiceError(std::string code, std::string message,
                                 std::optional<int> http_status, const std::string& operation)
    : KmsClientError("ClientError", "An error occurred (" + (code.empty() ? "error" : code) +
                                        ") when calling the " + operation +
                                        " operation: " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status) {}

std::string describe_failure(const std::exception& error) {
  // Must precede the KmsClientError test, which a service error would also match, giving
  // "ClientError: An error occurred (...)" instead.
  if (const auto* service = dynamic_cast<const KmsServiceError*>(&error)) {
    // With an empty message, the outer trim turns "Code: " into "Code:".
    return trim((service->code().empty() ? std::string("error") : service->code()) + ": " +
                trim(service->message()));
  }
  if (const auto* client = dynamic_cast<const KmsClientError*>(&error)) {
    return client->kind() + ": " + client->what();
  }
  if (dynamic_cast<const ValueError*>(&error) != nullptr) {
    return std::string("ValueError: ") + error.what();
  }
  return std::string("RuntimeError: ") + error.what();
}

}  // namespace ca_service::core::kms
