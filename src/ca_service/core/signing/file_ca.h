#pragma once

// The file key source: an Ed25519 private key in an unencrypted PEM (PKCS#8) file, plus the
// key-file inspection and exclusive creation used by the operator front-ends.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "ca_service/base/ossl.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/signing/cert_authority.h"

namespace ca_service::core {

// Holds no mutable state after construction: signs from any number of threads at once.
class FileCertAuthority final : public CertAuthority {
 public:
  // Takes ownership of an Ed25519 private key; throws ValueError for any other key.
  explicit FileCertAuthority(ossl::EvpPkey private_key, ClockFn clock = system_now);

  // Reads a PEM private key. A key of another algorithm fails with
  // "Expected Ed25519 private key, got {type}"; a file over MAX_KEY_FILE_BYTES with
  // "CA key file too large: ..." and a FIFO, socket or device with "CA key file {path} is not a
  // regular file ..." (ValueError, nothing read); read and parse errors pass on.
  static FileCertAuthority from_file(const std::filesystem::path& path,
                                     const std::optional<SecretString>& password = std::nullopt,
                                     ClockFn clock = system_now);
  static FileCertAuthority generate(ClockFn clock = system_now);

  // Writes the private key as PEM PKCS#8 (encrypted with AES-256-CBC when a password is given).
  // Created with mode 0600. With `exclusive` nothing that exists at the path (a dangling
  // symbolic link included) is ever replaced: the open fails atomically with a file-exists
  // error. Without it an existing file is truncated and keeps its mode.
  void save_to_file(const std::filesystem::path& path,
                    const std::optional<SecretString>& password = std::nullopt,
                    bool exclusive = false) const;

  Bytes sign_cert(ByteView user_public_key, std::string_view key_id,
                  const std::vector<std::string>& principals,
                  std::int64_t valid_seconds = DEFAULT_CERT_SECONDS) override;
  Bytes public_key_bytes() const override { return public_blob_; }
  std::string fingerprint() const override { return fingerprint_; }
  CAKeyType key_type() const override { return CAKeyType::ED25519; }

  FileCertAuthority(FileCertAuthority&&) = default;

 private:
  ossl::EvpPkey key_;
  Bytes public_blob_;
  std::string fingerprint_;
};

// The largest key file that is read: a PEM private key is a few hundred bytes, so anything much
// larger is not a key, and reading it whole would only cost memory.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;

// What inspect_key_file found. Never carries key material.
struct KeyFileInfo {
  std::string path;
  bool exists = false;
  bool ok = false;
  std::string fingerprint;
  std::string key_type;
  bool perms_ok = true;
  std::string error;
};

struct CreatedKeyFile {
  std::string path;
  std::string fingerprint;
};

// Resolves `path` against the runtime directory and reports whether it holds a usable key.
KeyFileInfo inspect_key_file(std::string_view path);
// Resolves `path` the same way, generates a key and saves it exclusively. Throws ValueError
// ("no key path given", "folder does not exist: {parent}") or std::filesystem::filesystem_error
// (file exists).
CreatedKeyFile create_key_file(std::string_view path);

}  // namespace ca_service::core
