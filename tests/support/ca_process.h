#pragma once

// The real ca_service binary in a fresh runtime directory, wired to a gateway peer: a generated
// file CA key, the approval world's root imported, and the peer's gateway key configured.

#include <filesystem>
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
};

class CaProcess {
 public:
  CaProcess(testing::GatewayPeer& peer, const ApprovalFactory& approvals,
            const testing::GatewaySigner& gateway, CaProcessOptions options = {});
  ~CaProcess();

  const TempDir& home() const { return home_; }
  std::filesystem::path runtime_dir() const { return home_ / "corvane"; }
  std::string log() const;
  // Waits until the log holds `text` (bounded); false on time-out or process exit.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Subprocess& process() { return *process_; }
  std::string fingerprint() const { return fingerprint_; }
  std::map<std::string, std::string> env() const;

 private:
  TempDir home_;
  std::string fingerprint_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace ca_service::testing
