/*
 * Sets up a temporary home for the CA binary and runs the binary in it. The constructor generates
 * the key with a first run of the binary, writes the root certificate and the configuration, calls
 * the caller's hook and only then starts the long-running process. Both runs get the environment
 * from env(), so they work in the same home. The process writes to ca.log there, and log() and
 * wait_log() read that file.
 */
#include "support/ca_process.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ca_service::testing {
namespace fs = std::filesystem;

CaProcess::CaProcess(testing::GatewayPeer& peer, const ApprovalFactory& approvals,
                     const testing::GatewaySigner& gateway, CaProcessOptions options)
    : CaProcess(peer.url(), approvals, gateway, std::move(options)) {}

CaProcess::CaProcess(const std::string& gateway_url, const ApprovalFactory& approvals,
                     const testing::GatewaySigner& gateway, CaProcessOptions options) {
  // The directory must exist before the key generator writes its file into it.
  fs::create_directories(runtime_dir());
  const fs::path key = runtime_dir() / "ca_key.pem";
  const auto gen = run_command({options.binary, "--generate-key", key.string()}, {},
                               std::chrono::seconds(30), env());
  if (gen.exit_code != 0) throw std::runtime_error("key generation failed: " + gen.output);
  const auto pos = gen.output.find("fingerprint=");
  // 12 is the length of "fingerprint=", so the copy begins at the value itself.
  fingerprint_ = gen.output.substr(pos + 12, 71);
  if (options.import_root) {
    fs::create_directories(runtime_dir() / "root_certs");
    const Bytes root = approvals.root_cert_bytes();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the process starts.
    std::ofstream(runtime_dir() / "root_certs" / "dev-root.cert", std::ios::binary)
        .write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
  }
  std::ostringstream toml;
  toml << "[ca]\nkey_source = \"file\"\nkey_path = \"ca_key.pem\"\n"
       << "gateway_ws_url = \"" << gateway_url << "\"\n"
       << "ca_token = \"" << options.token << "\"\n";
  if (options.verify_gateway) toml << "gateway_pubkey_b64 = \"" << gateway.public_key_b64() << "\"\n";
  // Comes last, so plain lines still fall under [ca], and a new table header here cannot capture
  // the settings above.
  toml << options.extra_toml << "\n";
  std::ofstream(runtime_dir() / "ca_service.toml") << toml.str();

  // Runs after the files are written, so the hook can change or replace them.
  if (options.prepare) options.prepare(runtime_dir());
  argv_ = {options.binary};
  argv_.insert(argv_.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<Subprocess>(argv_, home_ / "ca.log", env());
}

void CaProcess::kill_and_restart() {
  // The old process must be gone first: make_unique would otherwise start the new one while the
  // old one still uses the same home.
  process_->stop(SIGKILL, std::chrono::seconds(10));
  process_ = std::make_unique<Subprocess>(argv_, home_ / "ca.log", env());
}

void CaProcess::signal(int sig) { ::kill(process_->pid(), sig); }

CaProcess::~CaProcess() { process_.reset(); }

std::map<std::string, std::string> CaProcess::env() const {
  return {{"XDG_CONFIG_HOME", home_.path().string()},
          {"HOME", home_.path().string()},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

std::string CaProcess::log() const {
  std::ifstream in(home_ / "ca.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CaProcess::wait_log(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // After an exit the log is read once more, because the text may have been written between the
    // first search and the exit. A process that has ended can therefore still give true.
    if (process_->poll()) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace ca_service::testing
