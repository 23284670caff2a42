#pragma once

// The lifetime of an issued certificate: what the request asks for, checked, then clamped by the
// configuration and the 300-second ceiling.

#include <cstdint>
#include <string_view>

#include "ca_service/base/json_text.h"

namespace ca_service {

inline constexpr std::int64_t MAX_REQUESTED_VALID_SECONDS = INT64_MAX;

// `valid_seconds` of the request when present, else the configured `cert_ttl`. Must be an
// integer (not a boolean or decimal) with 0 < value <= 2^63 - 1; throws ValueError otherwise,
// naming "valid_seconds" or "config cert_ttl".
std::int64_t requested_valid_seconds(const Json& msg, const Json& configured_ttl);

// The smallest of the requested lifetime, the configured cert_ttl and 300. Throws ValueError when
// the configured cert_ttl is not a positive integer.
std::int64_t effective_cert_ttl(std::int64_t requested, const Json& configured_ttl);

}  // namespace ca_service
