#pragma once

// What every deployment of a chaos run shares: the development relay that plays the gateway,
// the gateway's signing key and the approval world sign requests are built from, the user key
// they ask a certificate for, the root's key file for the root tool, and the executables. CAs
// started here get the relay as their gateway and the seeded pair root as their pinned root;
// each has a home of its own (key, store, ledger), kept until its CaProcess goes.
//
// Not thread-safe: one driver thread uses it (the relay itself is thread-safe).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dev_relay.h"
#include "support/approval_factory.h"
#include "support/ca_process.h"
#include "support/chain/chain_world.h"
#include "support/gateway_signer.h"
#include "support/process.h"
#include "support/sshd_fixture.h"

namespace ca_service::testing::chaos {

class Fleet {
 public:
  Fleet(std::string ca_binary, std::string permroot_binary);

  devgateway::DevRelay& relay() { return *relay_; }
  // Starts a CA named `ca_id` with `key` as its record key; its link is not waited for.
  std::unique_ptr<CaProcess> start_ca(const std::string& ca_id, const chain::testing::Key& key);
  bool connected(const std::string& ca_id) const;
  // A gateway-signed sign request with one approval, for the run's user key.
  Json sign_request(const std::string& request_id);

  const std::string& permroot() const { return permroot_; }
  std::filesystem::path root_pem() const { return dir_ / "root.pem"; }

 private:
  std::string ca_binary_;
  std::string permroot_;
  TempDir dir_;
  ApprovalFactory approvals_;
  GatewaySigner gateway_ = GatewaySigner::generate();
  std::unique_ptr<devgateway::DevRelay> relay_;
  std::optional<UserKey> user_;
};

}  // namespace ca_service::testing::chaos
