#pragma once

// The real ca_service binary in a fresh runtime directory, wired to a gateway peer: a generated
// file CA key, the approval world's root imported, and the peer's gateway key configured.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/approval_factory.h"
#include "support/gateway_peer.h"
#include "support/gateway_signer.h"
#include "support/process.h"

namespace ca_service::testing {

struct CaProcessOptions {
  std::string binary;          // the ca_service executable
  bool import_root = true;
  bool verify_gateway = true;  // configure gateway_pubkey_b64
  std::string token = "e2e-token";
  std::string extra_toml;      // more [ca] lines
  std::vector<std::string> args{"--no-ui"};
  // Runs with the runtime directory once it is set up, before the process starts.
  std::function<void(const std::filesystem::path& runtime_dir)> prepare;
};

class CaProcess {
 public:
  CaProcess(testing::GatewayPeer& peer, const ApprovalFactory& approvals,
            const testing::GatewaySigner& gateway, CaProcessOptions options = {});
  // The same for a gateway at `gateway_url` that is not a GatewayPeer (a relay).
  CaProcess(const std::string& gateway_url, const ApprovalFactory& approvals,
            const testing::GatewaySigner& gateway, CaProcessOptions options = {});
  ~CaProcess();

  const TempDir& home() const { return home_; }
  std::filesystem::path runtime_dir() const { return home_ / "corvane"; }
  std::string log() const;
  // Waits until the log holds `text` (bounded); false on time-out or process exit.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Subprocess& process() { return *process_; }
  // Kills the process with SIGKILL and starts it again on the same home; the log continues.
  void kill_and_restart();
  // Sends `sig` (SIGSTOP, SIGCONT, ...) to the process.
  void signal(int sig);
  std::string fingerprint() const { return fingerprint_; }
  std::map<std::string, std::string> env() const;

 private:
  TempDir home_;
  std::string fingerprint_;
  std::vector<std::string> argv_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace ca_service::testing
