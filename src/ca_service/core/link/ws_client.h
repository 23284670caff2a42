#pragma once

// The CA's one connection to the gateway: an outbound WebSocket that introduces the CA with a
// hello, answers the gateway's requests and carries the CA's own correlated requests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/secret.h"

namespace ca_service::core {

// What the hello announces: the gateway may send identity-certificate checks to this CA.
inline const std::vector<std::string> CA_CAPABILITIES = {"identity_cert_validate"};

// Largest message the link accepts from the gateway; a larger one ends the connection.
inline constexpr std::size_t MAX_GATEWAY_MESSAGE_BYTES = 4194304;

// Most bytes of messages that may wait to be written to the gateway behind the one being
// written. Past it the gateway is not reading what it asks for (stalled, or asking faster than
// it reads): the link drops the connection and reconnects rather than hold the answers.
inline constexpr std::size_t MAX_OUTBOUND_QUEUE_BYTES = 4 * MAX_GATEWAY_MESSAGE_BYTES;

// A request handler: gets the gateway's message and returns the answer object. It runs on a
// worker thread, never on the link's event loop, so it may block (sign, verify, SQLite, locks).
// A thrown exception becomes the kind's error answer; the connection stays up.
using GatewayHandler = std::function<Json(const Json& request)>;

// Takes the answer object of a request served by a GatewayDeferredHandler; call it exactly once,
// from any thread. Never throws; later calls are ignored.
using GatewayReply = std::function<void(Json answer)>;
// A handler that may answer later: it gets the gateway's message and the reply to call with the
// answer, on its worker thread or afterwards from another thread, so the worker is free before
// the answer is ready. An exception it throws without having replied becomes the kind's error
// answer.
using GatewayDeferredHandler = std::function<void(const Json& request, GatewayReply reply)>;

// The gateway-signature check of sign requests and identity checks: true when the message may be
// acted on. `message` is the frame as read, with the exact digits of integers beyond 64 bits.
// `context` is "ca-sign:" or "ca-cert:" followed by the first 8 characters of the request id.
// Runs on the request's worker thread before the handler.
using GatewaySigCheck = std::function<bool(const JsonDocument& message, const std::string& context)>;

// A correlated request to the gateway that got no answer in time, or could not be sent.
class GatewayTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The handlers of the request types the gateway sends. An absent handler means its request
// type (and for ACK, query and snapshot also the matching response type) is ignored.
struct GatewayHandlers {
  GatewayHandler sign;            // "ca_sign_request"; this or sign_deferred is required
  GatewayDeferredHandler sign_deferred;  // "ca_sign_request" when set (then `sign` is unused)
  GatewayHandler identity_check;  // "identity_cert_validate_request"
  GatewayHandler perm_command;    // "perm_command_request"
  GatewayHandler perm_ack;        // "perm_ack_request"; also enables request_perm_ack answers
  GatewayHandler perm_query;      // "perm_query_request"; also enables request_perm_query answers
  GatewayHandler perm_control;    // "perm_control_request"
  GatewayHandler perm_snapshot;   // "perm_snapshot_request"; also request_perm_snapshot answers
};

struct GatewayWSClientSettings {
  std::string url = "ws://127.0.0.1:8443/v1/ca/ws";  // "ws://..." or "wss://..."
  std::string ca_id;
  // The CA's identity for the hello, fixed for the life of the client.
  std::string ca_fingerprint;  // "SHA256:" + 64 lowercase hex digits
  Bytes ca_pub_ssh_bytes;      // SSH public key blob; empty for a CA that cannot sign
  std::string ca_key_type;     // "ed25519" or "p256"
  SecretString token;          // sent as X-CA-Token when not empty
  // The encodings of the trusted root certificates, asked anew for every hello. May throw.
  std::function<std::vector<Bytes>()> root_certs_getter;
  GatewayHandlers handlers;
  // Absent: every request is accepted unverified (with a warning when it carries gateway_sig).
  GatewaySigCheck gateway_sig_check;
  // Called on the link's thread; exceptions are logged and ignored.
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;

  bool tls_insecure = false;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  // Used when the system trust store is empty; defaults to the bundle shipped with the program.
  std::filesystem::path tls_fallback_ca_file;

  double reconnect_delay = 2.0;       // seconds; first delay and the delay after a handshake
  double max_reconnect_delay = 30.0;  // seconds; the delay grows by 1.5 up to this
  std::size_t max_workers = 64;       // threads for handlers; further requests wait in order
  // Threads for sign requests, apart from the other handlers'; further ones wait in order. When
  // each signature is CPU work that never waits (a deferred handler with a key in a file), as
  // many threads as cores keep the cores busy without switching among dozens of threads.
  std::size_t max_sign_workers = 64;
  std::size_t max_outbound_queue_bytes = MAX_OUTBOUND_QUEUE_BYTES;

  // Timings that tests shorten. The delay logged and grown is always the logical one above;
  // `reconnect_wait` maps it to the time actually waited (identity when absent).
  std::chrono::milliseconds handshake_timeout{10000};  // for the ca_hello_ack
  std::chrono::milliseconds ping_interval{20000};      // protocol keep-alive ping
  std::chrono::milliseconds pong_timeout{10000};       // connection is broken without a pong
  std::function<std::chrono::milliseconds(double seconds)> reconnect_wait;
};

// Runs the connection loop on the thread that calls run(): connect, hello, serve, and on any
// failure wait and reconnect (2 s growing by 1.5 to 30 s) until stop().
//
// Threads: run() is called once, on the link's own thread, which then only parses, dispatches
// and sends. Handlers run on the client's worker threads; their answers are posted back to the
// loop and written by the one writer of the connection, so frames never interleave. Every other
// member function may be called from any thread; request_perm_* must not be called from the
// loop's thread (nor from a handler that the loop is waiting on: none is).
//
// Lifetime: the destructor stops the loop if needed and waits for running handlers and for the
// replies still owed by deferred ones; it must not run while run() is still executing on another
// thread (call stop() and join that thread first).
class GatewayWSClient {
 public:
  // Throws ValueError when both sign handlers are missing.
  explicit GatewayWSClient(GatewayWSClientSettings settings);
  ~GatewayWSClient();
  GatewayWSClient(const GatewayWSClient&) = delete;
  GatewayWSClient& operator=(const GatewayWSClient&) = delete;

  // The connection loop; returns only after stop() (also when stop() came before run()).
  void run();
  // Sets the stop flag and closes the current connection; run() then returns. Idempotent.
  void stop();

  // True while a connection has completed its hello and has not begun to close.
  bool is_connected() const;
  // Why the link is not connected, for the operator; empty while all is well.
  std::string last_error() const;

  // Replaces these seven settings for the next attempt; a connected link closes with code 1000
  // ("Hot-reload: Settings updated") and reconnects with them. The hello's CA identity stays.
  void update_credentials_and_reconnect(std::string url, SecretString token, std::string ca_id,
                                        bool tls_insecure, std::string tls_ca_file,
                                        std::string tls_cert_file, std::string tls_key_file);

  // Sends `payload` (its "type" set by the caller; it must carry a non-empty text "request_id")
  // and waits for the gateway's response of the matching type with the same request id.
  // Returns the whole response object. Throws GatewayTimeout when the payload has no request
  // id, the link is not connected, or no answer came within `timeout`.
  Json request_perm_ack(const Json& payload, std::chrono::duration<double> timeout);
  Json request_perm_query(const Json& payload, std::chrono::duration<double> timeout);
  Json request_perm_snapshot(const Json& payload, std::chrono::duration<double> timeout);

  // Runs `fn` on the link's event loop (for other parts that must touch the link's state).
  // `fn` must not block.
  void post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ca_service::core
