#pragma once

// A real OpenSSH server on 127.0.0.1 that trusts one CA key for user certificates, and the
// client side to log in to it. Used to prove that issued certificates work with real OpenSSH.

#include <filesystem>
#include <memory>
#include <string>

#include "ca_service/base/bytes.h"
#include "support/process.h"

namespace ca_service::testing {

// An Ed25519 user key made by ssh-keygen.
struct UserKey {
  std::filesystem::path private_key;  // mode 0600, no passphrase
  Bytes public_blob;                  // the SSH public key blob
};
UserKey make_user_key(const std::filesystem::path& dir, const std::string& name = "user");

// `ssh-keygen -L` on a certificate: its text output, or throws with the tool's output.
std::string describe_certificate(ByteView certificate);

// The user this test runs as (the login name a certificate principal must match).
std::string current_user();

class SshdFixture {
 public:
  // Starts sshd (fails the calling test via exception when it cannot). `ca_public_key_blob` is
  // the CA's SSH public key blob (ssh-ed25519 or ecdsa-sha2-nistp256).
  explicit SshdFixture(ByteView ca_public_key_blob);
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  // Logs in as `login_user` with the user key and certificate and runs `true`. The result's
  // exit code is 0 when sshd accepted the certificate.
  CommandResult login(const UserKey& key, ByteView certificate, const std::string& login_user);
  // sshd's own log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> sshd_;
};

}  // namespace ca_service::testing
