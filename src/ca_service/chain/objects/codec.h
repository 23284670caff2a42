#pragma once

// The canonical byte form of every permission-chain object: the tag, then per field a bar, the
// value's byte length in decimal (no sign, no leading zero), a colon and the value. Field names
// are never written; position gives the name (specs.h). Every length has one permitted form and
// nothing may follow the last field, so a byte string that decodes is exactly the encoding of
// its values: two CAs holding the same values hold the same bytes and the same object hash.
//
// The encoder and the decoder both apply every field rule and cross-field check
// (field_rules.h) and throw FormatError; nothing is repaired or normalised.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/chain/objects/specs.h"

namespace ca_service::chain {

// One parsed object. Immutable; built only by decode, so `canonical` is always what the encoder
// produces from the same values.
class DecodedObject {
 public:
  const std::string& tag() const { return tag_; }
  // The value of the variant field for `permv1` and `ctl1`; absent for every other tag.
  const std::optional<std::string>& kind() const { return kind_; }
  // (name, value) pairs in complete field order.
  std::vector<std::pair<std::string_view, std::string_view>> fields() const;
  const Bytes& canonical() const { return canonical_; }

  // The value of a field; a name the object does not have throws std::out_of_range.
  const std::string& get(std::string_view name) const;
  std::map<std::string, std::string, std::less<>> mapping() const;
  const std::vector<std::string>& values() const { return values_; }
  // The object hash: lowercase hex SHA-256 of `canonical`.
  std::string hash() const;
  // Re-encodes the values and throws FormatError "canonical bytes do not match the fields"
  // unless the result equals `canonical`.
  void revalidate() const;

 private:
  friend DecodedObject decode(ByteView data);
  DecodedObject(std::string tag, std::optional<std::string> kind, const FieldList* names,
                std::vector<std::string> values, Bytes canonical);

  std::string tag_;
  std::optional<std::string> kind_;
  const FieldList* names_;  // points into the static field tables
  std::vector<std::string> values_;
  Bytes canonical_;
};

// The frame of one value: "|", its UTF-8 byte length, ":", the value.
std::string frame_value(std::string_view value);

// The canonical bytes of `tag` with `values` in complete field order. `kind`, when given, must
// equal the kind read from the values.
Bytes encode(std::string_view tag, std::span<const std::string> values,
             std::optional<std::string_view> kind = std::nullopt);
std::string encode_str(std::string_view tag, std::span<const std::string> values,
                       std::optional<std::string_view> kind = std::nullopt);
// From a JSON object of field name to string value; its keys must be exactly the fields.
Bytes encode_from_json(std::string_view tag, const Json& data,
                       std::optional<std::string_view> kind = std::nullopt);

// Parses canonical bytes; text is taken as its UTF-8 bytes. Refuses anything but the exact
// canonical form before allocating for an announced length.
DecodedObject decode(ByteView data);
inline DecodedObject decode(std::string_view text) { return decode(as_bytes(text)); }
// The decoded fields as an ordered JSON object of name to value.
Json decode_to_json(ByteView data);
inline Json decode_to_json(std::string_view text) { return decode_to_json(as_bytes(text)); }

}  // namespace ca_service::chain
