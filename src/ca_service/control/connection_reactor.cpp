#include "ca_service/control/connection_reactor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ca_service/base/logging.h"
#include "ca_service/control/control_api.h"
#include "ca_service/core/worker_pool.h"

namespace ca_service::control {
namespace {

std::shared_ptr<spdlog::logger> connection_reactor_log() { return get_logger("ca_service.control_api"); }

SocketFd make_eventfd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return SocketFd(fd);
}

// Input taken from one connection per wake-up, so one fast sender cannot hold the thread.
constexpr std::size_t kReadPerWake = 64 * 1024;

// An answer the reactor sends itself, without a worker: best effort, never blocking.
void send_refusal(int fd, std::string_view status, std::string_view error) {
  const std::string body = "{\"error\": \"" + std::string(error) + "\"}";
  const std::string text =
      "HTTP/1.1 " + std::string(status) + "\r\nServer: " + CONTROL_SERVER_NAME +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether `received` holds a whole request head; `from` is where the bytes new since the last
// look begin. Only the CRLF form counts: it is the one the parser stops at, so a worker never
// waits on a client for the rest of a head.
bool head_complete(const std::string& received, std::size_t from) {
  const std::size_t start = from > 3 ? from - 3 : 0;
  return received.find("\r\n\r\n", start) != std::string::npos;
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SocketFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A connection held by the reactor: waiting for its next request head, or (closing) draining
// input after its last answer until the client closes or the linger time ends.
struct ConnectionReactor::Waiting {
  ClientConnection connection;
  bool closing = false;
};

ConnectionReactor::ConnectionReactor(ReactorLimits limits, Handler handler)
    : limits_(limits),
      handler_(std::move(handler)),
      wake_(make_eventfd()),
      stop_(make_eventfd()),
      workers_(std::make_unique<core::WorkerPool>(limits.workers, "ca_service.control_api")) {
  thread_ = std::thread([this] { run(); });
}

ConnectionReactor::~ConnectionReactor() { stop(); }

bool ConnectionReactor::stopping() const { return stopping_.load(); }

void ConnectionReactor::stop() {
  if (stopping_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Drops the connections not yet started and waits for the running handlers, whose waits on
  // their clients end at once now that stop_fd is readable.
  workers_.reset();
  std::lock_guard lock(mutex_);
  incoming_.clear();
}

void ConnectionReactor::adopt(int fd) {
  SocketFd socket(fd);
  if (stopping()) return;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  const int yes = 1;
  // An answer leaves in more than one write; without this, Nagle's algorithm holds its tail
  // until the client's delayed acknowledgement (about 40 ms on every keep-alive request).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ClientConnection connection;
  connection.socket = std::move(socket);
  connection.deadline = std::chrono::steady_clock::now() + limits_.request_time;
  queue(std::move(connection), false);
}

void ConnectionReactor::queue(ClientConnection connection, bool closing) {
  {
    std::lock_guard lock(mutex_);
    if (stopping()) return;
    incoming_.emplace_back(std::move(connection), closing);
  }
  wake();
}

void ConnectionReactor::wake() {
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void ConnectionReactor::dispatch(ClientConnection connection) {
  auto shared = std::make_shared<ClientConnection>(std::move(connection));
  workers_->submit([this, shared] {
    bool keep = false;
    try {
      keep = handler_(*shared);
    } catch (const std::exception& e) {
      connection_reactor_log()->error("control-api connection failed: {}", e.what());
    }
    finish(shared, keep);
  });
}

void ConnectionReactor::finish(std::shared_ptr<ClientConnection> connection, bool keep) {
  if (stopping()) return;
  ++connection->served;
  const auto now = std::chrono::steady_clock::now();
  if (keep) {
    connection->deadline = now + limits_.request_time;
    queue(std::move(*connection), false);
    return;
  }
  // Half-close, then read what the client still sends: closing with unread input would reset
  // the connection and could destroy the answer before the client reads it.
  ::shutdown(connection->socket.get(), SHUT_WR);
  connection->received.clear();
  connection->deadline = now + limits_.linger;
  queue(std::move(*connection), true);
}

void ConnectionReactor::take_incoming(std::vector<Waiting>& waiting) {
  std::vector<std::pair<ClientConnection, bool>> incoming;
  {
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
  }
  for (auto& [connection, closing] : incoming) {
    // A kept connection may already hold the next request (sent before the previous answer).
    if (!closing && head_complete(connection.received, 0)) {
      dispatch(std::move(connection));
    } else {
      waiting.push_back(Waiting{std::move(connection), closing});
    }
  }
}

// Reads what `w` has sent. False when the connection leaves the reactor: closed, refused, or
// handed to a worker with its complete head.
bool ConnectionReactor::read_waiting(Waiting& w, SteadyTime now) {
  ClientConnection& c = w.connection;
  char buffer[16 * 1024];
  std::size_t taken = 0;
  while (taken < kReadPerWake) {
    const ssize_t n = ::recv(c.socket.get(), buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    taken += static_cast<std::size_t>(n);
    if (w.closing) continue;
    const std::size_t before = c.received.size();
    c.received.append(buffer, static_cast<std::size_t>(n));
    if (head_complete(c.received, before)) {
      dispatch(std::move(c));
      return false;
    }
    if (c.received.size() > limits_.max_head_bytes) {
      send_refusal(c.socket.get(), "431 Request Header Fields Too Large", "request head too large");
      ::shutdown(c.socket.get(), SHUT_WR);
      w.closing = true;
      c.received.clear();
      c.deadline = now + limits_.linger;
    }
  }
  return true;
}

void ConnectionReactor::run() {
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  while (!stopping()) {
    take_incoming(waiting);
    // Past the cap, drop the connections closest to their deadline: the oldest waiters.
    if (waiting.size() > limits_.max_waiting) {
      std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        return a.connection.deadline > b.connection.deadline;
      });
      waiting.resize(limits_.max_waiting);
    }

    auto now = std::chrono::steady_clock::now();
    int timeout_ms = -1;
    for (const Waiting& w : waiting) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(w.connection.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({stop_.get(), POLLIN, 0});
    for (const Waiting& w : waiting) fds.push_back({w.connection.socket.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      connection_reactor_log()->error("control-api connection poll failed: {}",
                   std::generic_category().message(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_.get(), &count, sizeof count);
    }

    now = std::chrono::steady_clock::now();
    std::vector<Waiting> kept;
    kept.reserve(waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      if (fds[i + 2].revents != 0 && !read_waiting(w, now)) continue;
      if (w.connection.deadline <= now) {
        if (!w.closing && !w.connection.received.empty()) {
          send_refusal(w.connection.socket.get(), "408 Request Timeout", "request timeout");
        }
        continue;  // closed when `waiting` is replaced
      }
      kept.push_back(std::move(w));
    }
    waiting.swap(kept);
  }
}

}  // namespace ca_service::control
