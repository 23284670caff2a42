#pragma once

// The CA's record key (the P-256 key that signs everything it puts on the permission chain):
// the signer the configuration names, and the one-shot creation of a fresh key file.
//
// Both functions are free of shared state and may be called from any thread. Error messages
// name the file and the reason; they never carry key material.

#include <filesystem>
#include <memory>
#include <string>

#include "ca_service/config.h"
#include "ca_service/intake/record_signer.h"

namespace ca_service {

// The largest record key file that is read, as for the CA key file: a PEM private key is a few
// hundred bytes.
inline constexpr std::size_t MAX_RECORD_KEY_FILE_BYTES = 64 * 1024;

// The record signer `config.permchain_record_key` names (a path, already resolved by
// normalize_runtime_paths): a SoftwareRecordSigner over an unencrypted PEM P-256 private key,
// or the HardwareRecordSigner placeholder when the setting is empty, so that every use of the
// signer fails until a key is configured. Throws ValueError when a key is named but cannot be
// used: the file is missing, unreadable, over MAX_RECORD_KEY_FILE_BYTES, not an unencrypted PEM
// private key, or not P-256; and for the "yubikey:<slot>" form, which this build does not serve.
std::unique_ptr<intake::RecordSigner> load_record_signer(const CAConfig& config);

struct CreatedRecordKey {
  std::filesystem::path path;
  std::string fingerprint;  // intake::signer_fingerprint of the new key
  std::string public_hex;   // the 65-byte uncompressed public point, lowercase hex
};

// Generates a P-256 key and writes it as unencrypted PEM PKCS#8 to `path`, created with mode
// 0600. Nothing that exists at the path (a dangling symbolic link included) is ever replaced:
// the open fails atomically with a std::filesystem::filesystem_error whose code is
// std::errc::file_exists. A failed write removes the half-written file. Other I/O failures
// throw std::filesystem::filesystem_error.
CreatedRecordKey create_record_key_file(const std::filesystem::path& path);

}  // namespace ca_service
