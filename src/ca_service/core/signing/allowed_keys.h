#pragma once

// Allowed CA key lists (`yubikey_keys`, `kms_key_fingerprints`, the pin of a remote-key CA).
// A list has three states that must stay distinct: absent (not configured), clean (possibly
// empty: the only authority, empty allows none), and damaged (empty list plus an error: the CA
// signs nothing, and never falls back to a serial pin or to the entries that did parse).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/json_text.h"

namespace ca_service::core {

// True for exactly "SHA256:" followed by 64 lowercase hex digits.
bool is_key_fingerprint(std::string_view text);

struct AllowedKeys {
  std::optional<std::vector<std::string>> keys;  // nullopt: absent
  std::string error;                             // non-empty: damaged (keys is then empty)
};

// Reads a raw configured value (nullopt when the key is absent). Later duplicates are dropped.
AllowedKeys parse_yubikey_keys(const std::optional<Json>& raw);

// The same message with the key name `yubikey_keys` replaced, for the other lists.
std::string rename_key_in_error(std::string_view error, std::string_view key_name);

}  // namespace ca_service::core
