#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace ca_service {

// Every JSON value in the service keeps its members in the order they were inserted or read.
using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by the reader: the writers and every
// consumer walk values recursively.
inline constexpr int MAX_JSON_NESTING = 512;

// The exact digits of integers that do not fit in 64 bits, keyed by the number node that holds
// them (as the nearest double) inside one value.
using ExactIntegers = std::unordered_map<const Json*, std::string>;

// The three text layouts of JSON that leave the process. Each is written by one writer so the
// bytes never depend on a library's defaults.
//
// Default: ", " between items and ": " after names, members in their given order, every
// non-ASCII character (and U+007F) escaped as \uXXXX (surrogate pairs above U+FFFF).
// Used for everything sent to the gateway and for control API answers.
std::string dump_default(const Json& value);

// Compact: "," and ":", members in their given order, UTF-8 written as itself.
std::string dump_compact(const Json& value);

// Canonical: like compact, but every object's members sorted by name in code point order.
// Integers in plain decimal, of any size: a number node of `value` found in `exact` is written
// as those digits; floats in the shortest form that reads back (see format_float).
std::string dump_canonical(const Json& value, const ExactIntegers* exact = nullptr);

// A double as the shortest text that reads back to it: fixed notation with at least one digit
// after the point when 1e-4 <= |x| < 1e16 ("100.0", "-0.0"), else mantissa and signed exponent
// of at least two digits ("1e+16", "1.5e-05"); "NaN", "Infinity", "-Infinity" otherwise.
std::string format_float(double value);

// Reads JSON text: RFC 8259 plus the literals NaN, Infinity and -Infinity, which the writers
// above produce for non-finite numbers. Integers become 64-bit integers when they fit; larger
// ones, and other numbers, the nearest double (+-Infinity beyond its range, so "1e400" reads).
// A repeated member name keeps the first one's place and the last one's value. Text must be
// valid UTF-8, and a \u escape of half a surrogate pair is refused. Linear in the length of
// the text. Throws ValueError ("invalid JSON: {what}: line {l} column {c} (char {offset})").
Json parse_json(std::string_view text);

// JSON read from text together with the exact digits of its integers beyond 64 bits, so that
// a signature over the canonical form covers the number the sender wrote.
// Immutable and move-only; value() stays at one address for the life of the document, and any
// number of threads may read it.
class JsonDocument {
 public:
  // Same rules and errors as parse_json.
  static JsonDocument parse(std::string_view text);
  // A value built in the process: it holds no integer beyond 64 bits.
  explicit JsonDocument(Json value);

  const Json& value() const { return *value_; }
  // Number nodes of value() that stand for integers beyond 64 bits, with their digits.
  const ExactIntegers& exact_integers() const { return exact_; }

 private:
  JsonDocument(std::unique_ptr<const Json> value, ExactIntegers exact);

  std::unique_ptr<const Json> value_;  // on the heap: node addresses survive moves
  ExactIntegers exact_;
};

// True when arrays and objects in JSON text nest deeper than `limit` (brackets inside strings
// don't count). A cheap scan to run before parsing untrusted text: the parser and the writers
// recurse once per level.
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace ca_service
