// The gateway's traffic: permission commands to the active CA and sign requests to the CAs of
// the deployment, with the signing gate check. See driver.h.

#include "chaos/driver.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {
namespace {

using std::chrono::milliseconds;

// Well above the active CA's wait for an ACK (5 s, plus 1 s of transport), so that a command
// normally gets its answer ("pending" at worst) before the driver gives up on it.
constexpr milliseconds COMMAND_TIMEOUT{20000};
constexpr milliseconds SIGN_TIMEOUT{10000};
constexpr std::size_t RECENT_IDS = 64;

}  // namespace

void Driver::traffic_step() {
  if (chance(0.4)) {
    command_step();
    if (dep_->watch) check_chain(false);
  } else {
    sign_step();
  }
}

bool Driver::next_command() {
  try {
    read_state(dep_->active);
    const chain::Command command = dep_->source.next(member(dep_->active).store->head());
    dep_->outstanding =
        Outstanding{command_message(command), command.cmd_id(), command.obj().hash()};
    return true;
  } catch (const std::exception&) {
    ++figures_.commands_failed;  // the active's head could not be read just now
    return false;
  }
}

// One command to the active CA: the outstanding one again, or the next. A CA left alone gets
// commands only when the stage says so, and then holds the first (pending) until a replacement.
void Driver::command_step() {
  if (dep_->stage == Stage::ALONE && (!dep_->commands_while_alone || dep_->holding_command)) {
    return;
  }
  if (!dep_->outstanding && !next_command()) return;
  Outstanding& command = *dep_->outstanding;
  ++figures_.commands_sent;
  Json answer;
  try {
    answer = fleet_->relay().send(dep_->active, command.message, COMMAND_TIMEOUT);
  } catch (const devgateway::RelayTimeout&) {
    ++figures_.commands_failed;
    dep_->late_command = true;
    note("command " + command.cmd_id + " timed out; it may still run in " + dep_->active);
    return;
  } catch (const std::exception&) {
    ++figures_.commands_failed;  // not connected, or the link closed: sent again later
    return;
  }
  // A command answered is one the root has sent: the active CA owes its duty again.
  if (!dep_->bricks.duty_of(dep_->active)) {
    arm(dep_->active, dep_->stage == Stage::PAIR ? Duty::SIGN : Duty::HOLD, "a command");
  }
  const std::string status = answer.value("status", "");
  if (status == "accepted") {
    ++figures_.commands_accepted;
    dep_->accepted[command.cmd_id] = command.hash;
    dep_->outstanding.reset();
  } else if (status == "pending") {
    ++figures_.commands_pending;
    if (dep_->stage == Stage::ALONE) {
      dep_->holding_command = true;
      note(dep_->active + " holds command " + command.cmd_id + " until a replacement");
    }
  } else if (status == "not_accepting") {
    ++figures_.commands_not_accepting;
  } else if (status == "refused") {
    // A final answer: the next command follows. The first refusal of each code is shown.
    ++figures_.commands_refused;
    const std::string code = answer.value("code", "?");
    if (++refusal_codes_[code] == 1) {
      note("command " + command.cmd_id + " refused: " + code + " (shown once per code)");
    }
    dep_->outstanding.reset();
  } else {
    ++figures_.commands_failed;
    note("command " + command.cmd_id + " answered " + answer.dump().substr(0, 200));
  }
}

Driver::SignChoice Driver::choose_sign() {
  SignChoice choice;
  const bool standby_up = dep_->stage == Stage::PAIR && !member(dep_->standby).stopped;
  choice.ca_id = (standby_up && chance(0.2)) ? dep_->standby : dep_->active;
  if (dep_->resend_after_kill) {
    choice.request_id = *dep_->resend_after_kill;
    choice.repeated = true;
    dep_->resend_after_kill.reset();
  } else if (!recent_ids_.empty() && chance(0.25)) {
    const std::size_t pick =
        std::uniform_int_distribution<std::size_t>(0, recent_ids_.size() - 1)(rng_);
    choice.request_id = recent_ids_[pick];
    choice.repeated = true;
  } else {
    choice.request_id = "req-" + std::to_string(++next_request_);
    if (recent_ids_.size() == RECENT_IDS) recent_ids_.erase(recent_ids_.begin());
    recent_ids_.push_back(choice.request_id);
  }
  dep_->last_id_to[choice.ca_id] = choice.request_id;
  return choice;
}

void Driver::sign_step() { sign(choose_sign()); }

// A fresh sign request to one CA, outside the random traffic (between the root's steps, to a
// lost CA that came back).
void Driver::sign_to(const std::string& ca_id) {
  sign({ca_id, "req-" + std::to_string(++next_request_), false});
}

// Only the active CA may answer with a certificate, and only while its gate is open.
void Driver::sign(const SignChoice& choice) {
  const bool to_active = choice.ca_id == dep_->active;
  std::optional<GateView> before;
  if (to_active && !dep_->late_command) before = gate_view();
  ++figures_.signs_sent;
  if (choice.repeated) ++figures_.signs_repeated;
  Json answer;
  try {
    answer = fleet_->relay().send(choice.ca_id, fleet_->sign_request(choice.request_id), SIGN_TIMEOUT);
  } catch (const std::exception&) {
    ++figures_.signs_failed;
    return;
  }
  if (!answer.contains("certificate")) {
    count_sign_refusal(choice, answer.value("error", std::string()));
    return;
  }
  ++figures_.signatures_issued;
  dep_->issued.push_back({choice.ca_id, choice.request_id});
  if (!to_active) {
    violation("gate",
              choice.ca_id + ", which is not the active CA, answered a certificate for " +
                  choice.request_id,
              choice.ca_id);
    return;
  }
  check_gate(choice.request_id, before);
}

// Refusals by the signing gate and of a spent request id are expected under faults; any other
// is shown the first time its text appears, since it may hide a fault the checks do not name.
void Driver::count_sign_refusal(const SignChoice& choice, const std::string& error) {
  ++figures_.signatures_refused;
  if (error.starts_with("permission chain is not ready")) {
    ++figures_.refused_by_gate;
  } else if (error.find("was already signed or attempted") != std::string::npos) {
    ++figures_.refused_spent_id;
  } else if (other_refusals_.insert(error).second) {
    note(choice.ca_id + " refused " + choice.request_id + ": " + error);
  }
}

std::optional<Driver::GateView> Driver::gate_view() {
  try {
    bool inflight = false;
    const std::optional<chain::StoreState> state = read_state(dep_->active, &inflight);
    return GateView{fulfils(Duty::SIGN, state, inflight), state_text(state, inflight)};
  } catch (const std::exception&) {
    return std::nullopt;  // busy just now
  }
}

// A certificate from the active CA is a fault when its store said "closed" both when read
// before the request was sent and when read after the answer came. This has no false positives
// as long as nothing can close the gate and open it again inside that window:
//   - the gate closes only when a command is written ahead (PENDING with an inflight copy),
//     when the process starts (restart lock) or on a root step (RECONFIGURING); it opens on a
//     commit, a reconcile, a root step, or nothing;
//   - the driver is the only source of commands, restarts and root steps, and does one thing
//     at a time, so none happens while a sign request is out;
//   - the one exception is a command that timed out on the driver's side and may still be
//     running inside the CA: after such a time-out the check is off until the active restarts.
// The CA signs under the gate's lock, so a store that says "closed" throughout means the gate
// refused throughout. The window is longer than the signature, so a CA that signs while it is
// closed only for part of the window is not caught here; the ledger checks catch the rest.
void Driver::check_gate(const std::string& request_id, const std::optional<GateView>& before) {
  const std::optional<GateView> after = before ? gate_view() : std::nullopt;
  if (!before || !after) {
    ++figures_.gate_checks_skipped;
    return;
  }
  ++figures_.gate_checks;
  if (!before->open && !after->open) {
    violation("gate", dep_->active + " issued a certificate for " + request_id +
                          " while its store said closed before the request (" + before->text +
                          ") and after the answer (" + after->text + ")");
  }
}

}  // namespace ca_service::testing::chaos
