/*
 * Turns field values into canonical bytes and back, throwing FormatError for input that breaks the
 * form or a field rule. Both directions look up the tag's spec, read the kind from the values,
 * pick the field list for that kind and then call validate, so a rule changed there changes for
 * encoder and decoder alike. JSON input is first put into field order and then takes the same
 * encoder path. A decoded object holds its values by position and takes their names from a shared
 * field list.
 */
#include "ca_service/chain/objects/codec.h"

#include <algorithm>

#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/chain/objects/field_rules.h"
#include "ca_service/chain/objects/format_error.h"

namespace ca_service::chain {
namespace {

bool is_utf8(ByteView bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A length of more than 10 digits is refused before it is converted.
constexpr std::size_t MAX_LENGTH_DIGITS = 10;

// The kind of a variant tag read from its values; absent for a fixed tag.
std::optional<std::string> read_kind(const ObjectSpec& spec, std::span<const std::string> values) {
  if (!spec.variant_field) return std::nullopt;
  // The index in base_fields is used directly as an index into values, so the base fields must
  // stand first, in this order, in the full field list. If the variant field is the third one, two
  // values are too few.
  const auto pos = std::find(spec.base_fields.begin(), spec.base_fields.end(), *spec.variant_field) -
                   spec.base_fields.begin();
  const std::string field(*spec.variant_field);
  if (static_cast<std::size_t>(pos) >= values.size()) {
    throw FormatError(std::string(spec.tag) + ": missing " + field, field);
  }
  return values[static_cast<std::size_t>(pos)];
}

// Field count, every field rule in order, then the cross-field checks.
void validate(const ObjectSpec& spec, const std::optional<std::string>& kind,
              const FieldList& names, std::span<const std::string> values) {
  // The count must be settled first, because the loop below reads values[i] for each name without
  // a bounds check.
  if (values.size() != names.size()) {
    throw FormatError(std::string(spec.tag) + ": expected " + std::to_string(names.size()) +
                      " fields, got " + std::to_string(values.size()));
  }
  const std::optional<std::string_view> kind_view =
      kind ? std::optional<std::string_view>(*kind) : std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) check_field(spec.tag, kind_view, names[i], values[i]);
  check_cross_fields(spec.tag, kind_view, FieldValues(names, values));
}

const ObjectSpec& known_spec(std::string_view tag) {
  const ObjectSpec* spec = find_spec(tag);
  if (spec == nullptr) throw FormatError("unknown tag " + quote(tag));
  return *spec;
}

void append_frames(std::string& out, std::span<const std::string> values) {
  // size() counts bytes, not characters, and std::to_string writes no leading zero, as decode
  // demands. "abc" becomes |3:abc, a UTF-8 "é" becomes |2:é and an empty value becomes |0:.
  for (const std::string& v : values) {
    out.push_back('|');
    out += std::to_string(v.size());
    out.push_back(':');
    out += v;
  }
}

std::string encode_text(std::string_view tag, std::span<const std::string> values,
                        std::optional<std::string_view> kind) {
  const ObjectSpec& spec = known_spec(tag);
  const std::optional<std::string> read = read_kind(spec, values);
  // The kind found in the values picks the field list; the argument is only compared with it. A
  // tag without a variant field has nothing to compare.
  if (read && kind && *kind != *read) {
    const std::string field(*spec.variant_field);
    throw FormatError(field + " is " + quote(*read) + " but kind is " + quote(*kind), field);
  }
  const FieldList& names = full_fields(spec.tag, read);
  validate(spec, read, names, values);
  std::string out(spec.tag);
  append_frames(out, values);
  return out;
}

}  // namespace

// Checks nothing itself: names and values must already match in length and position, which decode
// settles through validate. Only a pointer to names is kept, so that list must outlive the object.
DecodedObject::DecodedObject(std::string tag, std::optional<std::string> kind,
                             const FieldList* names, std::vector<std::string> values,
                             Bytes canonical)
    : tag_(std::move(tag)),
      kind_(std::move(kind)),
      names_(names),
      values_(std::move(values)),
      canonical_(std::move(canonical)) {}

// The value views point into this object and must not be used after it is gone; decode_to_json
// copies them.
std::vector<std::pair<std::string_view, std::string_view>> DecodedObject::fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) out.emplace_back((*names_)[i], values_[i]);
  return out;
}

const std::string& DecodedObject::get(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range(tag_ + " has no field " + std::string(name));
}

std::map<std::string, std::string, std::less<>> DecodedObject::mapping() const {
  std::map<std::string, std::string, std::less<>> out;
  for (std::size_t i = 0; i < values_.size(); ++i) out.emplace((*names_)[i], values_[i]);
  return out;
}

std::string DecodedObject::hash() const { return ossl::sha256_hex(canonical_); }

void DecodedObject::revalidate() const {
  const std::string again = encode_text(tag_, values_, kind_);
  if (!std::equal(again.begin(), again.end(), canonical_.begin(), canonical_.end())) {
    throw FormatError("canonical bytes do not match the fields");
  }
}

std::string frame_value(std::string_view value) {
  std::string out = "|" + std::to_string(value.size()) + ":";
  out += value;
  return out;
}

Bytes encode(std::string_view tag, std::span<const std::string> values,
             std::optional<std::string_view> kind) {
  return to_bytes(encode_text(tag, values, kind));
}

std::string encode_str(std::string_view tag, std::span<const std::string> values,
                       std::optional<std::string_view> kind) {
  return encode_text(tag, values, kind);
}

Bytes encode_from_json(std::string_view tag, const Json& data, std::optional<std::string_view> kind) {
  if (!data.is_object()) throw FormatError("an object is required");
  const ObjectSpec& spec = known_spec(tag);
  // A given kind picks the field list before the JSON's own variant field is read. If the two
  // differ and the keys still fit, encode refuses the mismatch.
  std::optional<std::string> chosen = kind ? std::optional<std::string>(*kind) : std::nullopt;
  if (spec.variant_field && !chosen) {
    const std::string field(*spec.variant_field);
    const auto it = data.find(field);
    if (it == data.end()) throw FormatError("missing " + field, field);
    if (!it->is_string()) throw FormatError("canonical fields must be strings", field);
    chosen = it->get<std::string>();
  }
  const FieldList& names = full_fields(spec.tag, chosen);

  const auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  std::vector<std::string> missing;
  for (const std::string_view name : names) {
    if (!data.contains(name)) missing.emplace_back(name);
  }
  // Sorting makes the message independent of field order. An object with both missing and extra
  // keys is refused for the missing ones.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) throw FormatError("missing fields: " + join(missing));
  std::vector<std::string> extra;
  for (const auto& [key, value] : data.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) extra.push_back(key);
  }
  std::sort(extra.begin(), extra.end());
  if (!extra.empty()) throw FormatError("extra fields: " + join(extra));

  std::vector<std::string> values;
  values.reserve(names.size());
  for (const std::string_view name : names) {
    const Json& v = data.at(std::string(name));
    if (!v.is_string()) throw FormatError("canonical fields must be strings", std::string(name));
    values.push_back(v.get<std::string>());
  }
  return encode(spec.tag, values, chosen);
}

DecodedObject decode(ByteView data) {
  const auto bar = std::find(data.begin(), data.end(), std::uint8_t{'|'});
  if (bar == data.end() || bar == data.begin()) throw FormatError("missing tag");
  const ByteView tag_bytes = data.first(static_cast<std::size_t>(bar - data.begin()));
  if (!is_utf8(tag_bytes)) throw FormatError("tag is not UTF-8");
  const ObjectSpec& spec = known_spec(to_string(tag_bytes));

  std::vector<std::string> values;
  std::size_t pos = tag_bytes.size();
  // Here pos stands on the bar that opens a frame. After the 6-byte tag permv1, the frame |3:abc
  // has its bar at 6, its colon at 8 and its value at 9 to 11, so pos becomes 12. Bytes after the
  // last field are read as another frame and must parse as one.
  while (pos < data.size()) {
    if (data[pos] != '|') throw FormatError("expected '|' before a field");
    // The search can run past a frame that lacks its colon. In |3abc|0: it finds the later colon,
    // and the digit check then refuses "3abc|0".
    const auto colon = std::find(data.begin() + static_cast<std::ptrdiff_t>(pos) + 1, data.end(),
                                 std::uint8_t{':'});
    if (colon == data.end()) throw FormatError("unterminated field length");
    const std::size_t colon_pos = static_cast<std::size_t>(colon - data.begin());
    const ByteView digits = data.subspan(pos + 1, colon_pos - pos - 1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; })) {
      throw FormatError("field length must be decimal");
    }
    if (digits.size() > 1 && digits[0] == '0') {
      throw FormatError("field length must not have a leading zero");
    }
    if (digits.size() > MAX_LENGTH_DIGITS) throw FormatError("field length is too large");
    // Ten digits give at most 9999999999, so this cannot overflow 64 bits.
    std::uint64_t length = 0;
    for (const std::uint8_t d : digits) length = length * 10 + (d - '0');
    const std::size_t start = colon_pos + 1;
    // The colon lies inside the data, so start is at most data.size() and the subtraction cannot
    // wrap. With 3 bytes left, length 3 passes and length 5 is refused.
    if (length > data.size() - start) throw FormatError("truncated field");
    const ByteView value = data.subspan(start, static_cast<std::size_t>(length));
    if (!is_utf8(value)) throw FormatError("field is not UTF-8");
    values.push_back(to_string(value));
    pos = start + static_cast<std::size_t>(length);
  }

  std::optional<std::string> kind = read_kind(spec, values);
  const FieldList& names = full_fields(spec.tag, kind);
  validate(spec, kind, names, values);
  // The input is kept as the canonical bytes without encoding it again. That relies on the checks
  // above accepting one spelling per length: without the leading-zero check, two byte strings with
  // different hashes could carry the same values.
  return DecodedObject(std::string(spec.tag), std::move(kind), &names, std::move(values),
                       Bytes(data.begin(), data.end()));
}

Json decode_to_json(ByteView data) {
  const DecodedObject obj = decode(data);
  Json out = Json::object();
  for (const auto& [name, value] : obj.fields()) out[std::string(name)] = std::string(value);
  return out;
}

}  // namespace ca_service::chain
