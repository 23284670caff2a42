#include "e2e/ca_pair.h"

#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "ca_service/base/bytes.h"

namespace ca_service::testing {
namespace {

namespace fs = std::filesystem;
using chain::testing::pair_keys;

}  // namespace

Json command_message(const chain::Command& command) {
  Json signatures = Json::object();
  for (const auto& [name, sig] : command.signatures()) signatures[name] = base64_encode(sig);
  return {{"type", "perm_command_request"},
          {"canonical", base64_encode(command.canonical())},
          {"signatures", signatures}};
}

void write_private_pem(const fs::path& path, EVP_PKEY* key) {
  fs::create_directories(path.parent_path());
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write " + path.string());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::ofstream(path, std::ios::binary).write(data, size);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

CaPair::CaPair(const std::string& binary, bool permchain) {
  devgateway::RelayOptions options;
  options.token = "e2e-token";
  options.routes = {{PAIR_ACTIVE, PAIR_STANDBY}, {PAIR_STANDBY, PAIR_ACTIVE}};
  relay_ = std::make_unique<devgateway::DevRelay>(options);
  active_ = start_chain_ca(binary, relay_->url(), approvals_, gateway_, PAIR_ACTIVE,
                           pair_keys().active, permchain);
  standby_ = start_chain_ca(binary, relay_->url(), approvals_, gateway_, PAIR_STANDBY,
                            pair_keys().standby, permchain);
  if (!eventually([&] { return both_connected(); })) {
    throw std::runtime_error("the pair did not connect:\n" + active_->log() + standby_->log());
  }
}

std::unique_ptr<CaProcess> start_chain_ca(const std::string& binary, const std::string& gateway_url,
                                          const ApprovalFactory& approvals,
                                          const GatewaySigner& gateway, const std::string& ca_id,
                                          const chain::testing::Key& key, bool permchain) {
  CaProcessOptions options;
  options.binary = binary;
  options.extra_toml = "ca_id = \"" + ca_id + "\"\n";
  if (permchain) {
    options.extra_toml += "permchain_enabled = true\npermchain_root_fp = \"" +
                          pair_keys().root.fp + "\"\npermchain_record_key = \"record_key.pem\"\n";
    options.prepare = [&key](const fs::path& runtime) {
      write_private_pem(runtime / "record_key.pem", key.pkey.get());
    };
  }
  return std::make_unique<CaProcess>(gateway_url, approvals, gateway, options);
}

bool CaPair::both_connected() const { return relay_->connected().size() == 2; }

Json CaPair::send(const std::string& ca_id, Json request, std::chrono::milliseconds timeout) {
  return relay_->send(ca_id, std::move(request), timeout);
}

bool CaPair::genesis() {
  const chain::DecodedObject ctl1 = chain::testing::genesis_ctl1();
  const Json request = {
      {"type", "perm_control_request"},
      {"canonical", base64_encode(ctl1.canonical())},
      {"signatures", {{"sig", base64_encode(chain::testing::root_sign(ctl1))}}}};
  return send(PAIR_ACTIVE, request).value("status", "") == "stored";
}

Json CaPair::command_request() {
  last_command_ = source_.next(store_of(*active_).head());
  return command_message(*last_command_);
}

Json CaPair::command(const std::string& ca_id) { return send(ca_id, command_request()); }

Json CaPair::resend_last_command(const std::string& ca_id) {
  return send(ca_id, command_message(*last_command_));
}

Json CaPair::sign_request(const std::string& request_id) {
  if (!user_) user_ = make_user_key(keys_.path());
  return gateway_.signed_copy(
      approvals_.sign_request(request_id, hex_encode(user_->public_blob), login_name()));
}

Json CaPair::sign(const std::string& ca_id, const std::string& request_id) {
  return send(ca_id, sign_request(request_id));
}

std::string CaPair::login_name() {
  const char* user = std::getenv("USER");
  return user ? user : "root";
}

chain::PermStore CaPair::store_of(CaProcess& ca) { return chain::PermStore(store_path(ca)); }

fs::path CaPair::store_path(const CaProcess& ca) { return ca.runtime_dir() / "perm_chain.db"; }

fs::path CaPair::ledger_path(const CaProcess& ca) { return ca.runtime_dir() / "ca_ledger.db"; }

std::string CaPair::state_of(CaProcess& ca) {
  const std::optional<chain::StoreState> state = store_of(ca).state();
  if (!state) return "EMPTY";
  return state->ca_state + (state->restart_lock ? "+locked" : "");
}

}  // namespace ca_service::testing
