#include "ca_service/ui/connection_test.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/core/link/gateway_tls.h"
#include "ca_service/core/link/gateway_url.h"

namespace ca_service::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
const auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto OPEN_TIMEOUT = std::chrono::seconds(5);
constexpr auto FRAME_TIMEOUT = std::chrono::seconds(5);
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(2);

// A failure with the kind of error the operator sees before its text.
struct ProbeError {
  std::string kind;
  std::string text;
};

std::string kind_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "TimeoutError";
  if (ec == asio::error::connection_refused) return "ConnectionRefusedError";
  if (ec.category() == asio::error::get_ssl_category()) return "SSLError";
  if (ec.category() == make_error_code(websocket::error::closed).category()) return "WebSocketError";
  return "ConnectionError";
}

template <class Ws>
asio::awaitable<std::string> exchange(Ws& ws, const core::GatewayUrl& url, const ProbeSettings& s,
                                      std::optional<ProbeError>& error) {
  auto fail = [&](const boost::system::error_code& ec) { error = ProbeError{kind_of(ec), ec.message()}; };
  auto& lowest = beast::get_lowest_layer(ws);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) { fail(rec); co_return ""; }
  lowest.expires_after(OPEN_TIMEOUT);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) { fail(cec); co_return ""; }
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    core::prepare_gateway_tls_peer(ws.next_layer().native_handle(), url.host, !s.tls_insecure);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) { fail(hec); co_return ""; }
  }
  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = OPEN_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const std::string token(s.token.reveal());
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set("X-CA-Token", token);
  }));
  auto [wec] = co_await ws.async_handshake(url.host_header, url.target, kTuple);
  if (wec) { fail(wec); co_return ""; }

  Json hello = Json::object();
  hello["type"] = "ca_hello";
  hello["ca_id"] = s.ca_id.empty() ? "test-ca" : s.ca_id;
  hello["fingerprint"] = "test";
  hello["version"] = "1.0.0";
  ws.text(true);
  auto [sec, sent] = co_await ws.async_write(asio::buffer(dump_default(hello)), kTuple);
  if (sec) { fail(sec); co_return ""; }

  beast::flat_buffer buffer;
  lowest.expires_after(FRAME_TIMEOUT);
  auto [fec, read] = co_await ws.async_read(buffer, kTuple);
  if (fec) { fail(fec); co_return ""; }
  std::string frame = beast::buffers_to_string(buffer.data());

  lowest.expires_after(CLOSE_TIMEOUT);
  co_await ws.async_close(websocket::close_code::normal, kTuple);
  co_return frame;
}

}  // namespace

ProbeResult probe_gateway(const ProbeSettings& settings) {
  std::optional<ProbeError> error;
  std::string frame;
  try {
    const core::GatewayUrl url = core::parse_gateway_url(settings.url);
    asio::io_context ioc;
    auto run = [&](auto& ws) {
      asio::co_spawn(ioc, exchange(ws, url, settings, error),
                     [&](std::exception_ptr e, std::string text) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const core::TlsSetupError& tls) {
                           error = ProbeError{"TlsSetupError", tls.what()};
                         } catch (const std::exception& other) {
                           error = ProbeError{"Error", other.what()};
                         }
                       }
                       frame = std::move(text);
                     });
      ioc.run();
    };
    if (url.tls) {
      core::GatewayTlsSettings tls;
      tls.insecure = settings.tls_insecure;
      tls.ca_file = settings.tls_ca_file;
      tls.fallback_ca_file = core::default_fallback_ca_bundle();
      core::SslCtx native;
      try {
        native = core::make_gateway_tls_context(tls);
      } catch (const std::exception& e) {
        return {false, std::string("✗ CA bundle error: ") + e.what()};
      }
      asio::ssl::context ctx(native.release());
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
      run(ws);
    } else {
      websocket::stream<beast::tcp_stream> ws(ioc);
      run(ws);
    }
  } catch (const std::exception& e) {
    return {false, std::string("✗ ValueError: ") + e.what()};
  }
  if (error) return {false, "✗ " + error->kind + ": " + error->text};
  try {
    const Json reply = parse_json(frame);
    if (reply.is_object() && reply.value("type", Json()).is_string() &&
        reply["type"].get<std::string>() == "ca_hello_ack") {
      return {true, "✓ Handshake OK"};
    }
  } catch (const std::exception&) {
    // Not JSON: reported as an unexpected response below.
  }
  return {false, "✗ unexpected response: " + frame};
}

}  // namespace ca_service::ui
