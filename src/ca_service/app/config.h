#pragma once

// The one configuration record of the process: table [ca] of ca_service.toml.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/json_text.h"

namespace ca_service {

// The YubiKey's published factory-default PIV management key (24 bytes, triple DES).
inline constexpr const char* FACTORY_PIV_MANAGEMENT_KEY_HEX =
    "010203040506070801020304050607080102030405060708";

inline constexpr int CONFIG_VERSION = 2;
inline constexpr int MAX_CERT_TTL_SECONDS = 300;
inline constexpr const char* CONFIG_FILE_NAME = "ca_service.toml";
// The prefix of a permchain_record_key that names a slot on the CA's token instead of a file.
inline constexpr const char* RECORD_KEY_TOKEN_PREFIX = "yubikey:";

// Every key of [ca] with its default. A plain value: copy it freely; share it through
// SharedConfig. Loading and saving keep every key that a person set by hand.
struct CAConfig {
  int config_version = CONFIG_VERSION;  // always 2 in memory, whatever the file said
  std::string gateway_ws_url = "ws://127.0.0.1:8443/v1/ca/ws";
  std::string ca_id = "ca-primary";
  std::string ca_token;  // a secret: never log it
  bool tls_insecure = false;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string key_source = "yubikey";
  std::string key_path = "ca_key.pem";
  std::int64_t yubikey_serial = 0;
  std::string yubikey_slot = "9c";
  // The PIV management key (hex) the key generation dialog offers first: the YubiKey's published
  // factory default unless the operator's tokens use another. Written to the file only when set
  // to something else.
  std::string yubikey_default_management_key = FACTORY_PIV_MANAGEMENT_KEY_HEX;
  std::vector<std::string> yubikey_slots;
  // Absent (nullopt), clean, or damaged (empty + yubikey_keys_error).
  std::optional<std::vector<std::string>> yubikey_keys;
  std::string yubikey_keys_error;
  std::string kms_key_arn;
  std::string aws_profile;
  std::optional<std::vector<std::string>> kms_key_fingerprints;
  std::string kms_key_fingerprints_error;
  std::string root_certs_dir = "root_certs";
  std::string revoked_path = "revoked.json";
  Json required_tiers = Json::array({1});  // kept as read, not examined
  bool require_approver_identity = true;
  std::string approval_sig_policy = "accept";
  // Kept as read apart from the 300 s clamp: the sign pipeline validates it per request with
  // validate_cert_ttl, so a bad value refuses signatures instead of stopping the CA.
  Json cert_ttl = 300;
  std::string ledger_db_path = "ca_ledger.db";
  bool permchain_enabled = false;
  std::string permchain_db_path = "perm_chain.db";
  std::string permchain_root_fp;
  // The key that signs this CA's chain objects: the path of an unencrypted PEM P-256 private
  // key (relative paths resolve against the runtime directory), or "yubikey:<slot>" for a P-256
  // key in another PIV slot of the CA's own YubiKey (key_source "yubikey" only; checked when
  // the signer is built); empty = not configured.
  std::string permchain_record_key;
  std::int64_t checkpoint_interval_entries = 100;
  std::int64_t checkpoint_interval_seconds = 300;
  std::string gateway_pubkey_b64;
  std::string gateway_key_type = "ed25519";
  std::string gateway_signer_id;

  // The file this record belongs to; never read from or written to the file.
  std::filesystem::path config_path;
  // Where a save writes: config_path, else ca_service.toml in the working directory.
  std::filesystem::path file_path() const {
    return config_path.empty() ? std::filesystem::path(CONFIG_FILE_NAME) : config_path;
  }

  // Reads table [ca] of a TOML file. Throws on an unreadable file, invalid TOML, a refused
  // approval policy, a bad permchain_root_fp or a permchain_record_key that is not text; a
  // damaged allowed-key list only logs.
  static CAConfig from_toml(const std::filesystem::path& path);
  // Writes the record atomically through write_file_atomically (a unique temporary file beside
  // `path`, fsync, the old file's mode, rename). A new file is created 0600 because it holds
  // ca_token. On failure the old file is untouched and no temporary file stays. Writing alone
  // does not order writers: a writer that snapshots the live record uses
  // SharedConfig::change_and_write.
  void to_toml(const std::filesystem::path& path) const;
  // The file's text, as to_toml writes it.
  std::string toml_text() const;

  // Throws ValueError when the approval policy cannot be honoured.
  void check_approval_policy() const;
  // The ordered PIV slots to look in: yubikey_slots (trimmed, lowercased, de-duplicated) or
  // yubikey_slot alone; falls back to yubikey_slot exactly as stored when nothing remains.
  std::vector<std::string> slot_candidates() const;
};

// 1..300 whole seconds from a configured or entered value: integers, whole decimals and text
// holding a whole number. Throws ValueError with the operator's message otherwise.
std::int64_t validate_cert_ttl(const Json& value);

// The truth value of a configured value: false for false, 0, 0.0, "", [] and {}.
bool truth_value(const Json& value);

// Start-up's search for the configuration file: an explicit path (expanded, absolute, links
// resolved, whether or not it exists), else ca_service.toml in the working directory, else in
// the runtime directory; nullopt when none exists.
std::optional<std::filesystem::path> resolve_config_path(
    const std::optional<std::string>& explicit_path);
// Resolves the path keys of `config` against the runtime directory, in place. A
// permchain_record_key that names a token slot stays as it is.
void normalize_runtime_paths(CAConfig& config);

// Orders every write of the configuration file at run time: a writer takes its snapshot of the
// live record and writes it while holding this lock, so the file always holds the latest change
// and no writer's older snapshot can undo another's (a removed allowed key cannot come back).
// SharedConfig takes it for every change; nothing else needs to.
//
// Lock order: after the permission intake lock and TRUST_LOCK (the allowed-key and KMS writers
// hold TRUST_LOCK when they save), before SharedConfig's own lock. Code holding it never takes
// TRUST_LOCK or the intake lock, and a change function run under it must not call back into
// SharedConfig's changing members. The start-up key migration writes before any other thread
// exists and does not need it.
inline std::mutex CONFIG_WRITE_LOCK;

// The process's configuration, shared by the sign pipeline, the control API, the window and the
// watchdog. Readers take a consistent copy without waiting for a file write; every change goes
// through CONFIG_WRITE_LOCK, so changes and file writes happen in one order. Thread-safe.
//
// The live record is immutable once published: a change builds a new record and swaps it in, so
// a snapshot stays valid and unchanged for as long as its holder keeps it.
class SharedConfig {
 public:
  explicit SharedConfig(CAConfig config)
      : config_(std::make_shared<const CAConfig>(std::move(config))) {}
  // The live record as it stands, shared rather than copied (the sign pipeline reads it per
  // request).
  std::shared_ptr<const CAConfig> snapshot() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  CAConfig get() const { return *snapshot(); }
  // Changes the live record without writing the file.
  void update(const std::function<void(CAConfig&)>& change);

  // What a failed write does to the change: keep it in the live record, or drop it so the live
  // record stays as it was (and as the file still says).
  enum class OnWriteFailure { keep_change, drop_change };

  // Applies `change` to a copy of the live record and writes that copy to its file_path(), as one
  // step among all writers (under CONFIG_WRITE_LOCK); the live record takes the copy once it is
  // on disk. `change` answers false when it changed nothing: then nothing is written. An
  // exception from `change` leaves everything as it was. A failed write throws the writer's
  // error after applying `on_failure`. Answers the record as it now stands.
  CAConfig change_and_write(const std::function<bool(CAConfig&)>& change,
                            OnWriteFailure on_failure);

 private:
  mutable std::mutex mutex_;  // guards config_ (the pointer); never held during a file write
  std::shared_ptr<const CAConfig> config_;
};

}  // namespace ca_service
