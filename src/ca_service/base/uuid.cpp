/*
 * Draws 16 random bytes, overwrites the version and variant bits, and cuts the 32 hex digits into
 * groups of 8, 4, 4, 4 and 12.
 */
#include "ca_service/base/uuid.h"

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"

namespace ca_service {

std::string random_uuid4() {
  Bytes raw = ossl::random_bytes(16);
  // A random byte 0xf7 becomes 0x47 here: the low four bits stay random.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_encode(raw);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace ca_service
