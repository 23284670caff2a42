/*
 * Tries one WebSocket connection to the gateway and reports how far it got. probe_handshake parses
 * the URL, builds the TLS context if needed and passes a plain or TLS stream to run_attempt, which
 * runs the attempt() coroutine on a private io_context under an overall time limit. Failed steps
 * and standard exceptions end up as error_kind and error in the outcome instead of reaching the
 * caller. The coroutine works on references to the stream, URL, settings and outcome, so these
 * must outlive the run.
 */
#include "ca_service/core/link/handshake_probe.h"

#include <chrono>
#include <exception>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ca_service/core/link/gateway_tls.h"
#include "ca_service/core/link/gateway_url.h"

namespace ca_service::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kFrameTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// Makes each awaited operation return its error code as a value instead of throwing, so every step
// can end the attempt through fail().
constexpr auto kProbeTuple = asio::as_tuple(asio::use_awaitable);

// Sorts by specific code first, then by category. A declined upgrade gives "WebSocketError", while
// a failed name lookup falls through to "ConnectionError".
std::string kind_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "TimeoutError";
  if (ec == asio::error::connection_refused) return "ConnectionRefusedError";
  if (ec.category() == asio::error::get_ssl_category()) return "SSLError";
  if (ec.category() == make_error_code(websocket::error::closed).category()) return "WebSocketError";
  return "ConnectionError";
}

template <class Next>
asio::awaitable<void> attempt(websocket::stream<Next>& ws, const GatewayUrl& url,
                              const HandshakeProbeSettings& s, HandshakeProbeOutcome& out) {
  auto fail = [&out](const boost::system::error_code& ec) {
    out.error_kind = kind_of(ec);
    out.error = ec.message();
  };
  auto& lowest = beast::get_lowest_layer(ws);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kProbeTuple);
  if (rec) co_return fail(rec);
  // One deadline spans both the TCP connect and the TLS handshake: a connect that takes 3 s leaves
  // 2 s for TLS.
  lowest.expires_after(kOpenTimeout);
  auto [cec, endpoint] = co_await lowest.async_connect(endpoints, kProbeTuple);
  if (cec) co_return fail(cec);
  // A plain stream has no TLS layer to call, so this must be decided at compile time. A
  // TlsSetupError thrown here reaches the completion handler in run_attempt.
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    prepare_gateway_tls_peer(ws.next_layer().native_handle(), url.host, !s.tls_insecure);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kProbeTuple);
    if (hec) co_return fail(hec);
  }
  // The WebSocket layer's own handshake time-out takes over from here; the old deadline would
  // otherwise still run and cut the upgrade short.
  lowest.expires_never();

  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kOpenTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const SecretString& token = s.token;
  // Runs while async_handshake builds the request, so the token it refers to must still be alive
  // then.
  ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& req) {
    if (!token.empty()) req.set("X-CA-Token", token.reveal());
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, url.host_header, url.target, kProbeTuple);
  // Only a declined upgrade has an HTTP status to report: a 401 answer sets http_status to 401 and
  // still counts as a failure.
  if (wec == websocket::error::upgrade_declined) out.http_status = static_cast<int>(response.result_int());
  if (wec) co_return fail(wec);

  // Without a hello, the probe succeeds on the upgrade alone; with one, the first message that
  // comes back is also required and is kept uninterpreted.
  if (s.hello) {
    ws.text(true);
    auto [sec, sent] = co_await ws.async_write(asio::buffer(*s.hello), kProbeTuple);
    if (sec) co_return fail(sec);
    beast::flat_buffer buffer;
    lowest.expires_after(kFrameTimeout);
    auto [fec, read] = co_await ws.async_read(buffer, kProbeTuple);
    if (fec) co_return fail(fec);
    out.frame = beast::buffers_to_string(buffer.data());
  }
  // Set before the close, so a slow or failed close cannot turn a success into a time-out in
  // run_attempt.
  out.ok = true;

  // The outcome is settled; the close is a courtesy to the gateway and its result is not asked.
  lowest.expires_after(kCloseTimeout);
  co_await ws.async_close(websocket::close_code::normal, kProbeTuple);
}

template <class Stream>
void run_attempt(asio::io_context& ioc, Stream& ws, const GatewayUrl& url, const HandshakeProbeSettings& s,
                 HandshakeProbeOutcome& out) {
  bool done = false;
  // The handler runs when the coroutine ends, with a null pointer if nothing was thrown; error
  // codes are already in the outcome by then.
  asio::co_spawn(ioc, attempt(ws, url, s, out), [&out, &done](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const TlsSetupError& tls) {
      out.error_kind = "TlsSetupError";
      out.error = tls.what();
    } catch (const std::exception& other) {
      out.error_kind = "Error";
      out.error = other.what();
    }
    out.ok = false;
  });
  // Each step has its own time-out; the margin covers name resolution, which has none.
  ioc.run_for(kOpenTimeout * 2 + kFrameTimeout + kCloseTimeout);
  // Reached with done unset when the limit (5 * 2 + 5 + 2 = 17 s) expires first. A result that is
  // already settled, such as a success still closing, is kept.
  if (!done && !out.ok && out.error_kind.empty()) {
    out.error_kind = "TimeoutError";
    out.error = "timed out opening the WebSocket connection";
  }
}

}  // namespace

HandshakeProbeOutcome probe_handshake(const HandshakeProbeSettings& settings) {
  HandshakeProbeOutcome out;
  GatewayUrl url;
  try {
    url = parse_gateway_url(settings.url);
  } catch (const std::exception& e) {
    out.error_kind = "ValueError";
    out.error = e.what();
    return out;
  }
  try {
    asio::io_context ioc;
    if (!url.tls) {
      websocket::stream<beast::tcp_stream> ws(ioc);
      run_attempt(ioc, ws, url, settings, out);
      return out;
    }
    GatewayTlsSettings tls;
    tls.insecure = settings.tls_insecure;
    tls.ca_file = settings.tls_ca_file;
    tls.fallback_ca_file = default_fallback_ca_bundle();
    SslCtx native;
    // Caught separately so that trust setup problems get their own kind, distinct from the general
    // "Error" below.
    try {
      native = make_gateway_tls_context(tls);
    } catch (const std::exception& e) {
      out.error_kind = "CABundleError";
      out.error = e.what();
      return out;
    }
    // The asio context takes over the SSL_CTX and frees it, so release() is needed to avoid a
    // double free.
    asio::ssl::context ctx(native.release());
    // Declared after ioc and ctx, which it uses, so that it is destroyed before them.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    run_attempt(ioc, ws, url, settings, out);
  } catch (const std::exception& e) {
    out.ok = false;
    out.error_kind = "Error";
    out.error = e.what();
  }
  return out;
}

}  // namespace ca_service::core
