#pragma once

// The gateway's side of the CA link, for tests, benchmarks and the development gateway: a
// WebSocket server on a loopback address that accepts the CA's connection, checks its token,
// acknowledges the hello, and lets the caller send requests and await the CA's answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/json_text.h"

namespace ca_service::testing {

struct GatewayPeerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, see GatewayPeer::port()
  std::string path = "/v1/ca/ws";
  // The X-CA-Token an upgrade must carry; empty accepts any (and none).
  std::string token;
  // Answer every ca_hello with {"type": "ca_hello_ack"}.
  bool auto_ack_hello = true;
  // PEM server certificate chain and key: both set serves wss instead of ws.
  std::string tls_cert_file;
  std::string tls_key_file;
  // With TLS: require a client certificate issued by the CAs of this PEM file.
  std::string tls_client_ca_file;
  // Keep every frame for received() and the waits. A load driver that reads its answers through
  // on_message turns this off, so that a long run neither grows nor copies what it never reads;
  // hellos and close frames are kept either way.
  bool keep_messages = true;
};

// One upgrade request as the peer saw it.
struct PeerUpgrade {
  std::string path;
  std::optional<std::string> token;  // the X-CA-Token header, when present
  int status = 0;                    // 101 when accepted, else the refusal status
};

// A close frame received from the CA.
struct PeerClose {
  int connection = 0;
  std::uint16_t code = 0;
  std::string reason;
};

// One frame received from the CA.
struct PeerMessage {
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string text;
  Json json;  // discarded (is_discarded()) when the text is not JSON
};

// Thread-safe: every member may be called from any thread. One CA connection is served at a
// time; a new accepted connection replaces the previous one. Every wait is bounded by its
// timeout and throws std::runtime_error when it expires.
class GatewayPeer {
 public:
  explicit GatewayPeer(GatewayPeerOptions options = {});
  ~GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/v1/ca/ws" (wss with TLS).
  std::string url() const;

  // Refuse the following upgrades with this HTTP status (401, 403, 500, ...); 0 accepts again.
  void set_refuse_status(int status);
  // Whether a hello gets its ca_hello_ack from now on (answer it yourself when off).
  void set_auto_ack(bool on);
  // Stop reading from the CA: no messages are taken in and no pongs go out, as with a stalled
  // gateway. Takes effect once the read in progress has taken a message (make the CA send one,
  // e.g. by sending it a ping). Reading resumes when set back to true.
  void set_reading(bool on);
  // Called on the peer's thread for every frame from the CA (the development gateway prints).
  void on_message(std::function<void(const PeerMessage&)> callback);

  std::vector<PeerUpgrade> upgrades() const;
  // Accepted connections so far.
  int connection_count() const;
  bool connected() const;

  // Waits until `count` connections have been accepted and the last one has sent its hello.
  // Returns that hello.
  Json wait_hello(std::chrono::milliseconds timeout = std::chrono::seconds(10), int count = 0);
  // Waits until `count` upgrade requests have arrived (accepted or refused).
  void wait_upgrades(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until no connection is open.
  void wait_disconnected(std::chrono::milliseconds timeout);

  // Sends on the current connection: a JSON object in compact form, or any text as it stands.
  void send(const Json& message);
  void send_text(std::string text);
  // Sends `request` and waits for the CA's message with the same request_id.
  Json request(const Json& request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Removes and returns the first received message (after the hellos) that `match` accepts,
  // waiting for it when none has arrived yet.
  PeerMessage wait_message(const std::function<bool(const PeerMessage&)>& match,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first received message carrying this request_id (text).
  Json wait_reply(const std::string& request_id,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every frame received so far, hellos included, in order.
  std::vector<PeerMessage> received() const;
  // The close frames the CA sent, in order.
  std::vector<PeerClose> closes() const;

  // Cuts the current connection's TCP socket without a close frame.
  void drop();
  // Closes the current connection with a close frame.
  void close(std::uint16_t code = 1000, std::string reason = "");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ca_service::testing
