#pragma once

// Valid field values for every tag and kind, for round-trip tests, fuzz seeds and benchmarks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ca_service::chain::testing {

// Two fixed, valid P-256 points (lowercase hex of the 65-byte uncompressed form).
const std::string& point_a();
const std::string& point_b();
// Lowercase hex SHA-256 of the raw bytes that `hex` spells.
std::string fp_of(std::string_view hex);

// Values in complete field order that pass every rule. With `minimal`, every field that may be
// empty is left empty where the cross-field checks allow it.
std::vector<std::string> sample_values(std::string_view tag, std::optional<std::string_view> kind,
                                       bool minimal = false);

// Every (tag, kind) pair: fixed tags once, variant tags once per kind.
std::vector<std::pair<std::string, std::optional<std::string>>> all_tag_kinds();

}  // namespace ca_service::chain::testing
