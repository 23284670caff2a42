#pragma once

// How the request judgements read members of gateway JSON: which values count as absent, how
// byte fields are decoded, and how members of the wrong type are refused.

#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"

namespace ca_service::core::detail {

// Absent-like values: null, false, zero, and empty text, bytes, list or object.
bool is_falsy(const Json& value);

// The member `name` of `object`, or null when absent (or when `object` is not an object).
const Json* member(const Json& object, std::string_view name);

// A member that must be absent (or null) or text; the text, or `fallback` when absent.
// Throws ValueError "{name} must be text, got {type}" for anything else.
std::string text_member(const Json& object, std::string_view name, std::string_view fallback = "");

// A byte field: base64 text (characters outside the alphabet skipped) or raw JSON bytes. Any
// other value is undecodable: ValueError, never a conversion of its numeric value.
Bytes decode_byte_field(const Json& value);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace ca_service::core::detail
