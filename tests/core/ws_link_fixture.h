#pragma once

// Shared pieces of the gateway link tests: a client on its own thread and a few waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ca_service/core/link/ws_client.h"
#include "support/gateway_peer.h"

namespace ca_service::core {

using namespace std::chrono_literals;
using ca_service::testing::PeerMessage;

inline constexpr auto kWait = 10s;
inline const std::string kFingerprint = "SHA256:" + std::string(64, 'a');

// Polls `done` until it holds; false after `timeout`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline GatewayWSClientSettings settings_for(const std::string& url) {
  GatewayWSClientSettings s;
  s.url = url;
  s.ca_id = "ca-test";
  s.ca_fingerprint = kFingerprint;
  s.ca_pub_ssh_bytes = to_bytes("blob");
  s.ca_key_type = "ed25519";
  s.token = SecretString("secret-token");
  s.handlers.sign = [](const Json&) {
    Json answer = Json::object();
    answer["certificate"] = "Y2VydA==";
    return answer;
  };
  s.reconnect_wait = [](double) { return 5ms; };
  return s;
}

// A client running its loop on its own thread, stopped and joined on destruction.
struct Link {
  explicit Link(GatewayWSClientSettings s) : client(std::move(s)), thread([this] { client.run(); }) {}
  ~Link() {
    client.stop();
    thread.join();
  }
  GatewayWSClient client;
  std::thread thread;
};

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

inline Json sign_request(const std::string& id) {
  Json m = Json::object();
  m["type"] = "ca_sign_request";
  m["request_id"] = id;
  m["principal"] = "alice";
  return m;
}

inline auto of_type(const std::string& type) {
  return [type](const PeerMessage& m) { return m.json.is_object() && m.json.value("type", "") == type; };
}


}  // namespace ca_service::core
