#pragma once

#include <stdexcept>
#include <string>

namespace ca_service {

// The general invalid-value error: bad input, a refused setting, a value that cannot be used.
// Its message is written for the operator and is shown or logged as it stands.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ca_service
