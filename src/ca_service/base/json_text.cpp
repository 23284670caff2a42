#include "ca_service/base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

struct Layout {
  const char* item_sep;
  const char* name_sep;
  bool ascii_only;
  bool sort_members;
};

constexpr Layout kDefault{", ", ": ", true, false};
constexpr Layout kCompact{",", ":", false, false};
constexpr Layout kCanonical{",", ":", false, true};

void append_u_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

// Decodes one UTF-8 sequence starting at s[i]; the parser already guaranteed valid UTF-8.
unsigned decode_utf8(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : 0;
  unsigned code = extra == 3 ? (b0 & 0x07u) : extra == 2 ? (b0 & 0x0fu) : extra == 1 ? (b0 & 0x1fu) : b0;
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    code = (code << 6) | (static_cast<unsigned char>(s[i]) & 0x3fu);
  }
  return code;
}

void write_string(std::string& out, const std::string& s, const Layout& layout) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
    } else if (c < 0x7f || !layout.ascii_only) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const unsigned code = decode_utf8(s, i);
      if (code > 0xffff) {
        const unsigned v = code - 0x10000;
        append_u_escape(out, 0xd800 + (v >> 10));
        append_u_escape(out, 0xdc00 + (v & 0x3ff));
      } else {
        append_u_escape(out, code);
      }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, const Layout& layout) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_float(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), layout); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += layout.item_sep;
        first = false;
        write_value(out, item, layout);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (layout.sort_members) {
        // std::string comparison is bytewise unsigned, which is code point order for UTF-8.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : members) {
        if (!first) out += layout.item_sep;
        first = false;
        write_string(out, *name, layout);
        out += layout.name_sep;
        write_value(out, *value, layout);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw ValueError("value cannot be written as JSON");
}

std::string dump_with(const Json& value, const Layout& layout) {
  std::string out;
  write_value(out, value, layout);
  return out;
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]xx"
  const bool negative = sci[0] == '-';
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::stoi(sci.substr(epos + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
      out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int mag = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

std::string dump_default(const Json& value) { return dump_with(value, kDefault); }
std::string dump_compact(const Json& value) { return dump_with(value, kCompact); }
std::string dump_canonical(const Json& value) { return dump_with(value, kCanonical); }

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Includes numbers beyond the range of a double, which the parser reports as out_of_range.
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
}

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace ca_service
