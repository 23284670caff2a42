#pragma once

// BER-TLV as the PIV card application uses it: tags of one to three bytes, definite lengths of
// one to three bytes (up to 65535). One encoder and one strict decoder.

#include <cstdint>
#include <optional>
#include <vector>

#include "ca_service/base/bytes.h"

namespace ca_service::core::piv {

struct Tlv {
  std::uint32_t tag = 0;
  Bytes value;
};

// tag || length || value.
Bytes tlv_encode(std::uint32_t tag, ByteView value);
// Parses a concatenation of TLVs that must fill `data` exactly. Throws ValueError on a
// truncated or over-long element.
std::vector<Tlv> tlv_parse(ByteView data);
// The value of the first element with `tag`, if any.
std::optional<Bytes> tlv_find(const std::vector<Tlv>& items, std::uint32_t tag);
// The value of the single element with `tag` that `data` must consist of. Throws ValueError.
Bytes tlv_unwrap(ByteView data, std::uint32_t tag);

}  // namespace ca_service::core::piv
