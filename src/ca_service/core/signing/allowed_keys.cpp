/*
 * Turns an optional JSON list of key fingerprints into texts without repeats, in first-seen order.
 * An absent value gives a default result, while a bad one gives an empty list plus an error.
 */
#include "ca_service/core/signing/allowed_keys.h"

#include <algorithm>

#include "ca_service/base/bytes.h"
#include "ca_service/base/quoted.h"

namespace ca_service::core {

bool is_key_fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  // The prefix test must come first: substr throws when its start lies past the end of a short
  // text.
  return text.substr(0, kPrefix.size()) == kPrefix && is_lower_hex(text.substr(kPrefix.size()), 64);
}

AllowedKeys parse_yubikey_keys(const std::optional<Json>& raw) {
  if (!raw) return {};
  if (!raw->is_array()) {
    return {std::vector<std::string>{}, "yubikey_keys must be a list of SHA256:<64 hex> fingerprints"};
  }
  std::vector<std::string> keys;
  for (const Json& item : *raw) {
    if (!item.is_string() || !is_key_fingerprint(item.get_ref<const std::string&>())) {
      // One bad entry discards the good ones before it.
      return {std::vector<std::string>{},
              "yubikey_keys has an entry that is not SHA256:<64 lowercase hex>: " + quote_json(item)};
    }
    const auto& fp = item.get_ref<const std::string&>();
    if (std::find(keys.begin(), keys.end(), fp) == keys.end()) keys.push_back(fp);
  }
  return {std::move(keys), ""};
}

std::string rename_key_in_error(std::string_view error, std::string_view key_name) {
  std::string out(error);
  constexpr std::string_view kName = "yubikey_keys";
  // Only a leading name is replaced; later occurrences stay.
  if (out.compare(0, kName.size(), kName) == 0) out.replace(0, kName.size(), key_name);
  return out;
}

}  // namespace ca_service::core
