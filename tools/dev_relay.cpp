/*
 * Holds WebSocket links from several CAs, passes peer requests between them, and lets other
 * threads send a request to one CA and wait for its answer. A frame goes from handle to on_frame,
 * which takes it as a hello, a peer request, an answer owed to another CA or an answer for a
 * waiting caller. Sessions and relayed requests belong to the loop thread; names, waiters, routes,
 * faults and counters are shared under one mutex. A CA must send its hello before it can ask or be
 * asked.
 */
#include "dev_relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"

namespace ca_service::devgateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// which is why the awaits below unpack a code and test it.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Largest frame taken from a CA (a snapshot bundle is the largest message a CA sends).
constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Largest upgrade request and largest admin request body.
constexpr std::size_t kMaxUpgradeBytes = 64 * 1024;
constexpr std::size_t kMaxAdminBody = 1024 * 1024;
// Most relayed requests awaiting their answer at once; a further one is refused, not queued.
constexpr std::size_t kMaxRelayed = 1024;

// The requests a CA addresses to its peer, with the type of their answer.
const std::map<std::string, std::string, std::less<>> kPeerRequests = {
    {"perm_ack_request", "perm_ack_response"},
    {"perm_query_request", "perm_query_response"},
    {"perm_snapshot_request", "perm_snapshot_response"}};

// A message that is no object, a missing member and a member that is not text all read as empty,
// so callers need a single test.
std::string text_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Repeats the asker's request_id and uses the answer type it waits for, so the refusal reaches it
// as a normal answer.
std::string not_accepting(std::string_view response_type, const std::string& request_id) {
  Json reply = Json::object();
  reply["type"] = response_type;
  reply["request_id"] = request_id;
  reply["status"] = "not_accepting";
  return dump_compact(reply);
}

using Ws = websocket::stream<beast::tcp_stream>;

// One CA's link. Loop thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(int id, std::shared_ptr<Ws> ws, asio::io_context& ioc)
      : id(id), ws_(std::move(ws)), ioc_(ioc) {}
  // Unique for the relay's lifetime, unlike ca_id, which another hello can change and a newer link
  // can take over.
  const int id;
  std::string ca_id;  // empty until the hello
  // Once false it stays false, and send silently discards whatever it is given.
  bool open = true;

  // Queued and written in order by one writer, so frames never interleave.
  void send(std::string text) {
    if (!open) return;
    queue_.push_back(std::move(text));
    // A running writer finds the new text in the queue by itself. The flag is set before the
    // coroutine is spawned, so a second send cannot start another writer before the first has
    // begun.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ioc_, drain(shared_from_this()), asio::detached);
  }
  void drop() {
    open = false;
    beast::error_code ec;
    // Closing the socket makes the pending read fail, which ends the loop in handle and leads to
    // on_closed.
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  static awaitable<void> drain(std::shared_ptr<Session> self) {
    while (!self->queue_.empty() && self->open) {
      // Moved into the coroutine's own frame because the bytes must stay in place during the
      // write, while send may change the queue in the meantime.
      std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_->text(true);
      auto [ec, n] = co_await self->ws_->async_write(asio::buffer(text), kTuple);
      if (ec) break;
    }
    self->queue_.clear();
    // Nothing suspends between the last test of the queue and this reset, so on the single loop
    // thread no text can be queued unnoticed in between.
    self->writing_ = false;
  }
  std::shared_ptr<Ws> ws_;
  asio::io_context& ioc_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

using Key = std::pair<int, std::string>;  // (connection of the CA asked, request_id)

}  // namespace

std::string openssh_line_blob_hex(const std::string& line) {
  // Takes the second field of the line as the key; the type in front of it is not examined.
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  if (b64.empty()) throw ValueError("public_key must be an OpenSSH public key line");
  try {
    // A decoding error of any kind leaves as ValueError, so the admin endpoint answers it as bad
    // input with status 400.
    return hex_encode(base64_decode_strict(b64));
  } catch (const std::exception&) {
    throw ValueError("public_key must be an OpenSSH public key line");
  }
}

// Held through shared_ptr because coroutines and posted work keep a reference to it while they are
// pending.
struct DevRelay::Impl : std::enable_shared_from_this<Impl> {
  // One request passed to a peer and not yet answered. The asker is kept as a connection number,
  // not a pointer, so an asker that has left is simply not found.
  struct Relayed {
    int asker = 0;
    std::string response_type;
    Clock::time_point at;
  };
  // Where a blocked send gets its outcome, read and written under the mutex. gone means that no
  // answer can come any more.
  struct Waiter {
    std::optional<Json> reply;
    bool gone = false;
  };

  // Binds both ports but starts no thread, so a port in use is reported to the creator as an
  // exception.
  explicit Impl(RelayOptions o) : options(std::move(o)), acceptor(ioc), routes(options.routes) {
    // Parses a numeric address only; a host name such as localhost throws.
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    acceptor.open(endpoint.protocol());
    // Lets a restarted relay bind its port while old connections on it are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back from the socket because a requested port of 0 lets the system choose one.
    ws_port = acceptor.local_endpoint().port();

    admin.set_payload_max_length(kMaxAdminBody);
    admin.set_read_timeout(10, 0);
    admin.set_write_timeout(10, 0);
    // The captured part of the path is the CA's name: a POST to /send/ca-a reaches the CA that
    // said hello as ca-a. The handler blocks until that CA answers or the time-out passes.
    admin.Post(R"(/send/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      answer_admin(res, [&] {
        const Json body = parse_json(req.body);
        return send(req.matches[1].str(), body, options.reply_timeout);
      });
    });
    admin.Post(R"(/sign/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!options.sign_request_builder) {
        reply_json(res, 501, error_body("this relay has no sign request builder"));
        return;
      }
      answer_admin(res, [&] {
        const Json body = parse_json(req.body);
        if (!body.is_object()) throw ValueError("the body must be a JSON object");
        // The builder runs here on the HTTP thread without the mutex held; a ValueError from it
        // becomes status 400.
        return send(req.matches[1].str(), options.sign_request_builder(body),
                    options.reply_timeout);
      });
    });
    admin.Post("/route", [this](const httplib::Request& req, httplib::Response& res) {
      answer_admin(res, [&] {
        const Json body = parse_json(req.body);
        const std::string from = text_member(body, "from");
        const std::string to = text_member(body, "to");
        if (from.empty() || to.empty()) throw ValueError("the body must name \"from\" and \"to\"");
        // Neither CA has to be connected: a route is looked up only when a request arrives.
        set_route(from, to);
        Json answer = Json::object();
        answer["from"] = from;
        answer["to"] = to;
        return answer;
      });
    });
    admin.Get("/connected", [this](const httplib::Request&, httplib::Response& res) {
      Json body = Json::object();
      body["connected"] = connected();
      reply_json(res, 200, body);
    });
    // The admin endpoint sends to every CA: it listens on the loopback address only.
    if (options.admin_port == 0) {
      // Binding now and listening later in start means that the chosen port is known as soon as
      // the constructor returns.
      const int port = admin.bind_to_any_port("127.0.0.1");
      if (port <= 0) throw ValueError("cannot bind the admin endpoint on 127.0.0.1");
      admin_port = static_cast<std::uint16_t>(port);
    } else {
      if (!admin.bind_to_port("127.0.0.1", options.admin_port)) {
        throw ValueError("cannot bind the admin endpoint on 127.0.0.1:" +
                         std::to_string(options.admin_port));
      }
      admin_port = options.admin_port;
    }
  }

  void start() {
    // Cannot be done in the constructor, where shared_from_this does not work yet. Spawning the
    // accept loop first also gives the event loop work, without which run would return at once.
    asio::co_spawn(ioc, accept_loop(shared_from_this()), asio::detached);
    loop_thread = std::thread([this] { ioc.run(); });
    admin_thread = std::thread([this] { admin.listen_after_bind(); });
  }

  void shutdown() {
    {
      // Waiting callers are released first; otherwise joining the admin thread could last as long
      // as their time-outs. Setting stopping under the same lock keeps new ones out.
      std::lock_guard lock(mutex);
      stopping = true;
      for (auto& [key, waiter] : waiters) waiter->gone = true;
    }
    cv.notify_all();
    admin.stop();
    if (admin_thread.joinable()) admin_thread.join();
    // The acceptor and the sessions belong to the loop thread, so they are closed there and not
    // from the calling thread.
    asio::post(ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      for (auto& [id, session] : sessions) session->drop();
      ioc.stop();
    });
    if (loop_thread.joinable()) loop_thread.join();
    // The aborted accept and session operations hold this state; let them finish (bounded:
    // nothing new is accepted and every socket is closed).
    ioc.restart();
    // The loop thread has been joined, so the calling thread may run the remaining handlers and
    // still be the only one that touches loop state.
    ioc.run_for(std::chrono::seconds(2));
    sessions.clear();
    relayed.clear();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // ---- WebSocket side (loop thread) ----

  static awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Closing the acceptor at shutdown completes this await with an error, which ends the loop.
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow upgrade does not hold up the next
      // accept.
      asio::co_spawn(self->ioc, handle(self, std::move(socket)), asio::detached);
    }
  }

  static awaitable<void> handle(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // small messages, each awaited
    beast::tcp_stream stream(std::move(socket));
    // A client has ten seconds to deliver its upgrade request, after which the read fails and the
    // connection is let go.
    stream.expires_after(std::chrono::seconds(10));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxUpgradeBytes);
    parser.body_limit(kMaxUpgradeBytes);
    // The request is read as plain HTTP first, so that a wrong path or token can be refused with a
    // status code before a WebSocket exists.
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec) co_return;
    const http::request<http::string_body>& req = parser.get();
    int status = 0;
    const auto token = req.find("X-CA-Token");
    // The first failing test decides: 400 for a request that is no upgrade, 404 for another path,
    // 401 for a missing token, 403 for a different one.
    if (!websocket::is_upgrade(req)) {
      // Takes precedence over the path and token tests.
      status = 400;
    } else if (req.target() != self->options.path) {
      status = 404;
    } else if (!self->options.token.empty() &&
               (token == req.end() || token->value() != self->options.token)) {
      status = token == req.end() ? 401 : 403;
    }
    if (status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::connection, "close");
      res.body() = "upgrade refused\n";
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      beast::error_code ec;
      stream.socket().close(ec);
      self->log("refused a CA connection with status " + std::to_string(status));
      co_return;
    }
    auto ws = std::make_shared<Ws>(std::move(stream));
    // The ten-second deadline must be lifted here, because the WebSocket layer's own time-outs
    // take over on the next line.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kMaxFrameBytes);
    // Gets the request that was already parsed, since its bytes are no longer on the socket to be
    // read again.
    auto [aec] = co_await ws->async_accept(req, kTuple);
    if (aec) co_return;
    // Numbers start at 1. The session is registered before its hello, but until then no name leads
    // to it.
    auto session = std::make_shared<Session>(++self->next_connection, ws, self->ioc);
    self->sessions.emplace(session->id, session);
    while (session->open) {
      beast::flat_buffer frame;
      auto [ec, size] = co_await ws->async_read(frame, kTuple);
      if (ec) break;
      // Runs to its end before the next read, so the frames of one CA are handled in the order
      // they arrive.
      self->on_frame(*session, beast::buffers_to_string(frame.data()));
    }
    self->on_closed(*session);
  }

  void on_frame(Session& session, std::string text) {
    // Malformed JSON yields a discarded value, which is not an object; the frame is ignored and
    // the link stays up.
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return;
    const std::string type = text_member(message, "type");
    if (type == "ca_hello") {
      const std::string ca_id = text_member(message, "ca_id");
      {
        // A link names one CA: a second hello on it replaces the first name.
        std::lock_guard lock(mutex);
        // The old name is removed only while it still points to this link. If links 1 and 2 both
        // said "a", the entry is 2; when link 1 then says "b", "a" stays with 2 and "b" goes to 1.
        const auto previous = ca_connection.find(session.ca_id);
        if (previous != ca_connection.end() && previous->second == session.id) {
          ca_connection.erase(previous);
        }
        if (!ca_id.empty()) ca_connection[ca_id] = session.id;
      }
      // Needs no lock, because only the loop thread reads or writes this member.
      session.ca_id = ca_id;
      session.send(R"({"type":"ca_hello_ack"})");
      log("CA connected: " + ca_id + " (#" + std::to_string(session.id) + ")");
      return;
    }
    const std::string request_id = text_member(message, "request_id");
    if (const auto peer = kPeerRequests.find(type); peer != kPeerRequests.end()) {
      relay_request(session, type, peer->second, request_id, std::move(text));
      return;
    }
    if (request_id.empty()) return;
    // The connection is part of the key, so only the CA that was asked can answer, even if another
    // one uses the same request_id.
    const Key key{session.id, request_id};
    if (const auto it = relayed.find(key); it != relayed.end() && it->second.response_type == type) {
      const auto asker = sessions.find(it->second.asker);
      // When the asker has gone or a fault drops the message, the answer is lost. The entry is
      // erased in either case, so a repeated answer is not passed on.
      if (asker != sessions.end() && forward(asker->second, std::move(text))) {
        log(type + " " + request_id + " from " + session.ca_id + " returned to the asker");
      }
      relayed.erase(it);
      return;
    }
    {
      std::lock_guard lock(mutex);
      const auto waiter = waiters.find(key);
      // An answer that comes after the caller's time-out finds no waiter and is ignored.
      if (waiter == waiters.end()) return;
      waiter->second->reply = message;
    }
    cv.notify_all();
  }

  void relay_request(Session& asker, const std::string& type, const std::string& response_type,
                     const std::string& request_id, std::string text) {
    // Every refusal is answered at once, so the asker does not have to wait for its own time-out.
    const auto refuse = [&](const std::string& why) {
      asker.send(not_accepting(response_type, request_id));
      log(type + " " + request_id + " from " + asker.ca_id + " answered not_accepting: " + why);
    };
    if (asker.ca_id.empty()) return refuse("the asker has not sent its hello");
    if (request_id.empty()) return refuse("no request_id");
    std::string destination;
    std::shared_ptr<Session> peer;
    {
      std::lock_guard lock(mutex);
      const auto route = routes.find(asker.ca_id);
      if (route != routes.end()) destination = route->second;
      // Without a route the destination is still empty, and no CA is ever registered under an
      // empty name, so this finds nothing.
      const auto conn = ca_connection.find(destination);
      if (conn != ca_connection.end()) {
        const auto found = sessions.find(conn->second);
        if (found != sessions.end() && found->second->open) peer = found->second;
      }
    }
    if (destination.empty()) return refuse("no route");
    if (!peer) return refuse(destination + " is not connected");
    // Stale entries go before the count is taken, so that answers that never came do not use up
    // the limit.
    prune_relayed();
    if (relayed.size() >= kMaxRelayed) return refuse("too many requests in flight");
    // Two askers routed to the same peer share this key space: if both use the id "7", the second
    // is refused while the first is in flight, since the answer could not be told apart.
    const Key key{peer->id, request_id};
    if (relayed.contains(key)) return refuse("that request_id is already in flight");
    // Recorded before the message is passed on, so that the answer finds its entry.
    relayed.emplace(key, Relayed{asker.id, response_type, Clock::now()});
    const std::string peer_id = peer->ca_id;
    // After an injected drop the entry stays until it is pruned or one of the two links closes,
    // and the asker hears nothing, just as with a lost message.
    if (forward(std::move(peer), std::move(text))) {
      log(type + " " + request_id + " relayed " + asker.ca_id + " -> " + peer_id);
    }
  }

  // Passes a relayed message on, unless the injected faults drop it (false) or hold it back
  // for a while first. Loop thread only.
  bool forward(std::shared_ptr<Session> to, std::string text) {
    Clock::duration delay{};
    {
      std::lock_guard lock(mutex);
      // Each message is drawn separately: with drop at 0.25 about one in four is lost, requests
      // and answers alike.
      if (faults.drop > 0 && std::bernoulli_distribution(faults.drop)(rng)) {
        ++counters.dropped;
        return false;
      }
      // Counts messages, not exchanges: a request and its returned answer add 2.
      ++counters.relayed;
      if (faults.max_delay.count() > 0) {
        // Both ends are included, so a maximum of 200 gives 0 to 200 milliseconds. A drawn 0 still
        // counts as delayed but is sent at once.
        delay = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
            0, faults.max_delay.count())(rng));
        ++counters.delayed;
      }
    }
    if (delay == Clock::duration{}) {
      to->send(std::move(text));
      return true;
    }
    // The handler holds the timer, which would otherwise be destroyed and cancelled on return. A
    // message held back can be overtaken by a later one.
    auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
    timer->async_wait([timer, to = std::move(to), text = std::move(text)](
                          const beast::error_code& ec) mutable {
      if (!ec) to->send(std::move(text));
    });
    return true;
  }

  void set_route(const std::string& from, const std::string& to) {
    {
      std::lock_guard lock(mutex);
      // Replaces an earlier route from the same CA. The log call comes after the lock is released
      // because it runs the owner's callback.
      routes[from] = to;
    }
    log("route " + from + " -> " + to);
  }

  void set_faults(const RelayFaults& f) {
    std::lock_guard lock(mutex);
    faults = f;
    // Reseeding makes the sequence of random draws repeatable for a given seed. The counters keep
    // their values.
    rng.seed(f.seed);
  }

  RelayStats stats() const {
    std::lock_guard lock(mutex);
    return counters;
  }

  // Forgets relayed requests far older than any asker waits: their answer is of no use.
  void prune_relayed() {
    // Twice the reply time-out but at least 60 seconds: a time-out of 10 seconds gives 60, one of
    // 45 gives 90.
    const auto horizon = Clock::now() - std::max<Clock::duration>(2 * options.reply_timeout,
                                                                   std::chrono::seconds(60));
    std::erase_if(relayed, [&](const auto& entry) { return entry.second.at < horizon; });
  }

  void on_closed(Session& session) {
    session.open = false;
    sessions.erase(session.id);
    {
      std::lock_guard lock(mutex);
      const auto it = ca_connection.find(session.ca_id);
      // A CA that has already reconnected owns this entry with a newer number, and closing the old
      // link must not remove it.
      if (it != ca_connection.end() && it->second == session.id) ca_connection.erase(it);
      for (auto& [key, waiter] : waiters) {
        // Wakes the callers waiting on this link with RelayDisconnected. Their entries stay in the
        // map until send removes them.
        if (key.first == session.id) waiter->gone = true;
      }
    }
    cv.notify_all();
    // The askers of a peer that went away get their answer now rather than a time-out.
    for (auto it = relayed.begin(); it != relayed.end();) {
      if (it->first.first == session.id) {
        const auto asker = sessions.find(it->second.asker);
        if (asker != sessions.end()) {
          asker->second->send(not_accepting(it->second.response_type, it->first.second));
        }
        it = relayed.erase(it);
      } else if (it->second.asker == session.id) {
        // The asker itself has left, so nobody is waiting for the answer any more.
        it = relayed.erase(it);
      } else {
        ++it;
      }
    }
    if (!session.ca_id.empty()) log("CA disconnected: " + session.ca_id);
  }

  // ---- callers' side (any thread but the loop's) ----

  std::vector<std::string> connected() const {
    std::vector<std::string> ids;
    std::lock_guard lock(mutex);
    for (const auto& [ca_id, conn] : ca_connection) ids.push_back(ca_id);
    return ids;  // std::map keeps them sorted
  }

  // Blocks the calling thread. It must not be called on the loop thread, which has to stay free to
  // send the request and read the answer.
  Json send(const std::string& ca_id, Json request, std::chrono::milliseconds timeout) {
    if (!request.is_object()) throw ValueError("the request must be a JSON object");
    if (text_member(request, "request_id").empty()) {
      request["request_id"] = "relay-" + hex_encode(ossl::random_bytes(12));
    }
    const std::string request_id = request["request_id"].get<std::string>();
    const auto waiter = std::make_shared<Waiter>();
    Key key;
    {
      // Looking up the link and registering the waiter happen under one lock and before the
      // request is posted, so even an immediate answer finds its waiter.
      std::lock_guard lock(mutex);
      if (stopping) throw RelayDisconnected("the relay is stopping");
      const auto conn = ca_connection.find(ca_id);
      if (conn == ca_connection.end()) throw RelayNotConnected(ca_id + " is not connected");
      key = Key{conn->second, request_id};
      if (waiters.contains(key)) throw ValueError("request_id " + request_id + " is already waiting");
      waiters.emplace(key, waiter);
    }
    // The sessions may be touched only on the loop thread, so the actual sending is posted there.
    // The link can have closed by then, in which case the waiter is marked gone.
    asio::post(ioc, [self = shared_from_this(), key, waiter, text = dump_compact(request)]() mutable {
      const auto session = self->sessions.find(key.first);
      if (session != self->sessions.end() && session->second->open) {
        session->second->send(std::move(text));
        return;
      }
      {
        std::lock_guard lock(self->mutex);
        waiter->gone = true;
      }
      self->cv.notify_all();
    });
    std::unique_lock lock(mutex);
    // One condition variable serves all callers, so each wake-up has to check whether this waiter
    // is the one that changed.
    cv.wait_for(lock, timeout, [&] { return waiter->reply.has_value() || waiter->gone; });
    // Done on success, loss and time-out alike, with the lock held, so the request_id can be used
    // again.
    waiters.erase(key);
    // Tested before gone, so an answer that arrived just before the link closed is still
    // delivered.
    if (waiter->reply) return std::move(*waiter->reply);
    if (waiter->gone) throw RelayDisconnected(ca_id + " went away before it answered");
    throw RelayTimeout(ca_id + " did not answer " + request_id + " in time");
  }

  // ---- admin endpoint ----

  static Json error_body(const std::string& message) {
    Json body = Json::object();
    body["error"] = message;
    return body;
  }

  static void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump_compact(body) + "\n", "application/json");
  }

  // Runs the call and turns its outcome into one HTTP answer. The first matching handler wins, so
  // the general std::exception has to stay last.
  void answer_admin(httplib::Response& res, const std::function<Json()>& call) {
    try {
      reply_json(res, 200, call());
    } catch (const RelayNotConnected& e) {
      reply_json(res, 404, error_body(e.what()));
    } catch (const RelayTimeout& e) {
      reply_json(res, 504, error_body(e.what()));
    } catch (const RelayDisconnected& e) {
      reply_json(res, 502, error_body(e.what()));
    } catch (const ValueError& e) {
      reply_json(res, 400, error_body(e.what()));
    } catch (const Json::exception& e) {
      reply_json(res, 400, error_body(e.what()));
    } catch (const std::exception& e) {
      reply_json(res, 500, error_body(e.what()));
    }
  }

  // Must stay the first member: the initializers of acceptor and routes read from ioc and options,
  // and members are built in the order they are declared.
  RelayOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t ws_port = 0;
  std::uint16_t admin_port = 0;
  httplib::Server admin;
  std::thread loop_thread;
  std::thread admin_thread;

  // Loop thread only.
  int next_connection = 0;
  std::map<int, std::shared_ptr<Session>> sessions;
  std::map<Key, Relayed> relayed;  // by (connection of the CA asked, request_id)

  // Under `mutex`.
  mutable std::mutex mutex;
  // Shared by all waiting callers, so it is signalled with notify_all.
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, int> ca_connection;  // ca_id -> its newest connection with a hello
  std::map<Key, std::shared_ptr<Waiter>> waiters;
  std::map<std::string, std::string> routes;  // source ca_id -> its peer's ca_id
  RelayFaults faults;
  // The fixed seed makes injected faults repeatable even before set_faults is called.
  std::mt19937_64 rng{1};
  RelayStats counters;
};

// start is a separate step because it needs the shared_ptr made here.
DevRelay::DevRelay(RelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

// Blocks until the loop and admin threads have ended, and then up to two seconds more for the
// remaining handlers.
DevRelay::~DevRelay() { impl_->shutdown(); }

std::uint16_t DevRelay::port() const { return impl_->ws_port; }
std::uint16_t DevRelay::admin_port() const { return impl_->admin_port; }

std::string DevRelay::url() const {
  // Uses the bound port, so the address is usable even when port 0 was requested.
  return "ws://" + impl_->options.host + ":" + std::to_string(impl_->ws_port) +
         impl_->options.path;
}

std::vector<std::string> DevRelay::connected() const { return impl_->connected(); }

Json DevRelay::send(const std::string& ca_id, Json request, std::chrono::milliseconds timeout) {
  return impl_->send(ca_id, std::move(request), timeout);
}

void DevRelay::set_route(const std::string& from, const std::string& to) {
  impl_->set_route(from, to);
}

void DevRelay::set_faults(const RelayFaults& faults) { impl_->set_faults(faults); }

RelayStats DevRelay::stats() const { return impl_->stats(); }

}  // namespace ca_service::devgateway
