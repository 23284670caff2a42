// libFuzzer target: the canonical decoder. Any input either decodes to an object whose
// re-encoding is byte-identical (also through the JSON form), or is refused with FormatError.
// Any other exception, a crash or a broken round trip is a finding.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/format_error.h"

namespace pc = ca_service::chain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ca_service::ByteView input(data, size);
  try {
    const pc::DecodedObject obj = pc::decode(input);
    obj.revalidate();
    const ca_service::Bytes again = pc::encode(obj.tag(), obj.values());
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
    const ca_service::Bytes via_json = pc::encode_from_json(obj.tag(), pc::decode_to_json(input));
    if (via_json != again) std::abort();
  } catch (const pc::FormatError&) {
    // refused: the expected outcome for almost every input
  }
  return 0;
}
