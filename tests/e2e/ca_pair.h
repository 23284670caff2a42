#pragma once

// Two real ca_service processes with the permission chain enabled, each with one outbound
// WebSocket to an in-process development relay that routes their ACK and query requests to each
// other. The caller plays the deployment's root (the seeded pair keys of the intake fixtures)
// and the gateway (signed sign requests).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/command.h"
#include "dev_relay.h"
#include "support/chain/chain_pair.h"
#include "support/approval_factory.h"
#include "support/ca_process.h"
#include "support/gateway_signer.h"
#include "support/process.h"
#include "support/sshd_fixture.h"

namespace ca_service::testing {

inline constexpr const char* PAIR_ACTIVE = "ca-active";
inline constexpr const char* PAIR_STANDBY = "ca-standby";

// Polls `done` every 100 ms for at most `limit`.
template <class Done>
bool eventually(const Done& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Writes `key` as an unencrypted PEM private key readable by its owner only (a record key or a
// root key for the processes and tools under test).
void write_private_pem(const std::filesystem::path& path, EVP_PKEY* key);

// `command` as the gateway sends it: a perm_command_request with its canonical bytes and named
// signatures in base64.
Json command_message(const chain::Command& command);

// A ca_service named `ca_id` whose gateway is `gateway_url`, with the permission chain on
// (pinned to the seeded pair root, `key` as its record key in record_key.pem) unless
// `permchain` is off. The process is started; its link is not waited for.
std::unique_ptr<CaProcess> start_chain_ca(const std::string& binary, const std::string& gateway_url,
                                          const ApprovalFactory& approvals,
                                          const GatewaySigner& gateway, const std::string& ca_id,
                                          const chain::testing::Key& key, bool permchain = true);

class CaPair {
 public:
  // Starts the relay and both CAs and waits until both links are up. With `permchain` off the
  // CAs run without the chain (and the pair's chain calls are not used).
  explicit CaPair(const std::string& binary, bool permchain = true);

  // The root's genesis through the relay to the active CA; true when it is stored.
  bool genesis();
  // The next command of the fixture's command source, built on the active CA's head, as a
  // perm_command_request; and sent to `ca_id`, with the response.
  Json command_request();
  Json command(const std::string& ca_id);
  // The last command sent, again.
  Json resend_last_command(const std::string& ca_id);
  // The command the last command_request() built; absent before the first.
  const std::optional<chain::Command>& last_command() const { return last_command_; }
  // A gateway-signed sign request for this user's key and login name, and its answer from
  // `ca_id`. Building requests is not thread-safe; sending them is.
  Json sign_request(const std::string& request_id);
  Json sign(const std::string& ca_id, const std::string& request_id);
  Json send(const std::string& ca_id, Json request,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // "EMPTY", or the stored CA state with "+locked" while the restart lock is set.
  std::string state_of(CaProcess& ca);
  chain::PermStore store_of(CaProcess& ca);
  bool both_connected() const;
  // The files a CA keeps in its runtime directory: the permission store and the audit ledger
  // (with its sign request reservations). They stay in place across kill_and_restart().
  static std::filesystem::path store_path(const CaProcess& ca);
  static std::filesystem::path ledger_path(const CaProcess& ca);

  CaProcess& active() { return *active_; }
  CaProcess& standby() { return *standby_; }
  devgateway::DevRelay& relay() { return *relay_; }
  const UserKey& user() const { return *user_; }
  static std::string login_name();

 private:
  ApprovalFactory approvals_;
  GatewaySigner gateway_ = GatewaySigner::generate();
  std::unique_ptr<devgateway::DevRelay> relay_;
  std::unique_ptr<CaProcess> active_;
  std::unique_ptr<CaProcess> standby_;
  // Invitations dated around now: the CAs run on the real clock.
  chain::testing::CommandSource source_{chain::testing::CommandSource::current_invites()};
  std::optional<chain::Command> last_command_;
  TempDir keys_;
  std::optional<UserKey> user_;
};

}  // namespace ca_service::testing
