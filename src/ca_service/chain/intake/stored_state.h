#pragma once

// How the intake reads the stored state of its CA, shared by its command path and its restart
// reconcile so that both refuse and accept exactly the same states.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ca_service/chain/intake/perm_intake.h"

namespace ca_service::chain::intake_state {

inline constexpr std::string_view NO_GENESIS = "the permission chain has no genesis";

// The stored state; throws StoreNotInitialized before the genesis.
inline StoreState require(PermStore& store) {
  std::optional<StoreState> state = store.state();
  if (!state) throw StoreNotInitialized(std::string(NO_GENESIS));
  return std::move(*state);
}

// The states in which this CA takes commands and signs (PENDING: it still answers for the
// command it waits on).
inline bool is_active(std::string_view ca_state) {
  return ca_state == "READY" || ca_state == "DEGRADED" || ca_state == PENDING;
}

}  // namespace ca_service::chain::intake_state
