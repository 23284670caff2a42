/*
 * Keeps one WebSocket link to the gateway open, reconnecting with a growing delay, and answers the
 * requests that arrive on it. A frame goes from read_loop through dispatch to a worker pool, where
 * serve runs the handler; the answer comes back through deliver and the outbox to the loop thread,
 * the only one that touches a connection. Connection ids tie an answer to the connection its
 * request came on. The CA's own blocking requests post their payload to the loop and wait on a
 * Waiter that the matching response finishes. run() occupies its caller's thread until stop() ends
 * the loop.
 */
#include "ca_service/core/link/ws_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/core/link/gateway_tls.h"
#include "ca_service/core/link/gateway_url.h"
#include "ca_service/core/link/ws_connection.h"
#include "ca_service/core/worker_pool.h"

#ifndef CA_SERVICE_PACKAGE_VERSION
#define CA_SERVICE_PACKAGE_VERSION "unknown"
#endif

namespace ca_service::core {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::ConnectionLost;
using asio::awaitable;
using asio::use_awaitable;
// Waiting with this token yields the error code as a value instead of throwing, so a cancelled
// delay timer resumes connection_loop normally.
const auto kClientTuple = asio::as_tuple(use_awaitable);

constexpr const char* kLoggerName = "ca_service.core.ws_client";
// Deeper JSON is refused before parsing: every later consumer (signature canonicalisation,
// ledger payloads) walks values recursively.
constexpr int kMaxJsonDepth = 64;
constexpr std::size_t kMaxQuotedMessage = 256;

// The placeholder takes the HTTP status of the refused upgrade, 401 or 403.
constexpr const char* kTokenRejected =
    "unauthorized (HTTP {}) \u2014 the gateway rejected the CA token (X-CA-Token); it does not "
    "match the gateway's [ca].token. Set the SAME token on both sides.";

auto client_log() { return get_logger(kLoggerName); }

// The attempt ended on our side (stop() or a reload) before it was connected.
struct Cancelled {};

// A failure of the conversation itself (bad hello answer, undispatchable frame).
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  // i counts bytes and n counts characters. For the bytes 61 c3 a9 62 and a count of 2, i goes to
  // 1, then to 2 and over the continuation byte to 3, so the first three bytes are returned.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    // The first byte is taken whatever it is, so the loop moves on even when malformed text begins
    // with a continuation byte.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string shorten(std::string text) {
  // The limit is tested in bytes but the cut is made in characters, so no multibyte sequence is
  // split and the kept part may be longer than 256 bytes.
  if (text.size() > kMaxQuotedMessage) {
    text = utf8_prefix(text, kMaxQuotedMessage) + "...";
  }
  return text;
}

// A JSON value as it appears in log lines: text as itself, anything else as compact JSON.
std::string id_text(const Json* value) {
  // Null stands for a field that was absent from the message.
  if (value == nullptr) return "None";
  if (value->is_string()) return value->get<std::string>();
  return dump_compact(*value);
}

// The environment value, trimmed, wins over the built-in one; a value of nothing but whitespace
// counts as not set.
std::string app_version() {
  if (const char* env = std::getenv("CA_APP_VERSION"); env != nullptr) {
    std::string v = env;
    const auto first = v.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) {
      const auto last = v.find_last_not_of(" \t\r\n\f\v");
      // Both positions are inclusive, hence the + 1: for " 2.1\n" first is 1 and last is 3, which
      // gives the three characters "2.1".
      return v.substr(first, last - first + 1);
    }
  }
  const std::string package = CA_SERVICE_PACKAGE_VERSION;
  return package.empty() ? "unknown" : package;
}

// A caller of request_perm_* waiting for its answer.
struct Waiter {
  // Guards the fields below until done is true. After that finish() changes nothing more, so
  // request() may read answer and error without the lock.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<Json> answer;
  std::string error;

  void finish(std::optional<Json> value, std::string why) {
    {
      std::lock_guard lock(mutex);
      // The first result wins: an answer that arrives after the caller gave up, or a second
      // answer, is discarded here.
      if (done) return;
      done = true;
      answer = std::move(value);
      error = std::move(why);
    }
    // Notified after the lock is released, so the woken caller does not run straight into a held
    // mutex.
    cv.notify_all();
  }
};

// dispatch settles ping and perm_response on the loop thread and hands the other kinds to a pool.
enum class RouteKind { sign, identity, perm_request, perm_response, ping };

// The handler pointers refer into settings.handlers, and worker tasks keep references to the
// routes themselves. Neither may be changed or moved once the constructor is done.
struct Route {
  RouteKind kind;
  const GatewayHandler* handler = nullptr;
  std::string response_type;
  std::string perm_kind;  // "command", "ACK", ... for log lines
  int table = -1;         // waiting-request table of a response type
  const GatewayDeferredHandler* deferred = nullptr;  // used instead of `handler` when set
};

// The position is the table number used in build_routes, in `waiting` and by the request_perm_*
// calls; the order must stay the same in all of them.
constexpr std::array<const char*, 3> kTableKinds = {"ACK", "query", "snapshot"};
constexpr std::array<const char*, 3> kTableResponses = {"perm_ack_response", "perm_query_response",
                                                        "perm_snapshot_response"};

// Counts replies still owed; the destructor waits until none is.
class OwedCounter {
 public:
  OwedCounter() = default;
  OwedCounter(const OwedCounter&) = delete;
  OwedCounter& operator=(const OwedCounter&) = delete;
  ~OwedCounter() {
    std::unique_lock lock(mutex_);
    // Whoever calls acquire() must still reach release(), or destruction never finishes.
    none_.wait(lock, [this] { return count_ == 0; });
  }
  void acquire() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    // Notified while the lock is held: the waiting destructor cannot return, and so destroy the
    // condition variable, before this call is over.
    if (--count_ == 0) none_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t count_ = 0;
};

}  // namespace

// State is divided by thread. The routes, connections and waiting tables belong to the loop, while
// whatever other threads touch is atomic or has a mutex. Members are destroyed in reverse order of
// declaration, and shutdown relies on that, so moving one can break it.
struct GatewayWSClient::Impl {
  // What one connection attempt needs, replaced as a whole under `mutex` so that an attempt never
  // mixes old and new values.
  struct Credentials {
    std::string url;
    SecretString token;
    std::string ca_id;
    GatewayTlsSettings tls;
  };

  // settings is declared before the pools and is therefore already filled when their sizes are
  // read from it.
  explicit Impl(GatewayWSClientSettings s)
      : settings(std::move(s)),
        delay_timer(ioc),
        pool(settings.max_workers, kLoggerName),
        sign_pool(settings.max_sign_workers, kLoggerName) {
    credentials.url = settings.url;
    credentials.token = settings.token;
    credentials.ca_id = settings.ca_id;
    // An empty fallback path selects the default bundle. Later credential updates leave that field
    // as it is set here.
    credentials.tls = GatewayTlsSettings{settings.tls_insecure, settings.tls_ca_file,
                                         settings.tls_cert_file, settings.tls_key_file,
                                         settings.tls_fallback_ca_file.empty()
                                             ? default_fallback_ca_bundle()
                                             : settings.tls_fallback_ca_file};
    settings.token.clear();  // the live copy is in `credentials`
    build_routes();
  }

  // Fills the table that dispatch looks message types up in. Apart from ping, a type gets a route
  // only when its handler is installed.
  void build_routes() {
    const auto& h = settings.handlers;
    // Either form of sign handler will do; with neither, the constructor throws and no client
    // comes into being.
    if (!h.sign && !h.sign_deferred) throw ValueError("GatewayWSClient needs a sign handler");
    routes["ca_sign_request"] = Route{RouteKind::sign, &h.sign, "ca_sign_response"};
    // serve_signed looks at deferred first, so the plain sign handler may be empty when this is
    // set.
    if (h.sign_deferred) routes["ca_sign_request"].deferred = &h.sign_deferred;
    if (h.identity_check) {
      routes["identity_cert_validate_request"] =
          Route{RouteKind::identity, &h.identity_check, "identity_cert_validate_response"};
    }
    // The last column is the waiting table for requests the CA sends itself, or -1 where it sends
    // none of that kind.
    const std::array<std::tuple<const GatewayHandler*, const char*, const char*, int>, 5> perm = {{
        {&h.perm_command, "perm_command", "command", -1},
        {&h.perm_ack, "perm_ack", "ACK", 0},
        {&h.perm_query, "perm_query", "query", 1},
        {&h.perm_control, "perm_control", "control", -1},
        {&h.perm_snapshot, "perm_snapshot", "snapshot", 2},
    }};
    for (const auto& [handler, stem, kind, table] : perm) {
      if (!*handler) continue;
      const std::string base = stem;
      routes[base + "_request"] =
          Route{RouteKind::perm_request, handler, base + "_response", kind, -1};
      // With a perm_ack handler, for example, perm_ack_request leads to the handler and
      // perm_ack_response to table 0. Without the handler neither type has a route.
      if (table >= 0) {
        routes[base + "_response"] = Route{RouteKind::perm_response, nullptr, "", kind, table};
      }
    }
    routes["ping"] = Route{RouteKind::ping};
  }

  void set_last_error(std::string text) {
    std::lock_guard lock(mutex);
    last_error = std::move(text);
  }

  // Returns a copy, so the lock is not held while an attempt is suspended.
  Credentials current_credentials() {
    std::lock_guard lock(mutex);
    return credentials;
  }

  // The delay is in seconds, and fractions of a millisecond are cut off: 1.5 becomes 1500 ms. A
  // reconnect_wait hook replaces the conversion altogether.
  std::chrono::milliseconds wait_time(double delay) const {
    if (settings.reconnect_wait) return settings.reconnect_wait(delay);
    return std::chrono::milliseconds(static_cast<std::int64_t>(delay * 1000.0));
  }

  // --- the connection loop (loop thread) ---

  awaitable<void> connection_loop() {
    double delay = settings.reconnect_delay;
    while (!stopped) {
      const Credentials creds = current_credentials();
      client_log()->info("Connecting to Gateway at {}", creds.url);
      // One successful handshake resets the delay, however the connection ended afterwards.
      if (co_await attempt(creds)) delay = settings.reconnect_delay;
      if (stopped) break;
      client_log()->info("Reconnecting in {:.1f}s...", delay);
      delay_timer.expires_after(wait_time(delay));
      // stop() sets the flag before it posts the cancel. Either the check above sees the flag, or
      // the cancel finds this wait pending and ends it early.
      co_await delay_timer.async_wait(kClientTuple);
      // Grown after the wait, so the first retry uses the plain delay. Starting from 2 s with a
      // limit of 4 s, the waits are 2, 3, 4 and 4 s.
      delay = std::min(delay * 1.5, settings.max_reconnect_delay);
    }
    client_log()->info("WS client stopped");
  }

  // One connection from connect to end. True when its handshake succeeded.
  awaitable<bool> attempt(const Credentials& creds) {
    bool handshaken = false;
    std::shared_ptr<Connection> conn;
    // clean records no error, lost is a failure of the transport or its TLS setup, and unexpected
    // is everything else, such as a bad hello answer.
    enum class End { clean, lost, unexpected } end = End::clean;
    std::string error;
    try {
      // URL parsing and TLS setup stand inside the try, so an exception from either is recorded as
      // the last error and the attempt is repeated after the delay.
      const GatewayUrl url = parse_gateway_url(creds.url);
      SslCtx ctx;
      if (url.tls) ctx = make_gateway_tls_context(creds.tls);
      // Ids start at 1, which leaves 0 free to mean "no connection" in live_connection.
      const std::uint64_t id = next_connection_id++;
      conn = detail::make_ws_connection(ioc, id, url.tls, std::move(ctx), !creds.tls.insecure,
                                        settings.max_outbound_queue_bytes);
      // stop() cuts whichever connection it finds; these checks cover the moments between.
      attempt_conn = conn;
      if (stopped) throw Cancelled();
      co_await conn->open(url, creds.token);
      attempt_conn.reset();
      // Published before the hello so that stop() or a reload can close the connection during the
      // handshake. request() also checks `connected`, which is set only afterwards.
      current = conn;
      live_connection = id;
      if (stopped) throw Cancelled();
      co_await handshake(conn, creds.ca_id);
      if (stopped) throw Cancelled();
      handshaken = true;
      connected = true;
      set_last_error("");
      if (settings.on_connected) {
        // An exception from the callback is logged and goes no further; otherwise it would end a
        // working connection.
        try {
          settings.on_connected();
        } catch (const std::exception& e) {
          client_log()->error("on_connected callback error: {}", e.what());
        }
      }
      client_log()->info("Connected to Gateway \u2014 awaiting sign requests");
      // Started only now because the handshake has its own timeout.
      conn->start_keepalive(settings.ping_interval, settings.pong_timeout);
      // Returns when the connection is closed in an orderly way, which leaves `end` at clean; a
      // broken connection arrives as ConnectionLost.
      co_await read_loop(conn);
    } catch (const Cancelled&) {
      end = End::clean;
    } catch (const ConnectionLost& e) {
      end = End::lost;
      // The connection's own note of why it broke comes before the exception's text. conn is null
      // when the failure came before it was made.
      error = conn && !conn->broken_reason().empty() ? conn->broken_reason() : e.what();
    } catch (const TlsSetupError& e) {
      end = End::lost;
      error = e.what();
    } catch (const std::exception& e) {
      end = End::unexpected;
      error = e.what();
    }
    // After stop() an error is just the result of cutting the connection, so it is neither logged
    // nor kept.
    if (!stopped) {
      if (end == End::lost) {
        const int status = conn ? conn->http_status() : 0;
        // A refused upgrade with one of these codes replaces the transport's text with advice
        // about the token; other failures keep their own text.
        if (status == 401 || status == 403) {
          const std::string text = fmt::format(kTokenRejected, status);
          set_last_error(text);
          client_log()->error("Gateway rejected CA auth: {}", text);
        } else {
          set_last_error("connection lost: " + error);
          client_log()->warn("WS connection lost: {}", error);
        }
      } else if (end == End::unexpected) {
        set_last_error("unexpected error: " + error);
        client_log()->error("Unexpected WS error: {}", error);
      }
    }
    // Both values are cleared before the callback below, which therefore sees is_connected() as
    // false. Requests still queued in the pools then fail the id check in serve and are skipped.
    connected = false;
    live_connection = 0;
    if (conn) conn->abort();
    current.reset();
    attempt_conn.reset();
    // Runs after each attempt, including those that never connected, so calls need not pair up
    // with on_connected.
    if (settings.on_disconnected) {
      try {
        settings.on_disconnected();
      } catch (const std::exception& e) {
        client_log()->error("on_disconnected callback error: {}", e.what());
      }
    }
    co_return handshaken;
  }

  // Sends the hello and accepts nothing but ca_hello_ack as the first frame. conn is taken by
  // value, which keeps the connection alive while the coroutine is suspended.
  awaitable<void> handshake(std::shared_ptr<Connection> conn, const std::string& ca_id) {
    Json roots = Json::array();
    if (settings.root_certs_getter) {
      // Root certificates are optional in the hello: after a failure it goes out with those
      // collected so far, possibly none.
      try {
        for (const auto& encoding : settings.root_certs_getter()) {
          roots.push_back(base64_encode(encoding));
        }
      } catch (const std::exception& e) {
        client_log()->warn("Failed to get root certs for hello: {}", e.what());
      }
    }
    Json hello = Json::object();
    hello["type"] = "ca_hello";
    hello["ca_id"] = ca_id;
    hello["fingerprint"] = settings.ca_fingerprint;
    hello["version"] = app_version();
    hello["ssh_public_key_b64"] =
        settings.ca_pub_ssh_bytes.empty() ? "" : base64_encode(settings.ca_pub_ssh_bytes);
    hello["ssh_key_type"] = settings.ca_key_type;
    hello["root_certs"] = std::move(roots);
    hello["capabilities"] = CA_CAPABILITIES;
    conn->send(dump_default(hello));

    // On the heap because the timer's callback can still run after this coroutine has ended.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ioc);
    timer.expires_after(settings.handshake_timeout);
    timer.async_wait([conn, timed_out](boost::system::error_code ec) {
      // An error code means the timer was cancelled, so only a real expiry cuts the connection.
      if (!ec) {
        *timed_out = true;
        // The abort makes the pending read fail. The flag, already set, lets the catch below
        // report a timeout instead of a lost connection.
        conn->abort();
      }
    });
    std::optional<std::string> frame;
    try {
      frame = co_await conn->read();
    } catch (const ConnectionLost&) {
      if (*timed_out) throw LinkError("handshake timeout: no ca_hello_ack");
      throw;
    }
    timer.cancel();
    // No frame means an orderly close; closed_by_us tells our own from the gateway's.
    if (!frame) {
      // Our own close (stop, reload) ends the attempt normally.
      if (conn->closed_by_us()) throw Cancelled();
      throw ConnectionLost("connection closed by the gateway before ca_hello_ack");
    }
    if (nests_deeper_than(*frame, kMaxJsonDepth)) {
      throw LinkError("unexpected handshake response: JSON nested too deeply");
    }
    const Json answer = parse_json(*frame);
    // is_object comes first, so an answer that is an array or a bare string leaves type null and
    // is refused below.
    const Json* type = answer.is_object() && answer.contains("type") ? &answer["type"] : nullptr;
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "ca_hello_ack") {
      throw LinkError("unexpected handshake response: " + shorten(dump_default(answer)));
    }
  }

  awaitable<void> read_loop(std::shared_ptr<Connection> conn) {
    for (;;) {
      std::optional<std::string> frame = co_await conn->read();
      if (!frame) co_return;
      dispatch(conn, *frame);
    }
  }

  // Runs on the loop thread. Unparsable or too deeply nested text costs only that frame and an
  // unknown type is ignored, but valid JSON that is not an object throws and ends the connection.
  void dispatch(const std::shared_ptr<Connection>& conn, const std::string& frame) {
    if (nests_deeper_than(frame, kMaxJsonDepth)) {
      client_log()->error("Invalid JSON from gateway: nested deeper than {} levels", kMaxJsonDepth);
      return;
    }
    // Read as a document: the gateway signature check needs the exact digits of big integers.
    std::shared_ptr<const JsonDocument> doc;
    try {
      doc = std::make_shared<const JsonDocument>(JsonDocument::parse(frame));
    } catch (const ValueError& e) {
      std::string_view why = e.what();
      // The prefix is 14 characters long and would repeat what the log line already says.
      if (why.starts_with("invalid JSON: ")) why.remove_prefix(14);
      client_log()->error("Invalid JSON from gateway: {}", why);
      return;
    }
    const Json& msg = doc->value();
    if (!msg.is_object()) {
      throw LinkError("message from gateway is not a JSON object: " + shorten(dump_default(msg)));
    }
    const auto type_it = msg.find("type");
    const Json* type = type_it == msg.end() ? nullptr : &*type_it;
    const auto route_it =
        type != nullptr && type->is_string() ? routes.find(type->get<std::string>()) : routes.end();
    // A missing type, or one that is not text, ends up here as well; id_text prints a missing one
    // as None.
    if (route_it == routes.end()) {
      client_log()->debug("Ignoring unknown message type: {}", id_text(type));
      return;
    }
    const Route& route = route_it->second;
    switch (route.kind) {
      case RouteKind::ping:
        // Answered directly on the loop thread, so busy handlers do not delay the pong.
        conn->send(R"({"type": "pong"})");
        return;
      case RouteKind::perm_response:
        resolve(route.table, msg);
        return;
      default: {
        WorkerPool& workers = route.kind == RouteKind::sign ? sign_pool : pool;
        // The task takes over doc. msg refers into it and must not be used after this line.
        workers.submit([this, &route, id = conn->id, doc = std::move(doc)] { serve(route, id, *doc); });
        return;
      }
    }
  }

  // --- request tasks (worker threads) ---

  void serve(const Route& route, std::uint64_t conn_id, const JsonDocument& doc) {
    // Only saves work. A connection that ends after this check is dealt with in send_outbox, which
    // drops the answer.
    if (conn_id != live_connection) {
      // Its answer could only be dropped, and its work would hold back the requests of the next
      // connection, where the gateway asks again.
      client_log()->debug("Skipping a request of a closed gateway connection");
      return;
    }
    if (route.kind == RouteKind::perm_request) {
      serve_perm(route, conn_id, doc.value());
    } else {
      serve_signed(route, conn_id, doc);
    }
  }

  // Sign requests and identity checks: gateway signature first, then the handler.
  void serve_signed(const Route& route, std::uint64_t conn_id, const JsonDocument& doc) {
    // The hot path: a request's lines leave in one write, before its answer is queued (see
    // deliver()). Permission requests, which can wait seconds on the standby, log line by line.
    const LogBatch batch;
    const Json& msg = doc.value();
    const bool sign = route.kind == RouteKind::sign;
    const auto rid = msg.find("request_id");
    // A request without an id is still served, and its answer carries "unknown".
    Json request_id = "unknown";
    if (rid != msg.end()) {
      if (!rid->is_string()) {
        // No text id means no label for the signature check; answer so the gateway sees why.
        client_log()->warn("Refusing {} with a request_id that is not text",
                       sign ? "ca_sign_request" : "identity_cert_validate_request");
        // The id goes back exactly as it came, whatever its JSON type, so the gateway can match
        // the refusal.
        deliver(conn_id, failure_answer(route, *rid, "request_id must be text"), "");
        return;
      }
      request_id = *rid;
    }
    const std::string id = request_id.get<std::string>();
    // A label made of the kind and the first 8 characters of the id: a sign request "a1b2c3d4e5"
    // gives "ca-sign:a1b2c3d4".
    const std::string context = (sign ? "ca-sign:" : "ca-cert:") + utf8_prefix(id, 8);
    if (!gateway_signature_ok(doc, context)) {
      deliver(conn_id, failure_answer(route, request_id, "gateway signature verification failed"),
              "");
      return;
    }
    if (route.deferred != nullptr) {
      serve_deferred(route, conn_id, msg, request_id);
      return;
    }
    try {
      // The try covers the handler and the building of its answer, so an answer that is not an
      // object is reported like a handler that threw.
      answer_signed(route, conn_id, (*route.handler)(msg), request_id);
    } catch (const std::exception& e) {
      handler_failed(route, conn_id, request_id, e.what());
    }
  }

  // A deferred handler's request: the reply may come from any thread, now or later, and is
  // answered once; the client is not destroyed while a reply is owed (see owed_replies).
  void serve_deferred(const Route& route, std::uint64_t conn_id, const Json& msg,
                      const Json& request_id) {
    // Shared by all copies of one reply function. When the last copy goes unused, the destructor
    // answers with a failure, so the gateway is not left waiting for a reply nobody can give any
    // more.
    struct Owed {
      Owed(Impl* i, const Route* r, std::uint64_t c, Json id)
          : impl(i), route(r), conn_id(c), request_id(std::move(id)) {
        // Keeps Impl alive for as long as a copy of the reply exists, which is what makes the raw
        // pointers here usable.
        impl->owed_replies.acquire();
      }
      Owed(const Owed&) = delete;
      Owed& operator=(const Owed&) = delete;
      Impl* impl;
      const Route* route;
      std::uint64_t conn_id;
      Json request_id;
      // Copies of the reply may be called from several threads at once; exchange lets exactly one
      // of them answer.
      std::atomic<bool> answered{false};
      ~Owed() {
        if (!answered) {
          try {
            impl->handler_failed(*route, conn_id, request_id, "the handler gave no answer");
          } catch (const std::exception&) {
          }
        }
        // Must stay last: once the count drops, Impl may be destroyed.
        impl->owed_replies.release();
      }
    };
    // This local reference lasts until the function returns, so the "no answer" failure cannot be
    // sent while the handler is still being called.
    const auto owed = std::make_shared<Owed>(this, &route, conn_id, request_id);
    const GatewayReply reply = [owed](Json answer) noexcept {
      if (owed->answered.exchange(true)) return;
      try {
        // The inner try turns an unusable answer into a failure answer. The outer one catches a
        // failure to send even that, since nothing may escape a noexcept function.
        try {
          owed->impl->answer_signed(*owed->route, owed->conn_id, answer, owed->request_id);
        } catch (const std::exception& e) {
          owed->impl->handler_failed(*owed->route, owed->conn_id, owed->request_id, e.what());
        }
      } catch (const std::exception& e) {
        client_log()->error("Answer lost: {}", e.what());
      }
    };
    try {
      (*route.deferred)(msg, reply);
    } catch (const std::exception& e) {
      // A handler that replies and then throws has already been answered; the reply stands and the
      // exception is dropped.
      if (!owed->answered.exchange(true)) handler_failed(route, conn_id, request_id, e.what());
    }
  }

  // Only prepares the "sent" line. send_outbox writes it once the answer has really been passed to
  // the connection, so a dropped answer is not logged as sent.
  void answer_signed(const Route& route, std::uint64_t conn_id, const Json& answer,
                     const Json& request_id) {
    const Json complete = with_envelope(answer, route.response_type, request_id);
    std::string text = dump_default(complete);
    const std::string id = request_id.get<std::string>();
    std::string line =
        route.kind == RouteKind::sign
            ? fmt::format("Sign response sent for {}", id)
            : fmt::format("Identity cert verdict sent for {}: valid={}", id,
                          complete.contains("valid") ? dump_compact(complete["valid"]) : "None");
    deliver(conn_id, std::move(text), std::move(line));
  }

  void handler_failed(const Route& route, std::uint64_t conn_id, const Json& request_id,
                      const std::string& why) {
    const std::string id = request_id.get<std::string>();
    if (route.kind == RouteKind::sign) {
      client_log()->error("Sign handler error for {}: {}", id, why);
      deliver(conn_id, failure_answer(route, request_id, "sign handler error: " + why), "");
    } else {
      client_log()->error("Cert validate handler error for {}: {}", id, why);
      deliver(conn_id, failure_answer(route, request_id, "cert validate handler error: " + why),
              "");
    }
  }

  void serve_perm(const Route& route, std::uint64_t conn_id, const Json& msg) {
    const auto rid = msg.find("request_id");
    // An id of any JSON type is returned unchanged, and a missing one becomes an empty string.
    const Json request_id = rid == msg.end() ? Json("") : *rid;
    const std::string id = id_text(&request_id);
    try {
      const Json answer = (*route.handler)(msg);
      std::string text = dump_default(with_envelope(answer, route.response_type, request_id));
      // Only commands get a "sent" line; an empty string tells send_outbox to log nothing.
      std::string line = route.perm_kind == "command"
                             ? fmt::format("Permission command response sent for {}", id)
                             : std::string();
      deliver(conn_id, std::move(text), std::move(line));
    } catch (const std::exception& e) {
      client_log()->error("Permission {} handler error for {}: {}", route.perm_kind, id, e.what());
      Json answer = Json::object();
      answer["type"] = route.response_type;
      answer["request_id"] = request_id;
      // The gateway learns just this status; the handler's error text stays in the log.
      answer["status"] = "not_accepting";
      deliver(conn_id, dump_default(answer), "");
    }
  }

  bool gateway_signature_ok(const JsonDocument& doc, const std::string& context) {
    if (!settings.gateway_sig_check) {
      if (doc.value().contains("gateway_sig")) {
        client_log()->warn(
            "[{}] received signed payload but no gateway verifier configured \u2014 accepting "
            "unverified",
            context);
      }
      return true;
    }
    // An exception from the check counts as a refusal. It is logged here, and the caller sends the
    // failure answer.
    try {
      return settings.gateway_sig_check(doc, context);
    } catch (const std::exception& e) {
      client_log()->error("[{}] gateway sig verify FAILED: {}", context, e.what());
      return false;
    }
  }

  // The two kinds report failure differently: a sign answer has `error`, an identity answer has
  // valid=false and `reason`.
  static std::string failure_answer(const Route& route, const Json& request_id,
                                    const std::string& why) {
    Json answer = Json::object();
    answer["type"] = route.response_type;
    answer["request_id"] = request_id;
    if (route.kind == RouteKind::sign) {
      answer["error"] = why;
    } else {
      answer["valid"] = false;
      answer["reason"] = why;
    }
    return dump_default(answer);
  }

  // The handler's answer with `type` and `request_id` first, filled in when missing.
  static Json with_envelope(const Json& answer, const std::string& type, const Json& request_id) {
    if (!answer.is_object()) throw ValueError("handler answered with a value that is not an object");
    // An answer that already has both fields goes out untouched, in the handler's own order.
    if (answer.contains("type") && answer.contains("request_id")) return answer;
    Json out = Json::object();
    // The handler's own values win over the defaults. For an identity request "r1", {"valid":true}
    // becomes type, request_id "r1", then valid.
    out["type"] = answer.contains("type") ? answer["type"] : Json(type);
    out["request_id"] = answer.contains("request_id") ? answer["request_id"] : request_id;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      if (it.key() != "type" && it.key() != "request_id") out[it.key()] = it.value();
    }
    return out;
  }

  // Hands an answer to the loop; it goes out on the connection the request came on, or is
  // dropped when that connection has ended (a new connection never gets an old answer). Answers
  // leave in the order they were handed on. The answer is handed on once the caller's log lines
  // are written, so a request's own lines come before its "sent" line; under an open LogBatch
  // that is when the batch ends, and the client outlives the wait (it counts as an owed reply).
  void deliver(std::uint64_t conn_id, std::string text, std::string sent_line) {
    // Counted before the callback is handed over, because it may run after this function has
    // returned.
    owed_replies.acquire();
    try {
      LogBatch::after_lines([this, conn_id, text = std::move(text),
                             sent_line = std::move(sent_line)]() mutable noexcept {
        try {
          hand_on(conn_id, std::move(text), std::move(sent_line));
        } catch (const std::exception& e) {
          client_log()->error("Answer lost: {}", e.what());
        }
        // Last step of the callback: after it nothing may touch this object.
        owed_replies.release();
      });
    } catch (...) {
      // The callback was not taken over and will not release the count, so it is given back here;
      // otherwise the destructor would wait for ever.
      owed_replies.release();
      throw;
    }
  }

  void hand_on(std::uint64_t conn_id, std::string text, std::string sent_line) {
    bool first = false;
    {
      const std::lock_guard lock(outbox_mutex);
      // Tested under the same lock as the push. Once send_outbox has emptied the queue, the next
      // answer finds it empty and posts a new wake-up, so none is left behind.
      first = outbox.empty();
      outbox.push_back(Outgoing{conn_id, std::move(text), std::move(sent_line)});
    }
    // One wake-up of the loop per burst: answers handed on before it runs go with it.
    if (first) asio::post(ioc, [this] { send_outbox(); });
  }

  // Loop thread: sends every answer handed on so far, with their "sent" lines in one write.
  void send_outbox() {
    std::vector<Outgoing> burst;
    {
      const std::lock_guard lock(outbox_mutex);
      // The swap keeps the lock short: workers can hand on further answers while this burst is
      // being sent.
      burst.swap(outbox);
    }
    const LogBatch lines;
    for (Outgoing& answer : burst) {
      // An answer to a request from connection 3 is dropped when connection 4 is current, and also
      // when 3 is still there but closing.
      if (current && current->id == answer.conn_id && !current->closing()) {
        current->send(std::move(answer.text));
        if (!answer.sent_line.empty()) client_log()->info("{}", answer.sent_line);
      } else {
        client_log()->warn("Answer dropped: the gateway connection it belongs to has closed");
      }
    }
  }

  // --- the CA's own correlated requests ---

  void resolve(int table, const Json& msg) {
    const auto rid = msg.find("request_id");
    if (rid != msg.end() && rid->is_string()) {
      auto& pending = waiting[static_cast<std::size_t>(table)];
      if (auto it = pending.find(rid->get<std::string>()); it != pending.end()) {
        // Copied before the erase, which destroys the table's own reference.
        auto waiter = it->second;
        pending.erase(it);
        waiter->finish(msg, "");
        return;
      }
    }
    // Answers that come after their caller timed out land here, as do those whose id is missing or
    // not text.
    client_log()->debug("Ignoring stale {} for {}", kTableResponses[static_cast<std::size_t>(table)],
                    id_text(rid == msg.end() ? nullptr : &*rid));
  }

  // Blocks the calling thread until the response, a refusal or the timeout. All three tables share
  // this path.
  Json request(int table, const Json& payload, std::chrono::duration<double> timeout) {
    const char* kind = kTableKinds[static_cast<std::size_t>(table)];
    // Waiting on the loop thread would block the very thread that has to send the payload and read
    // the answer.
    if (ioc.get_executor().running_in_this_thread()) {
      throw std::logic_error("request_perm_* must not be called on the gateway link's thread");
    }
    const auto rid = payload.is_object() ? payload.find("request_id") : payload.end();
    if (!payload.is_object() || rid == payload.end() || !rid->is_string() ||
        rid->get<std::string>().empty()) {
      // Thrown as the same type as the other ways of getting no answer, so a caller can handle
      // them together.
      throw GatewayTimeout(fmt::format("permission {} request has no request_id", kind));
    }
    const std::string id = rid->get<std::string>();
    // Shared because the functions posted below can outlive this call.
    auto waiter = std::make_shared<Waiter>();
    asio::post(ioc, [this, table, id, payload, waiter, kind] {
      // Checked on the loop thread, where `current` cannot change in between. `connected` is
      // needed too, as `current` is already set during the handshake.
      if (!current || current->closing() || !connected) {
        waiter->finish(std::nullopt, fmt::format("permission {} transport is not connected", kind));
        return;
      }
      // Entered before the payload leaves, so the answer finds it. A second request with the same
      // id takes over the entry, and the first one then runs into its timeout.
      waiting[static_cast<std::size_t>(table)][id] = waiter;
      current->send(dump_default(payload));
    });
    std::unique_lock lock(waiter->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    const bool done = waiter->cv.wait_for(lock, timeout, [&] { return waiter->done; });
    // Must come before finish() below, which locks the same mutex.
    lock.unlock();
    // The entry leaves the table however the wait ended (a stale answer is then ignored).
    asio::post(ioc, [this, table, id, waiter] {
      auto& pending = waiting[static_cast<std::size_t>(table)];
      // Comparing the waiter as well as the id keeps an expired request from removing the entry of
      // a later one that uses the same id.
      if (auto it = pending.find(id); it != pending.end() && it->second == waiter) pending.erase(it);
    });
    // The result of the wait decides: an answer arriving just after it still counts as a timeout.
    if (!done) {
      waiter->finish(std::nullopt, "");
      throw GatewayTimeout(fmt::format("permission {} request {} got no answer within {}s", kind,
                                       id, timeout.count()));
    }
    // A text here means the payload was never sent. With no text, resolve() has filled in answer,
    // so it can be read below.
    if (!waiter->error.empty()) throw GatewayTimeout(waiter->error);
    return *waiter->answer;
  }

  // Declared first: everything below uses the loop and must go before it.
  asio::io_context ioc;
  GatewayWSClientSettings settings;

  mutable std::mutex mutex;  // guards credentials and last_error
  Credentials credentials;
  std::string last_error;
  // Set from any thread and not cleared again, so a stopped client cannot be run a second time.
  std::atomic<bool> stopped{false};
  // True from the accepted handshake to the end of the connection; stop() and a reload clear it
  // early, before the close has finished.
  std::atomic<bool> connected{false};
  // The id of the connection being served, 0 between connections. Set on the loop thread.
  std::atomic<std::uint64_t> live_connection{0};

  // Loop thread only.
  std::map<std::string, Route> routes;
  std::shared_ptr<Connection> current;       // after the upgrade
  std::shared_ptr<Connection> attempt_conn;  // while connecting, so stop() can cut it
  std::uint64_t next_connection_id = 1;
  asio::steady_timer delay_timer;
  // One map per table number, from request_id to the caller waiting for it.
  std::array<std::unordered_map<std::string, std::shared_ptr<Waiter>>, 3> waiting;

  // Answers handed on by any thread and not yet sent; a send_outbox is posted while it is not
  // empty. Guarded by outbox_mutex.
  struct Outgoing {
    std::uint64_t conn_id;
    std::string text;
    std::string sent_line;
  };
  std::mutex outbox_mutex;
  std::vector<Outgoing> outbox;

  // Replies that deferred handlers still owe, and answers waiting for their caller's log lines
  // (see deliver): destroyed after the pools, it waits for the rest.
  OwedCounter owed_replies;
  // Declared last, destroyed first: running handlers finish while the loop still exists. Sign
  // requests have a pool of their own, so that neither kind of request waits behind the other.
  WorkerPool pool;
  WorkerPool sign_pool;
};

GatewayWSClient::GatewayWSClient(GatewayWSClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

// run() must have returned by now: this neither wakes the loop nor waits for it. Waiting for
// running handlers and owed replies happens as the members of Impl are destroyed.
GatewayWSClient::~GatewayWSClient() { impl_->stopped = true; }

void GatewayWSClient::run() {
  Impl& impl = *impl_;
  asio::co_spawn(impl.ioc, impl.connection_loop(), [&impl](std::exception_ptr e) {
    // An exception that escapes connection_loop ends the client: it is logged, and the loop is
    // stopped just as after a normal end.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        client_log()->critical("WS client loop failed: {}", ex.what());
      }
    }
    // Ends run() even if timers or other work are still pending. Whatever is posted after this is
    // not executed.
    impl.ioc.stop();
  });
  impl.ioc.run();
}

// May be called from any thread and returns without waiting; the link has ended once run()
// returns.
void GatewayWSClient::stop() {
  Impl& impl = *impl_;
  impl.stopped = true;
  asio::post(impl.ioc, [&impl] {
    impl.delay_timer.cancel();
    impl.connected = false;
    // An established connection is closed in the orderly way, while one still being opened is
    // simply cut.
    if (impl.current) impl.current->close(detail::WS_CLOSE_NORMAL, "");
    if (impl.attempt_conn) impl.attempt_conn->abort();
  });
}

bool GatewayWSClient::is_connected() const { return impl_->connected; }

std::string GatewayWSClient::last_error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_error;
}

void GatewayWSClient::update_credentials_and_reconnect(std::string url, SecretString token,
                                                       std::string ca_id, bool tls_insecure,
                                                       std::string tls_ca_file,
                                                       std::string tls_cert_file,
                                                       std::string tls_key_file) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    // All fields change under one lock, so the next attempt reads a complete set. The fallback CA
    // file is not among them and stays.
    impl.credentials.url = std::move(url);
    impl.credentials.token = std::move(token);
    impl.credentials.ca_id = std::move(ca_id);
    impl.credentials.tls.insecure = tls_insecure;
    impl.credentials.tls.ca_file = std::move(tls_ca_file);
    impl.credentials.tls.cert_file = std::move(tls_cert_file);
    impl.credentials.tls.key_file = std::move(tls_key_file);
  }
  asio::post(impl.ioc, [&impl] {
    // With no open connection there is nothing to close, and the next attempt picks up the new
    // values. After a close, connection_loop reconnects with them once its usual delay is over.
    if (impl.current && !impl.current->closing()) {
      impl.connected = false;
      impl.current->close(detail::WS_CLOSE_NORMAL, "Hot-reload: Settings updated");
    }
  });
}

// Like its two siblings below, it throws GatewayTimeout when no answer comes and must not be
// called on the loop thread.
Json GatewayWSClient::request_perm_ack(const Json& payload, std::chrono::duration<double> timeout) {
  return impl_->request(0, payload, timeout);
}

Json GatewayWSClient::request_perm_query(const Json& payload,
                                         std::chrono::duration<double> timeout) {
  return impl_->request(1, payload, timeout);
}

Json GatewayWSClient::request_perm_snapshot(const Json& payload,
                                            std::chrono::duration<double> timeout) {
  return impl_->request(2, payload, timeout);
}

// fn runs on the thread inside run(). An exception that leaves it would come out of run() itself,
// so it has to handle its own.
void GatewayWSClient::post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

}  // namespace ca_service::core
