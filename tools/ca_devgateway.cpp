// ca_devgateway: a development gateway. It plays the gateway's side of the CA link on a local
// address so that an operator can try a CA (and the demo and end-to-end tests can drive one)
// before a real gateway is wired: it checks the CA's token, acknowledges its hello, sends signed
// sign requests, identity checks and pings, and prints what comes back.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "support/gateway_peer.h"
#include "support/gateway_signer.h"

namespace {

using ca_service::Bytes;
using ca_service::Json;
using ca_service::testing::GatewayPeer;
using ca_service::testing::GatewayPeerOptions;
using ca_service::testing::GatewaySigner;
using ca_service::testing::PeerMessage;

struct Options {
  std::string url = "ws://127.0.0.1:8443/v1/ca/ws";
  std::string token;
  bool any_token = false;
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  std::string state_dir = "devgateway";
  bool unsigned_requests = false;
  bool print_identity = false;
  int wait_seconds = 60;
  int reply_seconds = 30;
  std::string cert_out;
  std::vector<std::string> commands;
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
  const std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) throw ca_service::ValueError("the URL needs a port: " + url);
  out.host = authority.substr(0, colon);
  if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  return out;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string new_request_id() { return "dev-" + ca_service::hex_encode(ca_service::ossl::random_bytes(8)); }

// The user key of a sign request: an OpenSSH public key file ("ssh-ed25519 AAAA... comment"),
// or hex text as it stands.
std::string user_key_hex(const std::string& arg) {
  std::ifstream file(arg);
  if (!file) return arg;
  std::string type, b64;
  file >> type >> b64;
  return ca_service::hex_encode(ca_service::base64_decode_strict(b64));
}

// The certificate of a sign response as an OpenSSH certificate line, for ssh-keygen -L.
std::string certificate_line(const std::string& b64) {
  const Bytes blob = ca_service::base64_decode_strict(b64);
  if (blob.size() < 4) throw ca_service::ValueError("certificate too short");
  const std::size_t len = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) |
                          (std::size_t{blob[2]} << 8) | blob[3];
  if (blob.size() < 4 + len) throw ca_service::ValueError("certificate type truncated");
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<long>(len)) + " " + b64;
}

class DevGateway {
 public:
  DevGateway(const Options& options, GatewayPeer& peer, const GatewaySigner& signer)
      : options_(options), peer_(peer), signer_(signer) {}

  // Runs one command line; false when it failed or the CA answered with an error.
  bool run(const std::string& line) {
    const auto words = split_words(line);
    if (words.empty()) return true;
    const std::string& verb = words[0];
    try {
      if (verb == "ping") return ping();
      if (verb == "sign" && words.size() >= 3) return sign(words);
      if (verb == "identity" && words.size() >= 2) return identity(words);
      if (verb == "raw" && words.size() >= 2) return raw(line.substr(line.find("raw") + 3));
      if (verb == "help") {
        usage();
        return true;
      }
      std::cerr << "unknown command: " << line << "\n";
      usage();
      return false;
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << "\n";
      return false;
    }
  }

  static void usage() {
    std::cerr << "commands:\n"
                 "  sign <principal> <user-key.pub | hex> [valid_seconds] [target_host]\n"
                 "  identity <cert-file (base64)> [signer_public_key_hex] [key_type] [role]\n"
                 "  ping\n"
                 "  raw <json object>   (sent as it stands)\n";
  }

 private:
  std::chrono::milliseconds reply_timeout() const {
    return std::chrono::seconds(options_.reply_seconds);
  }

  Json signed_request(Json message) const {
    if (!options_.unsigned_requests) signer_.sign(message);
    return message;
  }

  bool ping() {
    Json m = Json::object();
    m["type"] = "ping";
    peer_.send(m);
    const PeerMessage pong = peer_.wait_message(
        [](const PeerMessage& r) { return r.json.is_object() && r.json.value("type", "") == "pong"; },
        reply_timeout());
    std::cout << "<< " << pong.text << std::endl;
    return true;
  }

  bool sign(const std::vector<std::string>& words) {
    Json m = Json::object();
    m["type"] = "ca_sign_request";
    m["request_id"] = new_request_id();
    m["public_key"] = user_key_hex(words[2]);
    m["principal"] = words[1];
    m["target_host"] = words.size() >= 5 ? words[4] : "";
    if (words.size() >= 4) m["valid_seconds"] = std::stoll(words[3]);
    const Json reply = exchange(signed_request(std::move(m)));
    if (reply.contains("certificate") && reply["certificate"].is_string()) {
      const std::string line = certificate_line(reply["certificate"].get<std::string>());
      if (!options_.cert_out.empty()) {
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
    return reply.value("valid", false);
  }

  bool raw(const std::string& text) {
    const Json m = ca_service::parse_json(text);
    peer_.send(m);
    if (m.is_object() && m.contains("request_id") && m["request_id"].is_string()) {
      exchange_reply(m["request_id"].get<std::string>());
    }
    return true;
  }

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
};

std::atomic<bool> g_interrupted{false};

}  // namespace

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
  app.add_flag("--print-identity", o.print_identity,
               "print the gateway key settings for the CA and exit");
  app.add_option("--wait", o.wait_seconds, "seconds to wait for the CA to connect")
      ->capture_default_str();
  app.add_option("--reply-timeout", o.reply_seconds, "seconds to wait for each answer")
      ->capture_default_str();
  app.add_option("--cert-out", o.cert_out, "write an issued certificate here (OpenSSH form)");
  app.add_option("--do", o.commands,
                 "run this command once the CA is connected, then exit (repeatable); without "
                 "it, commands are read from standard input");
  CLI11_PARSE(app, argc, argv);

  try {
    std::filesystem::create_directories(o.state_dir);
    const GatewaySigner signer =
        GatewaySigner::load_or_create(std::filesystem::path(o.state_dir) / "gateway_ed25519.pem");
    std::cout << "gateway_pubkey_b64 = \"" << signer.public_key_b64() << "\"\n"
              << "gateway_key_type = \"ed25519\"\n"
              << "gateway_signer_id = \"" << signer.signer_id() << "\"" << std::endl;
    if (o.print_identity) return 0;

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

    DevGateway gateway(o, peer, signer);
    if (!o.commands.empty()) {
      peer.wait_hello(std::chrono::seconds(o.wait_seconds));
      bool ok = true;
      for (const auto& command : o.commands) ok = gateway.run(command) && ok;
      return ok ? 0 : 1;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    DevGateway::usage();
    for (std::string line; !g_interrupted && std::getline(std::cin, line);) {
      if (line == "quit" || line == "exit") break;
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
