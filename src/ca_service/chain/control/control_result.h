#pragma once

// The answer of every control operation: "stored" or "rejected" with the CA's signed reply
// object, or the unsigned "not_accepting", which carries no object and no signature and so
// tells a sender nothing beyond the refusal itself.

#include <optional>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

class ControlResult {
 public:
  static constexpr std::string_view STORED = "stored";
  static constexpr std::string_view REJECTED = "rejected";
  static constexpr std::string_view NOT_ACCEPTING = "not_accepting";

  static ControlResult stored(DecodedObject reply, Bytes sig) {
    return ControlResult(STORED, std::move(reply), std::move(sig));
  }
  static ControlResult rejected(DecodedObject reply, Bytes sig) {
    return ControlResult(REJECTED, std::move(reply), std::move(sig));
  }
  static ControlResult not_accepting() { return ControlResult(NOT_ACCEPTING, std::nullopt, std::nullopt); }

  const std::string& status() const { return status_; }
  const std::optional<DecodedObject>& object() const { return object_; }
  const std::optional<Bytes>& sig() const { return sig_; }

 private:
  ControlResult(std::string_view status, std::optional<DecodedObject> object,
                std::optional<Bytes> sig)
      : status_(status), object_(std::move(object)), sig_(std::move(sig)) {}

  std::string status_;
  std::optional<DecodedObject> object_;
  std::optional<Bytes> sig_;
};

}  // namespace ca_service::chain
