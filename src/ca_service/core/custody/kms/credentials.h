#pragma once

// The standard AWS credential chain with an optional named profile, and the shared
// configuration files it reads. Credentials are held in SecretString and never logged; error
// texts name where a lookup failed, never a key.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ca_service/base/time.h"
#include "ca_service/core/custody/kms/sigv4.h"

namespace ca_service::core::kms {

// Where credentials come from. Implementations are thread-safe.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // Throws KmsRequestNotSent ("NoCredentialsError", "ProfileNotFound",
  // "PartialCredentialsError", "CredentialRetrievalError", "InvalidConfigError").
  virtual AwsCredentials get() = 0;
};

// The shared files: ~/.aws/credentials (AWS_SHARED_CREDENTIALS_FILE) and ~/.aws/config
// (AWS_CONFIG_FILE), read fresh on every call. Sections are keyed by profile name ("default",
// "ops"; the config file's "[profile ops]" is "ops").
struct SharedConfigFiles {
  using Section = std::map<std::string, std::string>;
  std::map<std::string, Section> credentials;
  std::map<std::string, Section> config;

  static SharedConfigFiles load();
  // The value of `key` for `profile` in the config file, if set.
  std::optional<std::string> config_value(const std::string& profile, const std::string& key) const;
};

// The profile in use: the explicit one, else AWS_PROFILE, else "default".
std::string effective_profile(const std::string& explicit_profile);

// The chain, in order: environment variables (skipped when a profile is named explicitly, so
// the named profile wins), the shared credentials file, `credential_process` and static keys
// in the config file, container credentials, then instance metadata (IMDSv2; off when
// AWS_EC2_METADATA_DISABLED is "true"). A named profile that exists in neither file is an error.
// Profiles that assume a role or use single sign-on are refused with a message saying so.
// Credentials that expire are fetched again when less than 10 minutes remain.
class DefaultCredentialChain final : public CredentialSource {
 public:
  explicit DefaultCredentialChain(std::string explicit_profile,
                                  ClockFn clock = system_now);
  AwsCredentials get() override;

 private:
  AwsCredentials resolve();

  const std::string explicit_profile_;
  const ClockFn clock_;
  std::mutex mutex_;
  std::optional<AwsCredentials> cached_;
};

// What a credential_process may take: its whole run, from the start to its exit, and the bytes it
// may print on standard output.
struct CredentialProcessLimits {
  std::chrono::milliseconds run_time = std::chrono::seconds(60);
  std::size_t output_bytes = std::size_t{1} << 20;
};

// Runs a credential_process command line (split into words as a POSIX shell would, never through
// a shell) with standard input from /dev/null and the CA's environment minus the CA's own
// secrets, and gives its standard output (never logged: it holds the keys). A helper that passes
// a limit is killed. Throws KmsRequestNotSent "CredentialRetrievalError" saying what happened:
// "cannot run {program}", "exit status {n}", "killed by a signal", "it did not finish within
// {n} s" or "its output was larger than {size}, ..."; "InvalidConfigError" for an empty command
// or an unterminated quote. Callable from any thread while nothing changes the environment.
std::string run_credential_process(const std::string& command,
                                   const CredentialProcessLimits& limits = {});

// Reads "2026-12-15T04:00:00Z" (optionally with a fraction, or "+00:00"). Throws ValueError.
SystemTime parse_aws_timestamp(std::string_view text);

}  // namespace ca_service::core::kms
