#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ca_service/base/errors.h"

namespace ca_service::chain {

// The one error kind of the canonical layer: a value, a field or an object that breaks the
// canonical rules. Its text is "field: reason" when a field is named and the reason alone
// otherwise. Callers that catch ValueError catch it too.
class FormatError : public ValueError {
 public:
  explicit FormatError(std::string reason, std::optional<std::string> field_name = std::nullopt)
      : ValueError(field_name ? *field_name + ": " + reason : reason),
        field_name_(std::move(field_name)),
        reason_(std::move(reason)) {}

  const std::optional<std::string>& field_name() const { return field_name_; }
  const std::string& reason() const { return reason_; }

 private:
  std::optional<std::string> field_name_;
  std::string reason_;
};

}  // namespace ca_service::chain
