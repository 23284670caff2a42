// libFuzzer target: canonical JSON of arbitrary parsed JSON. The canonical text of any message
// the parser accepts is itself valid JSON, and canonicalising it again gives the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/core/pki/gateway_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ca_service;
  Json message;
  try {
    message = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ValueError&) {
    return 0;
  }
  std::string first;
  try {
    first = core::canonical_json(message);
  } catch (const ValueError&) {
    std::abort();  // the parser only yields valid UTF-8, so canonicalisation must succeed
  }
  (void)core::canonical_hash(message);
  const Json reparsed = parse_json(first);  // throws (and so fails the run) if not valid JSON
  if (core::canonical_json(reparsed) != first) std::abort();
  return 0;
}
