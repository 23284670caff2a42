/*
 * Overwrites secrets with OPENSSL_cleanse, which compilers do not optimize away, before their
 * storage is reused or released.
 */
#include "ca_service/base/secret.h"

#include <openssl/crypto.h>

namespace ca_service {

// Copies, then clears the source: moving a short string could leave its characters in the source's
// inline buffer.
SecretString::SecretString(SecretString&& other) noexcept : value_(other.value_) { other.clear(); }

SecretString& SecretString::operator=(const SecretString& other) {
  // Self-assignment would otherwise wipe the only copy.
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = other.value_;
    other.clear();
  }
  return *this;
}

WipedBytes::~WipedBytes() {
  data_.resize(data_.capacity());  // never reallocates: reaches every byte ever held
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

void SecretString::clear() {
  wipe();
  value_.clear();
}

void SecretString::wipe() noexcept {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
}

bool constant_time_equal(std::string_view expected, std::string_view presented) {
  // CRYPTO_memcmp needs equal lengths; a mismatch returns early and reveals only the length.
  if (expected.empty() || expected.size() != presented.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace ca_service
