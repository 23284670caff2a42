/*
 * Carries text frames between the gateway and the link over one WebSocket, plain or TLS. The open
 * step must succeed before reading, sending or keep-alive can work. Sends join a byte-bounded
 * queue that a single writer coroutine drains, while reading and the ping cycle run beside it.
 * These paths meet in the closing flag: once it is set, new frames are dropped and the loops end.
 * An orderly close arms a deadline that falls back to a hard abort, and failures reach the reader
 * as ConnectionLost.
 */
#include "ca_service/core/link/ws_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "ca_service/base/logging.h"
#include "ca_service/core/link/ws_client.h"

#ifndef CA_SERVICE_PACKAGE_VERSION
// Must stay a string literal, because the User-Agent value is built by literal concatenation.
#define CA_SERVICE_PACKAGE_VERSION "unknown"
#endif

namespace ca_service::core::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
// Makes each awaited operation return its error code as a value instead of throwing, so every step
// can choose its own error text or treat the error as a normal end.
const auto kTuple = asio::as_tuple(use_awaitable);

// Used twice in open(): once for TCP connect and TLS together, then afresh for the WebSocket
// upgrade, so those stages may take up to 60 s in total.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(3);

// The link's own logger: transport and conversation log as one module.
auto connection_log() { return get_logger("ca_service.core.ws_client"); }

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

template <bool Tls>
class WsConnection final : public Connection {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Next>;

 public:
  // Takes over the released context pointer, which the asio context then owns. The plain variant
  // ignores ctx and holds no context.
  WsConnection(asio::io_context& ioc, std::uint64_t id, SslCtx ctx, bool verify,
               std::size_t max_queued_bytes)
      : Connection(ioc, id, max_queued_bytes),
        ssl_ctx_(Tls ? std::optional<asio::ssl::context>(std::in_place, ctx.release())
                     : std::nullopt),
        ws_(make_ws(ioc)),
        verify_(verify) {}

  awaitable<void> open(const GatewayUrl& url, const SecretString& token) override {
    auto [rec, results] = co_await resolver_.async_resolve(url.host, url.port, kTuple);
    if (rec) throw ConnectionLost(describe(rec));
    auto& lowest = beast::get_lowest_layer(ws_);
    // One deadline spans both the TCP connect and the TLS handshake, since it is not renewed
    // between them.
    lowest.expires_after(kConnectTimeout);
    auto [cec, endpoint] = co_await lowest.async_connect(results, kTuple);
    if (cec) throw ConnectionLost(describe(cec));
    // Every message is a small request or answer that someone waits for: send it at once rather
    // than holding it back to merge with a later write.
    beast::error_code nodelay_ec;
    lowest.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    if constexpr (Tls) {
      // Must precede the handshake, which runs with whatever peer settings the SSL object has by
      // then.
      prepare_gateway_tls_peer(ws_.next_layer().native_handle(), url.host, verify_);
      auto [hec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) throw ConnectionLost(describe(hec));
    }
    // The TCP stream's own timer has to be off before the WebSocket stream's timeouts take over;
    // left on, it would cut a healthy connection after 30 s.
    lowest.expires_never();

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kConnectTimeout;  // the opening and the closing handshake
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;  // our own keep-alive has the deadlines we want
    ws_.set_option(opt);
    // The token is captured by value because the decorator runs later, while the upgrade request
    // is being built.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "ca_service/" CA_SERVICE_PACKAGE_VERSION);
      if (!token.empty()) req.set("X-CA-Token", token.reveal());
    }));
    ws_.read_message_max(MAX_GATEWAY_MESSAGE_BYTES);
    // Beast invokes this only while a read is in progress, so keep-alive depends on the caller
    // reading continuously; without a pending read, pongs go unnoticed and the deadline cuts the
    // connection.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, url.host_header, url.target, kTuple);
    if (wec) {
      if (wec == websocket::error::upgrade_declined) {
        // Stored before throwing so the caller can still query it; for every other failure of
        // open() it stays 0.
        http_status_ = static_cast<int>(response.result_int());
        throw ConnectionLost(
            fmt::format("server rejected WebSocket connection: HTTP {}", http_status_));
      }
      throw ConnectionLost(describe(wec));
    }
  }

  awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    // Checked before the error kind: after our own close() any read error is the expected end. A
    // cut by abort() alone leaves closed_by_us() false and so surfaces as ConnectionLost.
    if (ec && closed_by_us()) co_return std::nullopt;
    if (ec == websocket::error::closed) {
      const auto reason = ws_.reason();
      if (reason.code == websocket::close_code::normal ||
          reason.code == websocket::close_code::going_away) {
        co_return std::nullopt;
      }
      // Code 1008 with reason "policy" gives "connection closed with code 1008: policy"; without a
      // reason the text stops after the number.
      throw ConnectionLost(fmt::format("connection closed with code {}{}{}",
                                       static_cast<unsigned>(reason.code),
                                       reason.reason.empty() ? "" : ": ",
                                       std::string(reason.reason.data(), reason.reason.size())));
    }
    if (ec) throw ConnectionLost(describe(ec));
    co_return beast::buffers_to_string(buffer.data());
  }

 protected:
  awaitable<boost::system::error_code> write_text(const std::string& frame) override {
    ws_.text(true);
    // The buffer only refers to the frame, so the caller must keep the string alive until the
    // write completes.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), kTuple);
    co_return ec;
  }
  awaitable<boost::system::error_code> write_ping() override {
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    co_return ec;
  }
  awaitable<boost::system::error_code> write_close(std::uint16_t code,
                                                   const std::string& reason) override {
    websocket::close_reason cr(code);
    cr.reason = reason;
    auto [ec] = co_await ws_.async_close(cr, kTuple);
    co_return ec;
  }
  void close_socket() override { beast::get_lowest_layer(ws_).close(); }

 private:
  Ws make_ws(asio::io_context& ioc) {
    if constexpr (Tls) {
      return Ws(ioc, *ssl_ctx_);
    } else {
      return Ws(ioc);
    }
  }

  // Declared before ws_ because members initialise in declaration order and make_ws() dereferences
  // this context.
  std::optional<asio::ssl::context> ssl_ctx_;
  Ws ws_;
  bool verify_;
};

}  // namespace

void Connection::send(std::string frame) {
  if (closing_) return;
  // With a bound of 16777216 bytes and 16000000 waiting, a frame of 800000 makes 16800000 and cuts
  // the link. On an empty queue even a frame above the bound is accepted.
  if (!queue_.empty() && queued_bytes_ + frame.size() > max_queued_bytes_) {
    broken_reason_ = fmt::format(
        "outbound queue over {} bytes: the gateway is not reading what the CA sends",
        max_queued_bytes_);
    connection_log()->warn("Gateway link dropped: {} bytes wait to be written and {} more were due; "
                   "reconnecting",
                   queued_bytes_, frame.size());
    abort();
    return;
  }
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  // The flag keeps a second drain() from starting; a running one picks up the new frame itself.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(ioc_, drain(shared_from_this()), asio::detached);
  }
}


void Connection::close(std::uint16_t code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  closed_by_us_ = true;
  // Frames still waiting are discarded, not flushed; only the one already being written may
  // finish.
  queue_.clear();
  queued_bytes_ = 0;
  ping_timer_.cancel();
  pong_timer_.cancel();
  close_timer_.expires_after(kCloseTimeout);
  // Holds a reference so the connection outlives the wait. A cancelled timer reports an error, so
  // the abort happens only on real expiry.
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->abort();
  });
  asio::co_spawn(ioc_, send_close(shared_from_this(), code, std::move(reason)), asio::detached);
}


void Connection::start_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  asio::co_spawn(ioc_, keepalive(shared_from_this(), interval, timeout), asio::detached);
}


// Static, with the shared pointer as a parameter, so the coroutine frame keeps the connection
// alive across each suspension.
awaitable<void> Connection::drain(std::shared_ptr<Connection> self) {
  while (!self->queue_.empty() && !self->closing_) {
    // Moved out first, so an abort() that clears the queue during the write cannot free the bytes
    // in use. Its size is subtracted before the suspension, so a reset to zero meanwhile cannot
    // underflow.
    std::string frame = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->queued_bytes_ -= frame.size();
    if (auto ec = co_await self->write_text(frame)) {
      connection_log()->debug("WS write failed: {}", describe(ec));
      self->abort();
    }
  }
  // Nothing suspends between the failed loop test and this reset, so no frame can be queued in
  // between and left without a writer.
  self->writing_ = false;
}

awaitable<void> Connection::send_close(std::shared_ptr<Connection> self, std::uint16_t code,
                                      std::string reason) {
  if (auto ec = co_await self->write_close(code, reason)) {
    connection_log()->debug("WS close failed: {}", describe(ec));
    self->abort();
  }
}

awaitable<void> Connection::keepalive(std::shared_ptr<Connection> self,
                                 std::chrono::milliseconds interval,
                                 std::chrono::milliseconds timeout) {
  for (;;) {
    self->ping_timer_.expires_after(interval);
    auto [wait_ec] = co_await self->ping_timer_.async_wait(kTuple);
    if (wait_ec || self->closing_) co_return;
    // The deadline runs from the moment the ping is due, so a stalled writer counts too.
    self->pong_timer_.expires_after(timeout);
    // Beast allows one outstanding ping per stream. If the previous one is still unwritten, none
    // is added, but the deadline above runs all the same.
    if (!self->ping_in_flight_) {
      self->ping_in_flight_ = true;
      // Spawned separately so that a stalled ping write cannot hold up the wait on the pong
      // deadline.
      asio::co_spawn(
          self->ioc_,
          [](std::shared_ptr<Connection> c) -> awaitable<void> {
            co_await c->write_ping();
            c->ping_in_flight_ = false;
          }(self),
          asio::detached);
    }
    auto [pong_ec] = co_await self->pong_timer_.async_wait(kTuple);
    // close() and abort() cancel this timer just as a pong does, so the flag is needed to tell
    // them apart.
    if (self->closing_) co_return;
    // No error means the deadline expired; a pong cancels the wait and starts the next round. With
    // 20000 ms and 10000 ms, a gateway that falls silent right after a pong is cut about 30 s
    // later.
    if (!pong_ec) {
      self->broken_reason_ =
          fmt::format("keepalive ping timeout: no pong within {} ms", timeout.count());
      self->abort();
      co_return;
    }
  }
}

std::shared_ptr<Connection> make_ws_connection(asio::io_context& ioc, std::uint64_t id, bool tls, SslCtx ctx,
                                               bool verify, std::size_t max_queued_bytes) {
  if (tls) {
    return std::make_shared<WsConnection<true>>(ioc, id, std::move(ctx), verify,
                                                max_queued_bytes);
  }
  return std::make_shared<WsConnection<false>>(ioc, id, nullptr, false, max_queued_bytes);
}

}  // namespace ca_service::core::detail
