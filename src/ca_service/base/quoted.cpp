/*
 * Renders values for operator messages, escaping control characters so that a value cannot break
 * its line.
 */
#include "ca_service/base/quoted.h"

#include <cstdio>

namespace ca_service {

std::string quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // it's becomes "it's"; text with both kinds of quote stays in single quotes with each single one
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass the < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == quote) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);  // printable ASCII and UTF-8 sequences stay as they are
    }
  }
  out.push_back(quote);
  return out;
}

// Strings nested in a list keep JSON's own quoting.
std::string quote_json(const Json& value) {
  if (value.is_string()) return quote(value.get_ref<const std::string&>());
  return dump_compact(value);
}

}  // namespace ca_service
