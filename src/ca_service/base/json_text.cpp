/*
 * Writes JSON values as text and reads text back into values, keeping integers too large for 64
 * bits exact when the caller asks for it. Writing is one recursive walk that appends to a string,
 * and a small layout record decides separators, escaping and member order. Reading is a recursive
 * descent over a borrowed view with a single cursor, and it throws at the first error. While
 * reading, oversized integers are noted by their path of indexes, because nodes still move. Once
 * the tree is finished and on the heap, those paths are turned into node addresses, which the
 * canonical writer looks up as it walks.
 */
#include "ca_service/base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"

namespace ca_service {
namespace {

// The choices in which the output formats differ; number, literal and short escape forms are the
// same for all of them.
struct Layout {
  const char* item_sep;
  const char* name_sep;
  // Also escapes 0x7f, which is ASCII but not printable.
  bool ascii_only;
  // Sorting affects the text only: the value itself keeps its order.
  bool sort_members;
};

constexpr Layout kDefault{", ", ": ", true, false};
constexpr Layout kCompact{",", ":", false, false};
constexpr Layout kCanonical{",", ":", false, true};

// Writes exactly four hex digits, highest first, so `code` must be at most 0xffff; larger code
// points have to be split into surrogates by the caller.
void append_u_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

// Decodes one UTF-8 sequence starting at s[i]; the parser already guaranteed valid UTF-8.
unsigned decode_utf8(const std::string& s, std::size_t& i) {
  // The lead byte gives the number of continuation bytes, and each of those adds six bits. For C3
  // A9: 0xC3 & 0x1f is 3, and (3 << 6) | 0x29 is U+00E9. `i` is left on the byte after the
  // sequence.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : 0;
  unsigned code = extra == 3 ? (b0 & 0x07u) : extra == 2 ? (b0 & 0x0fu) : extra == 1 ? (b0 & 0x1fu) : b0;
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    code = (code << 6) | (static_cast<unsigned char>(s[i]) & 0x3fu);
  }
  return code;
}

// Appends `s` in quotes. The short escapes come first and use `continue` to go on with the next
// byte, so the 0x20 test below sees only control characters that have no short form.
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
      // When non-ASCII text is kept, a multi-byte character passes through here one byte at a time
      // and comes out unchanged.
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

// Recurses once per nesting level. `exact` is keyed by node address, so the walk must pass on
// references to the original nodes: a copied node would not be found and would be written as its
// rounded double.
void write_value(std::string& out, const Json& v, const Layout& layout, const ExactIntegers* exact) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float:
      // Only float nodes are looked up, since the reader stores an integer beyond 64 bits as a
      // double. 18446744073709551616 is written with its own digits when found here, and as
      // 1.8446744073709552e+19 when not.
      if (exact != nullptr && !exact->empty()) {
        if (const auto it = exact->find(&v); it != exact->end()) {
          out += it->second;
          return;
        }
      }
      out += format_float(v.get<double>());
      return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), layout); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += layout.item_sep;
        first = false;
        write_value(out, item, layout, exact);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // Pointers to the members are collected and sorted in place of the members themselves, which
      // leaves the const value untouched and copies no names or values.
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
        write_value(out, *value, layout, exact);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // Reached for binary and discarded nodes, which have no JSON form. The text built so far is
  // dropped with the exception.
  throw ValueError("value cannot be written as JSON");
}

std::string dump_with(const Json& value, const Layout& layout, const ExactIntegers* exact = nullptr) {
  std::string out;
  write_value(out, value, layout, exact);
  return out;
}

// --- reading ---

// Where a number node sits in the value being built: the index of each member or item from the
// top. Paths stay valid while the value grows, unlike node addresses.
using NodePath = std::vector<std::size_t>;

// Finds the position of a member name among an object's members while the object is read:
// open addressing over (hash, position) pairs in one flat table, so each member costs one hash
// and about one probe, with no allocation per name.
class NameIndex {
 public:
  using Members = Json::object_t::Container;

  // The position of `name` in `members`, or nullopt.
  std::optional<std::size_t> find(const Members& members, std::string_view name, std::size_t hash) const {
    // A table without slots has no usable mask (0 - 1 wraps around), so this case has to leave
    // before the probe.
    if (slots_.empty()) return std::nullopt;
    // The probe ends at the first empty slot. One always exists because the table is at most half
    // full. Comparing the stored hash first avoids most string comparisons.
    for (std::size_t i = hash & mask(); slots_[i].position != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && members[slots_[i].position].first == name) return slots_[i].position;
    }
    return std::nullopt;
  }

  // Records that the name at `position` (not yet recorded) hashes to `hash`.
  void add(std::size_t hash, std::size_t position) {
    // Grows before the table would be more than half full: the first name allocates 32 slots, the
    // 17th (17 * 2 > 32) doubles them to 64.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(hash, position);
    ++count_;
  }

  static std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

 private:
  // Marks a free slot; no member can have this position.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;
  };

  // Works as a cheap modulo only because the table size is a power of two.
  std::size_t mask() const { return slots_.size() - 1; }

  // Takes the first free slot from the hash onwards. It checks neither for duplicates nor for
  // room, so the caller must have done both.
  void place(std::size_t hash, std::size_t position) {
    std::size_t i = hash & mask();
    while (slots_[i].position != kEmpty) i = (i + 1) & mask();
    slots_[i] = Slot{hash, position};
  }

  void grow() {
    // Every entry is placed anew because its slot depends on the mask. The stored hashes make this
    // possible without reading the names again, and count_ stays as it is.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 32 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) place(slot.hash, slot.position);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

// Parses one text, once: the cursor only moves forward, and after an exception the cursor and path
// are left where they were.
class Reader {
 public:
  // With `exact`, the digits of every integer beyond 64 bits are kept by path.
  Reader(std::string_view text, std::map<NodePath, std::string>* exact) : text_(text), exact_(exact) {}

  Json document() {
    // Checked once for the whole text, so that strings can be copied in raw runs below and the
    // writer can decode them without checks of its own.
    if (!is_valid_utf8(text_)) throw ValueError("invalid JSON: text is not valid UTF-8");
    skip_whitespace();
    Json value = read_value(0);
    skip_whitespace();
    if (pos_ != text_.size()) fail("Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, pos_); }

  [[noreturn]] void fail_at(std::string_view what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw ValueError(fmt::format("invalid JSON: {}: line {} column {} (char {})", what, line,
                                 at - line_start + 1, at));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end of the text. No grammar rule accepts that character, so callers can
  // compare without testing for the end first.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool next_is(std::string_view word) const { return text_.substr(pos_).starts_with(word); }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // `depth` is the number of arrays and objects already open around this value. The first
  // character decides the kind of value, and leading whitespace must already have been skipped.
  Json read_value(int depth) {
    const char c = peek();
    switch (c) {
      case '{': return read_object(depth + 1);
      case '[': return read_array(depth + 1);
      case '"': return Json(read_string());
      case 't': return read_word("true", Json(true));
      case 'f': return read_word("false", Json(false));
      case 'n': return read_word("null", Json(nullptr));
      case 'N': return read_word("NaN", Json(std::numeric_limits<double>::quiet_NaN()));
      case 'I': return read_word("Infinity", Json(std::numeric_limits<double>::infinity()));
      default: break;
    }
    if (c == '-' && next_is("-Infinity")) return read_word("-Infinity", Json(-std::numeric_limits<double>::infinity()));
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    fail("Expecting value");
  }

  // Checks only that the word is there. Whatever follows it, as in "truex", is left for the
  // caller, which then fails on the x.
  Json read_word(std::string_view word, Json value) {
    if (!next_is(word)) fail("Expecting value");
    pos_ += word.size();
    return value;
  }

  void enter(int depth) {
    // Tested before the recursion goes further, which bounds the stack used. The outermost bracket
    // has depth 1, so 512 levels pass and the 513th fails at its own bracket.
    if (depth > MAX_JSON_NESTING) fail(fmt::format("nested deeper than {} levels", MAX_JSON_NESTING));
    ++pos_;  // the opening bracket
    skip_whitespace();
  }

  Json read_array(int depth) {
    enter(depth);
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    // An empty array is recognised only here, before the first item. After a comma the loop
    // demands a value, so "[1,]" is refused.
    if (peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      // The index the item is about to get. It must be on the path before the value is read, since
      // a large integer inside records the path as its key.
      path_.push_back(items.size());
      items.push_back(read_value(depth));
      path_.pop_back();
      skip_whitespace();
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_whitespace();
    }
  }

  // Members go straight to the end of the object's vector; a name seen before is found through
  // an index once the object has a few members, so reading stays linear in the member count.
  Json read_object(int depth) {
    static constexpr std::size_t kScanLimit = 8;
    enter(depth);
    Json object = Json::object();
    // Works on the vector beneath the ordered map, whose own insertion would search all members
    // for the name each time. Uniqueness is therefore kept by the code below.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    NameIndex index;
    bool indexed = false;
    if (peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      std::string name = read_string();
      skip_whitespace();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_whitespace();

      std::optional<std::size_t> seen;
      std::size_t hash = 0;
      // Small objects are scanned, which avoids hashing and allocating. At eight members the index
      // is built from those present. Members are never removed, so from then on each name goes
      // through the index.
      if (members.size() < kScanLimit) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) seen = i;
        }
      } else {
        if (!indexed) {
          for (std::size_t i = 0; i < members.size(); ++i) index.add(NameIndex::hash_of(members[i].first), i);
          indexed = true;
        }
        hash = NameIndex::hash_of(name);
        seen = index.find(members, name, hash);
      }

      // A repeated name reuses the old position, so its new value lands in the first one's place;
      // a new name gets the next position at the end.
      const std::size_t slot = seen.value_or(members.size());
      path_.push_back(slot);
      // Must come before the new value is read, as that value may record digits under this same
      // path. Left in place, old entries would lead to nodes that are gone or now hold something
      // else.
      if (seen) forget_exact_under(path_);
      Json value = read_value(depth);
      path_.pop_back();
      if (seen) {
        members[slot].second = std::move(value);
      } else {
        // Recorded just before the member is appended at that position. `hash` is set whenever
        // `indexed` is true.
        if (indexed) index.add(hash, slot);
        members.emplace_back(std::move(name), std::move(value));
      }

      skip_whitespace();
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_whitespace();
    }
  }

  // A replaced member takes the exact integers of its old value with it.
  void forget_exact_under(const NodePath& prefix) {
    if (exact_ == nullptr || exact_->empty()) return;
    // Paths sort lexicographically, so the prefix and everything below it are neighbours: for
    // {0,2} these are {0,2}, {0,2,0}, {0,2,5}, and the loop stops at {0,3}.
    auto it = exact_->lower_bound(prefix);
    while (it != exact_->end() && it->first.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), it->first.begin())) {
      it = exact_->erase(it);
    }
  }

  std::string read_string() {
    const std::size_t start = pos_;
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      // Plain characters are copied as one run up to the next quote, backslash or control
      // character, instead of one by one.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      // Reports the opening quote rather than the end of the text, as that is where the mistake
      // can be found.
      if (at_end()) fail_at("Unterminated string starting at", start);
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at");
      read_escape(out);
    }
  }

  void read_escape(std::string& out) {
    // Errors anywhere in the escape, including its second half, point at this backslash.
    const std::size_t start = pos_;
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail_at("Invalid \\escape", start);
    }
    unsigned code = read_hex4(start);
    // A low half may not come first, and a high half must be followed at once by a low one.
    // Decoded strings therefore never contain surrogates, which UTF-8 cannot represent.
    if (code >= 0xdc00 && code <= 0xdfff) fail_at("Unpaired surrogate in \\u escape", start);
    if (code >= 0xd800 && code <= 0xdbff) {
      if (!next_is("\\u")) fail_at("Unpaired surrogate in \\u escape", start);
      pos_ += 2;
      const unsigned low = read_hex4(start);
      if (low < 0xdc00 || low > 0xdfff) fail_at("Unpaired surrogate in \\u escape", start);
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, code);
  }

  unsigned read_hex4(std::size_t escape_start) {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = at_end() ? -1 : hex_digit(text_[pos_]);
      if (v < 0) fail_at("Invalid \\uXXXX escape", escape_start);
      code = (code << 4) | static_cast<unsigned>(v);
      ++pos_;
    }
    return code;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Picks the shortest form for the code point. U+20AC takes three bytes: E2 82 AC.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  void skip_digits() {
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Json read_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part, so in "01" the 1 is left over and the caller rejects
    // it.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      skip_digits();
    } else {
      fail_at("Expecting value", start);
    }
    // A point or an exponent makes the number a double even if its value is whole: "1e2" becomes
    // 100.0, not 100.
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail_at("Expecting value", start);
      skip_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail_at("Expecting value", start);
      skip_digits();
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (!integer) return Json(to_double(digits));
    // Negative integers are held signed and all others unsigned, which gives the range
    // -9223372036854775808 to 18446744073709551615. Outside it from_chars reports an error and
    // control falls through.
    if (digits.front() == '-') {
      std::int64_t v = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return Json(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return Json(v);
    }
    // Beyond 64 bits: the value holds the nearest double, the digits are kept beside it.
    if (exact_ != nullptr) exact_->insert_or_assign(path_, std::string(digits));
    return Json(to_double(digits));
  }

  // The nearest double; beyond the range of a double, +-Infinity or +-0.0.
  static double to_double(std::string_view digits) {
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    // from_chars reports overflow and underflow with the same error, so the decimal magnitude
    // tells them apart: "1e400" gives 400 and infinity, "-1e-400" gives -400 and -0.0.
    const bool negative = digits.front() == '-';
    const double huge = decimal_magnitude(digits) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -huge : huge;
  }

  // The power of ten of the first significant digit of a non-zero number in JSON form
  // ("123" -> 2, "0.05" -> -2, "1e400" -> 400); the exponent is capped far beyond any double.
  static long long decimal_magnitude(std::string_view digits) {
    const auto is_digit = [&](std::size_t i) { return i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; };
    std::size_t i = digits.front() == '-' ? 1 : 0;
    std::optional<long long> magnitude;
    const std::size_t int_start = i;
    while (is_digit(i)) ++i;
    // JSON allows no leading zeros, so a non-zero first digit makes the digit count decide: three
    // digits mean 10^2. Otherwise the first non-zero decimal place is used.
    if (digits[int_start] != '0') magnitude = static_cast<long long>(i - int_start) - 1;
    if (i < digits.size() && digits[i] == '.') {
      ++i;
      for (long long place = -1; is_digit(i); ++i, --place) {
        if (!magnitude && digits[i] != '0') magnitude = place;
      }
    }
    long long exponent = 0;
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
      ++i;
      const bool negative = digits[i] == '-';
      if (digits[i] == '+' || digits[i] == '-') ++i;
      // The cap keeps an exponent of any length from overflowing the arithmetic.
      for (; is_digit(i); ++i) exponent = std::min<long long>(exponent * 10 + (digits[i] - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    return magnitude.value_or(0) + exponent;
  }

  // Borrowed: the text must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  // The way from the top to the value being read; empty for the top value itself.
  NodePath path_;
  // Null when the caller does not want the digits.
  std::map<NodePath, std::string>* exact_;
};

}  // namespace

// Lets to_chars find the shortest digits that read back, then only moves the decimal point; the
// digits are never rounded again.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest scientific form of a double needs at most 24 characters, so the conversion cannot
  // run out of room.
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
    // Three cases follow: 1e-04 has point -3 and becomes "0." + "000" + "1"; 1e+02 has point 3 and
    // is padded to "100.0"; 1.2345e+03 has point 4 and is split into "1234.5".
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
std::string dump_canonical(const Json& value, const ExactIntegers* exact) {
  return dump_with(value, kCanonical, exact);
}

// Without a place for the digits, an integer beyond 64 bits survives only as its nearest double.
Json parse_json(std::string_view text) { return Reader(text, nullptr).document(); }

JsonDocument::JsonDocument(Json value) : value_(std::make_unique<const Json>(std::move(value))) {}

// Every key in `exact` must be the address of a node inside `value`; moving the pointer keeps
// these addresses valid.
JsonDocument::JsonDocument(std::unique_ptr<const Json> value, ExactIntegers exact)
    : value_(std::move(value)), exact_(std::move(exact)) {}

JsonDocument JsonDocument::parse(std::string_view text) {
  std::map<NodePath, std::string> by_path;
  // The value goes to its final place on the heap before any address is taken.
  auto value = std::make_unique<const Json>(Reader(text, &by_path).document());
  // The value is complete and never changes again, so node addresses are now fixed.
  ExactIntegers exact;
  for (auto& [path, digits] : by_path) {
    const Json* node = value.get();
    // Follows the indexes down from the top. An empty path, for a text that is just one large
    // number, stays at the top node.
    for (const std::size_t i : path) {
      if (node->is_object()) {
        // Members are reached by position, not by name, as the path holds the place each had in
        // the object's vector.
        node = &(node->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second;
      } else {
        node = &(*node)[i];
      }
    }
    exact.emplace(node, std::move(digits));
  }
  return JsonDocument(std::move(value), std::move(exact));
}

// Tracks only strings and brackets, with no recursion and no check of the grammar. With limit 2,
// "[[1],[2]]" gives false, while "[[[" gives true at the third bracket without looking further.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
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
