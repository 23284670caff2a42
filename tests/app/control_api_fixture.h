#pragma once

// The control API as the desktop front-end drives it: the real binary started with
// --control-api and a per-launch token in a fresh runtime directory, the ready line read from its
// standard output, and the routes called over HTTP on 127.0.0.1.

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "ca_service/base/json_text.h"
#include "ca_service/core/signing/file_ca.h"
#include "support/process.h"

namespace ca_service::testing {

namespace fs = std::filesystem;

constexpr const char* kToken = "front-end-launch-token-4f9a";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The service in control-API mode over a fresh runtime directory.
class ControlApi : public ::testing::Test {
 protected:
  fs::path runtime() const { return home_ / "corvane"; }

  // Writes ca_service.toml with a file CA key (created unless `with_key` is false).
  void write_config(const std::string& gateway_url, bool with_key = true,
                    const std::string& extra = "") {
    fs::create_directories(runtime());
    const fs::path key = runtime() / "ca_key.pem";
    if (with_key) core::FileCertAuthority::generate().save_to_file(key, std::nullopt, true);
    std::ofstream(runtime() / "ca_service.toml")
        << "[ca]\n"
        << "key_source = \"file\"\n"
        << "key_path = \"" << key.string() << "\"\n"
        << "gateway_ws_url = \"" << gateway_url << "\"\n"
        << "ca_id = \"ca-test\"\n"
        << "ca_token = \"gateway-token-1\"\n"
        << extra;
  }

  // Starts the service and waits for its ready line; answers the port it names.
  void start(std::optional<std::string> token = kToken) {
    port_ = free_tcp_port();
    std::vector<std::string> argv{CA_SERVICE_BINARY, "--control-api", "--control-port",
                                  std::to_string(port_)};
    if (token) {
      argv.push_back("--control-token");
      argv.push_back(*token);
    }
    log_ = home_ / "service.log";
    service_ = std::make_unique<Subprocess>(argv, log_, env());
    const std::string ready = "CONTROL_API_READY host=127.0.0.1 port=" + std::to_string(port_) + "\n";
    for (int i = 0; i < 1500 && read_file(log_).find(ready) == std::string::npos; ++i) {
      ASSERT_FALSE(service_->poll().has_value()) << read_file(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_THAT(read_file(log_), ::testing::HasSubstr(ready));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(20, 0);
  }

  void TearDown() override {
    client_.reset();
    if (service_) {
      const auto status = service_->stop(SIGTERM, std::chrono::seconds(20));
      EXPECT_EQ(status, 0) << read_file(log_);
      // The token reaches no log line.
      EXPECT_THAT(read_file(log_), ::testing::Not(::testing::HasSubstr(kToken)));
    }
  }

  // The child's environment: its own runtime directory, no token from the environment, and
  // whatever a test adds to extra_env_.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars = extra_env_;
    vars["XDG_CONFIG_HOME"] = home_.path().string();
    vars["HOME"] = home_.path().string();
    vars["CA_CONTROL_TOKEN"] = "";
    return vars;
  }

  httplib::Headers auth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }

  Json get(const std::string& path, int expected = 200) {
    const auto res = client_->Get(path, auth());
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }

  Json post(const std::string& path, const Json& body, int expected = 200) {
    const auto res = client_->Post(path, auth(), dump_default(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }

  TempDir home_;
  std::map<std::string, std::string> extra_env_;
  int port_ = 0;
  fs::path log_;
  std::unique_ptr<Subprocess> service_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace ca_service::testing
