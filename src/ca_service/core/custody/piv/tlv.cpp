/*
 * Encodes single TLV elements and decodes a run of them into a flat list. tlv_parse does not
 * descend into nested values: callers open an outer template with tlv_unwrap, parse its value
 * again and pick elements with tlv_find. An element that runs past the end throws ValueError, and
 * no partial list comes back.
 */
#include "ca_service/core/custody/piv/tlv.h"

#include <fmt/format.h>

#include "ca_service/base/errors.h"

namespace ca_service::core::piv {

Bytes tlv_encode(std::uint32_t tag, ByteView value) {
  Bytes out;
  if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16));
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  const std::size_t n = value.size();
  if (n > 0xFFFF) throw ValueError("TLV value too long");
  // The shortest length form is chosen: 5 is 05, 200 is 81 C8, 300 is 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<Tlv> tlv_parse(ByteView data) {
  std::vector<Tlv> items;
  std::size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap below zero.
  const auto need = [&](std::size_t count) {
    if (data.size() - pos < count) throw ValueError("truncated TLV");
  };
  while (pos < data.size()) {
    Tlv item;
    need(1);
    item.tag = data[pos++];
    // Multi-byte tag: low five bits all set, continuation while the top bit is set.
    if ((item.tag & 0x1F) == 0x1F) {
      // For 7F 49, the first byte has its low five bits set and 49 has its top bit clear, so the
      // tag ends as 0x7F49.
      do {
        need(1);
        // A tag above 0xFFFF already fills three bytes, so a fourth is refused.
        if (item.tag > 0xFFFF) throw ValueError("TLV tag too long");
        item.tag = (item.tag << 8) | data[pos];
      } while (data[pos++] & 0x80);
    }
    need(1);
    std::size_t length = data[pos++];
    if (length == 0x81) {
      need(1);
      length = data[pos++];
    } else if (length == 0x82) {
      need(2);
      length = (std::size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
    } else if (length > 0x80) {
      throw ValueError(fmt::format("unsupported TLV length form 0x{:02x}", length));
    }
    need(length);
    item.value.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                      data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<Bytes> tlv_find(const std::vector<Tlv>& items, std::uint32_t tag) {
  for (const auto& item : items) {
    if (item.tag == tag) return item.value;
  }
  return std::nullopt;
}

Bytes tlv_unwrap(ByteView data, std::uint32_t tag) {
  auto items = tlv_parse(data);
  // A second element after the expected one is an error too.
  if (items.size() != 1 || items[0].tag != tag) {
    throw ValueError(fmt::format("expected a single TLV with tag 0x{:x}", tag));
  }
  return std::move(items[0].value);
}

}  // namespace ca_service::core::piv
