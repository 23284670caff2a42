// The real binary with key_source "aws_kms" against the local fake KMS.

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/ossl.h"
#include "ca_service/core/signing/ssh_cert.h"
#include "core/kms_test_env.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, so the start-up loop can poll the log before
// the service has created it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KmsStartup : public ::testing::Test {
 protected:
  // `arn_` is initialised from the fake, so `kms_` must stay declared before it. The region chosen
  // here is the one the refusal message is expected to name.
  KmsStartup() : arn_(kms_.fake.create_key("us-east-2")) {
    const ossl::EvpPkey key = ossl::public_key_from_spki_der(kms_.fake.public_key_spki_der(arn_));
    // Worked out from the fake's public key, not from the service's output, so the tests compare
    // two separate results.
    fingerprint_ = core::key_fingerprint(core::CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
  }
  // Points both variables at the temporary directory, which keeps the user's own configuration out
  // of the run.
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", home_.path().string()}, {"HOME", home_.path().string()}};
  }
  // `pins` goes into the file as raw TOML, so callers pass a whole array such as "[]". The
  // temporary stream closes at the end of its statement, so the file is complete before its path
  // is returned.
  fs::path write_config(const std::string& pins) {
    const fs::path p = home_ / "test.toml";
    std::ofstream(p) << "[ca]\nkey_source = 'aws_kms'\nkms_key_arn = '" << arn_
                     << "'\nkms_key_fingerprints = " << pins << "\n";
    return p;
  }

  testing::KmsTestEnv kms_;
  testing::TempDir home_;
  std::string arn_;
  std::string fingerprint_;
};

TEST_F(KmsStartup, HeadlessStartsWithAPinnedKmsKey) {
  const fs::path log = home_ / "service.log";
  testing::Subprocess service({CA_SERVICE_BINARY, "--no-ui", "--config",
                               write_config("['" + fingerprint_ + "']").string()},
                              log, env());
  // Waits up to about ten seconds (500 times 20 ms) and stops early if the process has ended, so
  // the checks below report its log at once.
  for (int i = 0; i < 500 && read_file(log).find("Running in headless mode") == std::string::npos; ++i) {
    if (service.poll()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto status = service.stop(SIGTERM, std::chrono::seconds(10));
  const std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("Loaded AWS KMS CA: key=" + arn_ + " fingerprint=" + fingerprint_));
  EXPECT_THAT(text, HasSubstr("CA fingerprint: " + fingerprint_));
  // A missing exit status becomes -1 and fails too: SIGTERM has to end the service with exit code
  // 0 within the time allowed.
  EXPECT_EQ(status.value_or(-1), 0) << text;
  EXPECT_EQ(kms_.fake.rejected_requests(), 0);
}

TEST_F(KmsStartup, HeadlessRefusesAnUnpinnedKeyWithThePinMessage) {
  const auto result = testing::run_command(
      {CA_SERVICE_BINARY, "--no-ui", "--config", write_config("[]").string()}, {},
      std::chrono::seconds(30), env());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output, HasSubstr("this KMS key is not on kms_key_fingerprints. Its fingerprint is " +
                                       fingerprint_));
  EXPECT_THAT(result.output, HasSubstr("--region us-east-2"));
}

}  // namespace
}  // namespace ca_service
