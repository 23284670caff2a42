// The driver's checks as the run goes, settling at its end and the final checks. See driver.h.

#include <sqlite3.h>

#include <thread>

#include "ca_service/core/sqlite.h"
#include "chaos/driver.h"
#include "chaos/ledger_view.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds PROBE_TIMEOUT{10000};
constexpr int STORE_READ_ATTEMPTS = 5;

bool busy(const core::SqliteError& e) {
  return e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED;
}

}  // namespace

void Driver::periodic_checks() {
  if (dep_->watch) check_chain(false);
  check_ledgers(false);
}

void Driver::check_chain(bool final) {
  ++figures_.checks;
  try {
    for (const std::string& message : dep_->watch->check(dep_->accepted, final)) {
      violation("chain", message);
    }
  } catch (const core::SqliteError& e) {
    if (final || !busy(e)) {
      violation("chain", std::string("a store could not be read: ") + e.what());
    } else {
      ++figures_.checks_skipped;
    }
  } catch (const std::exception& e) {
    violation("chain", std::string("a store read failed: ") + e.what());
  }
}

// The ledgers of every CA the deployment ever started, against the answers the driver got and
// against the times each CA was the active one.
void Driver::check_ledgers(bool final) {
  ++figures_.checks;
  try {
    Ledgers ledgers;
    for (const auto& [id, m] : dep_->members) {
      ledgers[id] = read_ledger(CaPair::ledger_path(*m.process));
    }
    for (const std::string& message : check_signatures(ledgers, dep_->issued)) {
      violation("signatures", message);
    }
    const ActiveIntervals intervals = active_intervals(
        read_profile_history(CaPair::store_path(ca(dep_->active))), dep_->sent);
    for (const std::string& problem : intervals.problems) violation("profiles", problem);
    for (const auto& [id, ledger] : ledgers) {
      for (const std::string& message : check_signing_times(intervals.intervals, {{id, ledger}})) {
        violation("two signers", message, id);
      }
    }
  } catch (const std::exception& e) {
    if (final) {
      violation("signatures", std::string("a ledger or store could not be read: ") + e.what());
    } else {
      ++figures_.checks_skipped;
    }
  }
}

// Shows the brick watch every CA it waits for; false once a brick gave the deployment up.
bool Driver::check_bricks() {
  for (const std::string& id : dep_->bricks.waiting()) {
    bool inflight = false;
    std::optional<chain::StoreState> state;
    try {
      state = read_state(id, &inflight);
    } catch (const std::exception&) {
      continue;  // busy: looked at again next time
    }
    if (const auto text = dep_->bricks.observe(id, state, inflight, Clock::now())) {
      report_brick(id, *text);
      return false;
    }
  }
  return true;
}

void Driver::report_brick(const std::string& ca_id, const std::string& text) {
  ++figures_.bricks;
  violation("brick", text + "; a sign request to it is answered: " + refusal_of(ca_id));
  abandon(ca_id + " is bricked");
}

// What the CA answers a sign request now: its refusal, or "a certificate".
std::string Driver::refusal_of(const std::string& ca_id) {
  const std::string id = "probe-" + std::to_string(++next_request_);
  try {
    const Json answer = fleet_->relay().send(ca_id, fleet_->sign_request(id), PROBE_TIMEOUT);
    if (answer.contains("certificate")) {
      dep_->issued.push_back({ca_id, id});
      return "a certificate";
    }
    return "\"" + answer.value("error", answer.dump().substr(0, 200)) + "\"";
  } catch (const std::exception& e) {
    return std::string("no answer (") + e.what() + ")";
  }
}

// Every leg the root tool reported stored must be in its CA's store.
void Driver::check_stored(const ToolRun& run) {
  for (const StoredClaim& claim : run.claims()) {
    for (int attempt = 1;; ++attempt) {
      try {
        read_state(claim.ca_id);
        if (const auto missing = chaos::check_stored(*member(claim.ca_id).store, claim)) {
          violation("stored", *missing);
        }
        break;
      } catch (const std::exception& e) {
        if (attempt < STORE_READ_ATTEMPTS) {
          std::this_thread::sleep_for(milliseconds(200));
          continue;
        }
        violation("stored", "the store of " + claim.ca_id + " could not be read after " +
                                claim.step + ": " + e.what());
        break;
      }
    }
  }
}

void Driver::arm(const std::string& ca_id, Duty duty, const std::string& event) {
  dep_->bricks.expect(ca_id, duty, event, Clock::now());
}

// ---- the end of the run ----

bool Driver::settled_now() {
  try {
    if (dep_->outstanding && dep_->stage == Stage::PAIR) return false;
    bool inflight = false;
    const std::optional<chain::StoreState> active = read_state(dep_->active, &inflight);
    const Duty duty = dep_->stage == Stage::PAIR ? Duty::SIGN : Duty::HOLD;
    if (!fulfils(duty, active, inflight)) return false;
    if (dep_->stage == Stage::ALONE) return true;
    const std::optional<chain::StoreState> standby = read_state(dep_->standby);
    return fulfils(Duty::STANDBY, standby, false) && standby->head_seq == active->head_seq;
  } catch (const std::exception&) {
    return false;
  }
}

// Faults off, every CA running, and then a bounded wait for the deployment to come to rest:
// the active signing (or, alone, holding its command), the standby standing by with the same
// head. A command still without its final answer is sent again once the active accepts
// commands. A CA that does not come to rest is reported as bricked.
void Driver::settle() {
  note("faults stop; waiting for the deployment to settle");
  fleet_->relay().set_faults(devgateway::RelayFaults{});
  if (!stopped_.empty()) resume(stopped_);
  if (!dep_) return;  // the last deployment was given up and checked then
  const Clock::time_point deadline = Clock::now() + options_.settle;
  Clock::time_point last_resend;
  while (Clock::now() < deadline) {
    watch_processes();
    if (settled_now()) {
      note("settled");
      return;
    }
    const bool open = gate_view().value_or(GateView{}).open;
    if (dep_->outstanding && dep_->stage == Stage::PAIR && open &&
        Clock::now() - last_resend > seconds(3)) {
      command_step();
      last_resend = Clock::now();
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  std::string states;
  for (const std::string& id : up_members()) states += " " + id + " " + state_of(id) + ";";
  violation("settle", "the deployment did not settle within " +
                          std::to_string(options_.settle.count()) + " s after the faults stopped:" +
                          states +
                          (dep_->outstanding ? " command " + dep_->outstanding->cmd_id + " unanswered"
                                             : std::string()));
  for (const std::string& id : up_members()) {
    bool inflight = false;
    std::optional<chain::StoreState> state;
    try {
      state = read_state(id, &inflight);
    } catch (const std::exception&) {
      continue;
    }
    const Duty duty = id != dep_->active       ? Duty::STANDBY
                      : dep_->stage == Stage::PAIR ? Duty::SIGN
                                                   : Duty::HOLD;
    if (!fulfils(duty, state, inflight)) {
      ++figures_.bricks;
      violation("brick", id + " did not come to rest: " + state_text(state, inflight) +
                             "; a sign request to it is answered: " + refusal_of(id));
    }
  }
}

void Driver::final_checks() {
  if (!dep_) return;
  // A settled active CA that holds no command signs: its gate opened again after all the faults.
  if (!dep_->holding_command) {
    const std::string id = "req-final-" + std::to_string(dep_->number);
    try {
      const Json answer =
          fleet_->relay().send(dep_->active, fleet_->sign_request(id), PROBE_TIMEOUT);
      if (answer.contains("certificate")) {
        dep_->issued.push_back({dep_->active, id});
      } else {
        violation("settle", "the settled active CA refused to sign: " + answer.dump().substr(0, 300));
      }
    } catch (const std::exception& e) {
      violation("settle", std::string("the settled active CA did not answer a sign request: ") +
                              e.what());
    }
  }
  // A fresh watch compares both stores from the genesis on.
  if (dep_->stage == Stage::PAIR) {
    dep_->watch = std::make_unique<ChainWatch>(CaPair::store_path(ca(dep_->active)),
                                               CaPair::store_path(ca(dep_->standby)));
    check_chain(true);
  }
  check_ledgers(true);
}

}  // namespace ca_service::testing::chaos
