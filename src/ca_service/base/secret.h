#pragma once

#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"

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

// Secret bytes (a private key file read into memory), wiped when they go out of scope, whichever
// way that happens: the whole allocation, so bytes left behind by a shrink are wiped too.
// Not copyable; not thread-safe.
class WipedBytes {
 public:
  WipedBytes() = default;
  ~WipedBytes();
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  Bytes& bytes() { return data_; }

 private:
  Bytes data_;
};

// Compares two secrets in time that depends only on their lengths. An empty `expected`
// matches nothing, so an unset token never authorizes.
bool constant_time_equal(std::string_view expected, std::string_view presented);

}  // namespace ca_service
