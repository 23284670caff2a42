/*
 * Applies one set of rules to loosely typed JSON members: what counts as absent, which types are
 * refused, and how bytes and text are extracted. Wrong types raise ValueError, which callers can
 * turn into their own refusal.
 */
#include "ca_service/core/pki/json_fields.h"

#include <fmt/format.h>

#include "ca_service/base/errors.h"

namespace ca_service::core::detail {

bool is_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    // Only the empty text is falsy; "0", "false" and a single space count as present.
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return v.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    case Json::value_t::discarded: return true;
  }
  return true;
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  // The pointer refers into the object, so it is valid only while that object lives unchanged. A
  // member holding JSON null gives a non-null pointer.
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, std::string_view name, std::string_view fallback) {
  const Json* v = member(object, name);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (!v->is_string()) throw ValueError(fmt::format("{} must be text, got {}", name, v->type_name()));
  return v->get<std::string>();
}

Bytes decode_byte_field(const Json& value) {
  if (value.is_string()) return base64_decode_lenient(value.get_ref<const std::string&>());
  if (value.is_binary()) return Bytes(value.get_binary().begin(), value.get_binary().end());
  throw ValueError(fmt::format("expected base64 text, got {}", value.type_name()));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so no character is
    // cut in half. For "aéb" and n = 2, i goes 0, 1, 3 and three bytes are returned.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace ca_service::core::detail
