/*
 * Builds the certificate authority that the configured key source selects, and turns a failed
 * build into boot flags. Start-up calls build_ca, which hands over to one builder per source; a
 * builder reports failure by throwing. With a UI, run catches that exception, passes it to
 * set_boot_flags and starts with an authority that refuses to sign; headless, it propagates.
 */
#include "ca_service/app/build_ca.h"

#include <sys/stat.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/custody/kms/kms_ca.h"
#include "ca_service/core/custody/yubikey_selection.h"

namespace ca_service::detail {
namespace {

std::shared_ptr<spdlog::logger> build_ca_log() { return get_logger("ca_service.main"); }

}  // namespace

std::unique_ptr<core::CertAuthority> build_file_ca(const CAConfig& config) {
  const std::string& path = config.key_path;
  if (path.empty()) {
    throw ValueError("key_source=\"file\" needs [ca] key_path to point at the CA key PEM");
  }
  // With the error code, a path that is missing or can't be examined yields false instead of a
  // filesystem_error, so both end in the ValueError below.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ValueError("CA key file not found: " + path +
                     " - set Key Path in Settings or use Generate New Key");
  }
  // Any group or other permission bit counts: 0640 & 077 leaves 040 and warns, 0600 leaves 0. This
  // only warns; loading goes on either way.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    build_ca_log()->warn("CA key {} is readable by group/others - run: chmod 600 {}", path, path);
  }
  auto ca = std::make_unique<core::FileCertAuthority>(core::FileCertAuthority::from_file(path));
  build_ca_log()->info("Loaded file CA: path={} fingerprint={}", path, ca->fingerprint());
  return ca;
}

std::unique_ptr<core::CertAuthority> build_kms_ca(const CAConfig& config) {
  core::kms::KmsCaSettings settings;
  settings.key_arn = config.kms_key_arn;
  settings.profile = config.aws_profile;
  // Without configured fingerprints the settings keep their default value.
  if (config.kms_key_fingerprints) settings.key_fingerprints = Json(*config.kms_key_fingerprints);
  settings.key_fingerprints_error = config.kms_key_fingerprints_error;
  return core::kms::build_kms_ca(settings);
}

std::unique_ptr<core::CertAuthority> build_ca(CAConfig& config) {
  if (config.key_source == "yubikey") return build_yubikey_ca(config);
  if (config.key_source == "file") return build_file_ca(config);
  if (config.key_source == "aws_kms") return build_kms_ca(config);
  // The match is exact, so "File" or an empty string ends here too.
  throw ValueError("Unsupported key_source=" + quote(config.key_source) +
                   ". Use \"yubikey\" (default), \"file\" or \"aws_kms\" in [ca] key_source.");
}

// Overwrites all five flags but leaves ca_init_error, which the caller sets.
void set_boot_flags(const std::exception& error, BootState& state) {
  const core::BootFailureFlags flags = core::boot_failure_flags(error);
  state.yubikey_choice_required = flags.yubikey_choice_required;
  state.yubikey_slots_empty = flags.yubikey_slots_empty;
  state.yubikey_slot_occupied = flags.yubikey_slot_occupied;
  state.yubikey_not_allowed = flags.yubikey_not_allowed;
  state.yubikey_refused_serials = flags.yubikey_refused_serials;
}

}  // namespace ca_service::detail
