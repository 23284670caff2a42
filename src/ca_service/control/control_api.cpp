#include "ca_service/control/control_api.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/control/connection_reactor.h"
#include "ca_service/control/control_context.h"

namespace ca_service {
namespace {

using control::ControlContext;
using control::Reply;

std::shared_ptr<spdlog::logger> control_api_log() { return get_logger("ca_service.control_api"); }

using View = Json (*)(ControlContext&);
using Action = Reply (*)(ControlContext&, const Json&);

const std::map<std::string, View, std::less<>>& get_routes() {
  static const std::map<std::string, View, std::less<>> routes{
      {"/api/health", [](ControlContext&) { return Json{{"ok", true}}; }},
      {"/api/status", control::view_status},
      {"/api/certs", control::view_certs},
      {"/api/ledger", control::view_ledger},
      {"/api/ledger/validate", control::view_ledger_validate},
      {"/api/roots", control::view_roots},
      {"/api/settings", control::view_settings},
      {"/api/settings/export-pubkey", control::view_export_pubkey},
      {"/api/yubikey/devices", control::view_devices},
      {"/api/yubikey/keys", control::view_allowed_keys},
  };
  return routes;
}

// GET routes that read the query part of the path.
using QueryView = Reply (*)(ControlContext&, const control::QueryParams&);

const std::map<std::string, QueryView, std::less<>>& get_query_routes() {
  static const std::map<std::string, QueryView, std::less<>> routes{
      {"/api/permchain", control::view_permchain},
      {"/api/permchain/table", control::view_permchain_table},
      {"/api/permchain/records", control::view_permchain_records},
  };
  return routes;
}

const std::map<std::string, Action, std::less<>>& post_routes() {
  static const std::map<std::string, Action, std::less<>> routes{
      {"/api/roots/import", control::roots_import},
      {"/api/roots/remove", control::roots_remove},
      {"/api/roots/revoke", control::roots_revoke},
      {"/api/roots/unrevoke", control::roots_unrevoke},
      {"/api/settings", control::settings_save},
      {"/api/settings/generate-key", control::settings_generate_key},
      {"/api/key/file/inspect", control::key_file_inspect},
      {"/api/settings/test-connection", control::settings_test_connection},
      {"/api/yubikey/keys/allow", control::yubikey_keys_allow},
      {"/api/yubikey/keys/remove", control::yubikey_keys_remove},
      {"/api/yubikey/keys/prefer", control::yubikey_keys_prefer},
      {"/api/kms/check", control::kms_check},
      {"/api/kms/use", control::kms_use},
      {"/api/yubikey/unlock", control::yubikey_unlock},
      {"/api/yubikey/lock", control::yubikey_lock},
  };
  return routes;
}

// Bodies nested deeper than this are read as no body: the JSON tools walk values recursively.
constexpr int kMaxBodyDepth = 64;

// The Content-Length header as a number, when it is one (surrounding blanks and a sign allowed);
// absent without the header. Throws ValueError when it is not a number.
std::optional<long double> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  const std::size_t begin = text.find_first_not_of(" \t");
  const std::size_t end = text.find_last_not_of(" \t");
  const std::string trimmed = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  const std::size_t digits = (!trimmed.empty() && (trimmed[0] == '-' || trimmed[0] == '+')) ? 1 : 0;
  if (digits >= trimmed.size() ||
      trimmed.find_first_not_of("0123456789", digits) != std::string::npos) {
    throw ValueError("invalid Content-Length: " + quote(text));
  }
  // Long double: a value too large for any integer type still compares as too large.
  const long double magnitude = std::stold(trimmed.substr(digits));
  return trimmed[0] == '-' ? -magnitude : magnitude;
}

// The request's JSON body. No Content-Length, or one of 0 or less, means an empty object; a body
// that is not UTF-8 or not JSON counts as an empty object too. A Content-Length that is not a
// number fails (answered 500). `body` holds what was read of the request's body (at most
// CONTROL_MAX_BODY_BYTES).
Json request_body(const httplib::Request& req, const std::string& body) {
  const auto length = declared_length(req);
  if (!length || *length <= 0) return Json::object();
  if (!is_valid_utf8(body) || nests_deeper_than(body, kMaxBodyDepth)) return Json::object();
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    return Json::object();
  }
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_default(body), "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, Json{{"error", message}});
}

// Requests answered on one connection before it is closed.
constexpr std::size_t kMaxRequestsPerConnection = 100;
// How long one answer may take to leave.
constexpr auto kWriteTime = std::chrono::seconds(5);

// How much of a connection's input its request is: the head, and the body's length when the
// head fixes it (Content-Length, or no body). Without a fixed length the connection is not
// reused, since what follows the request cannot be told apart.
struct Framing {
  std::size_t head = 0;
  std::optional<std::size_t> body;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Framing framing_of(const std::string& received) {
  Framing framing;
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return framing;
  framing.head = end + 4;
  framing.body = 0;
  std::size_t line = received.find("\r\n") + 2;  // after the request line
  while (line < end + 2) {
    const std::size_t next = received.find("\r\n", line);
    const std::string field = received.substr(line, next - line);
    line = next + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(field.substr(0, colon));
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "transfer-encoding") return {framing.head, std::nullopt};
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return {framing.head, std::nullopt};
    }
    framing.body = std::stoul(value);
  }
  return framing;
}

std::string address_text(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    port = -1;
    return {};
  }
  port = std::atoi(service);
  return host;
}

// One request's view of a client connection for the HTTP parser: first the bytes the reactor
// already received, then the socket. Every wait ends at the request's deadline, or at once when
// the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(control::ClientConnection& connection, int stop_fd)
      : connection_(connection), stop_fd_(stop_fd) {}

  bool is_readable() const override {
    return offset_ < connection_.received.size() || wait(POLLIN, connection_.deadline);
  }
  bool is_writable() const override {
    return wait(POLLOUT, std::chrono::steady_clock::now() + kWriteTime);
  }

  ssize_t read(char* ptr, size_t size) override {
    const std::string& buffered = connection_.received;
    if (offset_ < buffered.size()) {
      const std::size_t n = std::min(size, buffered.size() - offset_);
      std::memcpy(ptr, buffered.data() + offset_, n);
      offset_ += n;
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN, connection_.deadline)) return -1;
    ssize_t n = -1;
    do {
      n = ::recv(socket(), ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) consumed_ += static_cast<std::size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = std::chrono::steady_clock::now() + kWriteTime;
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(socket(), ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline)) {
        continue;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = -1;
    if (::getpeername(socket(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, length, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = -1;
    if (::getsockname(socket(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, length, port);
    }
  }
  socket_t socket() const override { return connection_.socket.get(); }

  // Bytes taken from the connection by this request.
  std::size_t consumed() const { return consumed_; }
  // Leaves in the connection only what the request did not take (the start of the next one).
  void drop_consumed() { connection_.received.erase(0, offset_); }

 private:
  bool wait(short events, control::SteadyTime deadline) const {
    pollfd fds[2] = {{socket(), events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  control::ClientConnection& connection_;
  const int stop_fd_;
  std::size_t offset_ = 0;
  std::size_t consumed_ = 0;
};

// Runs every accepted socket's job at once on the accepting thread: the job only hands the
// socket to the reactor.
class InlineTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// httplib's parsing, routing and answers, over connections that the reactor holds while they
// are idle or still sending their request head. A worker serves one request at a time.
class ReactorHttpServer final : public httplib::Server {
 public:
  ReactorHttpServer()
      : reactor_(limits(), [this](control::ClientConnection& c) { return serve_connection(c); }) {
    new_task_queue = [] { return new InlineTaskQueue; };
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(reactor_.limits().request_time);
    set_keep_alive_timeout(seconds.count());
    set_keep_alive_max_count(kMaxRequestsPerConnection);
  }
  ~ReactorHttpServer() override { reactor_.stop(); }

  // The listen backlog compiled into the library is 5; a burst of connections would otherwise
  // wait for SYN retransmissions.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
  void stop_connections() { reactor_.stop(); }

 private:
  // Waiting connections may use at most half the descriptors the process may open, so a flood
  // of them leaves room for the service's files and for new connections.
  static control::ReactorLimits limits() {
    control::ReactorLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      limits.max_waiting = std::clamp<std::size_t>(files.rlim_cur / 2, 64, limits.max_waiting);
    }
    return limits;
  }

  bool process_and_close_socket(socket_t sock) override {
    reactor_.adopt(sock);
    return true;
  }

  bool serve_connection(control::ClientConnection& c) {
    const Framing framing = framing_of(c.received);
    ConnectionStream stream(c, reactor_.stop_fd());
    const bool last = reactor_.stopping() || c.served + 1 >= kMaxRequestsPerConnection;
    bool client_closes = false;
    const bool written = process_request(stream, last, client_closes, nullptr);
    stream.drop_consumed();
    return written && !last && !client_closes && framing.body &&
           stream.consumed() == framing.head + *framing.body;
  }

  control::ConnectionReactor reactor_;
};

class Server {
 public:
  Server(ServiceContext& service, SecretString token) : ctx_{service, std::move(token)} {
    http_.set_default_headers({{"Server", CONTROL_SERVER_NAME}});
    http_.set_payload_max_length(CONTROL_MAX_BODY_BYTES);
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    http_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { serve(req, res, {}); });
    http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) { serve_post(req, res, read); });
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      control_api_log()->debug("control-api {} - \"{} {} {}\" {}", req.remote_addr, req.method, req.target,
                   req.version, res.status);
    });
  }

  int bind(const std::string& host, int port) {
    const int bound = port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      throw ValueError("Control API cannot listen on " + host + ":" + std::to_string(port));
    }
    http_.widen_backlog();
    return bound;
  }

  void serve_until(const std::function<void()>& wait_for_shutdown) {
    std::thread listener([this] { http_.listen_after_bind(); });
    const auto stop = [&] {
      http_.stop();
      listener.join();
      http_.stop_connections();
    };
    try {
      wait_for_shutdown();
    } catch (...) {
      stop();
      throw;
    }
    stop();
  }

 private:
  // Only GET and POST are served; every one of them must carry the bearer token first. A body
  // declared larger than the server takes is refused before any of it is read.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "POST") {
      res.status = 501;
      res.set_content("Unsupported method (" + quote(req.method) + ")\n", "text/plain");
      return false;
    }
    if (!authorized(req.get_header_value("Authorization"))) {
      answer_error(res, 401, "unauthorized");
      return false;
    }
    try {
      const auto length = declared_length(req);
      if (length && *length > static_cast<long double>(CONTROL_MAX_BODY_BYTES)) {
        answer_error(res, 413, "request body too large");
        return false;
      }
    } catch (const ValueError&) {
      // Routed: the route answers 500 for a Content-Length that is not a number.
    }
    return true;
  }

  bool authorized(const std::string& header) const {
    const std::string_view token = ctx_.token.reveal();
    if (token.empty()) return false;
    // Built only for the comparison and wiped right after.
    SecretString expected("Bearer " + std::string(token));
    return constant_time_equal(expected.reveal(), header);
  }

  // Reads the body, however it is framed, up to CONTROL_MAX_BODY_BYTES; more is refused with 413.
  // A request without a positive Content-Length and without Transfer-Encoding has no body: none
  // is awaited.
  void serve_post(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& read) {
    std::optional<long double> length;
    try {
      length = declared_length(req);
    } catch (const ValueError&) {
      return serve(req, res, {});  // the route answers 500
    }
    if (!req.has_header("Transfer-Encoding") && !(length && *length > 0))
      return serve(req, res, {});
    std::string body;
    std::size_t received = 0;
    bool too_large = false;
    const auto keep = [&](const char* data, std::size_t n, bool store) {
      received += n;
      if (received > CONTROL_MAX_BODY_BYTES) {
        too_large = true;
        return false;
      }
      if (store) body.append(data, n);
      return true;
    };
    // The parts of a multipart body are counted, not kept: such a body is no JSON object.
    const bool complete =
        req.is_multipart_form_data()
            ? read([](const httplib::MultipartFormData&) { return true; },
                   [&](const char* data, std::size_t n) { return keep(data, n, false); })
            : read([&](const char* data, std::size_t n) { return keep(data, n, true); });
    if (too_large || res.status == 413) return answer_error(res, 413, "request body too large");
    if (!complete) return answer_error(res, 400, "request body could not be read");
    serve(req, res, body);
  }

  void serve(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    try {
      if (req.method == "GET") {
        const auto& routes = get_routes();
        const auto it = routes.find(req.path);
        if (it != routes.end()) return answer(res, 200, it->second(ctx_));
        const auto& query_routes = get_query_routes();
        const auto query_it = query_routes.find(req.path);
        if (query_it == query_routes.end()) return answer_error(res, 404, "not found");
        control::QueryParams query;
        for (const auto& [name, value] : req.params) query.emplace(name, value);  // first wins
        const Reply reply = query_it->second(ctx_, query);
        return answer(res, reply.status, reply.body);
      }
      const auto& routes = post_routes();
      const auto it = routes.find(req.path);
      if (it == routes.end()) return answer_error(res, 404, "not found");
      const Reply reply = it->second(ctx_, request_body(req, body));
      answer(res, reply.status, reply.body);
    } catch (const control::Refusal& refusal) {
      answer_error(res, refusal.status(), refusal.what());
    } catch (const std::exception& e) {
      control_api_log()->error("{} {} failed: {}", req.method, req.path, e.what());
      answer_error(res, 500, e.what());
    } catch (...) {
      control_api_log()->error("{} {} failed: unknown error", req.method, req.path);
      answer_error(res, 500, "unknown error");
    }
  }

  ControlContext ctx_;
  ReactorHttpServer http_;
};

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// The addresses `host` names: a numeric address as it stands; of names only "localhost", looked
// up, since any other name could point elsewhere by the time it is bound.
bool names_only_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = lower(host) == "localhost" ? 0 : AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
    loopback = loopback && is_loopback(a->ai_addr);
  return loopback;
}

}  // namespace

bool is_loopback_host(const std::string& host) { return names_only_loopback(host); }

void require_loopback_host(const std::string& host) {
  if (!is_loopback_host(host)) {
    throw ValueError("Control API host " + quote(host) +
                     " is not a loopback address: the bearer token travels in clear HTTP, so the "
                     "control API listens only on 127.0.0.1, ::1 or localhost");
  }
}

void serve_control_api(ServiceContext& ctx, const std::string& host, int port, SecretString token,
                       const std::function<void()>& wait_for_shutdown) {
  require_loopback_host(host);
  Server server(ctx, std::move(token));
  const int bound = server.bind(host, port);
  control_api_log()->info("Control API listening on http://{}:{}", host, bound);
  const std::string ready = "CONTROL_API_READY host=" + host + " port=" + std::to_string(bound) + "\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  server.serve_until(wait_for_shutdown);
}

}  // namespace ca_service
