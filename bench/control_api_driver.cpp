// Control API load driver: how many status polls per second the real ca_service answers in
// control-API mode, first idle and then while a gateway peer sends gateway-signed sign requests
// at a steady rate (100 per second by default). The status must stay cheap under that load: it
// reads cached state and the ledger only. Reports polls per second and p50/p99 poll latency.
// Usage: control_api_driver [--seconds S] [--sign-rate R]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "driver_support.h"
#include "support/approval_factory.h"
#include "support/ca_process.h"
#include "support/sshd_fixture.h"

using namespace ca_service;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kControlToken = "bench-control-token";

struct Args {
  int seconds = 10;
  int sign_rate = 100;
};

Args parse(int argc, char** argv) {
  Args a;
  bench::read_int_options(argc, argv, {{"--seconds", &a.seconds, 1, 600},
                                       {"--sign-rate", &a.sign_rate, 0, 10000}});
  return a;
}

// Polls GET /api/status back to back on one keep-alive connection for `seconds`.
void poll_status(int port, int seconds, const char* label) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  const httplib::Headers auth{{"Authorization", std::string("Bearer ") + kControlToken}};
  std::vector<double> latencies;
  int failures = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    const auto res = client.Get("/api/status", auth);
    if (!res || res->status != 200) {
      ++failures;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: %.0f status polls/s, p50 %.2f ms, p99 %.2f ms, %d failed\n", label,
              static_cast<double>(latencies.size()) / elapsed, bench::percentile(latencies, 0.50),
              bench::percentile(latencies, 0.99), failures);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  const testing::ApprovalFactory approvals;
  const auto gateway = testing::GatewaySigner::generate();
  testing::TempDir keys;
  const testing::UserKey user = testing::make_user_key(keys.path());
  const std::string user_hex = hex_encode(user.public_blob);

  testing::GatewayPeerOptions peer_options;
  peer_options.token = "bench-token";
  testing::GatewayPeer peer(peer_options);
  const int port = testing::free_tcp_port();
  testing::CaProcessOptions options;
  options.binary = CA_SERVICE_BINARY;
  options.token = "bench-token";
  options.args = {"--control-api", "--control-port", std::to_string(port), "--control-token", kControlToken};
  testing::CaProcess ca(peer, approvals, gateway, options);
  if (!ca.wait_log("CONTROL_API_READY")) {
    std::fprintf(stderr, "the control API did not start:\n%s\n", ca.log().c_str());
    return 1;
  }
  peer.wait_hello(std::chrono::seconds(30));

  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  peer.on_message([&](const testing::PeerMessage& m) {
    if (!m.json.is_object() || m.json.value("type", "") != "ca_sign_response") return;
    (m.json.contains("certificate") ? answered : refused)++;
  });

  poll_status(port, args.seconds, "idle");

  // Sign requests at a steady rate for the length of the loaded run (a bounded count).
  const int total = args.sign_rate * args.seconds;
  std::vector<std::string> payloads;
  payloads.reserve(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    payloads.push_back(
        gateway.signed_copy(approvals.sign_request("poll-" + std::to_string(i), user_hex, "deploy")).dump());
  }
  std::thread sender([&] {
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / args.sign_rate));
      peer.send_text(payloads[static_cast<std::size_t>(i)]);
    }
  });
  const std::string label = "while " + std::to_string(args.sign_rate) + " sign requests/s are sent";
  poll_status(port, args.seconds, label.c_str());
  sender.join();
  for (int i = 0; i < 300 && answered + refused < total; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("sign requests: %d sent, %d certificates, %d refused\n", total, answered.load(), refused.load());
  return 0;
}
