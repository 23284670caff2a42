// libFuzzer target: identity certificate decoding. Any input either fails with ValueError or
// decodes to a certificate whose encoding is exactly the input.

#include <cstdint>
#include <cstdlib>

#include "ca_service/base/errors.h"
#include "ca_service/core/pki/identity_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ca_service;
  const ByteView input(data, size);
  core::Cert cert;
  try {
    cert = core::Cert::decode(input);
  } catch (const ValueError&) {
    return 0;
  }
  const Bytes again = cert.encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  const Bytes tbs = cert.tbs();
  if (tbs.size() + 4 + cert.issuer_signature.size() != size) std::abort();
  return 0;
}
