#pragma once

// Client connections of the control API between requests. One thread holds every connection
// until its request head has arrived in full and only then hands it to a worker, so clients
// that connect and send slowly, or not at all, never occupy a worker: a few hundred of them do
// not delay an authenticated request. Every request must arrive within a fixed time. No HTTP
// library appears here; the worker side (control_api.cpp) parses and answers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ca_service::core {
class WorkerPool;
}

namespace ca_service::control {

// An owned socket descriptor, closed on destruction.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() { reset(); }
  SocketFd(SocketFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One client connection: its (non-blocking) socket and the bytes received but not yet consumed,
// which begin with the head of the request under way.
struct ClientConnection {
  SocketFd socket;
  std::string received;
  // When the request under way must have been read whole, body included.
  SteadyTime deadline;
  // Requests already answered on this connection.
  std::size_t served = 0;
};

struct ReactorLimits {
  // From the moment a connection waits for a request until that request is read whole. An idle
  // connection is closed when it passes.
  std::chrono::milliseconds request_time{10'000};
  // A request head (request line and headers) larger than this is refused with 431.
  std::size_t max_head_bytes = 32 * 1024;
  // Connections waiting for their request (or being closed); past this the one closest to its
  // deadline is dropped to make room.
  std::size_t max_waiting = 1024;
  // Threads that parse and answer requests.
  std::size_t workers = 16;
  // How long a closing connection's unread input is drained after the answer, so the answer is
  // not lost to a reset.
  std::chrono::milliseconds linger{2'000};
};

// Thread-safe: adopt() may be called from any thread. The handler runs on worker threads, one
// connection at a time per call; it answers the request whose head is in `received` and returns
// true to keep the connection for the next request, false to close it (the answer is flushed and
// unread input drained first). Destruction stops the reactor.
class ConnectionReactor {
 public:
  using Handler = std::function<bool(ClientConnection&)>;

  ConnectionReactor(ReactorLimits limits, Handler handler);
  ~ConnectionReactor();
  ConnectionReactor(const ConnectionReactor&) = delete;
  ConnectionReactor& operator=(const ConnectionReactor&) = delete;

  // Takes ownership of an accepted socket.
  void adopt(int fd);

  // Closes every waiting connection, makes handlers' waits on their clients end at once (see
  // stop_fd), and waits for running handlers. Idempotent.
  void stop();
  bool stopping() const;

  // Readable once stop() has begun; a handler waiting for its client polls it beside the socket.
  int stop_fd() const { return stop_.get(); }

  const ReactorLimits& limits() const { return limits_; }

 private:
  struct Waiting;
  void run();
  void take_incoming(std::vector<Waiting>& waiting);
  bool read_waiting(Waiting& w, SteadyTime now);
  void dispatch(ClientConnection connection);
  void finish(std::shared_ptr<ClientConnection> connection, bool keep);
  void queue(ClientConnection connection, bool closing);
  void wake();

  const ReactorLimits limits_;
  const Handler handler_;
  SocketFd wake_;  // eventfd: new connections queued
  SocketFd stop_;  // eventfd: written once by stop(), never drained
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::pair<ClientConnection, bool>> incoming_;  // (connection, closing)
  std::unique_ptr<core::WorkerPool> workers_;
  std::thread thread_;
};

}  // namespace ca_service::control
