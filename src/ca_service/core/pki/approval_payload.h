#pragma once

// The bytes that approvers and user devices sign, and the freshness rule for approval times.
// Shared byte for byte with the gateway and the approvers' devices: never change these forms.
//
//   version 1:  "{request_id}|{decision}|{timestamp in its version-1 form}"
//   version 2:  "v2" then, for each of nine fields, "|{byte length}:{UTF-8 bytes}":
//               request_id, decision, UTC timestamp (YYYY-MM-DDTHH:MM:SSZ), principal,
//               target_host, approver_key_id, step, public_key_fp, valid_seconds
//   device:     SHA-256("{request_id}|{principal}|{public key hex}|{valid_seconds}")
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/time.h"

namespace ca_service::core {

inline constexpr std::int64_t APPROVAL_STEP_WINDOW_SECONDS = 1800;
inline constexpr std::int64_t APPROVAL_PAST_SLACK_SECONDS = 300;
inline constexpr std::int64_t APPROVAL_FUTURE_SECONDS = 120;

// An approval time in the accepted shape: YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z"
// or "+hh:mm"/"-hh:mm".
struct ApprovalTimestamp {
  int year, month, day, hour, minute, second;
  bool zulu;               // written with "Z"
  int offset_minutes;      // signed; 0 with zulu
  std::int64_t utc_micros; // the instant, microseconds since 1970 (fraction truncated)
};

// Throws ValueError "timestamp is not RFC 3339: '{text}'" for another shape, and
// "timestamp out of range: '{text}'" for an impossible date or time (month 13, 30 February,
// second 60, hour 24, an offset of 24 hours, digits other than ASCII) or an instant outside
// the years 1 to 9999 in UTC.
ApprovalTimestamp parse_approval_timestamp(std::string_view text);

// The empty text when `timestamp` (any JSON value) is acceptable at `now` for a request with
// `signed_steps` signed approvals, else the reason: not RFC 3339, out of range, more than 120 s
// in the future, or older than max(signed_steps, 1) * 1800 + 300 s.
std::string approval_time_error(const Json& timestamp, SystemTime now, std::int64_t signed_steps = 1);

// The version-1 form of a timestamp: "Z" texts as sent; offset texts as the same local time
// without fraction, with a zero offset written "Z". Throws as parse_approval_timestamp.
std::string v1_timestamp_form(std::string_view timestamp);
// The version-2 form: UTC, whole seconds (fraction dropped), "Z".
std::string v2_timestamp_form(std::string_view timestamp);

Bytes build_approval_payload(std::string_view request_id, std::string_view decision,
                             std::string_view timestamp);

// `step` and `valid_seconds` must be JSON integers ("step must be an integer, got 1.5"); true
// and false are not integers. `public_key_fp` is 64 lowercase hex digits.
Bytes build_approval_payload_v2(std::string_view request_id, std::string_view decision,
                                std::string_view timestamp, std::string_view principal,
                                std::string_view target_host, std::string_view approver_key_id,
                                const Json& step, std::string_view public_key_fp,
                                const Json& valid_seconds);

// The 32 bytes a user device signs for `request` (a sign request object): request_id and
// principal (empty when absent), "public_key" exactly as sent (raw bytes as lowercase hex) and
// valid_seconds in decimal ("0" when absent; text as sent). Throws ValueError for members of
// any other type.
Bytes device_signed_bytes(const Json& request);

}  // namespace ca_service::core
