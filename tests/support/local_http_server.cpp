/*
 * Runs a loopback HTTP server with one acceptor thread and one thread per connection. start()
 * prepares TLS if wanted, binds a port and launches the acceptor, which hands each client to
 * serve(); that reads a single request, calls the handler and acts on its reply. The threads share
 * the worker list and the stall condition under one mutex, and an atomic stop flag that shutdown()
 * sets before it joins them.
 */
#include "support/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ca_service/base/ossl.h"

namespace ca_service::testing {
namespace {

using namespace std::chrono_literals;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The OpenSSL calls checked here return 1 on success, so any other value is an error.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

// The context tells OpenSSL which certificates the "hash" and "keyid" values are computed from.
// X509_add_ext stores a copy, so the extension is freed here; -1 appends it after those already
// present.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test TLS setup failed: extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a certificate for key, signed with issuer_key. A null issuer means self-signed, in which
// case issuer_key must be the same key. The signature covers all other fields, so signing comes
// last.
ossl::X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        long serial, bool is_ca) {
  ossl::X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate expires after
  // a day.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // When self-signed, the issuer name is copied from the certificate's own subject, so the subject
  // has to be filled in first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier is a hash of the public key set above. A leaf's authority identifier is taken
    // from the issuer's copy, so the CA certificate must be complete before the leaf is made.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host they connect to against these names; url() uses the IP address, so
    // the IP entry is the one that matches it.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("test TLS setup failed: sign");
  }
  return cert;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string HttpExchange::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return {};
}

struct LocalHttpServer::Impl {
  Handler handler;
  bool tls = false;
  int listen_fd = -1;
  int port = 0;
  std::filesystem::path dir;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  // Guards workers, and is the mutex that stalled connections wait with.
  std::mutex mutex;
  std::condition_variable wake;  // ends stalls early at shutdown
  struct Worker {
    std::thread thread;
    // Shared with the thread, so the flag keeps its address when the vector moves or erases
    // workers.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::thread acceptor;

  void setup_tls() {
    char pattern[] = "/tmp/ca_test_tls_XXXXXX";
    // mkdtemp replaces the X characters in pattern, which then holds the real directory name.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const ossl::EvpPkey ca_key = ossl::generate_p256();
    const ossl::X509Ptr ca_cert = make_cert(ca_key.get(), "ca_service test CA", nullptr, ca_key.get(), 1, true);
    const ossl::EvpPkey server_key = ossl::generate_p256();
    const ossl::X509Ptr server_cert =
        make_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), 2, false);
    {
      // Only the CA certificate reaches the disk, for clients to trust; both private keys stay in
      // memory.
      FILE* f = std::fopen((dir / "ca.pem").c_str(), "w");
      if (f == nullptr) throw std::runtime_error("cannot write test CA");
      PEM_write_X509(f, ca_cert.get());
      std::fclose(f);
    }
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    check(ctx != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate(ctx.get(), server_cert.get()), "certificate");
    check(SSL_CTX_use_PrivateKey(ctx.get(), server_key.get()), "private key");
  }

  void start() {
    if (tls) setup_tls();
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back the choice, in
    // network byte order.
    addr.sin_port = 0;
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd, 64) != 0) {
      throw std::runtime_error("test server cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Started last: the new thread and its workers read listen_fd, ctx and handler without a lock,
    // so these must be set by now.
    acceptor = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fd{listen_fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop flag even when no client connects.
      if (poll(&fd, 1, 50) <= 0) continue;
      const int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted;
      std::lock_guard lock(mutex);
      // Finished connection threads are joined as new ones come, so long runs stay bounded.
      for (auto it = workers.begin(); it != workers.end();) {
        // A set flag means serve() has returned, so the join is short although the mutex is held.
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, client, done] {
                           serve(client);
                           *done = true;
                         }),
                         done});
    }
  }

  // Reads one request; false when the peer went away or sent something unreadable.
  template <class ReadFn>
  bool read_request(ReadFn&& read_some, HttpExchange& exchange) {
    // Collects bytes until the blank line that ends the headers, which may take several reads,
    // then parses the head and reads the rest of the body.
    std::string data;
    std::size_t header_end = std::string::npos;
    char buffer[4096];
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = read_some(buffer, sizeof buffer);
      if (n <= 0 || data.size() > (1 << 20)) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and last space. For "GET /a?b=1 HTTP/1.1", sp1 is 3 and
    // sp2 is 10, which gives the 6 characters "/a?b=1".
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    exchange.method = request_line.substr(0, sp1);
    exchange.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      // line_end moves to the next line break before the line is examined, so skipping a line
      // without a colon still advances. It becomes npos on the last header, which ends the loop
      // after that line.
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      exchange.headers.emplace_back(line.substr(0, colon), value);
      if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
    }
    // The read that completed the headers may already have brought part or all of the body.
    exchange.body = data.substr(header_end + 4);
    while (exchange.body.size() < content_length) {
      const int n = read_some(buffer, sizeof buffer);
      if (n <= 0) return false;
      exchange.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    // Each blocking read or write gives up after 5 seconds, so a silent client cannot hold its
    // thread, and the join in shutdown(), forever.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, SslFree> ssl;
    if (tls) {
      ssl.reset(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread; a failed handshake, for example from a
        // client that does not trust the CA, leaves entries in it.
        ERR_clear_error();
        close(fd);
        return;
      }
    }
    // Both variants return zero or less at end of stream, error or time-out, so read_request needs
    // no knowledge of TLS.
    auto read_some = [&](char* buffer, int size) {
      return tls ? SSL_read(ssl.get(), buffer, size) : static_cast<int>(::read(fd, buffer, size));
    };
    auto write_all = [&](const std::string& data) {
      std::size_t sent = 0;
      while (sent < data.size()) {
        const int n = tls ? SSL_write(ssl.get(), data.data() + sent, static_cast<int>(data.size() - sent))
                          : static_cast<int>(::write(fd, data.data() + sent, data.size() - sent));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    };
    HttpExchange exchange;
    if (read_request(read_some, exchange)) {
      const HttpReply reply = handler(exchange);
      if (reply.action == HttpReply::Action::Stall) {
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, so the acceptor can go on adding workers meanwhile. The
        // stall ends at its time limit or as soon as stopping is set.
        wake.wait_for(lock, reply.stall, [this] { return stopping.load(); });
      } else if (reply.action == HttpReply::Action::Answer) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + reply.body;
        write_all(out);
        if (tls) SSL_shutdown(ssl.get());
      }
    }
    ERR_clear_error();
    // The SSL object does not own the descriptor given to SSL_set_fd, so it is freed first and the
    // socket closed separately.
    ssl.reset();
    close(fd);  // Drop and Stall end here, without an answer
  }

  void shutdown() {
    stopping = true;
    {
      // Taking the mutex after setting the flag closes a gap: a stalling thread has either not yet
      // tested the flag, and will see it, or is already waiting and gets the wake-up.
      std::lock_guard lock(mutex);
      wake.notify_all();
    }
    // Once the acceptor has ended, no new workers can appear, so the list taken below is complete.
    if (acceptor.joinable()) acceptor.join();
    std::vector<Worker> threads;
    {
      std::lock_guard lock(mutex);
      // Joined from a local list without the mutex, because a stalled thread must take the mutex
      // again to leave its wait.
      threads.swap(workers);
    }
    for (auto& w : threads) w.thread.join();
    if (listen_fd >= 0) close(listen_fd);
    if (!dir.empty()) {
      // The error_code form does not report a failed removal by exception, which matters as this
      // runs in the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

LocalHttpServer::LocalHttpServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = tls;
  impl_->start();
}

LocalHttpServer::~LocalHttpServer() { impl_->shutdown(); }

int LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::filesystem::path LocalHttpServer::ca_bundle() const { return impl_->dir / "ca.pem"; }

int LocalHttpServer::connections() const { return impl_->accepted; }

}  // namespace ca_service::testing
