/*
 * Connects the permission chain to the rest of the CA: it opens the store, builds the signing gate
 * and keeps one current role whose handlers answer the permission messages. create() picks the
 * role from the stored state, and start() later binds the link to the ports and starts the
 * reconcile supervisor. Each message handler holds a shared_ptr to the role it began with, so a
 * swap cannot destroy it during the call. After a stored control result or a genesis the store is
 * read again and the role it implies is installed. Those later swaps run under the intake lock,
 * while role_mutex_ guards only the pointer.
 */
#include "ca_service/app/perm_wiring.h"

#include <ctime>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "ca_service/base/logging.h"
#include "ca_service/core/link/ws_client.h"
#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "ca_service/chain/wire/ack_transport.h"
#include "ca_service/chain/wire/perm_link.h"
#include "ca_service/chain/wire/query_transport.h"
#include "ca_service/chain/wire/snapshot_transport.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service {

using chain::PermStore;
using chain::closed_reply;
using chain::wire_bytes;
using chain::wire_request_id;
using chain::wire_signatures;
using chain::wire_text;

namespace {

std::shared_ptr<spdlog::logger> perm_wiring_log() {
  // Created at first use, so get_logger() does not run during static initialisation.
  static const auto logger = get_logger("ca_service.perm_wiring");
  return logger;
}

constexpr const char* COMMAND_RESPONSE = "perm_command_response";
constexpr const char* ACK_RESPONSE = "perm_ack_response";
constexpr const char* QUERY_RESPONSE = "perm_query_response";
constexpr const char* CONTROL_RESPONSE = "perm_control_response";
constexpr const char* SNAPSHOT_RESPONSE = "perm_snapshot_response";

// A member of a request that may not be an object; null when absent.
const Json& member(const Json& request, const char* name) {
  // The static null gives the returned reference something that outlives the call. In the other
  // case the reference points into the request and must not be kept longer than it.
  static const Json null;
  if (!request.is_object()) return null;
  const auto found = request.find(name);
  return found == request.end() ? null : *found;
}

// The chain's own state decides whether SSH signing may proceed, unless a failure at start-up
// has closed it for the life of the process (hold).
class StoreSignGate final : public PermSignGate {
 public:
  // The lock is held by reference and must outlive the gate. A null store is accepted and makes
  // the gate refuse every signature.
  StoreSignGate(std::shared_ptr<PermStore> store, chain::IntakeLock& lock)
      : store_(std::move(store)), lock_(lock) {}

  chain::IntakeLock& lock() override { return lock_; }

  // From now on every signature is refused with `reason`. For a CA whose stored state cannot
  // be trusted for signing because the role that would reconcile it did not start: its READY
  // may be stale (the standby may have been activated in its place), and nothing in this
  // process can prove otherwise. The first reason held stays.
  void hold(std::string reason) {
    const std::lock_guard guard(held_mutex_);
    // Nothing in this class clears held_, so a hold lasts as long as the gate.
    if (!held_) held_ = std::move(reason);
  }

  // Returns the first reason that applies, or empty text when signing may go ahead. A store that
  // throws is reported ahead of a held reason, and either one refuses.
  std::string refusal_reason() override {
    if (!store_) return "permission chain store is unavailable";
    std::optional<chain::StoreState> state;
    bool inflight = false;
    // Both reads are inside the try, so a failing store closes the gate with a reason and does not
    // throw into the signing path.
    try {
      state = store_->state();
      inflight = store_->inflight().has_value();
    } catch (const std::exception& e) {
      return std::string("permission chain store is unreadable: ") + e.what();
    }
    {
      const std::lock_guard guard(held_mutex_);
      if (held_) return *held_;
    }
    if (!state) return "permission chain has no genesis";
    // DEGRADED still signs. Any other state is named in the refusal, for example "permission chain
    // is PENDING".
    if (state->ca_state != "READY" && state->ca_state != "DEGRADED") {
      return "permission chain is " + state->ca_state;
    }
    if (state->restart_lock) return "permission chain restart lock is set";
    if (inflight) return "permission chain has an inflight command";
    return {};
  }

 private:
  const std::shared_ptr<PermStore> store_;
  chain::IntakeLock& lock_;
  std::mutex held_mutex_;
  std::optional<std::string> held_;  // guarded by held_mutex_
};

// The gateway link as the permission transports use it.
class GatewayPermLink final : public chain::PermLink {
 public:
  explicit GatewayPermLink(std::shared_ptr<core::GatewayWSClient> client)
      : client_(std::move(client)) {}

  Json request_ack(const Json& payload, std::chrono::duration<double> timeout) override {
    return call([&] { return client_->request_perm_ack(payload, timeout); });
  }
  Json request_query(const Json& payload, std::chrono::duration<double> timeout) override {
    return call([&] { return client_->request_perm_query(payload, timeout); });
  }
  Json request_snapshot(const Json& payload, std::chrono::duration<double> timeout) override {
    return call([&] { return client_->request_perm_snapshot(payload, timeout); });
  }

 private:
  // Turns the client's time-out into a PermLinkError, so users of the link need not know the
  // client's own exception type. Other exceptions pass through unchanged.
  template <class Request>
  static Json call(const Request& request) {
    try {
      return request();
    } catch (const core::GatewayTimeout& e) {
      throw chain::PermLinkError(e.what());
    }
  }

  const std::shared_ptr<core::GatewayWSClient> client_;
};

// Only a receipt or a refusal carries signed bytes. Pending and not_accepting are bare statuses,
// and the last branch also takes any alternative not named before it.
Json command_response(const Json& request, const chain::IntakeResult& result) {
  Json response = {{"type", COMMAND_RESPONSE}, {"request_id", wire_request_id(request)}};
  if (const auto* receipt = std::get_if<chain::StoredReceipt>(&result)) {
    response["status"] = "accepted";
    response["canonical"] = wire_text(receipt->canonical());
    response["sig"] = wire_text(receipt->sig);
  } else if (const auto* refused = std::get_if<chain::Refused>(&result)) {
    response["status"] = "refused";
    response["code"] = refused->code;
    response["canonical"] = wire_text(refused->canonical());
    response["sig"] = wire_text(refused->sig);
  } else if (std::holds_alternative<chain::Pending>(result)) {
    response["status"] = "pending";
  } else {
    response["status"] = "not_accepting";
  }
  return response;
}

// The attachments of a control request, decoded strictly; throws ValueError with the reason.
chain::ControlAttachments decode_attachments(const Json& value) {
  chain::ControlAttachments out;
  if (value.is_null()) return out;
  if (!value.is_object()) throw ValueError("attachments keys are not exact");
  // All names are checked before any entry is decoded. Null and an empty object both mean no
  // attachments, and either of the two names may come alone.
  for (const auto& [name, entry] : value.items()) {
    if (name != "ready" && name != "cack") throw ValueError("attachments keys are not exact");
  }
  for (const auto& [name, entry] : value.items()) {
    // Exactly two members that include both names leaves no room for an extra key.
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("canonical") ||
        !entry.contains("sig")) {
      throw ValueError("attachment keys are not exact");
    }
    chain::ControlAttachment attachment;
    for (const char* field : {"canonical", "sig"}) {
      const Json& text = entry.at(field);
      Bytes bytes;
      try {
        // This throw is caught just below, so a value that is not a string and one that is not
        // valid base64 end in the same message, which names the attachment.
        if (!text.is_string()) throw ValueError("not text");
        bytes = base64_decode_strict(text.get<std::string>());
      } catch (const std::exception&) {
        throw ValueError("attachment " + name + " is not base64");
      }
      (std::string_view(field) == "canonical" ? attachment.canonical : attachment.sig) =
          std::move(bytes);
    }
    out.emplace(name, std::move(attachment));
  }
  return out;
}

}  // namespace

// UTC with whole seconds. The text has 20 characters of fixed layout, so it fits the buffer with
// its terminator, and two such texts compare in time order. gmtime_r writes to the local tm, so
// several threads can call this at once.
std::string chain_clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::shared_ptr<chain::PermLink> gateway_perm_link(
    std::shared_ptr<core::GatewayWSClient> client) {
  return std::make_shared<GatewayPermLink>(std::move(client));
}

// What lives for the whole process.
struct PermWiring::Core {
  CAConfig config;
  Options options;
  std::unique_ptr<chain::RecordSigner> signer;
  // The gate refers to this lock, so whoever keeps a copy of the gate pointer also needs the
  // wiring to stay alive.
  chain::IntakeLock lock;
  // These three are kept here and not in a role, so the query handler of a new role shares the
  // same objects with the control intake as the handler it replaces.
  std::shared_ptr<chain::FloorNonces> floor_nonces = std::make_shared<chain::FloorNonces>();
  std::shared_ptr<chain::FloorNonces> begin_nonces = std::make_shared<chain::FloorNonces>();
  std::shared_ptr<chain::FloorNonces> prepare_nonces = std::make_shared<chain::FloorNonces>();
  std::shared_ptr<PermStore> store;  // null when it could not be opened
  std::shared_ptr<StoreSignGate> gate;
  std::shared_ptr<chain::WsStandbyPort> standby_port;
  std::shared_ptr<chain::WsQueryPort> query_port;
  std::shared_ptr<chain::WsSnapshotPort> snapshot_port;
  std::shared_ptr<chain::ControlIntake> control;  // one for every role that has one
  std::mutex link_mutex;
  std::shared_ptr<chain::PermLink> link;  // guarded by link_mutex; set by start()
  const std::shared_ptr<PeerContact> peer = std::make_shared<PeerContact>();
};

// One role's handlers and the objects behind them. Members are destroyed in reverse order: the
// supervisor and the retry loop stop before the intake they use goes.
struct PermWiring::RoleState {
  // A default-built RoleState is the closed role: it has no handlers, so every permission message
  // gets the closed reply.
  Role role = Role::CLOSED;
  std::unique_ptr<chain::StandbyCA> standby_ca;
  std::unique_ptr<chain::PermIntake> intake;
  std::unique_ptr<chain::PendingRetryLoop> retry;
  std::unique_ptr<chain::ReconcileSupervisor> supervisor;
  // Built from a raw pointer to standby_ca, hence declared after it so that it is destroyed first.
  std::unique_ptr<chain::PermAckHandler> ack;
  std::unique_ptr<chain::PermQueryHandler> query;
  std::unique_ptr<chain::PermSnapshotHandler> snapshot;
  std::shared_ptr<chain::ControlIntake> control;
};

std::shared_ptr<PermWiring> PermWiring::create(const CAConfig& config,
                                               std::unique_ptr<chain::RecordSigner> signer) {
  return create(config, std::move(signer), Options{});
}

std::shared_ptr<PermWiring> PermWiring::create(const CAConfig& config,
                                               std::unique_ptr<chain::RecordSigner> signer,
                                               Options options) {
  // With the chain off there is no wiring at all, so callers must expect null.
  if (!config.permchain_enabled) return nullptr;
  auto wiring = std::make_shared<PermWiring>(Key(), config, std::move(signer), std::move(options));
  // Run here so that create() hands out only wiring that already has its gate and a role.
  wiring->build_initial_role();
  return wiring;
}

PermWiring::PermWiring(Key, const CAConfig& config, std::unique_ptr<chain::RecordSigner> signer,
                       Options options)
    : core_(std::make_unique<Core>()) {
  core_->config = config;
  core_->options = std::move(options);
  // An unset clock falls back to chain_clock_now and a null signer to the hardware one, so the
  // code below uses both without a null check.
  if (!core_->options.clock) core_->options.clock = chain_clock_now;
  core_->signer = signer ? std::move(signer) : std::make_unique<chain::HardwareRecordSigner>();
}

PermWiring::~PermWiring() {
  // Stop the role's threads before the store and ports they use go.
  std::shared_ptr<RoleState> last;
  {
    // Only the move happens under the mutex. The role's destructor, which has to stop threads,
    // runs at reset() with the mutex free.
    const std::lock_guard guard(role_mutex_);
    last = std::move(role_);
  }
  last.reset();
}

std::shared_ptr<PermWiring::RoleState> PermWiring::current() const {
  const std::lock_guard guard(role_mutex_);
  return role_;
}

// Hands back the previous role, so the caller decides when it is released, for example after
// dropping the intake lock.
std::shared_ptr<PermWiring::RoleState> PermWiring::install(std::shared_ptr<RoleState> next) {
  const std::lock_guard guard(role_mutex_);
  std::swap(role_, next);
  return next;
}

PermWiring::Role PermWiring::role() const {
  const std::shared_ptr<RoleState> role = current();
  return role ? role->role : Role::CLOSED;
}

// Builds the store, gate, ports, control intake and role in that order, as each step uses earlier
// ones. Both early returns still leave a gate that refuses and a closed role, but no ports, which
// is why start() checks them for null.
void PermWiring::build_initial_role() {
  Core& c = *core_;
  const std::string& path = c.config.permchain_db_path;
  try {
    c.store = std::make_shared<PermStore>(path);
  } catch (const std::exception& e) {
    perm_wiring_log()->error(
        "permission chain enabled but the store could not be opened: {}; permission messages "
        "will be not_accepting and SSH signing is refused (the chain decides once the flag is on)",
        e.what());
    c.gate = std::make_shared<StoreSignGate>(nullptr, c.lock);
    gate_ = c.gate;
    install(std::make_shared<RoleState>());
    return;
  }
  c.gate = std::make_shared<StoreSignGate>(c.store, c.lock);
  gate_ = c.gate;
  std::optional<chain::StoreState> state;
  try {
    state = c.store->state();
  } catch (const std::exception& e) {
    perm_wiring_log()->error(
        "permission chain enabled but the store state is unreadable: {}; permission messages "
        "will be not_accepting and SSH signing is refused (the chain decides once the flag is on)",
        e.what());
    // No role and no reconcile run in this process: should the state become readable later,
    // a stored READY must not let it sign.
    c.gate->hold(std::string("permission chain state was unreadable at start-up: ") + e.what());
    install(std::make_shared<RoleState>());
    return;
  }
  c.standby_port = std::make_shared<chain::WsStandbyPort>(c.options.ack_timeout);
  c.query_port = std::make_shared<chain::WsQueryPort>();
  c.snapshot_port = std::make_shared<chain::WsSnapshotPort>();
  try {
    c.control = std::make_shared<chain::ControlIntake>(
        *c.store, *c.signer, *c.standby_port, c.options.clock, c.config.permchain_root_fp, c.lock,
        c.floor_nonces, c.begin_nonces, c.prepare_nonces, c.snapshot_port.get());
  } catch (const std::exception& e) {
    // The role is still built without a control intake; its control pointer is then null and
    // control requests get the closed reply.
    perm_wiring_log()->error("control handler unavailable: {}", e.what());
  }

  // Held until the function ends, so that nothing else that takes the intake lock runs while the
  // role is built and installed.
  const std::lock_guard guard(c.lock);
  if (!state) {
    perm_wiring_log()->warn("permission chain enabled but {} has no genesis; permission messages will be "
                "not_accepting",
                path);
    install(empty_role());
  } else if (state->ca_state == "STANDBY") {
    install(standby_role());
  } else if (state->ca_state == "PREPARED") {
    install(prepared_role());
  } else {
    // READY, DEGRADED and PENDING all end up here. The false says that this role did not come from
    // a transition within the process.
    install(active_role(false));
  }
}

std::shared_ptr<PermWiring::RoleState> PermWiring::empty_role() {
  Core& c = *core_;
  auto role = std::make_shared<RoleState>();
  try {
    // Without genesis there is no stored root row, so the root fingerprint comes from the
    // configuration; standby_role() takes it from the table.
    role->standby_ca = std::make_unique<chain::StandbyCA>(*c.store, *c.signer,
                                                           c.config.permchain_root_fp);
    role->ack = std::make_unique<chain::PermAckHandler>(role->standby_ca.get());
    role->control = c.control;
    role->role = Role::EMPTY;
  } catch (const std::exception& e) {
    perm_wiring_log()->error("empty permission chain handlers unavailable: {}", e.what());
    // A fresh RoleState and not the half-filled one, so a failure leaves no handler behind and the
    // role reads as CLOSED.
    return std::make_shared<RoleState>();
  }
  return role;
}

std::shared_ptr<PermWiring::RoleState> PermWiring::standby_role() {
  Core& c = *core_;
  auto role = std::make_shared<RoleState>();
  role->role = Role::STANDBY;
  role->control = c.control;
  try {
    const std::optional<chain::Row> root = c.store->table().root();
    if (!root) throw ValueError("standby store has no root row");
    // The signer must hold the key that the profile names for the standby, or what it signs here
    // would not match the profile. A mismatch is treated like any other start failure below.
    if (chain::signer_fingerprint(*c.signer) !=
        chain::profile_key_fp(c.store->profile(), "standby_record_pub")) {
      throw ValueError("standby signer does not match the profile");
    }
    role->standby_ca =
        std::make_unique<chain::StandbyCA>(*c.store, *c.signer, root->get("root_fp"));
    role->ack = std::make_unique<chain::PermAckHandler>(role->standby_ca.get());
    role->query = std::make_unique<chain::PermQueryHandler>(
        *c.store, *c.signer, c.floor_nonces, c.begin_nonces, c.prepare_nonces);
  } catch (const std::exception& e) {
    perm_wiring_log()->error(
        "permission chain enabled but the standby record signer/intake is unavailable: {}; "
        "perm_ack_request will be not_accepting, SSH signing continues",
        e.what());
    // If the query handler was the part that failed, these two were already built. Dropping them
    // leaves a standby that answers control messages only.
    role->standby_ca.reset();
    role->ack.reset();
  }
  return role;
}

// Only control messages are answered in this role. Commands, ACKs, queries and snapshots get the
// closed reply, and the gate refuses to sign because the stored state is PREPARED.
std::shared_ptr<PermWiring::RoleState> PermWiring::prepared_role() {
  auto role = std::make_shared<RoleState>();
  role->role = Role::PREPARED;
  role->control = core_->control;
  return role;
}

// unlocked_after_transition is true only when adopt_from_store() finds the restart lock clear. It
// goes to the intake and also decides whether a clear lock is logged as a pair without a standby.
std::shared_ptr<PermWiring::RoleState> PermWiring::active_role(bool unlocked_after_transition) {
  Core& c = *core_;
  auto role = std::make_shared<RoleState>();
  role->role = Role::ACTIVE;
  role->control = c.control;
  bool locked = false;
  try {
    role->query = std::make_unique<chain::PermQueryHandler>(
        *c.store, *c.signer, c.floor_nonces, c.begin_nonces, c.prepare_nonces);
    role->snapshot = std::make_unique<chain::PermSnapshotHandler>(*c.store);
    role->intake = std::make_unique<chain::PermIntake>(
        *c.store, *c.signer, *c.standby_port, c.options.clock, chain::steady_seconds(), c.lock,
        unlocked_after_transition);
    // Read after the intake is built, so that a restart lock set during its construction is seen
    // here.
    const std::optional<chain::StoreState> state = c.store->state();
    locked = state && state->restart_lock;
  } catch (const std::exception& e) {
    // Without an intake this CA can neither set its restart lock nor reconcile, so what the
    // store says (READY, lock clear) is not evidence that it is still the active CA.
    perm_wiring_log()->error(
        "permission chain enabled but the CA record signer/intake is unavailable: {}; "
        "perm_command_request will be not_accepting and SSH signing is refused until the CA "
        "restarts with the cause fixed",
        e.what());
    c.gate->hold(std::string("permission chain active CA did not start: ") + e.what());
    // The state read above can fail after the intake was built, so the intake is dropped here and
    // commands get the closed reply. Query and snapshot handlers that were already built stay, but
    // no retry loop or supervisor is made.
    role->intake.reset();
    return role;
  }
  if (locked) {
    perm_wiring_log()->warn(
        "permission chain enabled: restart lock set at startup; SSH signing and new permission "
        "commands are refused until restart reconciliation clears it");
  } else if (!unlocked_after_transition) {
    perm_wiring_log()->warn(
        "permission chain enabled: the pair profile names no standby, so there is no restart "
        "reconciliation to wait for; this CA signs as the only CA of its pair");
  }
  // Both objects refer to the intake, so they are built only once it exists. Building them is
  // separate from starting them: the supervisor waits for a link, and the retry loop for a pending
  // command or control result.
  role->retry = std::make_unique<chain::PendingRetryLoop>(*role->intake, *c.store);
  role->supervisor = std::make_unique<chain::ReconcileSupervisor>(
      *role->intake, *c.store, *c.query_port, role->retry.get());
  return role;
}

void PermWiring::start(std::shared_ptr<chain::PermLink> link) {
  Core& c = *core_;
  // Wrapped before it is bound, so the requests of all three ports are noted in the same
  // PeerContact.
  link = observed_link(std::move(link), c.peer);
  {
    const std::lock_guard guard(c.link_mutex);
    c.link = link;
  }
  if (c.standby_port) c.standby_port->bind(link);
  if (c.query_port) c.query_port->bind(link);
  if (c.snapshot_port) c.snapshot_port->bind(link);
  // The link is stored before the role is looked up, while adopt_from_store() installs its role
  // before it looks for the link. Whichever runs second sees both, so the supervisor of a newly
  // active role is not left unstarted.
  if (const std::shared_ptr<RoleState> role = current(); role && role->supervisor) {
    role->supervisor->start();
  }
}

void PermWiring::adopt_from_store() {
  Core& c = *core_;
  std::shared_ptr<RoleState> replaced;  // released after the intake lock
  {
    const std::lock_guard guard(c.lock);
    const Role now = role();
    // ACTIVE and CLOSED are left alone. Leaving ACTIVE is done in after_control_stored(), and a
    // role that closed on failure stays closed for the life of the process.
    if (!c.store || (now != Role::EMPTY && now != Role::STANDBY && now != Role::PREPARED)) return;
    const std::optional<chain::StoreState> state = c.store->state();
    if (!state) return;
    if (state->ca_state == "PREPARED") {
      if (now != Role::PREPARED) replaced = install(prepared_role());
    } else if (state->ca_state == "STANDBY") {
      if (now == Role::STANDBY) return;
      replaced = install(standby_role());
    } else {
      // With the restart lock clear, the argument is true and active_role() does not log that the
      // pair has no standby. With the lock set, it is false and the lock warning is logged.
      replaced = install(active_role(!state->restart_lock));
      perm_wiring_log()->info("permission chain role is now active ({})", state->ca_state);
    }
  }
  bool bound = false;
  {
    const std::lock_guard guard(c.link_mutex);
    bound = c.link != nullptr;
  }
  if (const std::shared_ptr<RoleState> role = current(); bound && role && role->supervisor) {
    role->supervisor->start();
  }
}

// Brings the running role in line with a control result that was just stored. On an active CA,
// PENDING starts the retry loop and PREPARED replaces the role here, because adopt_from_store()
// ignores ACTIVE. Everything else is left to adopt_from_store().
void PermWiring::after_control_stored() {
  Core& c = *core_;
  std::optional<chain::StoreState> state;
  try {
    // The store is not null here, since a control intake exists only after the store was opened.
    state = c.store->state();
  } catch (const std::exception& e) {
    perm_wiring_log()->error("permission chain state unreadable after a stored control result: {}", e.what());
    return;
  }
  if (!state) return;
  const std::shared_ptr<RoleState> role = current();
  if (state->ca_state == "PENDING" && role && role->role == Role::ACTIVE && role->retry) {
    role->retry->start();
  }
  if (state->ca_state == "PREPARED" && role && role->role == Role::ACTIVE) {
    // Declared outside the locked block, so the old role is released after the lock. Its
    // destructor stops the retry and reconcile threads, and a thread waiting for the intake lock
    // could not finish while this one holds it.
    std::shared_ptr<RoleState> replaced;
    {
      const std::lock_guard guard(c.lock);
      replaced = install(prepared_role());
    }
    return;
  }
  adopt_from_store();
}

Json PermWiring::handle_command(const Json& request) {
  const std::shared_ptr<RoleState> role = current();
  if (!role || !role->intake) return closed_reply(COMMAND_RESPONSE, request);
  // Starting from NotAccepting means that an exception below is logged and the sender still gets a
  // "not_accepting" answer.
  chain::IntakeResult result = chain::NotAccepting{};
  try {
    result = role->intake->submit(wire_bytes(member(request, "canonical")),
                                  wire_signatures(member(request, "signatures")));
  } catch (const std::exception& e) {
    perm_wiring_log()->error("perm command handler failed: {}", e.what());
  }
  // The reply goes out as "pending" at once, and the retry loop carries on with the command in the
  // background.
  if (std::holds_alternative<chain::Pending>(result) && role->retry) role->retry->start();
  return command_response(request, result);
}

Json PermWiring::handle_ack(const Json& request) {
  const std::shared_ptr<RoleState> role = current();
  // Noted before the role is checked, so a CA that can only give the closed reply still records
  // that its peer is there.
  core_->peer->heard_from();
  if (!role || !role->ack) return closed_reply(ACK_RESPONSE, request);
  Json response = role->ack->handle(request);
  // An ACK request handled by an empty CA may have stored the genesis, and then the role must
  // follow the store. A failure is only logged, because the answer is already made and must still
  // reach the peer; while the role remains EMPTY, the next ACK request tries again.
  if (role->role == Role::EMPTY) {
    try {
      if (core_->store->state()) adopt_from_store();
    } catch (const std::exception& e) {
      perm_wiring_log()->error("permission chain role change after genesis failed: {}", e.what());
    }
  }
  return response;
}

Json PermWiring::handle_query(const Json& request) {
  const std::shared_ptr<RoleState> role = current();
  // Standby and active roles have a query handler, if it could be built; the others give the
  // closed reply.
  if (!role || !role->query) return closed_reply(QUERY_RESPONSE, request);
  return role->query->handle(request);
}

Json PermWiring::handle_snapshot(const Json& request) {
  const std::shared_ptr<RoleState> role = current();
  // Only the active role builds a snapshot handler.
  if (!role || !role->snapshot) return closed_reply(SNAPSHOT_RESPONSE, request);
  return role->snapshot->handle(request);
}

Json PermWiring::handle_control(const Json& request) {
  const std::shared_ptr<RoleState> role = current();
  if (!role || !role->control) return closed_reply(CONTROL_RESPONSE, request);
  chain::ControlAttachments attachments;
  try {
    // Malformed attachments end here with the closed reply, so the control intake sees only fully
    // decoded ones.
    attachments = decode_attachments(member(request, "attachments"));
  } catch (const std::exception& e) {
    perm_wiring_log()->warn("permission control attachments refused: {}", e.what());
    return closed_reply(CONTROL_RESPONSE, request);
  }
  const chain::ControlResult result =
      role->control->handle(wire_bytes(member(request, "canonical")),
                            wire_signatures(member(request, "signatures")), attachments);
  // The role change comes before the response is built, but a failure in it does not alter the
  // answer, since the result is already stored. The local role pointer keeps the old role alive
  // through the swap.
  if (result.status() == chain::ControlResult::STORED) {
    try {
      after_control_stored();
    } catch (const std::exception& e) {
      perm_wiring_log()->error("permission chain role change after a control result failed: {}", e.what());
    }
  }
  // A missing or non-text id is answered with empty text, so the reply has the member in either
  // case.
  const Json& id = member(request, "request_id");
  Json response = {{"type", CONTROL_RESPONSE},
                   {"request_id", id.is_string() ? id : Json("")},
                   {"status", result.status()}};
  // Both parts are required, so the reply never carries signed bytes without their signature or a
  // signature without its bytes.
  if (result.object() && result.sig()) {
    response["canonical"] = wire_text(result.object()->canonical());
    response["sig"] = wire_text(*result.sig());
  }
  return response;
}

std::shared_ptr<chain::PermStore> PermWiring::store() const { return core_->store; }

std::optional<chain::ReconcileNote> PermWiring::last_reconcile() const {
  const std::shared_ptr<RoleState> role = current();
  // Only an active role that started has an intake, so for the others there is no note to show.
  if (!role || !role->intake) return std::nullopt;
  return role->intake->last_reconcile();
}

PeerContact::Seen PermWiring::peer_contact() const { return core_->peer->seen(); }

// Gives the same checks as the running CA's gate but with nothing held, so the answer rests on the
// stored state alone. The caller must keep the lock alive as long as the gate.
std::shared_ptr<PermSignGate> store_sign_gate(std::shared_ptr<chain::PermStore> store,
                                              chain::IntakeLock& lock) {
  return std::make_shared<StoreSignGate>(std::move(store), lock);
}

}  // namespace ca_service
