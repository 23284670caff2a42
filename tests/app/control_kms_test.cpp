// The control API's AWS KMS routes through the real binary against the local fake KMS: check a
// key, confirm and pin it, and after the restart the front-end brings about, the status shows
// the running KMS CA from its cached health alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/control_api_fixture.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "core/kms_test_env.h"

namespace ca_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ControlApi;
using testing::FakeKms;
using testing::read_file;

class ControlKms : public ControlApi {
 protected:
  std::string fingerprint_of(const std::string& arn) const {
    const ossl::EvpPkey key = ossl::public_key_from_spki_der(kms_.fake.public_key_spki_der(arn));
    return core::key_fingerprint(core::CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
  }

  testing::KmsTestEnv kms_;
};

TEST_F(ControlKms, CheckConfirmAndRunOnAKmsKey) {
  const std::string arn = kms_.fake.create_key("us-east-2");
  const std::string fingerprint = fingerprint_of(arn);
  write_config("ws://127.0.0.1:9/v1/ca/ws");
  start();
  const std::string toml_before = read_file(runtime() / "ca_service.toml");

  const Json checked = post("/api/kms/check", {{"kms_key_arn", " " + arn + "\n"}, {"aws_profile", nullptr}});
  EXPECT_EQ(checked["ok"], true);
  EXPECT_EQ(checked["region"], "us-east-2");
  EXPECT_EQ(checked["fingerprint"], fingerprint);
  EXPECT_THAT(checked["ssh_fingerprint"].get<std::string>(), StartsWith("SHA256:"));
  EXPECT_THAT(checked["public_key"].get<std::string>(), StartsWith("ecdsa-sha2-nistp256 "));

  // Refusals: a malformed ARN with its own message, an AWS failure described, a fingerprint that
  // is not the one AWS answers now. None of them writes anything.
  EXPECT_THAT(post("/api/kms/check", {{"kms_key_arn", "arn:aws:kms:nowhere"}}, 400)["error"].get<std::string>(),
              StartsWith("kms_key_arn must be the full key ARN"));
  kms_.fake.inject(FakeKms::Operation::GetPublicKey, FakeKms::Fault{});
  EXPECT_EQ(post("/api/kms/check", {{"kms_key_arn", arn}}, 400)["error"],
            "cannot read the AWS KMS key: AccessDeniedException: User is not authorized to perform: kms:Sign");
  const std::string stale = "SHA256:" + std::string(64, 'a');
  EXPECT_EQ(post("/api/kms/use", {{"kms_key_arn", arn}, {"fingerprint", stale}}, 400)["error"],
            "The key behind this ARN is not the one you confirmed (AWS answers " + fingerprint + "). Check it again.");
  EXPECT_EQ(read_file(runtime() / "ca_service.toml"), toml_before);

  Json used = post("/api/kms/use", {{"kms_key_arn", arn}, {"aws_profile", ""}, {"fingerprint", fingerprint}});
  EXPECT_EQ(used["reload_required"], true);
  used.erase("reload_required");
  EXPECT_EQ(used, checked);
  const std::string toml = read_file(runtime() / "ca_service.toml");
  EXPECT_THAT(toml, HasSubstr(arn));
  EXPECT_THAT(toml, HasSubstr(fingerprint));

  // The switch waits for the restart; until then the status says so.
  Json status = get("/api/status");
  EXPECT_EQ(status["key_source"], "aws_kms");
  EXPECT_EQ(status["kms_key_fingerprints"], Json::array({fingerprint}));
  EXPECT_EQ(status["kms_ready"], false);
  EXPECT_EQ(status["kms_error"], "The CA has not been reloaded with this key yet");

  ASSERT_EQ(service_->stop(SIGTERM, std::chrono::seconds(20)), 0);
  start();
  const int reads = kms_.fake.requests(FakeKms::Operation::GetPublicKey);
  for (int i = 0; i < 3; ++i) status = get("/api/status");
  EXPECT_EQ(status["ca_fingerprint"], fingerprint);
  EXPECT_EQ(status["ca_key_type"], "p256");
  EXPECT_EQ(status["kms_ready"], true);
  EXPECT_EQ(status["kms_error"], "");
  EXPECT_EQ(status["pin_unlocked"], true);
  EXPECT_EQ(status["ca_ssh_fingerprint"], checked["ssh_fingerprint"]);
  // The status reads the CA's cached health: no AWS call.
  EXPECT_EQ(kms_.fake.requests(FakeKms::Operation::GetPublicKey), reads);
  EXPECT_EQ(kms_.fake.rejected_requests(), 0);
  // A KMS CA has nothing to unlock.
  EXPECT_EQ(post("/api/yubikey/unlock", {{"pin", "123456"}}, 400)["error"],
            "Cannot unlock the CA: No hardware CA key is loaded — the daemon started without a "
            "usable YubiKey. Plug the token in and restart the CA.");
}

}  // namespace
}  // namespace ca_service
