/*
 * Runs a throwaway OpenSSH server and drives the ssh command-line tools against it, so that
 * certificates are judged by the real programs. The constructor writes a host key, the CA line and
 * a config into one temporary directory, starts sshd on them and waits for its port. Each login
 * puts the certificate in the same directory and runs one ssh client against that port. The log is
 * read back from the path handed to the server process.
 */
#include "support/sshd_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ca_service/core/signing/ssh_cert.h"
#include "ca_service/core/signing/ssh_wire.h"

namespace ca_service::testing {
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

std::string find_sshd() {
  for (const char* candidate : {"/usr/sbin/sshd", "/usr/local/sbin/sshd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("sshd is not installed (openssh-server); run scripts/install-deps.sh");
}

// The blob starts with its own key type as an SSH string, so the text line needs no other input:
// the type, a space, then base64 of the whole blob, type included.
std::string key_line(ByteView blob) {
  core::SshReader r(blob);
  const ByteView type = r.string();
  return to_string(type) + " " + base64_encode(blob);
}

}  // namespace

// ssh-keygen asks before it overwrites a key, so `name` must not exist in `dir` yet.
UserKey make_user_key(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  const auto res = run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                                path.string()});
  if (res.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + res.output);
  // ssh-keygen puts the public half beside the private key as "type base64 comment"; the first two
  // words are read and the comment is left.
  std::istringstream pub(read_text(path.string() + ".pub"));
  std::string type, b64;
  pub >> type >> b64;
  return {path, base64_decode_strict(b64)};
}

std::string describe_certificate(ByteView certificate) {
  TempDir dir;
  const fs::path path = dir / "cert.pub";
  write_text(path, core::certificate_line(certificate) + "\n");
  const auto res = run_command({"ssh-keygen", "-L", "-f", path.string()});
  if (res.exit_code != 0) throw std::runtime_error("ssh-keygen -L failed: " + res.output);
  return res.output;
}

std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) throw std::runtime_error("no user name for this uid");
  return pw->pw_name;
}

SshdFixture::SshdFixture(ByteView ca_public_key_blob) {
  const std::string sshd = find_sshd();
  // sshd refuses to start without its privilege separation directory.
  ::mkdir("/run/sshd", 0755);
  const fs::path host_key = dir_ / "host_ed25519";
  auto res = run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()});
  if (res.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + res.output);
  write_text(dir_ / "ca.pub", key_line(ca_public_key_blob) + "\n");
  port_ = free_tcp_port();
  std::ostringstream config;
  // With authorized_keys, passwords and keyboard-interactive all off, a login can only succeed
  // through a certificate signed by the key in ca.pub.
  config << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << host_key.string() << "\n"
         << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
         << "TrustedUserCAKeys " << (dir_ / "ca.pub").string() << "\n"
         << "AuthorizedKeysFile none\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "LogLevel VERBOSE\n";
  write_text(dir_ / "sshd_config", config.str());
  // -D keeps sshd in the foreground, so the Subprocess holds the server itself and not a parent
  // that exits at once; -e sends its log to stderr. sshd has to be started by absolute path, which
  // find_sshd returns.
  sshd_ = std::make_unique<Subprocess>(
      std::vector<std::string>{sshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()},
      dir_ / "sshd.log");
  if (!wait_for_port(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("sshd did not start: " + log());
  }
}

SshdFixture::~SshdFixture() = default;

CommandResult SshdFixture::login(const UserKey& key, ByteView certificate,
                                 const std::string& login_user) {
  // ssh loads "<key>-cert.pub" by itself. The different name makes CertificateFile the only reason
  // this certificate is offered. A second login with the same key overwrites the file.
  const fs::path cert_path = dir_ / (key.private_key.filename().string() + "-login-cert.pub");
  write_text(cert_path, core::certificate_line(certificate) + "\n");
  // The options shut out the user's own config, agent and known hosts, and BatchMode turns a
  // prompt into a failure instead of a hang.
  return run_command({"ssh", "-F", "/dev/null", "-p", std::to_string(port_), "-i",
                      key.private_key.string(), "-o", "CertificateFile=" + cert_path.string(),
                      "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o",
                      "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                      "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                      "ConnectTimeout=10", login_user + "@127.0.0.1", "true"},
                     {}, std::chrono::seconds(30));
}

std::string SshdFixture::log() const { return read_text(dir_ / "sshd.log"); }

}  // namespace ca_service::testing
