#pragma once

// "No brick": every CA that is up reaches the state of its duty within a bounded time once
// nothing disturbs it any more (the root's step is done, its last restart is behind it). The
// driver arms a CA's duty after each such event and shows the watch what the CA's store says;
// a CA still short of its duty when the bound has passed is bricked: no ordinary step of the
// root tool is waiting to move it.
//
// Not thread-safe: one driver thread uses it. Time is passed in, so tests need no clock.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/chain/store/perm_store.h"

namespace ca_service::testing::chaos {

enum class Duty {
  SIGN,     // an active CA with a standby: READY or DEGRADED, no restart lock, nothing in flight
  HOLD,     // an active CA without a standby: as SIGN, or PENDING (unlocked) with a command that
            // only a replacement can get acknowledged
  STANDBY,  // STANDBY, no restart lock
};

// Whether `state` (absent: an empty store) fulfils `duty`.
bool fulfils(Duty duty, const std::optional<chain::StoreState>& state, bool inflight);

// "READY", "DEGRADED+locked", "PENDING+inflight", "EMPTY", ...
std::string state_text(const std::optional<chain::StoreState>& state, bool inflight);

class BrickWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BrickWatch(std::chrono::seconds bound) : bound_(bound) {}

  // From `now` on, `ca_id` has the bound to fulfil `duty`; `event` says what happened to it
  // ("restart", "activation", ...). Arming again starts the bound again.
  void expect(const std::string& ca_id, Duty duty, const std::string& event, Clock::time_point now);
  // Stops watching `ca_id` (lost for good, or in the middle of a root step).
  void forget(const std::string& ca_id);
  // Starts the bound again for every CA armed and not yet done (something disturbed all of
  // them, the relay's faults or a peer's restart).
  void extend_all(const std::string& event, Clock::time_point now);

  // Shows the watch the CA's store. A CA that fulfils its duty is done until armed again.
  // Returns the brick text when the bound passed without it; the CA is then forgotten.
  std::optional<std::string> observe(const std::string& ca_id,
                                     const std::optional<chain::StoreState>& state, bool inflight,
                                     Clock::time_point now);

  // The CAs armed and not yet done.
  std::vector<std::string> waiting() const;
  std::optional<Duty> duty_of(const std::string& ca_id) const;

 private:
  struct Armed {
    Duty duty;
    std::string event;
    Clock::time_point since;
  };
  std::chrono::seconds bound_;
  std::map<std::string, Armed> armed_;
};

}  // namespace ca_service::testing::chaos
