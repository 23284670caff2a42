#pragma once

// A CA's end of the gateway link for the development gateway's tests: the real link client
// with stub handlers.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/link/ws_client.h"

namespace ca_service::devgateway {

// A CA link with handlers that record what they got. By default each answers with status
// "answered", its kind, the answering CA's id and the request's own `probe`; `answer`, when
// given, makes the answer instead (from the kind and the request).
class FakeCa {
 public:
  using Answer = std::function<Json(const std::string& kind, const Json& request)>;
  FakeCa(const std::string& url, const std::string& ca_id, const std::string& token = "",
         Answer answer = {})
      : ca_id_(ca_id) {
    core::GatewayWSClientSettings s;
    s.url = url;
    s.token = SecretString(token);
    s.ca_id = ca_id;
    s.ca_fingerprint = "SHA256:" + std::string(64, 'a');
    s.ca_key_type = "ed25519";
    s.root_certs_getter = [] { return std::vector<Bytes>{}; };
    s.reconnect_wait = [](double) { return std::chrono::milliseconds(5); };
    const auto stub = [this, answer](const char* kind) {
      return [this, kind, answer](const Json& request) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
        }
        if (answer) return answer(kind, request);
        Json reply = Json::object();
        reply["status"] = "answered";
        reply["kind"] = kind;
        reply["by"] = ca_id_;
        reply["probe"] = request.value("probe", "");
        return reply;
      };
    };
    s.handlers.sign = stub("sign");
    s.handlers.perm_command = stub("command");
    s.handlers.perm_ack = stub("ack");
    s.handlers.perm_query = stub("query");
    s.handlers.perm_snapshot = stub("snapshot");
    s.handlers.perm_control = stub("control");
    client_ = std::make_unique<core::GatewayWSClient>(std::move(s));
    thread_ = std::thread([this] { client_->run(); });
  }
  ~FakeCa() {
    client_->stop();
    thread_.join();
  }
  core::GatewayWSClient& client() { return *client_; }
  std::vector<Json> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string ca_id_;
  std::mutex mutex_;
  std::vector<Json> seen_;
  std::unique_ptr<core::GatewayWSClient> client_;
  std::thread thread_;
};

}  // namespace ca_service::devgateway
