/*
 * Assembles the running CA from parts built earlier and takes it down again in a fixed order.
 * run_service fills one ServiceContext step by step: the stores and the ledger come first, then
 * the gateway verifier, then the link's settings and handlers, and last the thread that runs the
 * client. The main thread then stays in a run mode until it ends, for instance on a signal or a
 * stop request. SIGINT and SIGTERM are collected with sigtimedwait, so block_shutdown_signals has
 * to run before other threads are started. Afterwards the link is stopped before the ledger that
 * its sign requests write to is closed.
 */
#include "ca_service/app/service.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "ca_service/base/logging.h"
#include "ca_service/control/control_api.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/ledger/checkpoints.h"
#include "ca_service/core/pki/gateway_verifier.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/core/link/ws_client.h"
#include "ca_service/core/custody/yubikey_watchdog.h"
#include "ca_service/app/record_key.h"

namespace ca_service {

const char* const ROOT_WARNING =
    "RootCertStore is empty — CA cannot verify approval chains.\n"
    "\n"
    "Import at least one root cert via:\n"
    "  Root Certs tab → Import Root Cert / Paste Root Cert (base64)\n"
    "\n"
    "The CA will REFUSE to sign any certificate until a root cert is imported.";

namespace {

std::shared_ptr<spdlog::logger> service_log() { return get_logger("ca_service.main"); }

// The same set serves for blocking and for waiting, and the two must agree: a signal that is
// waited for but not blocked would take its default action and end the process without the ordered
// shutdown.
sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The gateway link's thread. It does not hold the process open: shutdown waits a bounded time
// for it and then leaves it.
class LinkThread {
 public:
  explicit LinkThread(std::shared_ptr<core::GatewayWSClient> client) : client_(std::move(client)) {
    // The future is taken before the promise moves into the thread; after the move finished_ has
    // no shared state and get_future would throw.
    done_ = finished_.get_future();
    // The thread captures its own client pointer and promise, not this, so once detached it can
    // outlive the LinkThread object.
    thread_ = std::thread([client = client_, finished = std::move(finished_)]() mutable {
      // An exception that leaves a thread function calls std::terminate, so a crash of the loop is
      // logged here and then counts as an ordinary end of the link.
      try {
        client->run();
      } catch (const std::exception& e) {
        service_log()->error("WS loop crashed: {}", e.what());
      }
      finished.set_value();
    });
  }
  // Covers an exit by exception as well: destroying a std::thread that is still joinable would
  // terminate the process.
  ~LinkThread() { shutdown(); }

  // A zero wait only polls. The future is never consumed with get(), so this can be asked any
  // number of times.
  bool ended() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  void shutdown() {
    // After a join or a detach the thread is no longer joinable, which makes a second call, such
    // as the destructor's after run_service's own, do nothing.
    if (!thread_.joinable()) return;
    if (!ended()) {
      try {
        client_->stop();
      } catch (const std::exception& e) {
        service_log()->debug("ws stop error: {}", e.what());
      }
    }
    // The promise is set as the thread's last step, so once the future is ready the join returns
    // almost at once; the eight seconds are the whole wait.
    if (done_.wait_for(std::chrono::seconds(8)) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();  // it owns a reference to the client; the process exits around it
    }
  }

 private:
  std::shared_ptr<core::GatewayWSClient> client_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
};

// Waits for SIGINT/SIGTERM, for `stop_requested`, or (when given) for `ended` to turn true.
void wait_until_interrupted(const std::function<bool()>& ended) {
  const sigset_t set = shutdown_signals();
  // 200 ms is the longest a stop request or an ended link goes unnoticed, since neither of them
  // wakes sigtimedwait.
  const timespec tick{0, 200'000'000};
  while (true) {
    // The result is the signal's number, or -1 on a timeout or an interruption; both of those fall
    // through to the check below and wait again.
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      service_log()->info("Shutting down...");
      return;
    }
    if (ended && ended()) return;
  }
}

// No configured key gives null, which run_service later passes on to maybe_verify. A key that
// cannot be parsed or does not match its pin is logged and rethrown, which leaves run_service
// before the gateway link is made.
std::shared_ptr<const core::GatewayVerifier> build_gateway_verifier(const CAConfig& c) {
  if (c.gateway_pubkey_b64.empty()) {
    service_log()->warn(
        "Gateway sig verification DISABLED (no gateway_pubkey_b64 configured). Set [ca] "
        "gateway_pubkey_b64 to harden against gateway compromise.");
    return nullptr;
  }
  try {
    auto verifier = std::make_shared<const core::GatewayVerifier>(
        core::GatewayVerifier::from_b64(c.gateway_pubkey_b64, c.gateway_key_type));
    // The pin is optional: an empty gateway_signer_id skips the comparison. A mismatch is thrown
    // inside the try, so it takes the same path as a key that cannot be parsed.
    if (!c.gateway_signer_id.empty() && c.gateway_signer_id != verifier->signer_id()) {
      throw ValueError("gateway pubkey fingerprint " + verifier->signer_id() +
                       " != pinned signer_id " + c.gateway_signer_id);
    }
    service_log()->info("Gateway sig verification enabled: signer_id={} type={}", verifier->signer_id(),
                c.gateway_key_type);
    return verifier;
  } catch (const std::exception& e) {
    service_log()->error("Failed to parse gateway pubkey: {} — CA will reject all sign requests", e.what());
    throw;
  }
}

}  // namespace

std::shared_ptr<PermWiring> build_perm_wiring(const CAConfig& config,
                                              const std::shared_ptr<core::CertAuthority>& ca) {
  if (!config.permchain_enabled) return nullptr;
  std::unique_ptr<chain::RecordSigner> signer;
  try {
    signer = load_record_signer(config, ca);
    // With no key named the signer is a placeholder whose uses fail, so its fingerprint must not
    // be asked for. For a named key, a failure while reading the identity also leads to the
    // replacement signer below.
    if (!config.permchain_record_key.empty()) {
      // The identity a genesis must name for this CA; for a key on the token, the only place
      // the operator can read it.
      service_log()->info("CA record key {}: record_fingerprint={} record_pub={}",
                  config.permchain_record_key, chain::signer_fingerprint(*signer),
                  hex_encode(signer->public_key_raw()));
    }
  } catch (const std::exception& e) {
    // The chain still starts: every role that needs the signer refuses and says why.
    service_log()->error("the CA record key cannot be used: {}; the permission chain cannot sign", e.what());
    signer = unusable_record_signer(std::string("the CA record key cannot be used: ") + e.what());
  }
  return PermWiring::create(config, std::move(signer));
}

// A blocked signal stays pending until sigtimedwait takes it, so one that arrives during start-up
// still ends the run mode later. SIG_BLOCK adds to the mask and leaves other signals as they were.
void block_shutdown_signals() {
  const sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_service(const Options& options, CAConfig initial, std::shared_ptr<core::CertAuthority> ca,
                BootState boot, std::shared_ptr<core::YubiKeyWatchdog> watchdog,
                std::shared_ptr<PermWiring> perm, const RunModeFn& window) {
  ServiceContext ctx;
  ctx.options = options;
  ctx.config = std::make_shared<SharedConfig>(initial);
  ctx.ca = std::move(ca);
  ctx.watchdog = watchdog;
  ctx.perm = std::move(perm);
  // Without a permission chain the gate stays null, and sign_request then signs without consulting
  // one.
  if (ctx.perm) ctx.perm_gate = ctx.perm->sign_gate();
  // Start-up wires the service from these fixed values, while sign requests take a snapshot of
  // ctx.config each time, so a later change there reaches signing but not the settings built here.
  const CAConfig& c = initial;

  // Trust anchors and revocations.
  ctx.root_store = std::make_shared<core::PersistentRootStore>(c.root_certs_dir);
  ctx.revoked = std::make_shared<core::PersistentRevocationList>(c.revoked_path);
  if (ctx.root_store->size() == 0) {
    service_log()->error("{}", ROOT_WARNING);
    if (!options.no_ui) {
      // An error from earlier in the boot is kept, with the warning after a blank line; with none
      // the warning stands alone. This has to happen before boot is moved into ctx.boot below.
      boot.ca_init_error += (boot.ca_init_error.empty() ? "" : "\n\n") + std::string(ROOT_WARNING);
    }
  } else {
    service_log()->info("Trust anchors loaded: {} root cert(s), {} revoked id(s)", ctx.root_store->size(),
                ctx.revoked->size());
  }
  ctx.boot = std::make_shared<SharedBootState>(std::move(boot));

  // Ledger and checkpoints.
  ctx.ledger = std::make_shared<core::Ledger>(c.ledger_db_path);
  ctx.checkpoints = std::make_shared<core::CheckpointManager>(
      ctx.ledger, ctx.ca, c.checkpoint_interval_entries, c.checkpoint_interval_seconds);
  ctx.checkpoints->start();

  // Gateway identity and verifier.
  ctx.gateway_fallback_id =
      core::gateway_identity_slug(c.gateway_signer_id, c.gateway_pubkey_b64, c.gateway_ws_url);
  ctx.gateway_verifier = build_gateway_verifier(c);
  service_log()->info("Approval signature policy: {}", c.approval_sig_policy);
  if (c.approval_sig_policy != "accept" && !c.require_approver_identity) {
    service_log()->warn(
        "approval_sig_policy={} does not bind approvals that carry no identity cert while "
        "require_approver_identity is false: such a proof is still accepted without its "
        "signature being checked.",
        c.approval_sig_policy);
  }

  // The gateway link.
  ctx.app_ref = std::make_shared<AppRef>();
  // Filled from what ctx holds at this point, so the CA, the stores, the ledger, the checkpoints
  // and the verifier must all be set above.
  SignDeps deps{ctx.ca,          ctx.ledger,  ctx.config,         ctx.root_store, ctx.revoked,
                ctx.checkpoints, ctx.app_ref, ctx.gateway_fallback_id, ctx.gateway_verifier};
  core::GatewayWSClientSettings settings;
  settings.url = c.gateway_ws_url;
  settings.ca_id = c.ca_id;
  settings.ca_fingerprint = ctx.ca->fingerprint();
  settings.ca_pub_ssh_bytes = ctx.ca->public_key_bytes();
  settings.ca_key_type = std::string(core::key_type_text(ctx.ca->key_type()));
  settings.token = SecretString(c.ca_token);
  // A callback instead of a fixed list, so that each call encodes the roots the store holds at
  // that moment, including those imported after start-up.
  settings.root_certs_getter = [roots = ctx.root_store] {
    std::vector<Bytes> out;
    for (const auto& entry : roots->list()) out.push_back(entry.cert.encode());
    return out;
  };
  // The handler owns a reference to the gate, which keeps the raw pointer given to sign_request
  // valid. The reply may be sent after the handler has returned.
  settings.handlers.sign_deferred = [deps, gate = ctx.perm_gate](const Json& msg,
                                                                 core::GatewayReply reply) {
    sign_request(msg, deps, gate.get(), std::move(reply));
  };
  if (c.key_source == "file") {
    // A sign request's work is then CPU: its ledger record, of a certificate or of a failure, is
    // handed on, never waited for. A YubiKey or KMS signature waits on the device or the
    // network, so those keep the default, many threads.
    settings.max_sign_workers = std::max(1U, std::thread::hardware_concurrency());
  }
  settings.handlers.identity_check = [roots = ctx.root_store, revoked = ctx.revoked](const Json& msg) {
    return answer_identity_cert_validate(msg, *roots, *revoked);
  };
  if (ctx.perm) {
    // A weak reference, because perm->start below receives a link made from the client that owns
    // these handlers; a shared one could form a cycle that never frees either side.
    const std::weak_ptr<PermWiring> perm = ctx.perm;
    // Turns a PermWiring member function into a handler. The lock keeps the wiring alive for the
    // length of one call, and a request that comes after it is gone gets a null Json.
    const auto entry = [perm](Json (PermWiring::*handler)(const Json&)) {
      return [perm, handler](const Json& request) {
        const std::shared_ptr<PermWiring> wiring = perm.lock();
        return wiring ? ((*wiring).*handler)(request) : Json();
      };
    };
    settings.handlers.perm_command = entry(&PermWiring::handle_command);
    settings.handlers.perm_ack = entry(&PermWiring::handle_ack);
    settings.handlers.perm_query = entry(&PermWiring::handle_query);
    settings.handlers.perm_control = entry(&PermWiring::handle_control);
    settings.handlers.perm_snapshot = entry(&PermWiring::handle_snapshot);
  }
  if (ctx.gateway_verifier) {
    settings.gateway_sig_check = [verifier = ctx.gateway_verifier](const JsonDocument& msg,
                                                                    const std::string& context) {
      return core::maybe_verify(verifier.get(), msg, context);
    };
  } else {
    settings.gateway_sig_check = [](const JsonDocument& msg, const std::string& context) {
      return core::maybe_verify(nullptr, msg, context);
    };
  }
  settings.tls_insecure = c.tls_insecure;
  settings.tls_ca_file = c.tls_ca_file;
  settings.tls_cert_file = c.tls_cert_file;
  settings.tls_key_file = c.tls_key_file;
  ctx.gateway = std::make_shared<core::GatewayWSClient>(std::move(settings));
  // The chain needs the client for its link, and it is started before the thread below enters
  // client->run().
  if (ctx.perm) ctx.perm->start(gateway_perm_link(ctx.gateway));

  LinkThread link(ctx.gateway);
  service_log()->info("WS client connecting to {}", c.gateway_ws_url);

  std::atomic<bool> stop_requested{false};
  // The callback refers to a local variable, so it must not be called after run_service has
  // returned. The flag is atomic because other threads may set it while the main thread polls it.
  ctx.request_shutdown = [&stop_requested] { stop_requested = true; };
  int status = EXIT_OK;
  bool headless = options.no_ui;
  // The window is tried only when neither no_ui nor control_api is set. If it was not built in or
  // throws, the service goes on headless instead of ending.
  if (!headless && !options.control_api) {
    if (!window) {
      service_log()->warn("UI not available (built without the desktop window), falling back to headless mode");
      headless = true;
    } else {
      try {
        status = window(ctx);
      } catch (const std::exception& e) {
        service_log()->warn("UI not available ({}), falling back to headless mode", e.what());
        headless = true;
      }
    }
  } else if (options.control_api) {
    std::string token = options.control_token;
    if (token.empty()) {
      // The option wins over the environment. getenv returns null for an unset variable, and a
      // std::string must not be assigned from null.
      const char* env = std::getenv("CA_CONTROL_TOKEN");
      if (env != nullptr) token = env;
    }
    service_log()->info("Running the control API for the desktop front-end (no window)");
    // The callback passed last does the waiting. It watches signals and stop_requested but not the
    // link, so the front-end stays up when the link has ended.
    serve_control_api(ctx, options.control_host, options.control_port, SecretString(token),
                      [&] { wait_until_interrupted([&] { return stop_requested.load(); }); });
  }
  if (headless) {
    service_log()->info("Running in headless mode (no UI)");
    wait_until_interrupted([&] { return stop_requested.load() || link.ended(); });
  }

  // The link goes first so that sign requests stop arriving, and the checkpoint manager stops
  // while the ledger it was given is still open. The ledger is therefore closed last.
  link.shutdown();
  if (ctx.watchdog) ctx.watchdog->stop();
  ctx.checkpoints->stop();
  ctx.ledger->close();
  return status;
}

}  // namespace ca_service
