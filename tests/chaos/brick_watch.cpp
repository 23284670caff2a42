/*
 * Keeps one armed duty for each CA and decides, from the store state and the time passed in,
 * whether the CA is done, still has time or is bricked. An entry is made by expect and leaves the
 * map through forget or through observe, either fulfilled or reported. A brick is therefore
 * reported once for each arming.
 */
#include "chaos/brick_watch.h"

namespace ca_service::testing::chaos {
namespace {

// The text completes "it should ..." in the brick message.
const char* duty_text(Duty duty) {
  switch (duty) {
    case Duty::SIGN:
      return "sign";
    case Duty::HOLD:
      return "sign or hold its command";
    case Duty::STANDBY:
      return "stand by";
  }
  return "?";
}

}  // namespace

bool fulfils(Duty duty, const std::optional<chain::StoreState>& state, bool inflight) {
  // An empty store or a set restart lock fails every duty, so the cases below look only at the CA
  // state and the command in flight.
  if (!state || state->restart_lock) return false;
  const std::string& s = state->ca_state;
  switch (duty) {
    case Duty::SIGN:
      return (s == "READY" || s == "DEGRADED") && !inflight;
    case Duty::HOLD:
      // PENDING counts with or without a command in flight; READY and DEGRADED count only without
      // one.
      return ((s == "READY" || s == "DEGRADED") && !inflight) || s == "PENDING";
    case Duty::STANDBY:
      return s == "STANDBY";
  }
  return false;
}

std::string state_text(const std::optional<chain::StoreState>& state, bool inflight) {
  if (!state) return "EMPTY";
  return state->ca_state + (state->restart_lock ? "+locked" : "") + (inflight ? "+inflight" : "");
}

void BrickWatch::expect(const std::string& ca_id, Duty duty, const std::string& event,
                        Clock::time_point now) {
  armed_[ca_id] = {duty, event, now};
}

void BrickWatch::forget(const std::string& ca_id) { armed_.erase(ca_id); }

void BrickWatch::extend_all(const std::string& event, Clock::time_point now) {
  for (auto& [ca_id, armed] : armed_) {
    armed.event = event;
    armed.since = now;
  }
}

std::optional<std::string> BrickWatch::observe(const std::string& ca_id,
                                               const std::optional<chain::StoreState>& state,
                                               bool inflight, Clock::time_point now) {
  const auto it = armed_.find(ca_id);
  if (it == armed_.end()) return std::nullopt;
  // A copy, because erasing the entry below would leave a reference dangling while the message
  // still needs it.
  const Armed armed = it->second;
  // Tested before the time, so a CA that gets there late but before this look at it is done, not
  // bricked.
  if (fulfils(armed.duty, state, inflight)) {
    armed_.erase(it);
    return std::nullopt;
  }
  // With a bound of 60 s, a look after 59 s still waits and one after 60 s reports.
  if (now - armed.since < bound_) return std::nullopt;
  armed_.erase(it);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - armed.since);
  return ca_id + " is bricked: it should " + duty_text(armed.duty) + " but is " +
         state_text(state, inflight) + " " + std::to_string(waited.count()) + " s after " +
         armed.event;
}

std::vector<std::string> BrickWatch::waiting() const {
  std::vector<std::string> out;
  for (const auto& [ca_id, armed] : armed_) out.push_back(ca_id);
  return out;
}

std::optional<Duty> BrickWatch::duty_of(const std::string& ca_id) const {
  const auto it = armed_.find(ca_id);
  if (it == armed_.end()) return std::nullopt;
  return it->second.duty;
}

}  // namespace ca_service::testing::chaos
