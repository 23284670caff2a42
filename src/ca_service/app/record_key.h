#pragma once

// The CA's record key (the P-256 key that signs everything it puts on the permission chain):
// the signer the configuration names, and the one-shot creation of a fresh key file.
//
// Both functions are free of shared state and may be called from any thread. Error messages
// name the file and the reason; they never carry key material.

#include <filesystem>
#include <memory>
#include <string>

#include "ca_service/app/config.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service {

// The largest record key file that is read, as for the CA key file: a PEM private key is a few
// hundred bytes.
inline constexpr std::size_t MAX_RECORD_KEY_FILE_BYTES = 64 * 1024;

// The record signer `config.permchain_record_key` names:
// - a path (already resolved by normalize_runtime_paths): a SoftwareRecordSigner over an
//   unencrypted PEM P-256 private key;
// - "yubikey:<slot>": a PivRecordSigner over the P-256 key in that PIV slot of the token that
//   `ca` (the process's YubiKey CA) signs with, sharing its session and PIN;
// - empty: the HardwareRecordSigner placeholder, so that every use of the signer fails until a
//   key is configured.
// Throws ValueError naming the setting and the reason when a key is named but cannot be used:
// the file is missing, unreadable, over MAX_RECORD_KEY_FILE_BYTES, not an unencrypted PEM
// private key, or not P-256; for the token form, a key source other than "yubikey", no YubiKey
// CA in `ca`, a slot the PIV client does not know, the CA key's own slot, or a slot that holds
// no key or a key other than P-256. The token form reads the slot's public key now.
std::unique_ptr<chain::RecordSigner> load_record_signer(
    const CAConfig& config, const std::shared_ptr<core::CertAuthority>& ca = nullptr);

// Stands for a record key that is configured but could not be loaded: both operations throw
// chain::SignerUnavailable with `reason`, so every role that needs the key refuses with the
// cause the operator must fix rather than with a generic "not configured".
std::unique_ptr<chain::RecordSigner> unusable_record_signer(std::string reason);

struct CreatedRecordKey {
  std::filesystem::path path;
  std::string fingerprint;  // chain::signer_fingerprint of the new key
  std::string public_hex;   // the 65-byte uncompressed public point, lowercase hex
};

// Generates a P-256 key and writes it as unencrypted PEM PKCS#8 to `path`, created with mode
// 0600. Nothing that exists at the path (a dangling symbolic link included) is ever replaced:
// the open fails atomically with a std::filesystem::filesystem_error whose code is
// std::errc::file_exists. A failed write removes the half-written file. Other I/O failures
// throw std::filesystem::filesystem_error.
CreatedRecordKey create_record_key_file(const std::filesystem::path& path);

}  // namespace ca_service
