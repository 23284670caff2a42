#include "ca_service/control/control_api.h"

#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include <httplib.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/control/control_context.h"

namespace ca_service {
namespace {

using control::ControlContext;
using control::Reply;

std::shared_ptr<spdlog::logger> log() { return get_logger("ca_service.control_api"); }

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

// The request's JSON body. No Content-Length, or one of 0 or less, means an empty object; a body
// that is not UTF-8 or not JSON counts as an empty object too. A Content-Length that is not a
// number fails (answered 500). httplib has already read exactly Content-Length bytes (refusing
// more than CONTROL_MAX_BODY_BYTES with 413).
Json request_body(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return Json::object();
  const std::string text = req.get_header_value("Content-Length");
  std::size_t begin = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t");
  const std::string trimmed = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  std::size_t digits = (!trimmed.empty() && (trimmed[0] == '-' || trimmed[0] == '+')) ? 1 : 0;
  if (digits >= trimmed.size() ||
      trimmed.find_first_not_of("0123456789", digits) != std::string::npos) {
    throw ValueError("invalid Content-Length: " + quote(text));
  }
  if (trimmed[0] == '-' || trimmed.find_first_not_of("0+") == std::string::npos) {
    return Json::object();
  }
  if (!is_valid_utf8(req.body) || nests_deeper_than(req.body, kMaxBodyDepth)) {
    return Json::object();
  }
  try {
    return parse_json(req.body);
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

class Server {
 public:
  Server(ServiceContext& service, SecretString token) : ctx_{service, std::move(token)} {
    http_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http_.set_default_headers({{"Server", CONTROL_SERVER_NAME}});
    http_.set_payload_max_length(CONTROL_MAX_BODY_BYTES);
    // An answer leaves in more than one write; without this, Nagle's algorithm holds its tail
    // until the client's delayed acknowledgement (about 40 ms on every keep-alive request).
    http_.set_tcp_nodelay(true);
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    http_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log()->debug("control-api {} - \"{} {} {}\" {}", req.remote_addr, req.method, req.target,
                   req.version, res.status);
    });
  }

  int bind(const std::string& host, int port) {
    const int bound = port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      throw ValueError("Control API cannot listen on " + host + ":" + std::to_string(port));
    }
    return bound;
  }

  void serve_until(const std::function<void()>& wait_for_shutdown) {
    std::thread listener([this] { http_.listen_after_bind(); });
    try {
      wait_for_shutdown();
    } catch (...) {
      http_.stop();
      listener.join();
      throw;
    }
    http_.stop();
    listener.join();
  }

 private:
  static constexpr std::size_t kThreads = 16;

  // Only GET and POST are served; every one of them must carry the bearer token first.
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
    return true;
  }

  bool authorized(const std::string& header) const {
    const std::string_view token = ctx_.token.reveal();
    if (token.empty()) return false;
    // Built only for the comparison and wiped right after.
    SecretString expected("Bearer " + std::string(token));
    return constant_time_equal(expected.reveal(), header);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.method == "GET") {
        const auto& routes = get_routes();
        const auto it = routes.find(req.path);
        if (it == routes.end()) return answer_error(res, 404, "not found");
        return answer(res, 200, it->second(ctx_));
      }
      const auto& routes = post_routes();
      const auto it = routes.find(req.path);
      if (it == routes.end()) return answer_error(res, 404, "not found");
      const Reply reply = it->second(ctx_, request_body(req));
      answer(res, reply.status, reply.body);
    } catch (const control::Refusal& refusal) {
      answer_error(res, refusal.status(), refusal.what());
    } catch (const std::exception& e) {
      log()->error("{} {} failed: {}", req.method, req.path, e.what());
      answer_error(res, 500, e.what());
    } catch (...) {
      log()->error("{} {} failed: unknown error", req.method, req.path);
      answer_error(res, 500, "unknown error");
    }
  }

  ControlContext ctx_;
  httplib::Server http_;
};

}  // namespace

void serve_control_api(ServiceContext& ctx, const std::string& host, int port, SecretString token,
                       const std::function<void()>& wait_for_shutdown) {
  Server server(ctx, std::move(token));
  const int bound = server.bind(host, port);
  log()->info("Control API listening on http://{}:{}", host, bound);
  const std::string ready = "CONTROL_API_READY host=" + host + " port=" + std::to_string(bound) + "\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  server.serve_until(wait_for_shutdown);
}

}  // namespace ca_service
