// Certificates from both CA key types, checked by real OpenSSH: ssh-keygen parses them and a
// real sshd on 127.0.0.1 lets the right user in and keeps everyone else out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/signing/digest_ca.h"
#include "ca_service/core/signing/file_ca.h"
#include "core/test_signers.h"
#include "support/sshd_fixture.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace ca_service::testing;

struct CaFactory {
  const char* name;
  std::function<std::unique_ptr<CertAuthority>(ClockFn)> make;
};

std::unique_ptr<CertAuthority> make_digest_ca(ClockFn clock) {
  auto signer = std::make_shared<InMemoryP256Signer>();
  const auto key = ossl::public_key_from_spki_der(signer->public_key_spki_der());
  const std::string fp = key_fingerprint(CAKeyType::P256, ossl::p256_uncompressed_point(key.get()));
  return std::make_unique<DigestCertAuthority>(signer, Json::array({fp}), std::move(clock));
}

class OpenSshAcceptance : public ::testing::TestWithParam<CaFactory> {};

TEST_P(OpenSshAcceptance, SshKeygenShowsExactlyWhatWasIssued) {
  const auto ca = GetParam().make(system_now);
  TempDir dir;
  const UserKey user = make_user_key(dir.path());
  const std::string text = describe_certificate(ca->sign_cert(user.public_blob, "req-42", {"alice", "bob"}, 120));
  EXPECT_THAT(text, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
  EXPECT_THAT(text, HasSubstr("Key ID: \"req-42\""));
  EXPECT_THAT(text, HasSubstr("Serial: 0"));
  EXPECT_THAT(text, HasSubstr("Principals: \n                alice\n                bob\n"));
  EXPECT_THAT(text, HasSubstr("Critical Options: (none)"));
  EXPECT_THAT(text, HasSubstr("Extensions: \n                permit-agent-forwarding\n                permit-pty\n"));
  EXPECT_THAT(text, Not(HasSubstr("permit-X11")));
  EXPECT_THAT(text, Not(HasSubstr("permit-port")));
  EXPECT_THAT(text, HasSubstr(ca->key_type() == CAKeyType::ED25519 ? "Signing CA: ED25519" : "Signing CA: ECDSA"));
}

TEST_P(OpenSshAcceptance, SshdAdmitsThePrincipalOnlyWhileValid) {
  const auto ca = GetParam().make(system_now);
  TempDir dir;
  const UserKey user = make_user_key(dir.path());
  SshdFixture sshd(ca->public_key_bytes());
  const std::string me = current_user();

  const auto ok = sshd.login(user, ca->sign_cert(user.public_blob, "req-1", {me}, 60), me);
  EXPECT_EQ(ok.exit_code, 0) << ok.output << sshd.log();

  const auto wrong = sshd.login(user, ca->sign_cert(user.public_blob, "req-2", {"someone-else"}, 60), me);
  EXPECT_NE(wrong.exit_code, 0);

  // Issued 1000 s ago for 300 s: expired by 700 s.
  const auto past_ca = GetParam().make([] { return system_now() - std::chrono::seconds(1000); });
  SshdFixture past_sshd(past_ca->public_key_bytes());
  const auto expired = past_sshd.login(user, past_ca->sign_cert(user.public_blob, "req-3", {me}, 300), me);
  EXPECT_NE(expired.exit_code, 0);

  // A certificate from another CA is not trusted.
  const auto stranger = GetParam().make(system_now);
  const auto foreign = sshd.login(user, stranger->sign_cert(user.public_blob, "req-4", {me}, 60), me);
  EXPECT_NE(foreign.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CaKeyTypes, OpenSshAcceptance,
    ::testing::Values(CaFactory{"Ed25519File",
                                [](ClockFn c) -> std::unique_ptr<CertAuthority> {
                                  return std::make_unique<FileCertAuthority>(FileCertAuthority::generate(std::move(c)));
                                }},
                      CaFactory{"P256Digest", make_digest_ca}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ca_service::core
