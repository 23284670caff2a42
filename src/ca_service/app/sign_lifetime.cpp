/*
 * Settles how long a certificate may live in two steps, first checking the lifetime asked for and
 * later cutting it to the configured limit and the fixed ceiling, with positive_int64 as the
 * shared number check.
 */
#include "ca_service/app/sign_lifetime.h"

#include <algorithm>
#include <optional>

#include "ca_service/base/errors.h"
#include "ca_service/base/quoted.h"
#include "ca_service/app/config.h"

namespace ca_service {
namespace {

// A JSON integer (never a boolean or decimal) in 1..2^63-1.
std::optional<std::int64_t> positive_int64(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned values, and reading one above
  // 2^63-1 as signed would wrap.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i <= 0) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t requested_valid_seconds(const Json& msg, const Json& configured_ttl) {
  // Presence alone decides: a valid_seconds of null is refused, not replaced by the default.
  const bool from_request = msg.is_object() && msg.contains("valid_seconds");
  const Json& value = from_request ? msg.at("valid_seconds") : configured_ttl;
  const auto seconds = positive_int64(value);
  if (!seconds) {
    throw ValueError(std::string(from_request ? "valid_seconds" : "config cert_ttl") +
                     " must be a positive integer no greater than 9223372036854775807, got " +
                     quote_json(value));
  }
  return *seconds;
}

std::int64_t effective_cert_ttl(std::int64_t requested, const Json& configured_ttl) {
  const auto configured = positive_int64(configured_ttl);
  if (!configured) {
    throw ValueError("config cert_ttl must be a positive integer, got " + quote_json(configured_ttl));
  }
  // With cert_ttl 600, a request for 3600 gives 300 and one for 120 gives 120.
  return std::min({requested, *configured, static_cast<std::int64_t>(MAX_CERT_TTL_SECONDS)});
}

}  // namespace ca_service
