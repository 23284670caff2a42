/*
 * Plays the gateway end of the CA's WebSocket link. One thread runs the io_context, where
 * coroutines accept connections, do the TLS and HTTP upgrade steps and read messages. They put
 * what they see into lists guarded by a mutex and signal a condition variable, on which the test's
 * wait calls block. In the other direction, sends and closes are posted to the loop thread, since
 * the current session may be touched only there. A new connection takes the place of the previous
 * one as the target of sends.
 */
#include "gateway_peer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ca_service::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// With this token co_await returns the error code as the first tuple element and does not throw,
// so each coroutine below can end quietly on a failed operation.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// The peer's side of one CA connection. Loop thread only.
class Session {
 public:
  explicit Session(int id) : id(id) {}
  virtual ~Session() = default;
  const int id;
  // Turned off by drop() or when the read loop ends; sends after that are discarded.
  bool open = true;
  virtual void send(std::string text) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
};

}  // namespace

// Owned by shared_ptr because the coroutines hold a reference too: the state lives until the last
// of them has finished.
struct GatewayPeer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(GatewayPeerOptions o) : options(std::move(o)), acceptor(ioc), auto_ack(options.auto_ack_hello) {
    // TLS needs both the certificate and the key; with just one of them set the peer speaks plain
    // ws.
    tls = !options.tls_cert_file.empty() && !options.tls_key_file.empty();
    if (tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
      ssl->use_certificate_chain_file(options.tls_cert_file);
      ssl->use_private_key_file(options.tls_key_file, asio::ssl::context::pem);
      // Naming a client CA turns on mutual TLS: a client without a certificate from it fails the
      // handshake and gets no HTTP answer.
      if (!options.tls_client_ca_file.empty()) {
        ssl->load_verify_file(options.tls_client_ca_file);
        ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      }
    }
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // With options.port 0 the system picks a free port, so the real number is read back for url()
    // and port().
    bound_port = acceptor.local_endpoint().port();
  }

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start() {
    asio::co_spawn(ioc, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  void shutdown() {
    // The acceptor and the session belong to the loop thread, so they are closed there and not on
    // the caller's thread.
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      if (session) session->drop();
      ioc.stop();
    });
    if (thread.joinable()) thread.join();
    // The stop above left the aborted accept and session operations unrun; their coroutines hold
    // this state. Let them finish so the state is released (bounded: nothing new is accepted).
    ioc.restart();
    // Runs the leftovers on the calling thread, which is sound only after the join above. It
    // returns early once no work is left.
    ioc.run_for(std::chrono::seconds(2));
  }

  static awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      // Closing the acceptor in shutdown() makes the pending accept fail, which is how this loop
      // ends.
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake doesn't hold up the next
      // accept.
      asio::co_spawn(self->ioc, handle(self, std::move(socket)), asio::detached);
    }
  }

  static awaitable<void> handle(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // The handshakes must finish promptly; the WebSocket itself has no deadline.
    stream.expires_after(std::chrono::seconds(10));
    if (self->tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *self->ssl);
      auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
      co_await upgrade(self, std::move(secure));
    } else {
      co_await upgrade(self, std::move(stream));
    }
  }

  // Shared by the plain and TLS paths; Next is the stream type. It reads one HTTP request, settles
  // on a status where 0 means accept, records the attempt, and then either refuses or becomes the
  // WebSocket session.
  template <class Next>
  static awaitable<void> upgrade(std::shared_ptr<Impl> self, Next next) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(next, buffer, req, kTuple);
    if (rec) co_return;
    PeerUpgrade seen;
    seen.path = std::string(req.target());
    if (auto it = req.find("X-CA-Token"); it != req.end()) seen.token = std::string(it->value());
    int status;
    {
      std::lock_guard lock(self->mutex);
      status = self->refuse_status;
    }
    // A status set by set_refuse_status wins over the checks. Otherwise the first failed one
    // decides: not an upgrade 400, wrong path 404, token missing 401, token wrong 403. With the
    // token "a" expected, no header gives 401 and "b" gives 403; an empty expected token lets any
    // request through.
    if (status == 0) {
      if (!websocket::is_upgrade(req)) {
        status = 400;
      } else if (seen.path != self->options.path) {
        status = 404;
      } else if (!self->options.token.empty() && seen.token != self->options.token) {
        status = seen.token ? 403 : 401;
      }
    }
    seen.status = status == 0 ? 101 : status;
    {
      std::lock_guard lock(self->mutex);
      // Recorded before the answer is written, refused attempts included, so wait_upgrades can
      // return before the client has seen its reply.
      self->upgrades.push_back(seen);
    }
    self->cv.notify_all();
    if (status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::connection, "close");
      res.body() = "upgrade refused\n";
      res.prepare_payload();
      co_await http::async_write(next, res, kTuple);
      beast::get_lowest_layer(next).close();
      co_return;
    }

    using Ws = websocket::stream<Next>;
    auto ws = std::make_shared<Ws>(std::move(next));
    // Lifts the ten-second handshake deadline. The WebSocket layer keeps its own timers, and Beast
    // requires the lower layer's to be off when they are used.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Allows messages of up to 64 MiB, above Beast's default of 16 MiB.
    ws->read_message_max(64 * 1024 * 1024);
    auto [aec] = co_await ws->async_accept(req, kTuple);
    if (aec) co_return;
    int id;
    {
      std::lock_guard lock(self->mutex);
      // Connection ids start at 1, and refused upgrades don't use one up.
      id = ++self->connections;
      self->is_open = true;
    }
    self->cv.notify_all();
    auto session = std::make_shared<WsSession<Ws>>(id, ws, self->ioc);
    // Nothing is awaited between setting is_open and this line. A send posted by a test that
    // already sees connected() therefore runs after the session is in place.
    self->session = session;
    co_await read_loop(self, session, ws);
  }

  template <class Ws>
  class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Ws>> {
   public:
    WsSession(int id, std::shared_ptr<Ws> ws, asio::io_context& ioc)
        : Session(id), ws_(std::move(ws)), ioc_(ioc) {}
    // Beast allows one outstanding write per stream, so texts are queued and a single drain
    // coroutine writes them in order. If "b" is sent while "a" is being written, it just joins the
    // queue.
    void send(std::string text) override {
      if (!open) return;
      queue_.push_back(std::move(text));
      if (writing_) return;
      writing_ = true;
      asio::co_spawn(ioc_, drain(this->shared_from_this()), asio::detached);
    }
    void close(std::uint16_t code, std::string reason) override {
      if (!open) return;
      websocket::close_reason cr(code);
      cr.reason = reason;
      // The handler holds ws so that the stream outlives the closing handshake.
      ws_->async_close(cr, [ws = ws_](boost::system::error_code) {});
    }
    // Cuts the TCP connection without a close frame. The pending read then fails, and read_loop
    // does the clean-up.
    void drop() override {
      open = false;
      beast::get_lowest_layer(*ws_).close();
    }

   private:
    static awaitable<void> drain(std::shared_ptr<WsSession> self) {
      while (!self->queue_.empty() && self->open) {
        // The write refers to this text's memory, so it stays in a local until the write is done.
        std::string text = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->ws_->text(true);
        auto [ec, n] = co_await self->ws_->async_write(asio::buffer(text), kTuple);
        if (ec) break;
      }
      self->queue_.clear();
      // Lets the next send start a new drain; without the reset, later texts would stay in the
      // queue.
      self->writing_ = false;
    }
    std::shared_ptr<Ws> ws_;
    asio::io_context& ioc_;
    std::deque<std::string> queue_;
    bool writing_ = false;
  };

  template <class Ws>
  static awaitable<void> read_loop(std::shared_ptr<Impl> self, std::shared_ptr<Session> session,
                                   std::shared_ptr<Ws> ws) {
    asio::steady_timer pause(self->ioc);
    while (session->open) {
      // Checked between reads only: a read already waiting still delivers one message after
      // set_reading(false). While paused, the flag is polled every 20 ms.
      if (!self->reading) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(kTuple);
        continue;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      // The CA's close code and reason are kept for closes(); the check below then leaves the loop
      // as for other errors.
      if (ec == websocket::error::closed) {
        const auto& reason = ws->reason();
        std::lock_guard lock(self->mutex);
        self->close_frames.push_back(PeerClose{session->id, static_cast<std::uint16_t>(reason.code),
                                               std::string(reason.reason.c_str())});
      }
      if (ec) break;
      PeerMessage message{session->id, beast::buffers_to_string(buffer.data()), Json()};
      // Text that isn't JSON gives a discarded value and no exception. It fails is_object(), so it
      // is handled as an ordinary message with its raw text kept.
      message.json = Json::parse(message.text, nullptr, /*allow_exceptions=*/false);
      const bool hello = message.json.is_object() && message.json.value("type", "") == "ca_hello";
      std::function<void(const PeerMessage&)> callback;
      bool ack = false;
      {
        std::lock_guard lock(self->mutex);
        // A hello is logged even with keep_messages off, and it goes to hellos and not to the
        // inbox, so wait_message doesn't find it.
        if (self->options.keep_messages || hello) self->log.push_back(message);
        if (hello) {
          self->hellos.push_back(message.json);
          ack = self->auto_ack;
        } else if (self->options.keep_messages) {
          self->inbox.push_back(message);
        }
        // Copied so that it can run without the mutex and may call the peer's own methods. It runs
        // on the loop thread, so waiting in it for a message still to come would time out.
        callback = self->callback;
      }
      self->cv.notify_all();
      // Queued before the callback runs, so the acknowledgement goes out ahead of anything the
      // callback sends.
      if (ack) session->send(R"({"type":"ca_hello_ack"})");
      if (callback) callback(message);
    }
    session->open = false;
    // A newer connection may already have taken over. If connection 1 ends after connection 2 was
    // accepted, the session and is_open must stay as 2 set them.
    if (self->session == session) {
      self->session.reset();
      std::lock_guard lock(self->mutex);
      self->is_open = false;
    }
    self->cv.notify_all();
  }

  template <class Pred>
  void wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred pred,
                const char* what) {
    // The caller passes the held lock; it is released while waiting and held again whenever pred
    // runs. A timeout throws, naming what was awaited.
    if (!cv.wait_for(lock, timeout, pred)) {
      throw std::runtime_error(std::string("gateway peer: timed out waiting for ") + what);
    }
  }

  void on_loop(std::function<void(Session&)> fn) {
    asio::post(ioc, [self = shared_from_this(), fn = std::move(fn)] {
      // Decided when the posted call runs, not when it was made: without an open session the
      // action is silently skipped.
      if (self->session && self->session->open) fn(*self->session);
    });
  }

  GatewayPeerOptions options;
  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  bool tls = false;
  std::uint16_t bound_port = 0;
  std::thread thread;
  // Atomic because the test's thread sets it and the loop reads it without the mutex.
  std::atomic<bool> reading{true};
  std::shared_ptr<Session> session;  // loop thread only

  // Guards the fields below it, which the loop thread and the test's threads share.
  mutable std::mutex mutex;
  std::condition_variable cv;
  int refuse_status = 0;
  bool auto_ack;
  int connections = 0;
  bool is_open = false;
  std::vector<PeerUpgrade> upgrades;
  std::vector<Json> hellos;
  std::vector<PeerMessage> log;
  std::vector<PeerClose> close_frames;
  // Messages not yet claimed by a wait; log keeps its own copy, so claiming one here doesn't
  // shorten received().
  std::deque<PeerMessage> inbox;
  std::function<void(const PeerMessage&)> callback;
};

GatewayPeer::GatewayPeer(GatewayPeerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

GatewayPeer::~GatewayPeer() { impl_->shutdown(); }

std::uint16_t GatewayPeer::port() const { return impl_->bound_port; }

std::string GatewayPeer::url() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + impl_->options.host + ":" +
         std::to_string(impl_->bound_port) + impl_->options.path;
}

// Applies to upgrades judged from now on; 0 brings back the normal checks, and an open connection
// is not affected.
void GatewayPeer::set_refuse_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}

void GatewayPeer::set_auto_ack(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->auto_ack = on;
}

void GatewayPeer::set_reading(bool on) { impl_->reading = on; }

void GatewayPeer::on_message(std::function<void(const PeerMessage&)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->callback = std::move(callback);
}

std::vector<PeerUpgrade> GatewayPeer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

int GatewayPeer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool GatewayPeer::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->is_open;
}

Json GatewayPeer::wait_hello(std::chrono::milliseconds timeout, int count) {
  // A positive count asks for that hello since the peer started: 2 waits for two and returns
  // hellos[1]. Zero or less waits for at least one and returns the latest. Hellos are not used up,
  // so a repeated call returns at once.
  const std::size_t want = count > 0 ? static_cast<std::size_t>(count) : 1;
  std::unique_lock lock(impl_->mutex);
  impl_->wait_for(lock, timeout, [&] { return impl_->hellos.size() >= want; }, "the CA's hello");
  return count > 0 ? impl_->hellos[want - 1] : impl_->hellos.back();
}

void GatewayPeer::wait_upgrades(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->wait_for(lock, timeout, [&] { return impl_->upgrades.size() >= count; },
                  "upgrade requests");
}

void GatewayPeer::wait_disconnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Also returns at once when no connection was ever accepted.
  impl_->wait_for(lock, timeout, [&] { return !impl_->is_open; }, "the CA to disconnect");
}

void GatewayPeer::send(const Json& message) { send_text(dump_compact(message)); }

void GatewayPeer::send_text(std::string text) {
  impl_->on_loop([text = std::move(text)](Session& s) mutable { s.send(std::move(text)); });
}

Json GatewayPeer::request(const Json& request, std::chrono::milliseconds timeout) {
  send(request);
  // A reply that arrives before this wait begins is not lost, as it stays in the inbox. This needs
  // keep_messages on and a string request_id in the request.
  return wait_reply(request.at("request_id").get<std::string>(), timeout);
}

PeerMessage GatewayPeer::wait_message(const std::function<bool(const PeerMessage&)>& match,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  std::optional<PeerMessage> found;
  impl_->wait_for(
      lock, timeout,
      [&] {
        // Takes the oldest match and leaves the rest, so replies may come in any order: with r1
        // and r2 queued, waiting for r2 keeps r1 for a later call. The match function runs under
        // the mutex and must not call methods of the peer that lock it.
        for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
          if (match(*it)) {
            found = std::move(*it);
            impl_->inbox.erase(it);
            return true;
          }
        }
        return false;
      },
      "a message from the CA");
  return std::move(*found);
}

Json GatewayPeer::wait_reply(const std::string& request_id, std::chrono::milliseconds timeout) {
  return wait_message(
             [&](const PeerMessage& m) {
               // The key is checked first because indexing a const Json object with a missing key
               // is undefined.
               return m.json.is_object() && m.json.contains("request_id") &&
                      m.json["request_id"] == request_id;
             },
             timeout)
      .json;
}

std::vector<PeerMessage> GatewayPeer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<PeerClose> GatewayPeer::closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_frames;
}

void GatewayPeer::drop() {
  impl_->on_loop([](Session& s) { s.drop(); });
}

void GatewayPeer::close(std::uint16_t code, std::string reason) {
  impl_->on_loop([code, reason = std::move(reason)](Session& s) { s.close(code, reason); });
}

}  // namespace ca_service::testing
