#pragma once

// The tags of the permission chain and the ordered field list of each. Position gives a field
// its name in the byte form, so these lists are part of the format: never reorder them.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace ca_service::chain {

using FieldList = std::vector<std::string_view>;

// One tag. A variant tag names one base field (`variant_field`) whose value, the kind, selects
// the fields that follow the base fields.
struct ObjectSpec {
  std::string_view tag;
  FieldList base_fields;
  std::optional<std::string_view> variant_field;
  std::map<std::string_view, FieldList, std::less<>> variants;
};

inline constexpr std::array<std::string_view, 28> ALL_TAGS = {
    "permv1",     "phoneinv1", "phonenroll1", "devenroll1",   "permref1",    "permrec1",
    "permack1",   "permrcpt1", "pairprof1",   "row.root",     "row.phone",   "row.group",
    "row.member", "row.server", "row.device", "row.trust",    "row.revoked", "row.transition",
    "row.cmd",    "row.used",  "ctlq1",       "ctla1",        "ctl1",        "manifest1",
    "ctlr1",      "ctlready1", "ctlcack1",    "ctlcst1"};

// The fields each `permv1` action adds after the base fields.
extern const std::map<std::string_view, FieldList, std::less<>> PERMV1_ACTIONS;
// The fields each `ctl1` kind adds after the base fields.
extern const std::map<std::string_view, FieldList, std::less<>> CTL1_KINDS;
// Every tag of ALL_TAGS and its spec.
extern const std::map<std::string_view, ObjectSpec, std::less<>> SPECS;

// The layout of a known tag, or nullptr.
const ObjectSpec* find_spec(std::string_view tag);

// The complete ordered field list: base fields, then the fields of the kind. The kind is
// ignored for a fixed tag. Throws FormatError for an unknown tag, a variant tag without a kind,
// or an unknown kind (naming the variant field).
const FieldList& full_fields(std::string_view tag, std::optional<std::string_view> kind);

// Every field name that occurs anywhere in SPECS.
const std::set<std::string_view, std::less<>>& schema_field_names();

}  // namespace ca_service::chain
