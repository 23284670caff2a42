#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests, over TLS with a certificate from a throw-away
// test CA or in plain text. One request per connection; the handler decides to answer, to drop
// the connection, or to stall past the client's time-out. Fakes of outside services (KMS,
// instance metadata, container credentials) are built on it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ca_service::testing {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  enum class Action { Answer, Drop, Stall };
  Action action = Action::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For Stall: how long to keep the connection open without answering, then drop it.
  std::chrono::milliseconds stall{0};
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  // Starts listening on an ephemeral port. The handler runs on connection threads, possibly
  // several at once.
  LocalHttpServer(Handler handler, bool tls);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" or "http://...".
  std::string url() const;
  // PEM file with the test CA that issued the server certificate (TLS servers only).
  std::filesystem::path ca_bundle() const;
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ca_service::testing
