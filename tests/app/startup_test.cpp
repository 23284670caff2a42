// The real binary's start-up: key generation, configuration, the key-source dispatch with its
// fail-closed fallback, and the exit statuses.

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/ledger/ledger.h"
#include "support/ca_process.h"
#include "support/process.h"

namespace ca_service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CommandResult;
using testing::Subprocess;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drives the real binary as a child process with its home and configuration directories inside
// home_. run() suits commands that end by themselves; run_until() is for a service that stays up
// until it is signalled.
class Startup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", home_.path().string()}, {"HOME", home_.path().string()}};
  }
  CommandResult run(std::vector<std::string> args) {
    // args is taken by value, so the binary's path can be put in front without changing the
    // caller's list.
    args.insert(args.begin(), CA_SERVICE_BINARY);
    return testing::run_command(args, {}, std::chrono::seconds(30), env());
  }
  fs::path write_config(const std::string& body) {
    const fs::path p = home_ / "test.toml";
    // The body lands under the [ca] header. Each call overwrites the same test.toml, so only the
    // latest configuration exists at any time.
    std::ofstream(p) << "[ca]\n" << body << "\n";
    return p;
  }
  // Starts the service, waits for `line` in its log, then stops it with SIGTERM.
  std::string run_until(const std::vector<std::string>& args, const std::string& line, int* status) {
    std::vector<std::string> argv{CA_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = home_ / "service.log";
    // A log left by an earlier run in the same test could already hold the awaited line and end
    // the wait too soon.
    fs::remove(log);
    Subprocess service(argv, log, env());
    // Waits at most 500 × 20 ms, about ten seconds, and gives up early if the process has exited.
    // A line that never appears is not reported here; the caller's checks on the returned log
    // catch it.
    for (int i = 0; i < 500 && read_file(log).find(line) == std::string::npos; ++i) {
      if (service.poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When stop() yields no exit status the caller sees -1, which can't pass for the clean 0. The
    // log is read after the stop, so it includes what was written during shutdown.
    const auto rc = service.stop(SIGTERM, std::chrono::seconds(10));
    *status = rc.value_or(-1);
    return read_file(log);
  }
  TempDir home_;
};

TEST_F(Startup, GenerateKeyCreatesPrivateKeyAndNeverOverwrites) {
  const fs::path key = home_ / "ca_key.pem";
  const auto created = run({"--generate-key", key.string()});
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_THAT(created.output, HasSubstr("Generated CA key " + key.string() + " fingerprint=SHA256:"));
  struct stat st {};
  ::stat(key.c_str(), &st);
  // The mask drops the file-type bits and leaves the permissions: the owner may read and write,
  // and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string before = read_file(key);
  // The configuration is never read: a broken one does not matter.
  const auto again = run({"--generate-key", key.string(), "--config", write_config("not toml [").string()});
  // Status 2 means that the path is already taken. The missing folder below must fail with another
  // non-zero status, so a script can tell the two apart.
  EXPECT_EQ(again.exit_code, 2) << again.output;
  EXPECT_THAT(again.output, HasSubstr("Refusing to overwrite existing key: " + key.string()));
  // The exit status alone would not show that the old key survived, so the file's contents are
  // compared as well.
  EXPECT_EQ(read_file(key), before);

  const auto no_folder = run({"--generate-key", (home_ / "missing" / "k.pem").string()});
  EXPECT_NE(no_folder.exit_code, 0);
  EXPECT_NE(no_folder.exit_code, 2);
}

TEST_F(Startup, HeadlessRefusesToStartWithoutUsableKey) {
  const fs::path missing = home_ / "nope.pem";
  struct Case {
    std::string toml;
    std::string message;
  };
  // Paths are in single quotes, which TOML takes literally, so nothing in the temporary path is
  // read as an escape. The cases cover a key file that is absent, an unknown source, an empty path
  // and a bad policy value.
  const Case cases[] = {
      {"key_source = 'file'\nkey_path = '" + missing.string() + "'",
       "CA key file not found: " + missing.string() + " - set Key Path in Settings or use Generate New Key"},
      {"key_source = 'hsm'",
       "Unsupported key_source='hsm'. Use \"yubikey\" (default), \"file\" or \"aws_kms\" in [ca] key_source."},
      {"key_source = 'file'\nkey_path = ''",
       "key_source=\"file\" needs [ca] key_path to point at the CA key PEM"},
      {"approval_sig_policy = 'x'", "approval_sig_policy must be accept, floor or v2_only, got 'x'"},
  };
  for (const auto& c : cases) {
    const auto res = run({"--no-ui", "--config", write_config(c.toml).string()});
    // With --no-ui these errors end the process; the next test shows that the same missing key
    // file does not stop a start without that option.
    EXPECT_NE(res.exit_code, 0) << c.toml;
    EXPECT_THAT(res.output, HasSubstr(c.message)) << c.toml;
  }
  // A configuration named on the command line has to exist: the service fails and names the file,
  // and does not fall back to defaults.
  const auto explicit_missing = run({"--no-ui", "--config", (home_ / "absent.toml").string()});
  EXPECT_NE(explicit_missing.exit_code, 0);
  EXPECT_THAT(explicit_missing.output, HasSubstr("absent.toml"));
}

TEST_F(Startup, FrontEndModesStartFailClosedWhenKeyIsMissing) {
  const fs::path missing = home_ / "nope.pem";
  const auto config = write_config("key_source = 'file'\nkey_path = '" + missing.string() + "'");
  int status = -1;
  // The fingerprint line is awaited because it appears even when the key could not be loaded, so
  // the log then also holds the reason for the failure.
  const std::string log = run_until({"--config", config.string()}, "CA fingerprint:", &status);
  EXPECT_THAT(log, HasSubstr("Failed to build CA (CA key file not found: " + missing.string()));
  EXPECT_THAT(log, HasSubstr("starting fail-closed"));
  // With no key there is nothing to fingerprint, so a fixed placeholder is logged in its place.
  EXPECT_THAT(log, HasSubstr("CA fingerprint: SHA256:uninitialized"));
  // Starting without a key still counts as a normal run, so SIGTERM ends it with status 0.
  EXPECT_EQ(status, 0) << log;
}

TEST_F(Startup, LoadsFileKeyWarnsOnLoosePermissionsAndStopsOnSignal) {
  const fs::path key = home_ / "corvane" / "ca_key.pem";
  fs::create_directories(key.parent_path());
  ASSERT_EQ(run({"--generate-key", key.string()}).exit_code, 0);
  // Key generation leaves the file at 0600, so the test has to loosen it to trigger the warning.
  // The key is still loaded afterwards: loose permissions are reported, not refused.
  fs::permissions(key, fs::perms(0644));
  // No --config: ca_service.toml in the runtime directory, with a relative key path.
  std::ofstream(home_ / "corvane" / "ca_service.toml") << "[ca]\nkey_source = 'file'\nkey_path = 'ca_key.pem'\n";
  int status = -1;
  const std::string log = run_until({"--no-ui"}, "Running in headless mode", &status);
  EXPECT_THAT(log, HasSubstr("Loaded config from " + (home_ / "corvane" / "ca_service.toml").string()));
  EXPECT_THAT(log, HasSubstr("CA key " + key.string() + " is readable by group/others - run: chmod 600 " + key.string()));
  // The configuration gave only "ca_key.pem"; the full path in the log shows that it was resolved
  // against the runtime directory and not the working directory.
  EXPECT_THAT(log, HasSubstr("Loaded file CA: path=" + key.string() + " fingerprint=SHA256:"));
  EXPECT_THAT(log, Not(HasSubstr("uninitialized")));
  EXPECT_EQ(status, 0) << log;
}

TEST_F(Startup, ControlApiRefusesAHostBeyondLoopback) {
  const auto res = run({"--control-api", "--control-host", "0.0.0.0", "--control-token", "t0k"});
  EXPECT_EQ(res.exit_code, 1) << res.output;
  EXPECT_THAT(res.output, HasSubstr("Control API host '0.0.0.0' is not a loopback address"));
  // Refused before anything starts.
  EXPECT_THAT(res.output, Not(HasSubstr("CONTROL_API_READY")));
  EXPECT_THAT(res.output, Not(HasSubstr("WS client connecting")));
}

TEST_F(Startup, EnabledPermissionChainWithoutAUsableChainRefusesEverySignRequest) {
  struct Case {
    std::string store_setting;
    std::string reason;
    std::string log_line;
  };
  // An empty setting keeps the default store, which opens but holds no genesis. The second case
  // names a directory that does not exist, so the store can't be opened at all. In both the
  // service still starts and connects.
  const std::vector<Case> cases = {
      {"", "permission chain has no genesis",
       "has no genesis; permission messages will be not_accepting"},
      {"permchain_db_path = \"/nonexistent-dir/perm.db\"", "permission chain store is unavailable",
       "permission chain enabled but the store could not be opened: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const testing::ApprovalFactory approvals;
    const testing::GatewaySigner gateway = testing::GatewaySigner::generate();
    testing::GatewayPeerOptions peer_options;
    peer_options.token = "e2e-token";
    testing::GatewayPeer peer(peer_options);
    testing::CaProcessOptions options;
    options.binary = CA_SERVICE_BINARY;
    options.extra_toml = "permchain_enabled = true\n" + c.store_setting;
    // ca is declared after the peer, the approvals and the gateway signer it was given, so it is
    // destroyed before them at the end of each round.
    testing::CaProcess ca(peer, approvals, gateway, options);
    // Requests are sent only after the CA has said hello, since before that there is no connection
    // to answer on.
    peer.wait_hello(std::chrono::seconds(20));

    const std::string user_hex =
        hex_encode(ossl::ed25519_raw_public(ossl::generate_ed25519().get()));
    const std::string error = "permission chain is not ready: " + c.reason;
    // Two different ids show that the refusal is a lasting state and not a reaction to the first
    // request. Each is approved and signed by the gateway, so the closed permission chain is what
    // turns it away.
    for (const std::string id : {"perm-1", "perm-2"}) {
      const Json request = gateway.signed_copy(approvals.sign_request(id, user_hex, "deploy"));
      const Json answer = peer.request(request, std::chrono::seconds(20));
      EXPECT_EQ(answer, Json({{"type", "ca_sign_response"}, {"request_id", id}, {"error", error}}));
    }
    // Permission commands get the unsigned refusal.
    const Json command = {{"type", "perm_command_request"},
                          {"request_id", "cmd-1"},
                          {"canonical", "AAAA"},
                          {"signatures", Json::object()}};
    // Comparing the whole object proves that the refusal carries these three fields and no
    // signature.
    EXPECT_EQ(peer.request(command, std::chrono::seconds(20)),
              Json({{"type", "perm_command_response"},
                    {"request_id", "cmd-1"},
                    {"status", "not_accepting"}}));
    // Nothing recorded and no id claimed.
    core::Ledger ledger(ca.runtime_dir() / "ca_ledger.db");
    // The test opens the ledger file of the CA while that process is still running, and reads what
    // it really stored.
    EXPECT_EQ(ledger.count(), 0);
    EXPECT_FALSE(ledger.request_state("perm-1").has_value());
    EXPECT_THAT(ca.log(), HasSubstr(c.log_line));
    // The peer is told only that the chain is not ready and why; the log also ties the refusal to
    // the request id, for the operator.
    EXPECT_THAT(ca.log(), HasSubstr("SSH signing refused for perm-1: " + c.reason));
  }
}

}  // namespace
}  // namespace ca_service
