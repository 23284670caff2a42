#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ca_service {

// Every JSON value in the service keeps its members in the order they were inserted or read.
using Json = nlohmann::ordered_json;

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
// Integers in plain decimal; floats in the shortest form that reads back (see format_float).
std::string dump_canonical(const Json& value);

// A double as the shortest text that reads back to it: fixed notation with at least one digit
// after the point when 1e-4 <= |x| < 1e16 ("100.0", "-0.0"), else mantissa and signed exponent
// of at least two digits ("1e+16", "1.5e-05"); "NaN", "Infinity", "-Infinity" otherwise.
std::string format_float(double value);

// Parses JSON text; throws ValueError with the parser's message on malformed text.
Json parse_json(std::string_view text);

// True when arrays and objects in JSON text nest deeper than `limit` (brackets inside strings
// don't count). A cheap scan to run before parsing untrusted text: the parser and the writers
// recurse once per level.
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace ca_service
