// The transport of the gateway link: one WebSocket connection (plain or TLS) with one outgoing
// queue and writer, its own keep-alive, and a close that cannot hang. Internal to the link:
// ws_client.cpp holds the conversation, ws_connection.cpp the only code that touches Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ca_service/base/secret.h"
#include "ca_service/core/link/gateway_tls.h"
#include "ca_service/core/link/gateway_url.h"

namespace ca_service::core::detail {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

// The WebSocket close code of a normal end (1000).
inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;

// A failure of the transport: closed connection, WebSocket protocol error, socket or TLS error.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One WebSocket connection. Every member runs on the loop's thread. Outgoing messages go
// through one queue and one writer, so frames never interleave; pings and the close frame are
// control frames, which the WebSocket stream may send between message frames. The frames that
// wait behind the writer are bounded in bytes: a gateway that stops reading while it goes on
// asking would otherwise grow the queue without end.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& ioc, std::uint64_t id, std::size_t max_queued_bytes)
      : id(id),
        ioc_(ioc),
        resolver_(ioc),
        max_queued_bytes_(max_queued_bytes),
        ping_timer_(ioc),
        pong_timer_(ioc),
        close_timer_(ioc) {}
  virtual ~Connection() = default;

  const std::uint64_t id;

  // Resolves, connects, runs TLS and the WebSocket upgrade. Throws ConnectionLost; a refused
  // upgrade leaves its HTTP status in http_status().
  virtual awaitable<void> open(const GatewayUrl& url, const SecretString& token) = 0;
  // The next message, or nullopt when the gateway closed normally (1000 or 1001).
  virtual awaitable<std::optional<std::string>> read() = 0;

  int http_status() const { return http_status_; }
  bool closing() const { return closing_; }
  // close() was called: the read side ending now is the normal end of the connection.
  bool closed_by_us() const { return closed_by_us_; }
  // Set when the connection was cut for a reason of its own (keep-alive), for the error text.
  const std::string& broken_reason() const { return broken_reason_; }

  // Queues one text frame; dropped once the connection is closing. A frame that would take
  // the bytes waiting behind the writer past the bound cuts the connection instead (logged, and
  // given as broken_reason()), so the link reconnects: a frame is always taken while nothing
  // waits.
  void send(std::string frame);

  // Sends a close frame; the read side then ends. Cut hard if the close does not finish.
  void close(std::uint16_t code, std::string reason);

  // Cuts the connection at once: every pending operation ends with an error.
  void abort() {
    closing_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    resolver_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    close_socket();
  }

  // Pings every `interval`; cuts the connection when no pong comes within `timeout`.
  void start_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

 protected:
  virtual awaitable<boost::system::error_code> write_text(const std::string& frame) = 0;
  virtual awaitable<boost::system::error_code> write_ping() = 0;
  virtual awaitable<boost::system::error_code> write_close(std::uint16_t code,
                                                           const std::string& reason) = 0;
  virtual void close_socket() = 0;

  void on_pong() { pong_timer_.cancel(); }

  asio::io_context& ioc_;
  tcp::resolver resolver_;
  int http_status_ = 0;

 private:
  static awaitable<void> drain(std::shared_ptr<Connection> self);
  static awaitable<void> send_close(std::shared_ptr<Connection> self, std::uint16_t code,
                                    std::string reason);
  static awaitable<void> keepalive(std::shared_ptr<Connection> self,
                                   std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout);

  const std::size_t max_queued_bytes_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // the sizes of the frames in queue_
  bool writing_ = false;
  bool closing_ = false;
  bool closed_by_us_ = false;
  bool ping_in_flight_ = false;
  std::string broken_reason_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  asio::steady_timer close_timer_;
};

// A new, unopened connection: TLS when `tls` (with `ctx`, checking the gateway's certificate when
// `verify`), else plain, with at most `max_queued_bytes` of frames waiting to be written. Loop
// thread only.
std::shared_ptr<Connection> make_ws_connection(asio::io_context& ioc, std::uint64_t id, bool tls, SslCtx ctx,
                                               bool verify, std::size_t max_queued_bytes);

}  // namespace ca_service::core::detail
