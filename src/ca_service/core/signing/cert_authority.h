#pragma once

// The CA signing interface that every key source implements, and the fail-closed CA that stands
// in when no key could be loaded.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/time.h"
#include "ca_service/core/signing/ssh_cert.h"

namespace ca_service::core {

inline constexpr std::int64_t DEFAULT_CERT_SECONDS = 300;

// A key source that signs OpenSSH user certificates.
// Implementations are thread-safe: several threads may sign at once. Lifetime limits are the
// caller's business; sign_cert signs whatever lifetime it is given.
class CertAuthority {
 public:
  virtual ~CertAuthority() = default;
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  // The whole certificate (the bytes an OpenSSH certificate file carries base64-encoded).
  // Throws on failure; a failed call issues nothing.
  virtual Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                          const std::vector<std::string>& principals,
                          std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) = 0;
  // The CA public key blob (empty for the fail-closed CA).
  virtual Bytes public_key_bytes() const = 0;
  // "SHA256:" + 64 lowercase hex digits.
  virtual std::string fingerprint() const = 0;
  virtual CAKeyType key_type() const = 0;

  // Whether the CA can sign right now. Key sources without a lock (file keys) are always ready.
  virtual bool is_unlocked() const { return true; }
  // The YubiKey serial the key lives on; 0 for every CA that is not on a token.
  virtual std::uint32_t serial() const { return 0; }
  // True only for the fail-closed CA.
  virtual bool is_fail_closed() const { return false; }

 protected:
  explicit CertAuthority(ClockFn clock = system_now) : clock_(std::move(clock)) {}
  // Key sources are built by value in their factories and then owned in one place.
  CertAuthority(CertAuthority&&) noexcept = default;
  // Whole Unix seconds, read once per certificate.
  std::int64_t now_unix() const { return unix_seconds(clock_()); }

 private:
  ClockFn clock_;
};

// A remote signer answered with a signature that does not verify or is not DER.
class RemoteSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses every signature with an operator message naming why no key is loaded.
class NullCertAuthority final : public CertAuthority {
 public:
  explicit NullCertAuthority(std::string reason = "CA key not initialized");

  Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                  const std::vector<std::string>& principals,
                  std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) override;
  Bytes public_key_bytes() const override { return {}; }
  std::string fingerprint() const override { return "SHA256:uninitialized"; }
  CAKeyType key_type() const override { return CAKeyType::ED25519; }
  bool is_unlocked() const override { return false; }
  bool is_fail_closed() const override { return true; }
  const std::string& reason() const { return reason_; }

 private:
  const std::string reason_;
};

}  // namespace ca_service::core
