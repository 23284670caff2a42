#pragma once

// The operator's view of the permission chain: its state and why SSH signing is refused, the
// permission table in a form a person reads, and the recent chain records. The control API, the
// window and `ca_service --permchain-status` show these same objects.
//
// Every view reads the store without the intake lock: each store call is atomic under the
// store's own lock, and a view that needs several calls to agree re-reads until the stored
// state did not move under it (a few times at most). So a view never waits for a command that
// is waiting for its ACK, and never delays one.
//
// Thread-safe: the functions keep no state; the store and the wiring are thread-safe.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/app/config.h"
#include "ca_service/app/peer_contact.h"
#include "ca_service/app/sign_pipeline.h"

namespace ca_service {

namespace chain {
class PermStore;
struct ReconcileNote;
}  // namespace chain
class PermWiring;

// `ca_service --permchain-status` exit statuses.
inline constexpr int PERMCHAIN_STATUS_SIGNING_ALLOWED = 0;
inline constexpr int PERMCHAIN_STATUS_ERROR = 2;
inline constexpr int PERMCHAIN_STATUS_SIGNING_REFUSED = 3;

// Records per page of the records view: the default and the most one page holds.
inline constexpr std::int64_t PERMCHAIN_RECORDS_DEFAULT_LIMIT = 50;
inline constexpr std::int64_t PERMCHAIN_RECORDS_MAX_LIMIT = 500;

// What the status view is made from.
struct PermStatusInputs {
  std::shared_ptr<chain::PermStore> store;  // null: the store could not be opened
  PermSignGate* gate = nullptr;             // the gate whose answer is shown; required
  std::string role;                         // the running role, or the one the store implies
  bool live = false;                        // read from the running CA (else from its store)
  std::optional<std::string> reconcile_kind, reconcile_reason, reconcile_at;
  PeerContact::Seen peer;
  std::optional<bool> link_connected;  // the gateway link; absent when not known
};

// The inputs of a running CA: its wiring's role, gate, reconcile note and peer contact.
PermStatusInputs running_status_inputs(const PermWiring& wiring,
                                       std::optional<bool> link_connected);

// The status object, members in this order: "enabled" (true), "live", "role", "ca_state",
// "deployment_id", "ca_id", "head_seq", "head_hash", "head_time", "pair_generation", "epoch",
// "active_ca_id", "standby_ca_id", "pending" ({"cmd_id", "since"} or null), "restart_lock",
// "signing_allowed", "refusal_reason", "standby_last_ack" ({"seq", "record_time",
// "observed_at"} or null), "reconcile" ({"kind", "reason", "at"} or null), "peer"
// ({"link_connected", "reached", "at", "error"}), "store_error". Values the store does not hold
// are null; a store that cannot be read leaves them null with its error in "store_error".
Json permchain_status(const PermStatusInputs& inputs);
// The status with the chain off.
Json permchain_status_disabled();

// The status as text: one "key: value" line per member, nested members joined with "_"
// ("pending_cmd_id: ..."), null as empty text.
std::string permchain_status_text(const Json& status);

// The table at the head: "head_seq", "state_hash", "root_fp", "counts" (rows per kind), then
// "phones", "groups" (each with its "members" and "servers"), "servers", "devices", "trust",
// "revoked"; each row with its own fields in their canonical order. StoreNotInitialized for a
// store without genesis, and the store's read errors.
Json permchain_table(chain::PermStore& store);

// Up to `limit` records before seq `before` (absent: from the head), newest first: "head_seq",
// "records" (each "seq", "time", "kind", "action", "cmd_id", "signer", "active_ca_id",
// "state_hash", "hash"), "next_before" (the `before` of the next page, null on the last).
// ValueError unless 1 <= limit <= PERMCHAIN_RECORDS_MAX_LIMIT and before >= 1.
Json permchain_records(chain::PermStore& store, std::optional<std::int64_t> before,
                       std::int64_t limit);

// `--permchain-status`: the status of the store `config` names, read-only, beside a running CA
// or without one, printed as text to `out`. Returns PERMCHAIN_STATUS_SIGNING_ALLOWED when the
// gate would let SSH signing through (and with the chain off), PERMCHAIN_STATUS_SIGNING_REFUSED
// when not; a store that cannot be read prints its error and returns PERMCHAIN_STATUS_ERROR. A
// missing store file reads as an empty store (the CA creates it at its first start).
int print_permchain_status(const CAConfig& config, std::ostream& out);

}  // namespace ca_service
