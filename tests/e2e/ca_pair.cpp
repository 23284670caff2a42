/*
 * Starts real CA processes behind a relay and talks to them the way a gateway, an approver or the
 * root key holder would. Both harness classes create the relay first, since every CA needs its
 * URL, then write the configuration and key files, launch the processes and wait until the relay
 * lists them. CaPair builds its chain messages in the test itself, while FieldDeployment runs the
 * root tool as a separate program for genesis and commands and reads its JSON answer. Chain state
 * is not asked over the wire but read from the store file in a CA's runtime directory.
 */
#include "e2e/ca_pair.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"

namespace ca_service::testing {
namespace {

namespace fs = std::filesystem;
using chain::testing::pair_keys;

}  // namespace

// The canonical bytes and the signatures are binary, so they travel as base64 text. Each signature
// keeps the name it has in the command.
Json command_message(const chain::Command& command) {
  // Started as an object so that a command without signatures is sent as {} and not as null.
  Json signatures = Json::object();
  for (const auto& [name, sig] : command.signatures()) signatures[name] = base64_encode(sig);
  return {{"type", "perm_command_request"},
          {"canonical", base64_encode(command.canonical())},
          {"signatures", signatures}};
}

// Writes the key as unencrypted PEM, creating the parent directories if needed, and throws if the
// key cannot be encoded.
void write_private_pem(const fs::path& path, EVP_PKEY* key) {
  fs::create_directories(path.parent_path());
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and passphrase arguments leave the key unencrypted, so a process can load it
  // without a prompt.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write " + path.string());
  }
  char* data = nullptr;
  // The data pointer belongs to the BIO and is valid only while bio lives, so the bytes are
  // written out before the function returns.
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode is changed to 0600.
  std::ofstream(path, std::ios::binary).write(data, size);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Brings up both CAs and returns only once they are connected. An empty seed_dir means that both
// start without an existing chain store.
CaPair::CaPair(const std::string& binary, bool permchain, const fs::path& seed_dir) {
  // Passes the empty path on when there is no seed directory, which start_chain_ca takes as
  // "nothing to copy".
  const auto seed = [&](const char* name) { return seed_dir.empty() ? fs::path() : seed_dir / name; };
  devgateway::RelayOptions options;
  options.token = "e2e-token";
  // One route for each direction, so either CA can reach the other through the relay.
  options.routes = {{PAIR_ACTIVE, PAIR_STANDBY}, {PAIR_STANDBY, PAIR_ACTIVE}};
  relay_ = std::make_unique<devgateway::DevRelay>(options);
  active_ = start_chain_ca(binary, relay_->url(), approvals_, gateway_, PAIR_ACTIVE,
                           pair_keys().active, permchain, seed("active.db"));
  standby_ = start_chain_ca(binary, relay_->url(), approvals_, gateway_, PAIR_STANDBY,
                            pair_keys().standby, permchain, seed("standby.db"));
  if (!eventually([&] { return both_connected(); })) {
    // The logs go into the exception because a constructor that throws leaves no object from which
    // the test could fetch them.
    throw std::runtime_error("the pair did not connect:\n" + active_->log() + standby_->log());
  }
}

// Starts one CA with its id and, if permchain is set, the root fingerprint, a record key and
// perhaps a ready-made store. It does not wait for the connection; the caller has to.
std::unique_ptr<CaProcess> start_chain_ca(const std::string& binary, const std::string& gateway_url,
                                          const ApprovalFactory& approvals,
                                          const GatewaySigner& gateway, const std::string& ca_id,
                                          const chain::testing::Key& key, bool permchain,
                                          const fs::path& seed_store) {
  CaProcessOptions options;
  options.binary = binary;
  options.extra_toml = "ca_id = \"" + ca_id + "\"\n";
  // Without permchain the CA gets only its id, and neither the key file nor the seed store is put
  // in place.
  if (permchain) {
    options.extra_toml += "permchain_enabled = true\npermchain_root_fp = \"" +
                          pair_keys().root.fp + "\"\npermchain_record_key = \"record_key.pem\"\n";
    // Fills the runtime directory that the process is given. The key is captured by reference and
    // has to live until this has run, while the seed path is a copy.
    options.prepare = [&key, seed_store](const fs::path& runtime) {
      write_private_pem(runtime / "record_key.pem", key.pkey.get());
      // copy_file throws if the target exists, so a seed can only go into a runtime directory that
      // has no store yet.
      if (!seed_store.empty()) fs::copy_file(seed_store, runtime / "perm_chain.db");
    };
  }
  return std::make_unique<CaProcess>(gateway_url, approvals, gateway, options);
}

// Counting is enough here because only the two CAs of the pair use this relay.
bool CaPair::both_connected() const { return relay_->connected().size() == 2; }

Json CaPair::send(const std::string& ca_id, Json request, std::chrono::milliseconds timeout) {
  return relay_->send(ca_id, std::move(request), timeout);
}

// Sends the root-signed first control object to the active CA only. Any answer other than
// "stored", including one without a status, gives false.
bool CaPair::genesis() {
  const chain::DecodedObject ctl1 = chain::testing::genesis_ctl1();
  const Json request = {
      {"type", "perm_control_request"},
      {"canonical", base64_encode(ctl1.canonical())},
      {"signatures", {{"sig", base64_encode(chain::testing::root_sign(ctl1))}}}};
  return send(PAIR_ACTIVE, request).value("status", "") == "stored";
}

// Builds the next command on top of the head read from the active CA's store at this moment, and
// remembers it for resend_last_command(). The head comes from the active CA even when the command
// is then sent to the standby.
Json CaPair::command_request() {
  last_command_ = source_.next(store_of(*active_).head());
  return command_message(*last_command_);
}

Json CaPair::command(const std::string& ca_id) { return send(ca_id, command_request()); }

// Sends the remembered command again with the same content and signatures, without reading the
// head anew. A command must have been built before, since last_command_ is dereferenced unchecked.
Json CaPair::resend_last_command(const std::string& ca_id) {
  return send(ca_id, command_message(*last_command_));
}

// The user key is created on first use and kept, so all requests of one pair are for the same key.
// The approval is made first, because the gateway signs the finished request.
Json CaPair::sign_request(const std::string& request_id) {
  if (!user_) user_ = make_user_key(keys_.path());
  return gateway_.signed_copy(
      approvals_.sign_request(request_id, hex_encode(user_->public_blob), login_name()));
}

Json CaPair::sign(const std::string& ca_id, const std::string& request_id) {
  return send(ca_id, sign_request(request_id));
}

// Falls back to "root" when USER is not set, as happens in containers.
std::string CaPair::login_name() {
  const char* user = std::getenv("USER");
  return user ? user : "root";
}

// Opens the store file anew on each call, so the caller sees what the CA has written by then.
chain::PermStore CaPair::store_of(CaProcess& ca) { return chain::PermStore(store_path(ca)); }

// The same file name that start_chain_ca uses when it copies a seed store.
fs::path CaPair::store_path(const CaProcess& ca) { return ca.runtime_dir() / "perm_chain.db"; }

fs::path CaPair::ledger_path(const CaProcess& ca) { return ca.runtime_dir() / "ca_ledger.db"; }

// Gives one string to compare: "EMPTY" when the store has no state yet, else the CA state, with
// "+locked" added while the restart lock is set.
std::string CaPair::state_of(CaProcess& ca) {
  const std::optional<chain::StoreState> state = store_of(ca).state();
  if (!state) return "EMPTY";
  return state->ca_state + (state->restart_lock ? "+locked" : "");
}

// Starts with a relay, no routes and no CAs; start() and pair() add them one by one. The root key
// is written to a file because the tool runs as its own process. Both paths are built from files_,
// so that member has to be declared before them.
FieldDeployment::FieldDeployment(std::string ca_binary, std::string tool_binary,
                                 std::string deployment_id)
    : ca_binary_(std::move(ca_binary)),
      tool_binary_(std::move(tool_binary)),
      deployment_id_(std::move(deployment_id)),
      root_pem_(files_ / "root.pem"),
      state_file_(files_ / "deployment.json") {
  devgateway::RelayOptions options;
  options.token = "e2e-token";
  relay_ = std::make_unique<devgateway::DevRelay>(options);
  write_private_pem(root_pem_, pair_keys().root.pkey.get());
}

// Launches one CA with the chain switched on and waits until the relay lists its id. The control
// API is optional, and control() works only for a CA started with it.
void FieldDeployment::start(const std::string& ca_id, const chain::testing::Key& key,
                            bool control_api) {
  CaProcessOptions options;
  options.binary = ca_binary_;
  if (control_api) {
    const int port = free_tcp_port();
    // Remembered per CA so that control() knows where to connect.
    control_ports_[ca_id] = port;
    // Uses the default token of CaProcessOptions, the same one control() sends as its bearer
    // token.
    options.args = {"--control-api", "--control-port", std::to_string(port), "--control-token",
                    options.token};
  }
  options.extra_toml = "ca_id = \"" + ca_id + "\"\npermchain_enabled = true\n" +
                       "permchain_root_fp = \"" + pair_keys().root.fp + "\"\n" +
                       "permchain_record_key = \"record_key.pem\"\n";
  // A copy of the shared pointer keeps the key alive for the callback, however long the caller's
  // Key object lives.
  const std::shared_ptr<EVP_PKEY> pkey = key.pkey;
  options.prepare = [pkey](const fs::path& runtime) {
    write_private_pem(runtime / "record_key.pem", pkey.get());
  };
  cas_[ca_id] = std::make_unique<CaProcess>(relay_->url(), approvals_, gateway_, options);
  // Looks for this id and not for a number of connections, since the size of the deployment
  // changes during a test.
  const auto connected = [&] {
    const std::vector<std::string> ids = relay_->connected();
    return std::find(ids.begin(), ids.end(), ca_id) != ids.end();
  };
  if (!eventually(connected)) throw std::runtime_error(ca_id + " did not connect:\n" + logs());
}

// Sets both directions, because a route covers only one.
void FieldDeployment::pair(const std::string& a, const std::string& b) {
  relay_->set_route(a, b);
  relay_->set_route(b, a);
}

// SIGKILL gives the process no chance to shut down in order. After the erase its logs and store
// can no longer be reached here, and a lookup of this id throws until start() is called again.
void FieldDeployment::lose(const std::string& ca_id) {
  cas_.at(ca_id)->signal(SIGKILL);
  cas_.erase(ca_id);
}

// Kills and restarts the CA, then waits for an answer to a harmless query. A full round trip shows
// that the new process is handling messages.
void FieldDeployment::restart(const std::string& ca_id) {
  cas_.at(ca_id)->kill_and_restart();
  // A query with no body is answered "not_accepting" by any running CA: its link is up.
  const Json probe = {{"type", "perm_query_request"}, {"canonical", ""}, {"sig", ""}};
  // Any answer counts and its content is ignored. A failed or timed-out send throws, which is
  // turned into false so that the wait goes on.
  const bool answers = eventually([&] {
    try {
      relay_->send(ca_id, probe, std::chrono::seconds(2));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!answers) throw std::runtime_error(ca_id + " did not come back:\n" + logs());
}

// Runs one step of the root tool against this relay and state file. The shared state file is what
// links one step to the next, and extra arguments follow the common ones.
FieldDeployment::ToolRun FieldDeployment::tool(const std::string& step,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool_binary_, "--json", step, "--root", root_pem_.string(),
                                   "--deployment", deployment_id_, "--relay",
                                   "http://127.0.0.1:" + std::to_string(relay_->admin_port()),
                                   "--state", state_file_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = run_command(argv, {}, std::chrono::seconds(90));
  ToolRun run{result.exit_code, Json(), result.output};
  // Takes the last line that is not empty as the JSON answer, so progress text before it does no
  // harm. For the output "working\n{}\n\n" end is the closing brace, start is the newline after
  // "working", and "{}" is parsed. A single line has no newline before it and is read from
  // position 0. Output that is empty or only newlines leaves the answer null.
  const auto end = result.output.find_last_not_of('\n');
  if (end != std::string::npos) {
    const auto start = result.output.rfind('\n', end);
    const auto from = start == std::string::npos ? 0 : start + 1;
    // A last line that is not JSON leaves the answer null. The exit code and the full output are
    // still returned for the caller to judge.
    try {
      run.answer = parse_json(result.output.substr(from, end - from + 1));
    } catch (const std::exception&) {
    }
  }
  return run;
}

// Runs a tool step and checks its exit code. The check does not stop the test, so the answer is
// returned even after a mismatch, and a step that should fail is tested by passing its expected
// code.
Json FieldDeployment::root_tool(const std::string& step, const std::vector<std::string>& args,
                                int expected_exit) {
  const ToolRun run = tool(step, args);
  EXPECT_EQ(run.exit_code, expected_exit) << step << "\n" << run.output << logs();
  return run.answer;
}

// Names both CAs with their record keys and SSH fingerprints, but sends the result to the active
// one.
Json FieldDeployment::genesis(const std::string& active, const chain::testing::Key& active_key,
                              const std::string& standby,
                              const chain::testing::Key& standby_key) {
  return root_tool("genesis", {"--to", active, "--active-id", active, "--active-pub",
                               active_key.pub, "--active-ssh-fp", ssh_fp(active), "--standby-id",
                               standby, "--standby-pub", standby_key.pub, "--standby-ssh-fp",
                               ssh_fp(standby)});
}

// Generates a new phone key on each call, so repeated commands never import the same phone twice.
Json FieldDeployment::command(const std::string& ca_id, int expected_exit) {
  const std::string phone =
      hex_encode(ossl::p256_uncompressed_point(ossl::generate_p256().get()));
  return root_tool("command", {"--to", ca_id, "--action", "phone.import", "--field",
                               "phone_pubkey_hex=" + phone},
                   expected_exit);
}

// Returns the arguments that describe a new CA, ready to be appended to those of a tool step.
std::vector<std::string> FieldDeployment::new_ca_fields(const std::string& new_ca,
                                                        const chain::testing::Key& key) {
  return {"--field", "new_ca_id=" + new_ca, "--field", "new_record_pub=" + key.pub, "--field",
          "new_ssh_fp=" + ssh_fp(new_ca)};
}

// Makes the user key on first use and reuses it, so requests to different CAs of one deployment
// are for the same user.
Json FieldDeployment::sign(const std::string& ca_id, const std::string& request_id) {
  if (!user_) user_ = make_user_key(files_.path());
  return relay_->send(ca_id,
                      gateway_.signed_copy(approvals_.sign_request(
                          request_id, hex_encode(user_->public_blob), CaPair::login_name())),
                      std::chrono::seconds(30));
}

// Uses the same wording as CaPair::state_of, so tests can compare both harnesses with the same
// strings.
std::string FieldDeployment::state_of(const std::string& ca_id) {
  const std::optional<chain::StoreState> state = store(ca_id).state();
  if (!state) return "EMPTY";
  return state->ca_state + (state->restart_lock ? "+locked" : "");
}

chain::PermStore FieldDeployment::store(const std::string& ca_id) {
  return chain::PermStore(CaPair::store_path(*cas_.at(ca_id)));
}

// Returns the HTTP status with the parsed body. A status of 0 means that no response arrived at
// all, while a real status with a null body means that the body was not JSON. For a CA started
// without the control API the port lookup throws.
std::pair<int, Json> FieldDeployment::control(const std::string& ca_id, const std::string& path) {
  httplib::Client client("127.0.0.1", control_ports_.at(ca_id));
  client.set_read_timeout(20, 0);
  const auto res = client.Get(path, {{"Authorization", "Bearer " + CaProcessOptions().token}});
  if (!res) return {0, Json()};
  try {
    return {res->status, parse_json(res->body)};
  } catch (const std::exception&) {
    return {res->status, Json()};
  }
}

// Joins the logs of the CAs still in the deployment, each under its id. A CA removed by lose() is
// no longer among them.
std::string FieldDeployment::logs() const {
  std::string all;
  for (const auto& [id, ca] : cas_) all += "---- " + id + "\n" + ca->log();
  return all;
}

// Derives a fixed fingerprint from the id alone, as the hex SHA-256 of "ssh-" plus the id. Genesis
// and new_ca_fields() therefore agree on the value for one CA without storing it, and different
// ids get different values.
std::string FieldDeployment::ssh_fp(const std::string& ca_id) {
  return ossl::sha256_hex(as_bytes("ssh-" + ca_id));
}

}  // namespace ca_service::testing
