#pragma once

#include <string>
#include <string_view>

#include "ca_service/base/json_text.h"

namespace ca_service {

// The quoted form of a value inside an operator message: text in single quotes with the
// backslash, the quote and unprintable characters escaped; in double quotes instead when the
// text holds a single quote and no double quote.
std::string quote(std::string_view text);

// Text values as quote(text); numbers, true, false and null bare; lists and tables as their
// compact JSON text.
std::string quote_json(const Json& value);

}  // namespace ca_service
