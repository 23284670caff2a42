// The control API's gateway connection test: one WebSocket opening handshake with the posted
// settings, closed at once. It runs on the request's thread with its own event loop, never
// touches the live gateway link and sends no message.

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ca_service/base/errors.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/link/gateway_tls.h"
#include "ca_service/core/link/gateway_url.h"

namespace ca_service::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Outcome {
  bool done = false;
  bool ok = false;
  int status = 0;  // the HTTP status of a refused upgrade
  std::string error;
};

template <class Next>
asio::awaitable<void> attempt(websocket::stream<Next>& ws, const core::GatewayUrl& url, bool verify,
                              const SecretString& token, Outcome& out) {
  auto fail = [&](const std::string& text) {
    out.error = text;
    out.done = true;
  };
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) co_return fail(rec.message());
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(kOpenTimeout);
  auto [cec, endpoint] = co_await lowest.async_connect(results, kTuple);
  if (cec) co_return fail(cec.message());
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    core::prepare_gateway_tls_peer(ws.next_layer().native_handle(), url.host, verify);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return fail(hec.message());
  }
  lowest.expires_never();

  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = kOpenTimeout;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& req) {
    if (!token.empty()) req.set("X-CA-Token", token.reveal());
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, url.host_header, url.target, kTuple);
  if (wec == websocket::error::upgrade_declined) {
    out.status = static_cast<int>(response.result_int());
    co_return fail("server rejected WebSocket connection: HTTP " + std::to_string(out.status));
  }
  if (wec) co_return fail(wec.message());

  out.ok = true;
  out.done = true;
  opt.handshake_timeout = kCloseTimeout;
  ws.set_option(opt);
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

template <class Stream>
Outcome run_attempt(asio::io_context& ioc, Stream& ws, const core::GatewayUrl& url, bool verify,
                    const SecretString& token) {
  Outcome out;
  asio::co_spawn(ioc, attempt(ws, url, verify, token, out), [&out](std::exception_ptr e) {
    if (!e || out.done) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      out.error = error.what();
    }
    out.done = true;
  });
  // Bounded by the opening and closing time-outs; the margin covers name resolution.
  ioc.run_for(kOpenTimeout * 2 + kCloseTimeout);
  if (!out.done) out.error = "timed out opening the WebSocket connection";
  return out;
}

Outcome try_handshake(const std::string& url_text, const SecretString& token, bool insecure,
                      const std::string& ca_file) {
  const core::GatewayUrl url = core::parse_gateway_url(url_text);
  asio::io_context ioc;
  if (!url.tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    return run_attempt(ioc, ws, url, false, token);
  }
  core::GatewayTlsSettings tls;
  tls.insecure = insecure;
  tls.ca_file = ca_file;
  tls.fallback_ca_file = core::default_fallback_ca_bundle();
  asio::ssl::context ctx(core::make_gateway_tls_context(tls).release());
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  return run_attempt(ioc, ws, url, !insecure, token);
}

bool bool_member(const Json& body, const char* name, bool fallback) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  return truth_value(*it);
}

std::string text_or(const Json& body, const char* name, const std::string& fallback) {
  return body.contains(name) && !body.at(name).is_null() ? text_member(body, name) : fallback;
}

}  // namespace

Reply settings_test_connection(ControlContext& ctx, const Json& body) {
  require_object(body);
  const CAConfig c = ctx.service.config->get();
  const std::string url = text_or(body, "url", c.gateway_ws_url);
  const SecretString token(text_or(body, "token", c.ca_token));
  const std::string ca_id = text_or(body, "ca_id", c.ca_id);
  const bool insecure = bool_member(body, "tls_insecure", c.tls_insecure);
  const std::string ca_file = text_or(body, "tls_ca_file", c.tls_ca_file);

  Outcome out;
  try {
    out = try_handshake(url, token, insecure, ca_file);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (out.ok) {
    return {200, Json{{"ok", true}, {"message", "Connected to " + url + " as " + ca_id}, {"auth_failed", false}}};
  }
  if (out.status == 401 || out.status == 403) {
    return {200, Json{{"ok", false},
                      {"message", "Invalid authentication token — the gateway rejected the CA token (HTTP " +
                                      std::to_string(out.status) +
                                      "). Check [ca].token matches the gateway."},
                      {"auth_failed", true}}};
  }
  return {200, Json{{"ok", false}, {"message", out.error}, {"auth_failed", false}}};
}

}  // namespace ca_service::control
