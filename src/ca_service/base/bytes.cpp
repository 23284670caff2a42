/*
 * Converts between bytes and their hex and base64 text, checks UTF-8 and words size limits. The
 * three base64 decoders share one quantum decoder and differ in what they do around it: one
 * re-encodes to demand canonical text, one turns failure into an empty result, and one filters the
 * text first and ignores what follows the padding. The functions keep no state between calls; the
 * only shared data are constant tables.
 */
#include "ca_service/base/bytes.h"

#include <array>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built at compile time. Every byte outside the alphabet maps to -1, '=' included, so decoders
// must handle padding before the lookup. The unsigned char index keeps bytes from 0x80 up from
// becoming negative subscripts.
constexpr std::array<int, 256> make_b64_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kB64Table = make_b64_table();

int b64_value(char c) { return kB64Table[static_cast<unsigned char>(c)]; }

// Decodes `text` that holds only alphabet characters and '='. Padding must complete the last
// quantum; with `stop_after_padding`, anything after the first complete padding is ignored.
// Returns false on malformed input.
bool decode_clean(std::string_view text, bool stop_after_padding, Bytes& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') break;
    const int v = b64_value(c);
    if (v < 0) return false;
    // Each character adds six bits, so four make three bytes: "TWFu" gives 19, 22, 5, 46, which
    // pack to 0x4d616e, the bytes of "Man".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Without padding the text must end on a whole quantum: "TWE" is refused, while empty text
  // decodes to no bytes.
  if (i == text.size()) return have == 0;
  // Padding: one '=' after three sextets, two after two.
  if (have < 2) return false;
  const std::size_t pads_needed = static_cast<std::size_t>(4 - have);
  std::size_t pads = 0;
  while (i < text.size() && text[i] == '=' && pads < pads_needed) {
    ++pads;
    ++i;
  }
  if (pads != pads_needed) return false;
  if (!stop_after_padding && i != text.size()) return false;
  // Two sextets hold 12 bits, of which the low 4 are dropped: "TQ==" gives 1232, and 1232 >> 4 is
  // 77, 'M'. Three hold 18 bits and drop the low 2. Dropped bits are not checked here, so "TR=="
  // also yields 'M'.
  if (have == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return true;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

Bytes hex_decode(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) return out;
    const int hi = hex_value(text[i]);
    // A bad first digit, a bad second digit and a missing second digit all end as lo = -1, so one
    // test covers them. Whitespace is skipped only before a pair, so "4 1" fails.
    const int lo = hi >= 0 && i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (lo < 0) throw ValueError("hex text must be pairs of hex digits");
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    i += 2;
  }
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back(kB64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bytes count as zero bits, so the last character before the padding carries
    // zeros in its unused bits. The strict decoder relies on this form.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Bytes base64_decode_strict(std::string_view text) {
  Bytes out;
  // Re-encoding catches non-zero leftover bits: "TR==" decodes to 'M', which encodes as "TQ==", so
  // it is refused.
  if (!decode_clean(text, false, out) || base64_encode(out) != text) {
    throw ValueError("invalid base64");
  }
  return out;
}

Bytes base64_decode_transport(std::string_view text) noexcept {
  Bytes out;
  // Returns a fresh empty value because out may already hold the quanta decoded before the error.
  // Callers cannot tell malformed text from empty text by the result.
  if (!decode_clean(text, false, out)) return {};
  return out;
}

Bytes base64_decode_lenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c == '=' || b64_value(c) >= 0) clean.push_back(c);
  }
  // Leading padding carries no data; skip it as a lenient reader does.
  std::size_t start = 0;
  while (start < clean.size() && clean[start] == '=') ++start;
  Bytes out;
  // Decoding stops at the first complete padding, so "TQ==TWFu" yields just 'M'.
  if (!decode_clean(std::string_view(clean).substr(start), true, out)) {
    throw ValueError("Incorrect padding");
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and too-large
    // code points show; later bytes take the full 0x80 to 0xbf range.
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    // 0xc0 and 0xc1 could only start overlong two-byte forms, so they fall through to the
    // rejection, as does a stray continuation byte.
    if (b >= 0xc2 && b <= 0xdf) {
      extra = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // Since i < n the subtraction cannot wrap. A sequence cut off by the end of the text is
    // refused before its missing bytes are read.
    if (n - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024;
  constexpr std::uint64_t MIB = KIB * KIB;
  // The larger unit is tried first, and only exact multiples use a unit: 1048576 gives "1 MiB",
  // 1536 stays "1536 bytes". The lower bound keeps 0 from reading as "0 MiB".
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace ca_service
