// The control API's AWS KMS actions: describe a key, and make a confirmed key the CA key at the
// next start. The status reads only the running KMS CA's cached health, never AWS.

#include "ca_service/base/errors.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/signing/allowed_keys.h"
#include "ca_service/core/custody/kms/kms_ca.h"
#include "ca_service/core/custody/kms/kms_errors.h"
#include "ca_service/core/signing/trust_lock.h"

namespace ca_service::control {
namespace {

struct KmsArgs {
  std::string arn;
  std::string profile;
};

std::string trimmed(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// A body that is not an object counts as empty.
KmsArgs kms_args(const Json& body) {
  KmsArgs args{trimmed(text_member(body, "kms_key_arn")), trimmed(text_member(body, "aws_profile"))};
  if (args.arn.empty()) throw bad_request("Enter the full ARN of the KMS key");
  return args;
}

// One read of the key's description ({"region", "fingerprint", "ssh_fingerprint",
// "public_key"}). An invalid value refuses with its message; anything else (credentials,
// access, network) with "cannot read the AWS KMS key: {description}".
Json inspect(const KmsArgs& args) {
  try {
    return core::kms::inspect_kms_key(args.arn, args.profile);
  } catch (const ValueError& e) {
    throw bad_request(e.what());
  } catch (const std::exception& e) {
    throw bad_request("cannot read the AWS KMS key: " + core::kms::describe_failure(e));
  }
}

}  // namespace

std::optional<KmsCaState> kms_ca_state(ControlContext& ctx) {
  const auto* kms = dynamic_cast<const core::kms::KmsCertAuthority*>(ctx.service.ca.get());
  if (kms == nullptr) return std::nullopt;
  return KmsCaState{kms->is_unlocked(), kms->health_error()};
}

Reply kms_check(ControlContext&, const Json& body) {
  Json answer{{"ok", true}};
  answer.update(inspect(kms_args(body)));
  return {200, answer};
}

Reply kms_use(ControlContext& ctx, const Json& body) {
  const KmsArgs args = kms_args(body);
  const std::string confirmed = text_member(body, "fingerprint");
  if (!core::is_key_fingerprint(confirmed)) {
    throw bad_request("Confirm the key's fingerprint (SHA256:<64 hex>) first");
  }
  // What gets pinned is what AWS answers now.
  const Json described = inspect(args);
  const std::string fingerprint = described.value("fingerprint", "");
  if (fingerprint != confirmed) {
    throw bad_request("The key behind this ARN is not the one you confirmed (AWS answers " +
                      fingerprint + "). Check it again.");
  }

  std::lock_guard trust(core::TRUST_LOCK);
  try {
    // A failed write leaves the key source, the ARN, the profile and the pins as they were.
    ctx.service.config->change_and_write(
        [&](CAConfig& c) {
          c.key_source = "aws_kms";
          c.kms_key_arn = args.arn;
          c.aws_profile = args.profile;
          c.kms_key_fingerprints = std::vector<std::string>{fingerprint};
          c.kms_key_fingerprints_error.clear();
          return true;
        },
        SharedConfig::OnWriteFailure::drop_change);
  } catch (const std::exception& e) {
    throw Refusal(500, std::string("write failed: ") + e.what());
  }
  Json answer{{"ok", true}};
  answer.update(described);
  answer["reload_required"] = true;
  return {200, answer};
}

}  // namespace ca_service::control
