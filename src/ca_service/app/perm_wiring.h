#pragma once

// The permission chain joined to the rest of the CA: with `permchain_enabled` on, start-up opens
// the permission store, decides the CA's role from what it holds, and builds the handlers of the
// five permission request types, the outbound transports and the signing gate of the SSH sign
// path. When a genesis ACK or a stored control result changes the stored state, the role changes
// in place, without a restart.
//
// Roles:
//   CLOSED    the store cannot be opened or read, or the handlers cannot be built: command and
//             ACK requests are answered "not_accepting", everything else gets the closed reply;
//             the gate refuses every SSH signature while it has no readable store
//   EMPTY     no genesis yet: the standby role answers ACK requests (the genesis arrives that
//             way on a standby) and the control channel takes a genesis (on the active CA)
//   STANDBY   ACKs, queries and control; commands are "not_accepting"
//   PREPARED  a new CA that imported a snapshot: control only
//   ACTIVE    commands, queries, control and snapshots; ACK requests are "not_accepting"
//
// Threads: the entry points run on the gateway link's worker threads (never on the link's own
// thread). Each looks up the current handler set under a small mutex of its own and never waits
// for the intake lock there; the handlers take the intake lock where they change the chain.
// Role changes happen on the worker that ran the request that caused them, under the intake
// lock, before that request's reply is sent; the replaced role is released after the lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/app/config.h"
#include "ca_service/app/peer_contact.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/app/sign_pipeline.h"

namespace ca_service {

namespace chain {
class FloorNonces;
class PermStore;
class ControlIntake;
struct ReconcileNote;
}  // namespace chain
namespace chain {
class PermLink;
class WsStandbyPort;
class WsQueryPort;
class WsSnapshotPort;
}  // namespace chain

class PermWiring : public std::enable_shared_from_this<PermWiring> {
 public:
  enum class Role { CLOSED, EMPTY, STANDBY, PREPARED, ACTIVE };

  struct Options {
    double ack_timeout = 5.0;  // seconds the active CA waits for its standby's ACK
    // The current UTC time as a chain timestamp; default: the system clock, seconds only.
    std::function<std::string()> clock;
  };

  // Null when `permchain_enabled` is off (nothing is gated and permission messages get no
  // answer). Never throws: every failure to open the store or build a role is logged and leaves
  // a CLOSED wiring whose gate refuses. `signer` is the CA's record signer (the hardware
  // placeholder when none is configured).
  static std::shared_ptr<PermWiring> create(const CAConfig& config,
                                            std::unique_ptr<chain::RecordSigner> signer,
                                            Options options);
  static std::shared_ptr<PermWiring> create(const CAConfig& config,
                                            std::unique_ptr<chain::RecordSigner> signer);
  // Only create() makes one (it must be owned by a shared_ptr before its role is built).
  class Key {
    friend class PermWiring;
    Key() = default;
  };
  PermWiring(Key, const CAConfig& config, std::unique_ptr<chain::RecordSigner> signer,
             Options options);
  ~PermWiring();
  PermWiring(const PermWiring&) = delete;
  PermWiring& operator=(const PermWiring&) = delete;

  // The five entry points: request in, response out. They stay the same for the life of the
  // process; only the handler behind each kind changes. Never throw.
  Json handle_command(const Json& request);
  Json handle_ack(const Json& request);
  Json handle_query(const Json& request);
  Json handle_control(const Json& request);
  Json handle_snapshot(const Json& request);

  // The gate of the SSH sign path. Lives as long as the wiring.
  std::shared_ptr<PermSignGate> sign_gate() const { return gate_; }

  // Binds the outbound transports to the gateway link and starts the reconcile supervisor of
  // an active CA whose restart lock is set. Call once the link exists.
  void start(std::shared_ptr<chain::PermLink> link);

  Role role() const;

  // ---- read-only, for the operator's views (perm_status.h); none takes the intake lock ----
  // The store, null when it could not be opened.
  std::shared_ptr<chain::PermStore> store() const;
  // The active role's latest restart-reconcile outcome; absent in other roles and before one.
  std::optional<chain::ReconcileNote> last_reconcile() const;
  // What the gateway link last saw of the peer CA.
  PeerContact::Seen peer_contact() const;

 private:
  struct Core;
  struct RoleState;

  void build_initial_role();
  std::shared_ptr<RoleState> current() const;
  // Replaces the role; returns the old one so the caller releases it outside the intake lock.
  std::shared_ptr<RoleState> install(std::shared_ptr<RoleState> next);
  std::shared_ptr<RoleState> empty_role();
  std::shared_ptr<RoleState> standby_role();
  std::shared_ptr<RoleState> prepared_role();
  std::shared_ptr<RoleState> active_role(bool unlocked_after_transition);
  // After a genesis ACK or a stored control result: the role the stored state now asks for.
  void adopt_from_store();
  void after_control_stored();

  std::unique_ptr<Core> core_;
  std::shared_ptr<PermSignGate> gate_;
  mutable std::mutex role_mutex_;
  std::shared_ptr<RoleState> role_;  // guarded by role_mutex_
};

namespace core {
class GatewayWSClient;
}  // namespace core

// The permission transports' view of the gateway link: its correlated requests, with a link
// failure raised as chain::PermLinkError.
std::shared_ptr<chain::PermLink> gateway_perm_link(std::shared_ptr<core::GatewayWSClient> client);

// The signing gate over `store` alone (null: unavailable), as a CA whose start-up held nothing
// back would apply it: for reading the gate's answer from a store beside the running CA.
std::shared_ptr<PermSignGate> store_sign_gate(std::shared_ptr<chain::PermStore> store,
                                              chain::IntakeLock& lock);

// The default chain clock: the current UTC time, "YYYY-MM-DDTHH:MM:SSZ".
std::string chain_clock_now();

}  // namespace ca_service
