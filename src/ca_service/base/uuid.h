#pragma once

#include <string>

namespace ca_service {

// A random (version 4) UUID in its 36-character lowercase text form,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b. The 122 random bits come from
// the operating system's cryptographic random source; throws ValueError when it fails.
std::string random_uuid4();

}  // namespace ca_service
