// End-to-end load driver: a gateway peer sends N gateway-signed sign requests (one version-2
// approval each) to the real ca_service with K in flight, and reports requests per second and
// p50/p99 latency. In the same run it measures two baselines: the bare work of one request done
// in a tight loop without the service (gateway signature check, approval verification, one
// certificate signature, the same SQLite commit), and `ssh-keygen -s`, one process per
// certificate. It also reports how far this machine's cores run the signature work of requests
// in parallel, on one thread and on two: the ceiling the service shares with the driver.
// Usage: e2e_driver [--requests N] [--inflight K] [--keygen M]
//
// With --permchain 1 it measures the permission chain instead: a CA pair over the development
// relay signs the same load once with the chain disabled and once enabled and READY (the
// signing gate in the path), then commits --commands permission commands one after another
// through the relay with both stores durable (commands/s, p50/p99 of the round trip); with
// --rows N also on a second pair whose head table holds N rows from the start.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/approval.h"
#include "ca_service/core/pki/gateway_verifier.h"
#include "ca_service/core/signing/file_ca.h"
#include "driver_support.h"
#include "e2e/ca_pair.h"
#include "large_table.h"
#include "support/approval_factory.h"
#include "support/ca_process.h"
#include "support/sshd_fixture.h"

using namespace ca_service;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  int requests = 2000;
  int inflight = 16;
  int keygen = 100;
  int permchain = 0;
  int commands = 300;
  int rows = 0;
};

Args parse(int argc, char** argv) {
  Args a;
  bench::read_int_options(argc, argv,
                          {{"--requests", &a.requests, 1, 1'000'000},
                           {"--inflight", &a.inflight, 1, 1024},
                           {"--keygen", &a.keygen, 1, 100'000},
                           {"--permchain", &a.permchain, 0, 1},
                           {"--commands", &a.commands, 1, 100'000},
                           {"--rows", &a.rows, 0, 1'000'000}});
  return a;
}

// What the answers tell the driver; shared by its thread and the peer's. Guarded by `mutex`.
struct Load {
  explicit Load(std::size_t total) : sent(total), received(total) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> sent;
  std::vector<std::optional<Clock::time_point>> received;
  std::size_t next = 0;  // the next payload to send
  std::size_t answered = 0;
  int failures = 0;
};

// The service: N requests, K outstanding at any moment. Each answer sends the next request from
// the peer's own thread, as a gateway's event loop would, so that the driver spends no thread
// hand-off per request of the 2 cores it shares with the CA.
double run_service(const Args& args, const testing::ApprovalFactory& approvals,
                   const testing::GatewaySigner& gateway, const std::string& user_hex) {
  const std::size_t total = static_cast<std::size_t>(args.requests);
  // Request ids are the payloads' indexes. Declared before the peer, whose thread uses them
  // until the peer is gone.
  std::vector<std::string> payloads;
  Load load(total);

  testing::GatewayPeerOptions peer_options;
  peer_options.token = "bench-token";
  peer_options.keep_messages = false;
  testing::GatewayPeer peer(peer_options);
  testing::CaProcessOptions options;
  options.binary = CA_SERVICE_BINARY;
  options.token = "bench-token";
  testing::CaProcess ca(peer, approvals, gateway, options);
  peer.wait_hello(std::chrono::seconds(30));

  payloads.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    Json msg = gateway.signed_copy(approvals.sign_request(std::to_string(i), user_hex, "deploy"));
    payloads.push_back(msg.dump());
  }

  // Sends the next payload, if any is left; called with `load.mutex` held.
  const auto send_next = [&payloads, &load, &peer] {
    if (load.next == payloads.size()) return;
    load.sent[load.next] = Clock::now();
    peer.send_text(payloads[load.next]);
    ++load.next;
  };
  peer.on_message([&load, send_next, total](const testing::PeerMessage& m) {
    if (!m.json.is_object() || m.json.value("type", "") != "ca_sign_response") return;
    std::size_t index = total;
    try {
      index = std::stoul(m.json.value("request_id", ""));
    } catch (const std::exception&) {
    }
    std::lock_guard lock(load.mutex);
    if (index >= total || load.received[index]) return;
    load.received[index] = Clock::now();
    ++load.answered;
    if (!m.json.contains("certificate")) ++load.failures;
    send_next();
    if (load.answered == total) load.cv.notify_all();
  });

  const double cpu_before = bench::process_cpu_seconds(ca.process().pid());
  const auto start = Clock::now();
  std::unique_lock lock(load.mutex);
  for (int i = 0; i < args.inflight; ++i) send_next();
  // Bounded: gives up after 30 s without an answer.
  for (std::size_t seen = 0; load.answered < total; seen = load.answered) {
    if (!load.cv.wait_for(lock, std::chrono::seconds(30), [&] { return load.answered == total; }) &&
        load.answered == seen) {
      std::fprintf(stderr, "no answer for 30 s; giving up\n");
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::process_cpu_seconds(ca.process().pid()) - cpu_before;
  load.next = total;  // a late answer sends nothing more
  std::vector<double> latencies;
  for (std::size_t i = 0; i < total; ++i) {
    if (load.received[i]) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(*load.received[i] - load.sent[i]).count());
    }
  }
  const int failures = load.failures;
  lock.unlock();
  std::printf("service: %zu requests, %d in flight, %d failed\n", latencies.size(), args.inflight,
              failures);
  std::printf("service: %.0f requests/s, p50 %.2f ms, p99 %.2f ms\n",
              static_cast<double>(latencies.size()) / elapsed, bench::percentile(latencies, 0.50),
              bench::percentile(latencies, 0.99));
  if (!latencies.empty()) {
    std::printf("service: CA CPU %.0f us per request (all its threads)\n",
                cpu * 1e6 / static_cast<double>(latencies.size()));
  }
  return static_cast<double>(latencies.size()) / elapsed;
}

// The checks and the signature of one request, as the service makes them, without the ledger.
struct RequestSignatures {
  RequestSignatures(const testing::ApprovalFactory& approvals,
                    const testing::GatewaySigner& gateway)
      : verifier(core::GatewayVerifier::from_b64(gateway.public_key_b64(), "ed25519")) {
    roots.add(approvals.root_cert());
  }

  // The gateway signature check and the approval verification; false when the request was
  // refused. `records` gets the approval records.
  bool check(const Json& msg, Json& records,
             const std::function<bool(const std::string&)>& v2_seen) const {
    core::verify_payload(verifier, msg);
    core::PkiVerifyOptions options;
    options.approval_records = &records;
    options.v2_seen = v2_seen;
    return core::verify_pki_sign_request(msg, roots, &revoked, options).accepted;
  }

  void sign(const std::string& user_hex, const std::string& id) {
    ca.sign_cert(hex_decode(user_hex), id, {"deploy"}, 300);
  }

  core::FileCertAuthority ca = core::FileCertAuthority::generate();
  core::GatewayVerifier verifier;
  core::RootStore roots;
  core::RevocationList revoked;
};

std::vector<Json> signed_requests(int count, const std::string& prefix,
                                  const testing::ApprovalFactory& approvals,
                                  const testing::GatewaySigner& gateway,
                                  const std::string& user_hex) {
  std::vector<Json> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(gateway.signed_copy(
        approvals.sign_request(prefix + std::to_string(i), user_hex, "deploy")));
  }
  return requests;
}

// The same work without the service: per request, the gateway signature check, the approval
// verification, the ledger's check that the id is new, one certificate signature and the
// ledger's one commit (the claim, the entry and the issued mark together).
double run_bare(const Args& args, const testing::ApprovalFactory& approvals,
                const testing::GatewaySigner& gateway, const std::string& user_hex) {
  testing::TempDir dir;
  core::Ledger ledger(dir / "bare.db");
  RequestSignatures work(approvals, gateway);
  const std::vector<Json> requests =
      signed_requests(args.requests, "bare-", approvals, gateway, user_hex);
  const auto v2_seen = [&](const std::string& fp) { return ledger.has_v2_evidence(fp); };
  const auto start = Clock::now();
  for (const Json& msg : requests) {
    Json records = Json::array();
    if (!work.check(msg, records, v2_seen)) {
      std::fprintf(stderr, "bare: request refused\n");
      return 0;
    }
    const std::string id = msg["request_id"];
    const std::optional<core::Ledger::Attempt> attempt = ledger.begin_attempt(id);
    work.sign(user_hex, id);
    Json payload = {{"principal", "deploy"}, {"approvals", records}};
    ledger.claim_issued(id, dump_compact(payload), work.ca.fingerprint(),
                        {records[0]["key_fp"].get<std::string>()});
  }
  const double rate = static_cast<double>(requests.size()) /
                      std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bare work: %.0f requests/s (one thread, no service)\n", rate);
  return rate;
}

// The signature work of the bare loop without its ledger, on one thread and then on two: how
// much of a second core this machine gives to it. The service and the driver share that.
void run_signature_capacity(const Args& args, const testing::ApprovalFactory& approvals,
                            const testing::GatewaySigner& gateway, const std::string& user_hex) {
  RequestSignatures work(approvals, gateway);
  const std::vector<Json> requests =
      signed_requests(std::min(args.requests, 4000), "sig-", approvals, gateway, user_hex);
  const auto never_seen = [](const std::string&) { return false; };
  std::printf("signature work of a request, no ledger:");
  for (const std::size_t threads : {1U, 2U}) {
    std::atomic<int> refused = 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = t; i < requests.size(); i += threads) {
          Json records = Json::array();
          if (!work.check(requests[i], records, never_seen)) {
            ++refused;
            continue;
          }
          work.sign(user_hex, requests[i]["request_id"].get<std::string>());
        }
      });
    }
    for (auto& w : workers) w.join();
    if (refused > 0) {
      std::printf(" %d of %zu requests refused\n", refused.load(), requests.size());
      return;
    }
    const double rate = static_cast<double>(requests.size()) /
                        std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(" %.0f requests/s on %zu thread%s%s", rate, threads, threads == 1 ? "" : "s",
                threads == 1 ? "," : "\n");
  }
}

// ssh-keygen -s, one process per certificate.
double run_keygen(const Args& args) {
  testing::TempDir dir;
  testing::run_command(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "ca").string()});
  testing::run_command(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "user").string()});
  const auto start = Clock::now();
  for (int i = 0; i < args.keygen; ++i) {
    const auto res = testing::run_command({"ssh-keygen", "-q", "-s", (dir / "ca").string(), "-I",
                                           "kg-" + std::to_string(i), "-n", "deploy", "-V", "+5m",
                                           (dir / "user.pub").string()});
    if (res.exit_code != 0) {
      std::fprintf(stderr, "ssh-keygen failed: %s\n", res.output.c_str());
      return 0;
    }
  }
  const double rate = args.keygen / std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ssh-keygen -s: %.0f certificates/s (one process each)\n", rate);
  return rate;
}

// Signing through the relay to the pair's active CA: N requests, K threads each waiting for its
// answer. Returns requests per second.
double relay_sign_rate(testing::CaPair& pair, const Args& args, const std::string& label) {
  std::vector<Json> requests;
  for (int i = 0; i < args.requests; ++i)
    requests.push_back(pair.sign_request(label + std::to_string(i)));
  std::mutex mutex;
  std::vector<double> latencies;
  int failures = 0;
  std::size_t next = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < args.inflight; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        std::size_t i = 0;
        {
          std::lock_guard lock(mutex);
          if (next == requests.size()) return;
          i = next++;
        }
        const auto sent = Clock::now();
        bool ok = false;
        try {
          ok = pair.send(testing::PAIR_ACTIVE, requests[i]).contains("certificate");
        } catch (const std::exception&) {
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::lock_guard lock(mutex);
        latencies.push_back(ms);
        failures += ok ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double rate = static_cast<double>(latencies.size()) /
                      std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: %.0f signatures/s, p50 %.2f ms, p99 %.2f ms, %d failed\n", label.c_str(), rate,
              bench::percentile(latencies, 0.50), bench::percentile(latencies, 0.99), failures);
  return rate;
}

// --commands permission commands one after another through the relay to the active CA.
void command_round_trips(testing::CaPair& pair, const Args& args, const std::string& label) {
  // Only accepted commands count: a refused one (a signed refusal) commits nothing.
  std::vector<double> latencies;
  int refused = 0;
  double busy = 0;
  for (int i = 0; i < args.commands; ++i) {
    const Json request = pair.command_request();
    const auto sent = Clock::now();
    const Json answer = pair.send(testing::PAIR_ACTIVE, request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (answer.value("status", "") != "accepted") {
      ++refused;
      continue;
    }
    busy += ms / 1000.0;
    latencies.push_back(ms);
  }
  std::printf(
      "commands through the relay, both stores durable, %s: %zu committed (%d refused), "
      "%.0f commands/s, p50 %.2f ms, p99 %.2f ms\n",
      label.c_str(), latencies.size(), refused, static_cast<double>(latencies.size()) / busy,
      bench::percentile(latencies, 0.50), bench::percentile(latencies, 0.99));
}

void run_permchain(const Args& args) {
  double off = 0;
  double on = 0;
  {
    testing::CaPair pair(CA_SERVICE_BINARY, false);
    off = relay_sign_rate(pair, args, "chain-off");
  }
  testing::CaPair pair(CA_SERVICE_BINARY, true);
  if (!pair.genesis() || !testing::eventually([&] {
        return pair.state_of(pair.active()) == "READY" &&
               pair.state_of(pair.standby()) == "STANDBY";
      })) {
    std::fprintf(stderr, "the pair did not start its chain:\n%s\n", pair.active().log().c_str());
    return;
  }
  on = relay_sign_rate(pair, args, "chain-on");
  std::printf("signing with the chain READY / without it: %.2f\n", off > 0 ? on / off : 0.0);

  command_round_trips(pair, args, "from genesis");

  if (args.rows > 0) {
    // A pair whose head table already holds --rows rows, made in process before the CAs start.
    const bench::ScratchDir seed("e2e_driver_seed");
    {
      chain::testing::ChainPair seeded(seed.path());
      seeded.genesis();
      const chain::Head head = seeded.active().head();
      const chain::testing::Key& root = chain::testing::pair_keys().root;
      const chain::testing::Key phone = chain::testing::p256_key();
      const chain::Command command = chain::make_command(
          "permv1",
          std::vector<std::string>{chain::testing::DEPLOYMENT, "seed-1", root.fp, "phone.import",
                                   std::to_string(head.seq), head.hash, "2025-01-01T00:00:00Z",
                                   phone.pub},
          {{"sig", root.pkey.get()}});
      bench::commit_grown_table(seeded, command, [&](chain::Table& table) {
        for (std::int64_t i = static_cast<std::int64_t>(table.size()); i < args.rows; ++i) {
          table.put_row(chain::Row::make(
              "row.used", {"invite_id", ossl::sha256_hex(as_bytes("seed" + std::to_string(i)))}));
        }
      });
    }
    testing::CaPair large(CA_SERVICE_BINARY, true, seed.path());
    if (!testing::eventually([&] { return large.state_of(large.active()) == "READY"; })) {
      std::fprintf(stderr, "the seeded pair did not become ready:\n%s\n",
                   large.active().log().c_str());
      return;
    }
    command_round_trips(large, args, std::to_string(args.rows) + " rows at the start");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (args.permchain != 0) {
    run_permchain(args);
    return 0;
  }
  const testing::ApprovalFactory approvals;
  const auto gateway = testing::GatewaySigner::generate();
  testing::TempDir keys;
  const testing::UserKey user = testing::make_user_key(keys.path());
  const std::string user_hex = hex_encode(user.public_blob);

  const double service = run_service(args, approvals, gateway, user_hex);
  const double bare = run_bare(args, approvals, gateway, user_hex);
  run_signature_capacity(args, approvals, gateway, user_hex);
  const double keygen = run_keygen(args);
  if (bare > 0) std::printf("service / bare work: %.2f\n", service / bare);
  if (keygen > 0) std::printf("service / ssh-keygen -s: %.1fx\n", service / keygen);
  return 0;
}
