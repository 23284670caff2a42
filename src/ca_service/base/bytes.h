#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ca_service {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lowercase hex, two digits per byte.
std::string hex_encode(ByteView bytes);
// Pairs of hex digits in either case. ASCII whitespace (space, tab, CR, LF, FF, VT) may stand
// before, between and after the pairs, never inside one. Throws ValueError on anything else.
Bytes hex_decode(std::string_view text);
// True when `text` is exactly `digits` lowercase hex digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

// Standard base64 (RFC 4648 alphabet) with padding.
std::string base64_encode(ByteView bytes);

// Strict: only the alphabet and correct padding, and re-encoding the result must give back
// exactly `text`. Throws ValueError otherwise.
Bytes base64_decode_strict(std::string_view text);
// Transport rule: any character outside the alphabet, or bad padding, yields empty bytes.
Bytes base64_decode_transport(std::string_view text) noexcept;
// Lenient rule: characters outside the alphabet are skipped; a leftover partial quantum is an
// error ("Incorrect padding"), data after complete padding is ignored. Throws ValueError.
Bytes base64_decode_lenient(std::string_view text);

// A size limit as an operator reads it in a message: "1 MiB", "64 KiB", "1500 bytes" (whole
// mebibytes or kibibytes when it is one, else bytes).
std::string size_text(std::uint64_t bytes);

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace ca_service
