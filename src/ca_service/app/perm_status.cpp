/*
 * Builds the JSON and text views of the permission chain from the store, the signing gate and, for
 * a running CA, its wiring. running_status_inputs or print_permchain_status gathers the inputs,
 * permchain_status turns them into one object, and permchain_status_text flattens that into lines.
 * The status and table views read the stored state again after their other reads and retry if it
 * moved, while the records page walks down from one head. Store failures become text in the
 * status, but the table and records views let them throw.
 */
#include "ca_service/app/perm_status.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "ca_service/app/perm_wiring.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"

namespace ca_service {
namespace {

// Reads that must agree with each other are retried this often when a commit lands between
// them; a fourth disagreement is served as read (each part is still internally sound).
constexpr int kConsistentReads = 4;

Json text_or_null(const std::string& text) { return text.empty() ? Json() : Json(text); }

const char* role_name(PermWiring::Role role) {
  switch (role) {
    case PermWiring::Role::CLOSED: return "CLOSED";
    case PermWiring::Role::EMPTY: return "EMPTY";
    case PermWiring::Role::STANDBY: return "STANDBY";
    case PermWiring::Role::PREPARED: return "PREPARED";
    case PermWiring::Role::ACTIVE: return "ACTIVE";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler that warns
  // about unhandled enumerators can point out a newly added role.
  return "CLOSED";
}

// The role a CA takes on start-up with this stored state.
std::string role_for(const std::optional<chain::StoreState>& state) {
  if (!state) return "EMPTY";
  if (state->ca_state == "STANDBY") return "STANDBY";
  if (state->ca_state == "PREPARED") return "PREPARED";
  // READY, DEGRADED, PENDING and any other state count as active, like the last branch of
  // PermWiring::build_initial_role(). CLOSED does not come out of here, because it describes a
  // start that failed and not something stored.
  return "ACTIVE";
}

// The same stored state, as far as the status shows it.
bool same_state(const std::optional<chain::StoreState>& a,
                const std::optional<chain::StoreState>& b) {
  // Once this and the next check have passed, both states are present and may be dereferenced.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // A change of lock or ca_state counts as a difference even when the head stayed where it was.
  return a->head_seq == b->head_seq && a->head_hash == b->head_hash &&
         a->ca_state == b->ca_state && a->restart_lock == b->restart_lock &&
         a->profile_hash == b->profile_hash && a->state_hash == b->state_hash;
}

// The parts of the status read from the store, all from one stored state.
struct StoreView {
  std::optional<chain::StoreState> state;
  std::optional<chain::DecodedObject> profile;
  std::string head_time;
  std::optional<chain::StoredPending> pending;
  std::optional<std::int64_t> last_ack_seq;
  std::string last_ack_time;
};

StoreView read_store_view(chain::PermStore& store) {
  StoreView view;
  for (int attempt = 0; attempt < kConsistentReads; ++attempt) {
    // Each attempt starts blank: last_ack_seq is set only when the head has an ack, so a value
    // from an earlier attempt would otherwise stay in the view.
    view = StoreView{};
    view.state = store.state();
    if (!view.state) return view;
    view.profile = store.profile();
    const chain::StoredRecord head = store.record(view.state->head_seq);
    view.head_time = head.get("received_at");
    view.pending = store.pending();
    // Only the head's ack is looked up, and the time kept with it is the head record's own. When
    // the ack was seen is a separate value, which comes from the peer contact.
    if (store.ack(view.state->head_seq)) {
      view.last_ack_seq = view.state->head_seq;
      view.last_ack_time = view.head_time;
    }
    // If a commit moves the head from 7 to 8 between the two state reads, head_seq differs and the
    // whole view is read again.
    if (same_state(view.state, store.state())) break;
  }
  return view;
}

// A row's fields by name, in canonical order.
Json row_json(const chain::Row& row) {
  Json out = Json::object();
  for (const auto& [name, value] : row.fields()) out[std::string(name)] = std::string(value);
  return out;
}

// Who signed the command a record carries: the root for a genesis, the signer for permv1, the
// inviter for a phone enrolment, the owner for a device enrolment.
std::string command_signer(const chain::DecodedObject& command) {
  // The first field that get() returns wins, so the order matters for a command that has more than
  // one. A throw from get() is taken to mean that the field is absent, and a command with none of
  // the four gives an empty signer.
  for (const char* field : {"signer_fp", "inviter_fp", "owner_fp", "root_fp"}) {
    try {
      return command.get(field);
    } catch (const std::exception&) {
    }
  }
  return {};
}

}  // namespace

// The inputs share ownership of the store but only point at the gate, so use them while the wiring
// is alive. The role, the reconcile note and the peer contact are fetched by separate calls and
// may fall on either side of a role change.
PermStatusInputs running_status_inputs(const PermWiring& wiring,
                                       std::optional<bool> link_connected) {
  PermStatusInputs in;
  in.store = wiring.store();
  in.gate = wiring.sign_gate().get();
  in.role = role_name(wiring.role());
  in.live = true;
  // A role without an intake has no note, and then all three reconcile fields stay absent
  // together.
  if (const std::optional<chain::ReconcileNote> note = wiring.last_reconcile()) {
    in.reconcile_kind = note->kind;
    in.reconcile_reason = note->reason;
    in.reconcile_at = note->at;
  }
  in.peer = wiring.peer_contact();
  in.link_connected = link_connected;
  return in;
}

Json permchain_status_disabled() { return Json{{"enabled", false}}; }

Json permchain_status(const PermStatusInputs& in) {
  StoreView view;
  std::string store_error;
  if (!in.store) {
    store_error = "permission chain store is unavailable";
  } else {
    try {
      // If this throws, view keeps its blank value, so the members taken from the store come out
      // as null and store_error tells why.
      view = read_store_view(*in.store);
    } catch (const std::exception& e) {
      store_error = e.what();
    }
  }
  // The gate reads the store by itself, after the view was read, so its answer can reflect a
  // slightly later state than the fields around it.
  const std::string refusal = in.gate ? in.gate->refusal_reason() : "no signing gate";
  const auto field = [&](const char* name) -> Json {
    return view.profile ? text_or_null(view.profile->get(name)) : Json();
  };
  const chain::StoreState* state = view.state ? &*view.state : nullptr;

  Json out = Json::object();
  out["enabled"] = true;
  out["live"] = in.live;
  out["role"] = in.role;
  out["ca_state"] = state ? Json(state->ca_state) : Json();
  out["deployment_id"] = state ? text_or_null(state->deployment_id) : Json();
  out["ca_id"] = state ? text_or_null(state->ca_id) : Json();
  out["head_seq"] = state ? Json(state->head_seq) : Json();
  out["head_hash"] = state ? text_or_null(state->head_hash) : Json();
  out["head_time"] = text_or_null(view.head_time);
  out["pair_generation"] = field("pair_generation");
  out["epoch"] = field("epoch");
  out["active_ca_id"] = field("active_ca_id");
  out["standby_ca_id"] = field("standby_ca_id");
  out["pending"] = view.pending ? Json{{"cmd_id", view.pending->cmd_id},
                                       {"since", view.pending->received_at}}
                                : Json();
  out["restart_lock"] = state ? Json(state->restart_lock) : Json();
  // Empty text is the gate's permission to sign; any other text, including the one for a missing
  // gate, is a refusal.
  out["signing_allowed"] = refusal.empty();
  out["refusal_reason"] = refusal;
  // The seq and record_time come from the store, but observed_at comes from what this process
  // noted, so it is null if no ACK came in since the start or if the status is made from the store
  // alone.
  out["standby_last_ack"] = view.last_ack_seq
                                ? Json{{"seq", *view.last_ack_seq},
                                       {"record_time", view.last_ack_time},
                                       {"observed_at", text_or_null(in.peer.last_ack_at)}}
                                : Json();
  out["reconcile"] = in.reconcile_kind ? Json{{"kind", *in.reconcile_kind},
                                              {"reason", in.reconcile_reason.value_or("")},
                                              {"at", text_or_null(in.reconcile_at.value_or(""))}}
                                       : Json();
  // The peer object is present even before anything was exchanged: unknown booleans and times are
  // null, while a missing error is empty text.
  out["peer"] = Json{{"link_connected", in.link_connected ? Json(*in.link_connected) : Json()},
                     {"reached", in.peer.reached ? Json(*in.peer.reached) : Json()},
                     {"at", text_or_null(in.peer.at)},
                     {"error", in.peer.error}};
  out["store_error"] = store_error;
  return out;
}

std::string permchain_status_text(const Json& status) {
  std::string text;
  const auto line = [&](const std::string& key, const Json& value) {
    text += key + ": ";
    // Strings are written without their JSON quotes; numbers, booleans and arrays go through
    // dump_compact.
    if (value.is_string()) {
      text += value.get<std::string>();
    } else if (!value.is_null()) {
      text += dump_compact(value);
    }
    text += "\n";
  };
  for (const auto& [key, value] : status.items()) {
    // Which lines appear depends on the values: a null "pending" prints the single line "pending:
    // ", while an object prints "pending_cmd_id: ..." and "pending_since: ...".
    if (!value.is_object()) {
      line(key, value);
      continue;
    }
    for (const auto& [inner, inner_value] : value.items()) line(key + "_" + inner, inner_value);
  }
  return text;
}

Json permchain_table(chain::PermStore& store) {
  chain::Table table;
  std::optional<chain::StoreState> state;
  for (int attempt = 0; attempt < kConsistentReads; ++attempt) {
    // The head and the state hash come from one call and the rows from another, so the state is
    // read on both sides of the table to show that they belong together.
    state = store.state();
    table = store.table();
    if (same_state(state, store.state())) break;
  }
  // A store without genesis gives no state on both reads, which same_state() takes as equal, so
  // the loop ends after one pass and the check belongs here.
  if (!state) throw chain::StoreNotInitialized("the permission chain has no genesis");

  // One pass over the rows, each into its kind; members and servers also under their group.
  Json phones = Json::array(), servers = Json::array(), devices = Json::array(),
       trust = Json::array(), revoked = Json::array();
  // Group rows are set aside until the pass is over, because rows of their members and servers may
  // come after them.
  std::vector<chain::Row> group_rows;
  // Keyed by group_id. A new entry starts as null and becomes an array at its first push_back.
  std::map<std::string, Json, std::less<>> members_of, servers_of;
  std::size_t member_count = 0;
  for (const chain::Row& row : table.iter_rows()) {
    const std::string& tag = row.tag();
    if (tag == "row.phone") {
      phones.push_back(row_json(row));
    } else if (tag == "row.group") {
      group_rows.push_back(row);
    } else if (tag == "row.member") {
      // Counts every member row, including one whose group_id matches no group row and which
      // therefore appears under no group.
      ++member_count;
      members_of[row.get("group_id")].push_back(
          Json{{"subject_fp", row.get("subject_fp")}, {"role", row.get("role")}});
    } else if (tag == "row.server") {
      servers_of[row.get("group_id")].push_back(Json{{"server_id", row.get("server_id")},
                                                     {"hostname", row.get("hostname")},
                                                     {"state", row.get("state")}});
      servers.push_back(row_json(row));
    } else if (tag == "row.device") {
      devices.push_back(row_json(row));
    } else if (tag == "row.trust") {
      trust.push_back(row_json(row));
    } else if (tag == "row.revoked") {
      revoked.push_back(row_json(row));
    }
  }
  Json groups = Json::array();
  for (const chain::Row& row : group_rows) {
    Json group = row_json(row);
    const auto members = members_of.find(row.get("group_id"));
    const auto in_group = servers_of.find(row.get("group_id"));
    // The arrays are moved out of the maps, which relies on group_id being unique among the group
    // rows. A group without entries still gets an empty array.
    group["members"] = members == members_of.end() ? Json::array() : std::move(members->second);
    group["servers"] = in_group == servers_of.end() ? Json::array() : std::move(in_group->second);
    groups.push_back(std::move(group));
  }
  const std::optional<std::string> root_fp = table.root_fp();

  Json out = Json::object();
  out["head_seq"] = state->head_seq;
  out["state_hash"] = state->state_hash;
  out["root_fp"] = root_fp ? Json(*root_fp) : Json();
  // The sizes must be taken before the arrays are moved into the result below, since a moved-from
  // array reports 0.
  out["counts"] = Json{{"rows", table.size()},          {"phones", phones.size()},
                       {"groups", groups.size()},       {"members", member_count},
                       {"servers", servers.size()},     {"devices", devices.size()},
                       {"trust", trust.size()},         {"revoked", revoked.size()}};
  out["phones"] = std::move(phones);
  out["groups"] = std::move(groups);
  out["servers"] = std::move(servers);
  out["devices"] = std::move(devices);
  out["trust"] = std::move(trust);
  out["revoked"] = std::move(revoked);
  return out;
}

Json permchain_records(chain::PermStore& store, std::optional<std::int64_t> before,
                       std::int64_t limit) {
  if (limit < 1 || limit > PERMCHAIN_RECORDS_MAX_LIMIT) {
    throw ValueError("limit must be from 1 to " + std::to_string(PERMCHAIN_RECORDS_MAX_LIMIT));
  }
  if (before && *before < 1) throw ValueError("before must be a seq of 1 or more");
  const std::optional<chain::StoreState> state = store.state();
  if (!state) throw chain::StoreNotInitialized("the permission chain has no genesis");
  // Records are never rewritten once stored, so the page needs no agreement with the head
  // beyond the head it starts from.
  const std::int64_t first = before ? std::min(*before - 1, state->head_seq) : state->head_seq;
  // With the head at 120 and a limit of 50, the first page runs from 120 to 71 and next_before is
  // 71. The next page then starts at 70 and ends at 21, and the third covers 20 to 1. A before
  // beyond the head starts at the head.
  const std::int64_t last = std::max<std::int64_t>(1, first - limit + 1);
  Json records = Json::array();
  for (std::int64_t seq = first; seq >= last; --seq) {
    const chain::StoredRecord record = store.record(seq);
    const chain::StoredCommand command = store.command(seq);
    records.push_back(Json{{"seq", seq},
                           {"time", record.get("received_at")},
                           {"kind", record.get("cmd_kind")},
                           {"action", command.object.kind().value_or("")},
                           {"cmd_id", record.get("cmd_id")},
                           {"signer", command_signer(command.object)},
                           {"active_ca_id", record.get("active_ca_id")},
                           {"state_hash", record.get("state_hash")},
                           {"hash", record.hash()}});
  }
  Json out = Json::object();
  out["head_seq"] = state->head_seq;
  out["records"] = std::move(records);
  // For before = 1, first is 0, so the loop adds nothing and this is null, as it is on a page that
  // reaches seq 1.
  out["next_before"] = first >= 1 && last > 1 ? Json(last) : Json();
  return out;
}

int print_permchain_status(const CAConfig& config, std::ostream& out) {
  if (!config.permchain_enabled) {
    out << permchain_status_text(permchain_status_disabled());
    return PERMCHAIN_STATUS_SIGNING_ALLOWED;
  }
  std::shared_ptr<chain::PermStore> store;
  Json status;
  try {
    // The in-memory store stands in for a missing file, so asking for the status does not create
    // one.
    const std::filesystem::path path = config.permchain_db_path;
    // A CA creates its store at its first start: until then it reads as an empty one.
    store = std::filesystem::exists(path)
                ? std::make_shared<chain::PermStore>(path, chain::PermStore::ReadOnly{})
                : std::make_shared<chain::PermStore>(":memory:");
    // The gate keeps a reference to this lock, so the lock is declared before the gate and
    // outlives it.
    chain::IntakeLock unused_lock;  // the gate's lock is for signing; nothing here takes it
    const std::shared_ptr<PermSignGate> gate = store_sign_gate(store, unused_lock);
    // The live flag, reconcile note, peer contact and link state keep their defaults, as they are
    // known only inside a running CA.
    PermStatusInputs in;
    in.store = store;
    in.gate = gate.get();
    in.role = role_for(store->state());
    status = permchain_status(in);
  } catch (const std::exception& e) {
    status = Json{{"enabled", true}, {"store_error", e.what()}};
  }
  out << permchain_status_text(status);
  // The error is tested first: the object built in the catch block has no "signing_allowed" and
  // would otherwise return the refused status (3) and not the error status (2).
  if (!status.value("store_error", std::string()).empty()) return PERMCHAIN_STATUS_ERROR;
  return status.value("signing_allowed", false) ? PERMCHAIN_STATUS_SIGNING_ALLOWED
                                                : PERMCHAIN_STATUS_SIGNING_REFUSED;
}

}  // namespace ca_service
