#pragma once

#include <string>
#include <string_view>

namespace ca_service {

// A secret text (PIN, token, secret access key). It has no stream operator and no implicit
// conversion, so it cannot reach a log line by accident, and its memory is wiped when the
// value is destroyed or replaced. Not thread-safe; guard shared instances.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view value) : value_(value) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // The secret itself, for the one place that must send or compare it.
  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Wipes and empties the value.
  void clear();

 private:
  void wipe() noexcept;
  std::string value_;
};

// Compares two secrets in time that depends only on their lengths. An empty `expected`
// matches nothing, so an unset token never authorizes.
bool constant_time_equal(std::string_view expected, std::string_view presented);

}  // namespace ca_service
