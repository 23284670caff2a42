#pragma once

// The relay of the development gateway: a WebSocket server on a loopback address that holds the
// links of several CAs at once (each named by the ca_id of its hello), carries the permission
// requests one CA addresses to its peer (ACK, query, snapshot) to the CA its route names and the
// answer back under the asker's request id, and lets an operator or a script send requests to
// any connected CA through a small HTTP admin endpoint on 127.0.0.1:
//
//   POST /send/<ca_id>   a gateway-to-CA request (request_id added when missing); 200 with the
//                        CA's correlated answer, 404 when that CA is not connected, 504 when no
//                        answer came in time, 502 when the CA went away while it was asked
//   POST /sign/<ca_id>   {"public_key": "<OpenSSH public key line>", "principal": "...",
//                        optionally "valid_seconds", "target_host"}: a sign request made by
//                        the configured builder; answers as /send
//   GET  /connected      {"connected": [ca ids, sorted]}
//   POST /route          {"from": "<ca_id>", "to": "<ca_id>"}: from now on the requests `from`
//                        addresses to its peer go to `to` (a new CA that replaces a lost one)
//
// A request with no route, or whose peer is not connected, is answered at once with the
// matching response type and status "not_accepting". Nothing is ever sent without a bound: each
// relayed request is forwarded once, and the table of requests awaiting an answer is capped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ca_service/base/json_text.h"

namespace ca_service::devgateway {

struct RelayOptions {
  std::string host = "127.0.0.1";  // the WebSocket address; the admin endpoint is always loopback
  std::uint16_t port = 0;          // 0: an ephemeral port, see DevRelay::port()
  std::string path = "/v1/ca/ws";
  // The X-CA-Token every upgrade must carry; empty accepts any.
  std::string token;
  std::uint16_t admin_port = 0;  // 0: an ephemeral port, see DevRelay::admin_port()
  // Source ca_id -> destination ca_id for the requests a CA sends to its peer.
  std::map<std::string, std::string> routes;
  // How long /send and /sign wait for the CA's answer.
  std::chrono::milliseconds reply_timeout{30000};
  // Builds the ca_sign_request for /sign from its body (throws ValueError for a body it cannot
  // use). Absent: /sign answers 501.
  std::function<Json(const Json& body)> sign_request_builder;
  // Called for every line worth showing an operator (connections, relayed requests). May be
  // called from any of the relay's threads.
  std::function<void(const std::string&)> log;
};

// Faults injected into the CA-to-CA traffic the relay carries (requests and their answers),
// for tests that prove a pair survives a lossy gateway. The admin endpoint's own requests are
// never touched.
struct RelayFaults {
  double drop = 0.0;                       // probability that a relayed message is dropped
  std::chrono::milliseconds max_delay{0};  // each relayed message waits uniformly [0, max_delay]
  std::uint64_t seed = 1;                  // the same seed drops and delays the same way
};

// What the relay did with CA-to-CA messages since it started.
struct RelayStats {
  std::uint64_t relayed = 0;  // requests and answers passed on (delayed ones included)
  std::uint64_t dropped = 0;
  std::uint64_t delayed = 0;
};

// No CA of that id has an open link.
class RelayNotConnected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The CA did not answer in time.
class RelayTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The CA's link closed before it answered.
class RelayDisconnected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe: every member may be called from any thread. The WebSocket side runs on one event
// loop thread of its own; admin requests run on the HTTP server's worker threads and block only
// those while they wait. The destructor stops both and joins their threads.
class DevRelay {
 public:
  // Binds both listeners; throws std::system_error when an address is taken.
  explicit DevRelay(RelayOptions options);
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  std::uint16_t port() const;
  std::uint16_t admin_port() const;
  // "ws://<host>:<port><path>".
  std::string url() const;

  // The ca_ids whose link has sent its hello and is open, sorted.
  std::vector<std::string> connected() const;

  // Sends `request` (a JSON object; a text request_id is added when missing) to the CA and
  // waits for its message with the same request_id. Throws RelayNotConnected when no such CA
  // is connected, ValueError when `request` is not an object, RelayTimeout, RelayDisconnected.
  Json send(const std::string& ca_id, Json request, std::chrono::milliseconds timeout);

  // Adds or replaces the route of the requests `from` sends to its peer.
  void set_route(const std::string& from, const std::string& to);
  // Applies from the next relayed message; RelayFaults{} turns faults off.
  void set_faults(const RelayFaults& faults);
  RelayStats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The OpenSSH public key line "type base64 [comment]" as the key blob in lowercase hex.
// ValueError when the line has no base64 blob.
std::string openssh_line_blob_hex(const std::string& line);

}  // namespace ca_service::devgateway
