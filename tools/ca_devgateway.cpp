// ca_devgateway: a development gateway. It plays the gateway's side of the CA link on a local
// address so that an operator can try a CA (and the demo and end-to-end tests can drive one)
// before a real gateway is wired: it checks the CA's token, acknowledges its hello, sends signed
// sign requests, identity checks and pings, and prints what comes back. The approvals of its sign
// requests come from a local root and admin identity kept in its state directory; the operator
// imports that root into the CA.
//
// With --relay it instead holds the links of several CAs at once: it carries the permission
// requests each CA sends to its peer to the CA its --route names, and serves a loopback admin
// endpoint through which a script sends requests to any connected CA (see dev_relay.h).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <openssl/pem.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/approval_payload.h"
#include "ca_service/core/pki/identity_cert.h"
#include "dev_relay.h"
#include "support/gateway_peer.h"
#include "support/gateway_signer.h"

namespace {

using ca_service::Bytes;
using ca_service::Json;
using ca_service::testing::GatewayPeer;
using ca_service::testing::GatewayPeerOptions;
using ca_service::testing::GatewaySigner;
using ca_service::testing::PeerMessage;

// Filled by CLI11 in main; an initializer stays in force when its option is not given. The routes
// stay raw SRC=DST text until run_relay parses them.
struct Options {
  std::string url = "ws://127.0.0.1:8443/v1/ca/ws";
  std::string token;
  // Lets main start without a token. In relay mode it also blanks the relay's token, which
  // switches the token check off there.
  bool any_token = false;
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  std::string state_dir = "devgateway";
  bool unsigned_requests = false;
  bool no_approval = false;
  bool print_identity = false;
  // Applies only with --do. Interactive mode does not wait for the CA; it turns lines away until
  // one is connected.
  int wait_seconds = 60;
  int reply_seconds = 30;
  std::string cert_out;
  std::vector<std::string> commands;
  bool relay = false;
  // Zero stands for "not given": run_relay refuses it, so the command line cannot ask for a port
  // picked by the system.
  int admin_port = 0;
  std::vector<std::string> routes;
};

struct Listen {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

Listen parse_listen_url(const std::string& url) {
  Listen out;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw ca_service::ValueError("the URL must start with ws:// or wss://: " + url);
  }
  const auto slash = rest.find('/');
  // Without a slash the position is npos, so substr takes all of the rest as the authority and the
  // path becomes "/".
  const std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last colon is the one before the port; an IPv6 host has colons of its own.
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) throw ca_service::ValueError("the URL needs a port: " + url);
  out.host = authority.substr(0, colon);
  // Removes the brackets of an IPv6 host: "[::1]" has 5 characters, and the 3 from index 1 are
  // "::1".
  if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  return out;
}

// Splits on runs of white space. There is no quoting, so an argument such as a file path cannot
// contain a space.
std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void write_private_file(const std::filesystem::path& path, const std::string& data) {
  // O_EXCL makes the call fail when the file exists, so a stored key or certificate is never
  // overwritten here. Mode 0600 keeps it readable by the owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw ca_service::ValueError("cannot create " + path.string());
  // A short write counts as a failure. The result is kept in a variable so that the descriptor is
  // closed on both outcomes before the throw.
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok) throw ca_service::ValueError("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ca_service::ValueError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An Ed25519 key kept as PEM (PKCS#8) in the state directory, created on first use.
ca_service::ossl::EvpPkey load_or_create_key(const std::filesystem::path& path) {
  namespace ossl = ca_service::ossl;
  // A file that exists but does not parse is an error, not a reason to make a new key: a silent
  // replacement would change the identity the CA has been told to expect.
  if (std::filesystem::exists(path)) {
    const std::string pem = read_file(path);
    // The BIO reads straight from the string's memory without copying it, so pem has to outlive
    // bio, as the order of declaration ensures.
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw ca_service::ValueError("not a private key: " + path.string());
    return key;
  }
  ossl::EvpPkey key = ossl::generate_ed25519();
  ossl::Bio mem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // Yields a pointer into the BIO's own buffer; the string built from it below takes a copy while
  // the BIO is still alive.
  const long size = BIO_get_mem_data(mem.get(), &data);
  write_private_file(path, std::string(data, static_cast<std::size_t>(size)));
  return key;
}

// The local approver: an admin identity issued by a root identity, both kept in the state
// directory. The root certificate file is what the operator imports into the CA.
struct Approver {
  // Signs the approvals, while the certificate next to it travels with each one so that the CA can
  // trace the signer to the root.
  ca_service::ossl::EvpPkey admin_key;
  ca_service::core::Cert admin_cert;
  // Only the path is kept: the root key is needed while certificates are issued and is released
  // when load_approver returns.
  std::filesystem::path root_cert_file;
};

ca_service::core::Cert load_or_issue(const std::filesystem::path& path,
                                     const std::function<ca_service::core::Cert()>& issue) {
  // A stored certificate is used as it is and issue is not called. A key file and the certificate
  // issued for it therefore have to be kept, or removed, together.
  if (std::filesystem::exists(path)) {
    const std::string bytes = read_file(path);
    return ca_service::core::Cert::decode(ca_service::as_bytes(bytes));
  }
  const ca_service::core::Cert cert = issue();
  const Bytes encoded = cert.encode();
  write_private_file(path, ca_service::to_string(encoded));
  return cert;
}

Approver load_approver(const std::filesystem::path& dir) {
  namespace core = ca_service::core;
  Approver a;
  // The root comes first because the admin certificate is signed with the root key and names the
  // root's subject as its issuer.
  const auto root_key = load_or_create_key(dir / "root_ed25519.pem");
  a.root_cert_file = dir / "ca_devgateway_root.cert";
  const core::Cert root = load_or_issue(a.root_cert_file, [&] {
    const auto [type, pub] = core::public_key_bytes(root_key.get());
    return core::issue_cert(root_key.get(),
                            core::CertRequest{pub, type, "ca_devgateway root", std::string(core::ROLE_ROOT)});
  });
  a.admin_key = load_or_create_key(dir / "admin_ed25519.pem");
  a.admin_cert = load_or_issue(dir / "admin.cert", [&] {
    const auto [type, pub] = core::public_key_bytes(a.admin_key.get());
    core::CertRequest request{pub, type, "ca_devgateway admin", std::string(core::ROLE_ADMIN)};
    // Links the admin certificate to the root. The request carries the admin's public key, but the
    // root key signs it.
    request.issuer_id = root.subject_id;
    return core::issue_cert(root_key.get(), request);
  });
  return a;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The text has 20 characters, so it fits with its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Adds a tier-1 version-2 approval by the local admin to a sign request.
void add_approval(Json& request, const Approver& approver) {
  namespace core = ca_service::core;
  // Taken once and used both in the signed payload and in the proof. Two calls could fall in
  // different seconds, and the signature would then not match the stated time.
  const std::string timestamp = utc_now_text();
  const std::string key_id = ca_service::hex_encode(approver.admin_cert.subject_id);
  const Bytes user_key = ca_service::hex_decode(request["public_key"].get<std::string>());
  // The payload is built from the request's own fields, so they must all be set before this call
  // and stay unchanged after it. The user key goes in as the SHA-256 of its decoded bytes, not of
  // the hex text.
  const Bytes payload = core::build_approval_payload_v2(
      request["request_id"].get<std::string>(), "approve", timestamp,
      request["principal"].get<std::string>(), request["target_host"].get<std::string>(), key_id,
      Json(1), ca_service::ossl::sha256_hex(user_key), request["valid_seconds"]);
  Json proof = Json::object();
  // Must equal the tier given to the payload above, because the signature covers that value.
  proof["tier"] = 1;
  proof["sig_version"] = "2";
  proof["approver_key_id"] = key_id;
  proof["approver_cert"] = ca_service::base64_encode(approver.admin_cert.encode());
  proof["timestamp"] = timestamp;
  proof["signature"] = ca_service::base64_encode(core::sign_ed25519(approver.admin_key.get(), payload));
  request["approval_chain"] = Json::array({proof});
}

// Eight random bytes become 16 hex digits, so an id has 20 characters with its prefix.
std::string new_request_id() { return "dev-" + ca_service::hex_encode(ca_service::ossl::random_bytes(8)); }

// The user key of a sign request: an OpenSSH public key file ("ssh-ed25519 AAAA... comment"),
// or hex text as it stands.
std::string user_key_hex(const std::string& arg) {
  // Whether the argument opens as a file decides its meaning; anything else is passed on unchanged
  // as hex. A file whose name looks like hex is thus read as a key file.
  std::ifstream file(arg);
  if (!file) return arg;
  std::string type, b64;
  // Takes the first two fields of the line; the trailing comment is left unread.
  file >> type >> b64;
  return ca_service::hex_encode(ca_service::base64_decode_strict(b64));
}

// The certificate of a sign response as an OpenSSH certificate line, for ssh-keygen -L.
std::string certificate_line(const std::string& b64) {
  const Bytes blob = ca_service::base64_decode_strict(b64);
  // The four length bytes are read next, so they must exist.
  if (blob.size() < 4) throw ca_service::ValueError("certificate too short");
  // The blob starts with its type name as an SSH string: a big-endian 32-bit length, then the
  // characters. Bytes 00 00 00 20 give 32, so the blob must hold at least 36 bytes.
  const std::size_t len = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) |
                          (std::size_t{blob[2]} << 8) | blob[3];
  if (blob.size() < 4 + len) throw ca_service::ValueError("certificate type truncated");
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<long>(len)) + " " + b64;
}

// Turns one typed or --do command into a message, waits for its answer and prints both. It owns
// nothing: the objects passed to the constructor must outlive it.
class DevGateway {
 public:
  DevGateway(const Options& options, GatewayPeer& peer, const GatewaySigner& signer,
             const Approver& approver)
      : options_(options), peer_(peer), signer_(signer), approver_(approver) {}

  // Runs one command line; false when it failed or the CA answered with an error.
  bool run(const std::string& line) {
    const auto words = split_words(line);
    // An empty line is no failure, so pressing Enter does nothing.
    if (words.empty()) return true;
    const std::string& verb = words[0];
    try {
      if (verb == "ping") return ping();
      // A known verb with too few words fails this test and ends in the "unknown command" branch
      // with the usage text. The handlers can therefore index their required words without
      // checking.
      if (verb == "sign" && words.size() >= 3) return sign(words);
      if (verb == "identity" && words.size() >= 2) return identity(words);
      // Cuts the original line after the verb instead of joining the split words, so white space
      // inside JSON strings survives.
      if (verb == "raw" && words.size() >= 2) return raw(line.substr(line.find("raw") + 3));
      if (verb == "help") {
        usage();
        return true;
      }
      std::cerr << "unknown command: " << line << "\n";
      usage();
      return false;
    } catch (const std::exception& e) {
      // Errors, failed input conversions among them, end only this command; the caller can go on
      // with the next one.
      std::cerr << "error: " << e.what() << "\n";
      return false;
    }
  }

  static void usage() {
    std::cerr << "commands:\n"
                 "  sign <principal> <user-key.pub | hex> [valid_seconds (300)] [target_host]\n"
                 "  identity <cert-file (base64)> [signer_public_key_hex] [key_type] [role]\n"
                 "  ping\n"
                 "  raw <json object>   (sent as it stands)\n";
  }

 private:
  std::chrono::milliseconds reply_timeout() const {
    return std::chrono::seconds(options_.reply_seconds);
  }

  Json signed_request(Json message) const {
    // The message was taken by value because signing changes it. It must be complete by now:
    // callers add fields and the approval beforehand.
    if (!options_.unsigned_requests) signer_.sign(message);
    return message;
  }

  bool ping() {
    Json m = Json::object();
    m["type"] = "ping";
    peer_.send(m);
    // A ping has no request_id, so its answer is recognised by type alone.
    const PeerMessage pong = peer_.wait_message(
        [](const PeerMessage& r) { return r.json.is_object() && r.json.value("type", "") == "pong"; },
        reply_timeout());
    std::cout << "<< " << pong.text << std::endl;
    return true;
  }

  // The words are positional: verb, principal, key, seconds, host. "sign ops key.pub 600 web1"
  // asks for 600 seconds on web1, while "sign ops key.pub" gives 300 seconds and an empty host. A
  // host can only be given after a lifetime.
  bool sign(const std::vector<std::string>& words) {
    Json m = Json::object();
    m["type"] = "ca_sign_request";
    m["request_id"] = new_request_id();
    m["public_key"] = user_key_hex(words[2]);
    m["principal"] = words[1];
    m["target_host"] = words.size() >= 5 ? words[4] : "";
    // A version-2 approval signs the lifetime, so an approved request always names one.
    m["valid_seconds"] = words.size() >= 4 ? std::stoll(words[3]) : 300;
    // The approval goes in before signed_request runs, so the gateway signature is made over the
    // finished message.
    if (!options_.no_approval) add_approval(m, approver_);
    const Json reply = exchange(signed_request(std::move(m)));
    // Any reply without a text certificate counts as a failed command, which with --do makes the
    // exit status 1.
    if (reply.contains("certificate") && reply["certificate"].is_string()) {
      const std::string line = certificate_line(reply["certificate"].get<std::string>());
      if (!options_.cert_out.empty()) {
        // Opening truncates the file, so after several sign commands it holds the last certificate
        // issued.
        std::ofstream(options_.cert_out) << line << "\n";
        std::cout << "certificate written to " << options_.cert_out << std::endl;
      }
      return true;
    }
    return false;
  }

  bool identity(const std::vector<std::string>& words) {
    std::ifstream file(words[1]);
    if (!file) throw ca_service::ValueError("cannot read " + words[1]);
    std::string cert;
    // Reads up to the first white space, so the base64 text has to be on a single line.
    file >> cert;
    Json m = Json::object();
    m["type"] = "identity_cert_validate_request";
    m["request_id"] = new_request_id();
    m["cert"] = cert;
    m["signer_public_key"] = words.size() >= 3 ? words[2] : "";
    m["signer_key_type"] = words.size() >= 4 ? words[3] : "ed25519";
    m["signer_role"] = words.size() >= 5 ? words[4] : "";
    m["signer_id"] = "ca_devgateway";
    const Json reply = exchange(signed_request(std::move(m)));
    // A reply without the member counts as not valid, which makes the command fail.
    return reply.value("valid", false);
  }

  bool raw(const std::string& text) {
    const Json m = ca_service::parse_json(text);
    peer_.send(m);
    // Only a text request_id gives something to match an answer against; other messages are sent
    // without waiting. The command succeeds whatever the answer says.
    if (m.is_object() && m.contains("request_id") && m["request_id"].is_string()) {
      exchange_reply(m["request_id"].get<std::string>());
    }
    return true;
  }

  // Prints the request before sending it, so it is on screen even when no answer comes. The
  // request must carry a text request_id.
  Json exchange(const Json& request) {
    std::cout << ">> " << ca_service::dump_default(request) << std::endl;
    peer_.send(request);
    return exchange_reply(request["request_id"].get<std::string>());
  }

  Json exchange_reply(const std::string& request_id) {
    const Json reply = peer_.wait_reply(request_id, reply_timeout());
    std::cout << "<< " << ca_service::dump_default(reply) << std::endl;
    return reply;
  }

  const Options& options_;
  GatewayPeer& peer_;
  const GatewaySigner& signer_;
  const Approver& approver_;
};

// Set by the signal handlers and polled by the loops. It is global because a handler passed to
// std::signal cannot capture anything.
std::atomic<bool> g_interrupted{false};

// `--route SRC=DST` values as a map; ValueError for a malformed or repeated source.
std::map<std::string, std::string> parse_routes(const std::vector<std::string>& routes) {
  std::map<std::string, std::string> out;
  for (const auto& route : routes) {
    // Splits at the first equals sign, so a destination may contain one: "a=b=c" routes a to
    // "b=c".
    const auto eq = route.find('=');
    // Refuses a missing sign, an empty source and an empty destination. "a=" has the sign at 1 and
    // size 2, so it fails the last test.
    if (eq == std::string::npos || eq == 0 || eq + 1 == route.size()) {
      throw ca_service::ValueError("a route must be SRC=DST: " + route);
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated source is
    // noticed.
    if (!out.emplace(route.substr(0, eq), route.substr(eq + 1)).second) {
      throw ca_service::ValueError("more than one route from " + route.substr(0, eq));
    }
  }
  return out;
}

// The relay mode: runs until SIGINT or SIGTERM.
int run_relay(const Options& o, const Listen& listen, const GatewaySigner& signer,
              const Approver& approver) {
  if (listen.tls) throw ca_service::ValueError("the relay serves ws:// only");
  if (o.admin_port <= 0 || o.admin_port > 65535) {
    throw ca_service::ValueError("the relay needs --admin-port");
  }
  // The relay logs from its loop thread and from admin requests, while this function prints too.
  // Shared ownership keeps the mutex alive as long as the log callback.
  auto print_mutex = std::make_shared<std::mutex>();
  ca_service::devgateway::RelayOptions relay_options;
  relay_options.host = listen.host;
  relay_options.port = listen.port;
  relay_options.path = listen.path;
  // The relay takes an empty token to mean that no token is checked.
  relay_options.token = o.any_token ? std::string() : o.token;
  relay_options.admin_port = static_cast<std::uint16_t>(o.admin_port);
  relay_options.routes = parse_routes(o.routes);
  relay_options.reply_timeout = std::chrono::seconds(o.reply_seconds);
  relay_options.log = [print_mutex](const std::string& line) {
    std::lock_guard lock(*print_mutex);
    std::cout << line << std::endl;
  };
  // Runs on the admin endpoint's threads. The captured references stay valid because their objects
  // live in main, and the relay is destroyed before run_relay returns.
  relay_options.sign_request_builder = [&o, &signer, &approver](const Json& body) {
    // A missing member reads as empty text and one of another type throws ValueError, which the
    // admin endpoint answers with status 400.
    const auto text = [&](const char* key) {
      const auto it = body.find(key);
      if (it == body.end()) return std::string();
      if (!it->is_string()) throw ca_service::ValueError(std::string(key) + " must be text");
      return it->get<std::string>();
    };
    Json m = Json::object();
    m["type"] = "ca_sign_request";
    m["request_id"] = new_request_id();
    m["public_key"] = ca_service::devgateway::openssh_line_blob_hex(text("public_key"));
    m["principal"] = text("principal");
    if (m["principal"].get<std::string>().empty()) {
      throw ca_service::ValueError("principal is required");
    }
    m["target_host"] = text("target_host");
    // A missing lifetime becomes 300; a fraction or text is refused rather than converted.
    const auto valid = body.find("valid_seconds");
    if (valid != body.end() && !valid->is_number_integer()) {
      throw ca_service::ValueError("valid_seconds must be an integer");
    }
    m["valid_seconds"] = valid != body.end() ? *valid : Json(300);
    // Same order as for the sign command: approval first, gateway signature over the result.
    if (!o.no_approval) add_approval(m, approver);
    if (!o.unsigned_requests) signer.sign(m);
    return m;
  };
  // Binds both ports and starts the threads, so CAs can connect and log lines can appear from here
  // on; hence the lock around the next output.
  ca_service::devgateway::DevRelay relay(std::move(relay_options));
  {
    std::lock_guard lock(*print_mutex);
    std::cout << "relay listening on " << relay.url() << "\n"
              << "admin endpoint on http://127.0.0.1:" << relay.admin_port() << std::endl;
  }
  std::signal(SIGINT, [](int) { g_interrupted = true; });
  std::signal(SIGTERM, [](int) { g_interrupted = true; });
  while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Leaving the function destroys the relay, which closes the links and joins its threads.
  return 0;
}

}  // namespace

// Exit status 0 means success, 1 a failed --do command or an exception, and 2 a missing token or
// TLS file; CLI11 picks the status for bad arguments.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"ca_devgateway: a development gateway for trying a CA on this machine"};
  app.add_option("--url", o.url, "address to serve (ws:// or wss://)")->capture_default_str();
  app.add_option("--token", o.token,
                 "the token the CA must send (its ca_token); default $CA_DEVGATEWAY_TOKEN");
  app.add_flag("--any-token", o.any_token, "accept any token (development only)");
  app.add_option("--tls-cert", o.tls_cert, "PEM server certificate chain (for wss://)");
  app.add_option("--tls-key", o.tls_key, "PEM server private key (for wss://)");
  app.add_option("--client-ca", o.client_ca, "require a client certificate issued by these CAs");
  app.add_option("--state-dir", o.state_dir, "where the gateway key is kept")->capture_default_str();
  app.add_flag("--unsigned", o.unsigned_requests, "send requests without gateway_sig");
  app.add_flag("--no-approval", o.no_approval, "send sign requests without an approval");
  app.add_flag("--print-identity", o.print_identity,
               "print the gateway key settings for the CA and exit");
  app.add_option("--wait", o.wait_seconds, "seconds to wait for the CA to connect")
      ->capture_default_str();
  app.add_option("--reply-timeout", o.reply_seconds, "seconds to wait for each answer")
      ->capture_default_str();
  app.add_option("--cert-out", o.cert_out, "write an issued certificate here (OpenSSH form)");
  app.add_flag("--relay", o.relay,
               "hold several CAs at once, relay their peer requests and serve --admin-port");
  app.add_option("--admin-port", o.admin_port,
                 "relay: the port of the admin endpoint on 127.0.0.1");
  app.add_option("--route", o.routes,
                 "relay: SRC=DST sends the peer requests of CA SRC to CA DST (repeatable)");
  app.add_option("--do", o.commands,
                 "run this command once the CA is connected, then exit (repeatable); without "
                 "it, commands are read from standard input");
  CLI11_PARSE(app, argc, argv);

  try {
    // Has to come before the keys are loaded, since they are created inside this directory. An
    // existing directory is no error.
    std::filesystem::create_directories(o.state_dir);
    const GatewaySigner signer =
        GatewaySigner::load_or_create(std::filesystem::path(o.state_dir) / "gateway_ed25519.pem");
    std::cout << "gateway_pubkey_b64 = \"" << signer.public_key_b64() << "\"\n"
              << "gateway_key_type = \"ed25519\"\n"
              << "gateway_signer_id = \"" << signer.signer_id() << "\"" << std::endl;
    // Done before the --print-identity exit so that the root certificate file already exists when
    // its path is printed.
    const Approver approver = load_approver(o.state_dir);
    std::cout << "root certificate to import: " << approver.root_cert_file.string() << std::endl;
    if (o.print_identity) return 0;

    // The environment is read only when the command line gave no token.
    if (o.token.empty()) {
      if (const char* env = std::getenv("CA_DEVGATEWAY_TOKEN"); env != nullptr) o.token = env;
    }
    if (o.token.empty() && !o.any_token) {
      std::cerr << "ca_devgateway: set --token (the CA's ca_token) or pass --any-token\n";
      return 2;
    }
    const Listen listen = parse_listen_url(o.url);
    if (listen.tls && (o.tls_cert.empty() || o.tls_key.empty())) {
      std::cerr << "ca_devgateway: wss:// needs --tls-cert and --tls-key\n";
      return 2;
    }
    if (o.relay) return run_relay(o, listen, signer, approver);
    GatewayPeerOptions peer_options;
    peer_options.host = listen.host;
    peer_options.port = listen.port;
    peer_options.path = listen.path;
    peer_options.token = o.token;
    if (listen.tls) {
      peer_options.tls_cert_file = o.tls_cert;
      peer_options.tls_key_file = o.tls_key;
      peer_options.tls_client_ca_file = o.client_ca;
    }
    GatewayPeer peer(peer_options);
    peer.on_message([](const PeerMessage& m) {
      if (m.json.is_object() && m.json.value("type", "") == "ca_hello") {
        std::cout << "CA connected (#" << m.connection << "): " << m.text << std::endl;
      }
    });
    std::cout << "listening on " << peer.url() << std::endl;

    // Declared after everything it refers to, so it is destroyed first.
    DevGateway gateway(o, peer, signer, approver);
    if (!o.commands.empty()) {
      peer.wait_hello(std::chrono::seconds(o.wait_seconds));
      bool ok = true;
      // run stands on the left of && so that every command is executed even after one has failed;
      // one failure is enough to make the status 1.
      for (const auto& command : o.commands) ok = gateway.run(command) && ok;
      return ok ? 0 : 1;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    DevGateway::usage();
    for (std::string line; !g_interrupted && std::getline(std::cin, line);) {
      if (line == "quit" || line == "exit") break;
      // A line typed while no CA is connected is dropped, not kept for later.
      if (!peer.connected()) {
        std::cerr << "no CA connected yet\n";
        continue;
      }
      gateway.run(line);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ca_devgateway: " << e.what() << "\n";
    return 1;
  }
}
