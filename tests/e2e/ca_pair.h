#pragma once

// Two real ca_service processes with the permission chain enabled, each with one outbound
// WebSocket to an in-process development relay that routes their ACK and query requests to each
// other. The caller plays the deployment's root (the seeded pair keys of the intake fixtures)
// and the gateway (signed sign requests).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// `permchain` is off; with `seed_store`, a copy of that permission store is its own. The
// process is started; its link is not waited for.
std::unique_ptr<CaProcess> start_chain_ca(const std::string& binary, const std::string& gateway_url,
                                          const ApprovalFactory& approvals,
                                          const GatewaySigner& gateway, const std::string& ca_id,
                                          const chain::testing::Key& key, bool permchain = true,
                                          const std::filesystem::path& seed_store = {});

class CaPair {
 public:
  // Starts the relay and both CAs and waits until both links are up. With `permchain` off the
  // CAs run without the chain (and the pair's chain calls are not used). With `seed_dir`, the
  // CAs start on copies of the stores an in-process chain::testing::ChainPair left there
  // (active.db, standby.db), past genesis.
  explicit CaPair(const std::string& binary, bool permchain = true,
                  const std::filesystem::path& seed_dir = {});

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

// A deployment in the field, as an operator runs it: CAs by id behind the development relay,
// each a real ca_service with a record key of its own, and the root with its tool (ca_permroot)
// and its deployment file. Not thread-safe; one test drives it.
class FieldDeployment {
 public:
  // What one run of the root tool printed and how it ended.
  struct ToolRun {
    int exit_code = -1;
    Json answer;  // the JSON object of its last line (null when there is none)
    std::string output;
  };

  FieldDeployment(std::string ca_binary, std::string tool_binary,
                  std::string deployment_id = "dep-field");

  // Starts `ca_id` with `key` as its record key (the key stays in its runtime directory) and
  // waits until its link is up. With `control_api` it runs the control API on a loopback port
  // of its own (the same across restarts) instead of headless; control() calls it.
  void start(const std::string& ca_id, const chain::testing::Key& key, bool control_api = false);
  // GET `path` on `ca_id`'s control API with its token: the HTTP status and the JSON answer
  // (null when there was no answer).
  std::pair<int, Json> control(const std::string& ca_id, const std::string& path);
  // The requests each of the two addresses to its peer go to the other.
  void pair(const std::string& a, const std::string& b);
  // The CA is lost for good: killed, its files gone with it.
  void lose(const std::string& ca_id);
  // SIGKILL and a new process on the same files; returns once its link is up again.
  void restart(const std::string& ca_id);

  // ca_permroot `step` with the root key, the deployment file and the relay, then `args`.
  ToolRun tool(const std::string& step, const std::vector<std::string>& args);
  // The tool's answer, after checking that it exited with `expected_exit`.
  Json root_tool(const std::string& step, const std::vector<std::string>& args,
                 int expected_exit = 0);
  // The genesis of a pair whose keys are given, by the tool.
  Json genesis(const std::string& active, const chain::testing::Key& active_key,
               const std::string& standby, const chain::testing::Key& standby_key);
  // A phone import by the root on `ca_id`'s head.
  Json command(const std::string& ca_id, int expected_exit = 0);
  // The prepare of a replacement that brings in `new_ca` with `key`: the tool's fields.
  static std::vector<std::string> new_ca_fields(const std::string& new_ca,
                                                const chain::testing::Key& key);

  // A sign request for the fixture's user key and login name, and `ca_id`'s answer.
  Json sign(const std::string& ca_id, const std::string& request_id);
  // "EMPTY", or the stored CA state with "+locked" while the restart lock is set.
  std::string state_of(const std::string& ca_id);
  chain::PermStore store(const std::string& ca_id);
  // Every CA's log, for a failure message.
  std::string logs() const;

  static std::string ssh_fp(const std::string& ca_id);
  devgateway::DevRelay& relay() { return *relay_; }
  const std::filesystem::path& state_file() const { return state_file_; }

 private:
  std::string ca_binary_;
  std::string tool_binary_;
  std::string deployment_id_;
  ApprovalFactory approvals_;
  GatewaySigner gateway_ = GatewaySigner::generate();
  std::unique_ptr<devgateway::DevRelay> relay_;
  std::map<std::string, std::unique_ptr<CaProcess>> cas_;
  std::map<std::string, int> control_ports_;
  TempDir files_;
  std::filesystem::path root_pem_;
  std::filesystem::path state_file_;
  std::optional<UserKey> user_;
};

}  // namespace ca_service::testing
