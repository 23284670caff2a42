/*
 * Asks a CA's store whether it really holds what the root tool reported as stored. Each kind of
 * claim has its own helper, which returns nothing when the store agrees and otherwise the second
 * half of a sentence. check_stored picks the helper and puts the CA and the step in front, so the
 * helpers' texts start with "it" or "its".
 */
#include "chaos/stored_steps.h"

#include <algorithm>

namespace ca_service::testing::chaos {
namespace {

std::optional<std::string> control_object_logged(chain::PermStore& store, const StoredClaim& c) {
  const std::vector<chain::ControlLogEntry> log = store.entries();
  // One entry must match in all three: the same control_id logged with another hash does not
  // count.
  const bool logged = std::any_of(log.begin(), log.end(), [&](const chain::ControlLogEntry& e) {
    return e.kind == "ctl1" && e.object_id == c.control_id && e.hash == c.object_hash;
  });
  if (logged) return std::nullopt;
  return "its control log has no ctl1 " + c.control_id + " with hash " + c.object_hash;
}

std::optional<std::string> prepare_imported(chain::PermStore& store, const StoredClaim& c) {
  const std::optional<chain::ReplacementRow> row = store.replacement(c.replacement_id);
  if (!row) return "it has no replacement " + c.replacement_id;
  // The ready is looked up by replacement id alone, so the hash is compared first: a row left by a
  // different prepare must not satisfy this claim.
  if (row->prepare_hash != c.object_hash) {
    return "its replacement " + c.replacement_id + " holds another prepare (" +
           (row->prepare_hash.empty() ? std::string("none") : row->prepare_hash) + ")";
  }
  if (!store.ctlready(c.replacement_id)) return "it signed no ready for " + c.replacement_id;
  return std::nullopt;
}

std::optional<std::string> acknowledgement_applied(chain::PermStore& store, const StoredClaim& c) {
  const std::optional<chain::ReplacementRow> row = store.replacement(c.replacement_id);
  if (!row) return "it has no replacement " + c.replacement_id;
  if (row->cack_canonical.empty()) {
    // Read only to explain the failure: the text shows the CA's state, with "+locked" under the
    // restart lock, or "EMPTY" when the store has no state.
    const std::optional<chain::StoreState> state = store.state();
    return "its replacement " + c.replacement_id + " (" + row->state +
           ") holds no commit acknowledgement; the CA is " +
           (state ? state->ca_state + (state->restart_lock ? "+locked" : "") : "EMPTY");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_stored(chain::PermStore& store, const StoredClaim& claim) {
  std::optional<std::string> missing;
  switch (claim.what) {
    case StoredClaim::What::CONTROL_OBJECT:
      missing = control_object_logged(store, claim);
      break;
    case StoredClaim::What::PREPARE_IMPORTED:
      missing = prepare_imported(store, claim);
      break;
    case StoredClaim::What::ACKNOWLEDGEMENT:
      missing = acknowledgement_applied(store, claim);
      break;
  }
  if (!missing) return std::nullopt;
  return "the root tool printed \"stored\" from " + claim.ca_id + " for " + claim.step + ", but " +
         *missing;
}

}  // namespace ca_service::testing::chaos
