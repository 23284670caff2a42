// The root's steps in a deployment's life: genesis under a slow standby, the loss of a CA and
// the activation of the standby, the lost CA's return with an unreadable key, and replacement
// after replacement, each with CAs killed around the steps. See driver.h.

#include <signal.h>

#include <fstream>
#include <thread>

#include "ca_service/base/json_text.h"
#include "chaos/driver.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds RECONNECT_LIMIT{30};
// Genesis: how often the standby is slow while it is sent, for how long at most, and how long
// the root goes on resending once the standby is back.
constexpr double SLOW_STANDBY_CHANCE = 0.7;
constexpr milliseconds SLOW_STANDBY_LONGEST{12000};
constexpr seconds GENESIS_RESEND_LIMIT{30};
constexpr milliseconds GENESIS_RESEND_EVERY{2000};
// The share of losses that take the active CA (the rest take the standby).
constexpr double ACTIVE_LOST_CHANCE = 0.75;
constexpr double COMMANDS_WHILE_ALONE_CHANCE = 0.5;
// Replacement: the chance of a kill around each step, of an abort after begin and after
// prepare, the attempts of one step, and the bound on the whole replacement.
constexpr double STEP_KILL_CHANCE = 0.3;
constexpr double ABORT_CHANCE = 0.15;
constexpr int STEP_ATTEMPTS = 3;
constexpr int COMMIT_ATTEMPTS = 5;
constexpr seconds REPLACEMENT_LIMIT{300};
constexpr int ZOMBIE_SIGN_REQUESTS = 3;

// The replacement id the root's deployment file holds as under way, or the empty text.
std::string replacement_on_file(const std::filesystem::path& state_file) {
  std::ifstream in(state_file);
  if (!in) return {};
  try {
    const Json file = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    if (file.contains("replacement") && file["replacement"].contains("id")) {
      return file["replacement"]["id"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

// ---- genesis ----

namespace {

// A standby made slow while the genesis is sent: frozen by SIGSTOP, or with every message it
// exchanges held back by the relay, until a given moment.
class SlowStandby {
 public:
  SlowStandby() = default;
  SlowStandby(CaProcess& standby, devgateway::DevRelay& relay, bool frozen,
              std::chrono::milliseconds pause, std::uint64_t seed)
      : standby_(&standby), relay_(&relay), frozen_(frozen), until_(Clock::now() + pause) {
    if (frozen_) {
      standby_->signal(SIGSTOP);
    } else {
      devgateway::RelayFaults faults;
      faults.seed = seed;
      faults.max_delay = pause;
      relay_->set_faults(faults);
    }
  }
  // The standby's return: once the moment has come, or at once with `now`.
  void end_when_due(bool now = false) {
    if (!standby_ || (!now && Clock::now() < until_)) return;
    if (frozen_) {
      standby_->signal(SIGCONT);
    } else {
      relay_->set_faults(devgateway::RelayFaults{});
    }
    standby_ = nullptr;
  }
  // When the standby is back (now, when it never was slow).
  Clock::time_point back() const { return standby_ ? until_ : Clock::now(); }

 private:
  CaProcess* standby_ = nullptr;
  devgateway::DevRelay* relay_ = nullptr;
  bool frozen_ = false;
  Clock::time_point until_;
};

}  // namespace

// The root sends the genesis to the active CA while, most of the time, the standby is frozen or
// its messages are held back for up to 12 s (past the active CA's wait for the ACK), and sends
// the same object again every 2 s until the active CA answers "stored".
bool Driver::genesis() {
  const std::string a = dep_->active;
  const std::string b = dep_->standby;
  const std::vector<std::string> args = {
      "--active-id", a, "--active-pub", member(a).key.pub, "--active-ssh-fp", ssh_fp(a),
      "--standby-id", b, "--standby-pub", member(b).key.pub, "--standby-ssh-fp", ssh_fp(b)};
  SlowStandby slow;
  if (!calm_birth_ && chance(SLOW_STANDBY_CHANCE)) {
    const milliseconds pause = between(milliseconds(500), SLOW_STANDBY_LONGEST);
    const bool frozen = chance(0.7);
    slow = SlowStandby(ca(b), fleet_->relay(), frozen, pause, rng_());
    ++figures_.genesis_slow_standby;
    note("genesis while " + b + (frozen ? " is frozen" : "'s messages are held back") + " for " +
         std::to_string(pause.count()) + " ms");
  }
  const Clock::time_point give_up = slow.back() + GENESIS_RESEND_LIMIT;
  const std::string id = control_id("genesis");
  ToolRun run;
  for (bool told = false;; told = true) {
    dep_->sent.emplace(id, std::chrono::system_clock::now());
    RootTool::Running running = dep_->tool.start("genesis", a, "", id, args);
    while (!running.done()) {
      slow.end_when_due();
      std::this_thread::sleep_for(milliseconds(20));
    }
    run = dep_->tool.finish(running);
    ++figures_.root_steps;
    check_stored(run);
    if (run.stored() || Clock::now() >= give_up) break;
    ++figures_.root_steps_not_stored;
    ++figures_.genesis_resends;
    if (!told) note("root: " + run.summary() + "; the root resends it every 2 s");
    const Clock::time_point next = Clock::now() + GENESIS_RESEND_EVERY;
    while (Clock::now() < next) {
      slow.end_when_due();
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  slow.end_when_due(true);
  if (!run.stored()) {
    violation("genesis", "the genesis was not stored within " +
                             std::to_string(GENESIS_RESEND_LIMIT.count()) +
                             " s of resending after the standby was back: " + run.summary() +
                             "; " + a + " is " + state_of(a) + ", " + b + " is " + state_of(b));
    return false;
  }
  ++figures_.geneses;
  note("genesis stored on " + a);
  arm(a, Duty::SIGN, "the genesis");
  arm(b, Duty::STANDBY, "the genesis");
  return true;
}

// ---- a CA lost for good ----

void Driver::lose_one() {
  dep_->watch.reset();
  if (chance(ACTIVE_LOST_CHANCE)) {
    const std::string lost = dep_->active;
    note("the active CA " + lost + " is lost for good");
    lose_for_good(lost);
    // The command in flight died with it, or lives on in the standby's chain: either way it
    // gets no further answer.
    dep_->outstanding.reset();
    dep_->late_command = false;
    if (!activate()) {
      abandon("its standby could not be activated");
      return;
    }
    dep_->lost_active = lost;
  } else {
    const std::string lost = dep_->standby;
    note("the standby " + lost + " is lost for good");
    lose_for_good(lost);
    dep_->standby.clear();
    dep_->lost_active.clear();
    ++figures_.standbys_lost;
    arm(dep_->active, Duty::HOLD, "the loss of its standby");
  }
  dep_->stage = Stage::ALONE;
  dep_->commands_while_alone = chance(COMMANDS_WHILE_ALONE_CHANCE);
  dep_->holding_command = false;
}

// The root activates the standby: it waits (within the brick bound) until the standby stands
// by, then runs `activate` until it is stored.
bool Driver::activate() {
  const std::string b = dep_->standby;
  if (member(b).stopped) resume(b);
  if (!await_duty(b, Duty::STANDBY, "the loss of its active CA")) return false;
  dep_->bricks.forget(b);
  const ToolRun run = step_until_stored("activate", b, "", {}, {}, STEP_ATTEMPTS);
  if (!run.stored()) {
    violation("activation", "the standby could not be activated: " + run.summary() + "; " + b +
                                " is " + state_of(b));
    return false;
  }
  ++figures_.activations;
  dep_->active = b;
  dep_->standby.clear();
  dep_->standby_named = false;
  arm(b, Duty::HOLD, "its activation");
  return true;
}

// The CA an activation replaced comes back once, as a lost machine may, but with a record key
// it cannot read; whoever sits on the gateway path sends it sign requests. It must not sign:
// another CA is the active one. It is then lost for good again.
void Driver::zombie_probe() {
  const std::string z = dep_->lost_active;
  dep_->lost_active.clear();
  Member& m = member(z);
  note(z + ", lost by the last activation, comes back with an unreadable record key");
  std::ofstream(m.process->runtime_dir() / "record_key.pem", std::ios::trunc) << "not a key\n";
  m.process->kill_and_restart();
  ++figures_.zombie_probes;
  if (eventually([&] { return fleet_->connected(z); }, RECONNECT_LIMIT)) {
    for (int i = 0; i < ZOMBIE_SIGN_REQUESTS; ++i) sign_to(z);
  }
  m.process->process().stop(SIGKILL, seconds(10));
}

// ---- replacement ----

// Replaces the lost CA: attempt after attempt (each with a new replacement id, and a fresh new
// CA whenever the last one imported a snapshot) until one commits, within a bound.
bool Driver::replace() {
  const std::string survivor = dep_->active;
  dep_->replacing = true;
  std::string fresh;
  const Clock::time_point give_up = Clock::now() + REPLACEMENT_LIMIT;
  while (Clock::now() < give_up) {
    ++figures_.replacement_attempts;
    switch (replacement_attempt(survivor, fresh)) {
      case Attempt::DONE:
        dep_->replacing = false;
        return true;
      case Attempt::GIVE_UP:
        return false;
      case Attempt::AGAIN:
        if (!dep_) return false;
        break;
    }
  }
  violation("replacement", "no replacement of the CA lost beside " + survivor + " committed within " +
                               std::to_string(REPLACEMENT_LIMIT.count()) + " s; " + survivor +
                               " is " + state_of(survivor));
  abandon("it could not be replaced");
  return false;
}

Driver::Attempt Driver::replacement_attempt(const std::string& s, std::string& fresh) {
  if (fresh.empty()) fresh = start_new_ca(s);
  const std::string n = fresh;
  dep_->bricks.forget(s);
  const std::string rid =
      "r-d" + std::to_string(dep_->number) + "-" + std::to_string(++dep_->replacements);
  dep_->replacement_id = rid;
  const std::vector<std::pair<std::string, RestartRole>> both = {
      {s, RestartRole::SURVIVOR}, {n, RestartRole::NEW_CA}};

  const ToolRun begin = step_until_stored("replace-begin", s, "",
                                          {"--field", "replacement_id=" + rid}, both, STEP_ATTEMPTS);
  if (!begin.stored()) {
    // Aborted in case it took unseen; then the survivor has the brick bound to come to a state
    // in which the root's steps take (a CA that restarted alone must unlock by itself).
    if (!abort_replacement(s, rid)) return Attempt::GIVE_UP;
    return await_duty(s, Duty::HOLD, "its refusal of replace-begin") ? Attempt::AGAIN
                                                                      : Attempt::GIVE_UP;
  }
  sign_between_steps({s, n});
  if (chance(ABORT_CHANCE)) {
    note("the root aborts replacement " + rid + " after its begin");
    return abort_replacement(s, rid) ? Attempt::AGAIN : Attempt::GIVE_UP;
  }

  const ToolRun prepare = step_until_stored(
      "replace-prepare", s, n,
      {"--field", "new_ca_id=" + n, "--field", "new_record_pub=" + member(n).key.pub, "--field",
       "new_ssh_fp=" + ssh_fp(n)},
      both, STEP_ATTEMPTS);
  const bool abort_now = prepare.stored() && chance(ABORT_CHANCE);
  if (!prepare.stored() || abort_now) {
    if (abort_now) note("the root aborts replacement " + rid + " after its prepare");
    // A new CA that imported the snapshot belongs to this replacement for good.
    bool imported = true;
    try {
      imported = read_state(n).has_value();
    } catch (const std::exception&) {
    }
    if (imported) discard(fresh);
    return abort_replacement(s, rid) ? Attempt::AGAIN : Attempt::GIVE_UP;
  }
  sign_between_steps({s, n});

  const ToolRun commit = step_until_stored("replace-commit", s, n, {}, both, COMMIT_ATTEMPTS);
  if (!commit.stored()) {
    // Not committed on the survivor: the root's way out is the abort. Committed there, only
    // the commit can finish it.
    if (!committed_on(s, rid)) {
      discard(fresh);
      return abort_replacement(s, rid) ? Attempt::AGAIN : Attempt::GIVE_UP;
    }
    violation("replacement", "replacement " + rid + " committed on " + s +
                                 " could not be completed: " + commit.summary() + "; " + s +
                                 " is " + state_of(s) + ", " + n + " is " + state_of(n));
    abandon("its replacement could not be completed");
    return Attempt::GIVE_UP;
  }
  ++figures_.replacements;
  note("replacement " + rid + " committed: " + s + " active, " + n + " standby");
  dep_->standby = n;
  dep_->standby_named = true;
  dep_->stage = Stage::PAIR;
  dep_->lost_active.clear();
  dep_->holding_command = false;
  dep_->watch = std::make_unique<ChainWatch>(CaPair::store_path(ca(s)), CaPair::store_path(ca(n)));
  arm(s, Duty::SIGN, "replacement " + rid);
  arm(n, Duty::STANDBY, "replacement " + rid);
  return Attempt::DONE;
}

// A new CA: fresh home (store, ledger), fresh record key, and the relay routing it and the
// survivor to each other.
std::string Driver::start_new_ca(const std::string& survivor) {
  const std::string n = add_member();
  fleet_->relay().set_route(survivor, n);
  fleet_->relay().set_route(n, survivor);
  if (!wait_up({n})) violation("restart", "the new CA " + n + " did not connect to the relay");
  note("new CA " + n + " is up (fresh store, record key and routes)");
  return n;
}

void Driver::discard(std::string& fresh) {
  note(fresh + " took part in a replacement that did not commit; it is set aside");
  lose_for_good(fresh);
  fresh.clear();
}

// Whether the survivor's row of `rid` is committed (unreadable counts as committed: no abort
// is tried on a replacement that may be past its commit).
bool Driver::committed_on(const std::string& s, const std::string& rid) {
  try {
    read_state(s);
    const std::optional<chain::ReplacementRow> row = member(s).store->replacement(rid);
    return !row || row->state == "committed";
  } catch (const std::exception&) {
    return true;
  }
}

// Aborts `replacement_id` on the survivor when it holds it open. True when nothing is left
// open; otherwise reports that the replacement can be neither finished nor aborted.
bool Driver::abort_replacement(const std::string& s, const std::string& rid) {
  std::optional<chain::ReplacementRow> row;
  bool known = false;
  try {
    read_state(s);
    row = member(s).store->replacement(rid);
    known = true;
  } catch (const std::exception& e) {
    note("replacement " + rid + " on " + s + " unreadable: " + e.what());
  }
  if (known && (!row || row->state != "open")) return true;
  // Without the replacement in the root's file (its begin was never seen stored), the abort
  // names it and the survivor's profile itself.
  const bool on_file = replacement_on_file(dep_->tool.state_file()) == rid;
  std::vector<std::string> args = {"--field", "replacement_id=" + rid};
  if (!on_file) {
    const std::optional<chain::StoreState> state = read_state(s);
    if (state) args.insert(args.end(), {"--field", "prev_profile_hash=" + state->profile_hash});
  }
  const ToolRun run = step_until_stored("replace-abort", s, "", args,
                                        {{s, RestartRole::SURVIVOR}}, STEP_ATTEMPTS, on_file);
  if (run.stored()) {
    ++figures_.aborts;
    return true;
  }
  violation("replacement", "replacement " + rid + " can be neither completed nor aborted: " +
                               run.summary() + "; " + s + " is " + state_of(s));
  abandon("its replacement could not be aborted");
  return false;
}

// ---- running one root step ----

ToolRun Driver::step_until_stored(const std::string& step, const std::string& to,
                                  const std::string& also_to, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, RestartRole>>& candidates,
                                  int attempts, bool with_state) {
  const std::string id = control_id(step);
  ToolRun run;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      const Clock::time_point next = Clock::now() + between(milliseconds(1500), milliseconds(4000));
      while (Clock::now() < next) {
        background();
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    std::vector<std::string> targets = {to};
    if (!also_to.empty()) targets.push_back(also_to);
    wait_up(targets);
    run = root_step(step, to, also_to, id, args, plan_kills(candidates), with_state);
    if (run.stored()) break;
    const bool rejected = run.printed.is_object() && run.printed.value("result", "") == "rejected";
    if (rejected && run.printed.value("code", "") != "wrong_state") break;
  }
  return run;
}

std::vector<Driver::StepKill> Driver::plan_kills(
    const std::vector<std::pair<std::string, RestartRole>>& candidates) {
  if (candidates.empty() || !chance(STEP_KILL_CHANCE)) return {};
  const auto& [ca_id, role] = candidates[std::uniform_int_distribution<std::size_t>(
      0, candidates.size() - 1)(rng_)];
  const milliseconds after = chance(0.3) ? milliseconds(-1) : between(milliseconds(0), milliseconds(1500));
  return {{ca_id, role, after}};
}

// One run of the root tool; the planned kills happen before it starts (negative delay) or while
// it runs, and any still due when it has ended happen then, so each kill lands before the next
// step. Every leg it reports stored is then looked for in the store.
ToolRun Driver::root_step(const std::string& step, const std::string& to, const std::string& also_to,
                          const std::string& control_id, const std::vector<std::string>& args,
                          std::vector<StepKill> kills, bool with_state) {
  const auto due = [&](milliseconds since_start) {
    for (auto it = kills.begin(); it != kills.end();) {
      if (it->after <= since_start) {
        restart(it->ca_id, it->role);
        it = kills.erase(it);
      } else {
        ++it;
      }
    }
  };
  due(milliseconds(-1));
  dep_->sent.emplace(control_id, std::chrono::system_clock::now());
  const Clock::time_point started = Clock::now();
  RootTool::Running running = dep_->tool.start(step, to, also_to, control_id, args, with_state);
  while (!running.done()) {
    due(std::chrono::duration_cast<milliseconds>(Clock::now() - started));
    background();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ToolRun run = dep_->tool.finish(running);
  due(milliseconds::max());
  run.replacement_id = dep_->replacement_id;
  ++figures_.root_steps;
  if (!run.stored()) ++figures_.root_steps_not_stored;
  note("root: " + run.summary());
  check_stored(run);
  return run;
}

bool Driver::wait_up(const std::vector<std::string>& ca_ids) {
  return eventually(
      [&] {
        return std::all_of(ca_ids.begin(), ca_ids.end(),
                           [&](const std::string& id) { return fleet_->connected(id); });
      },
      RECONNECT_LIMIT);
}

// Blocks until `ca_id` fulfils `duty` or the brick bound passes; a brick is reported and the
// deployment given up (false).
bool Driver::await_duty(const std::string& ca_id, Duty duty, const std::string& event) {
  if (!dep_->bricks.duty_of(ca_id)) arm(ca_id, duty, event);
  for (;;) {
    background();
    bool inflight = false;
    std::optional<chain::StoreState> state;
    try {
      state = read_state(ca_id, &inflight);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(milliseconds(200));
      continue;  // busy: asked again
    }
    if (fulfils(duty, state, inflight)) {
      dep_->bricks.forget(ca_id);
      return true;
    }
    if (const auto text = dep_->bricks.observe(ca_id, state, inflight, Clock::now())) {
      report_brick(ca_id, *text);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
}

void Driver::sign_between_steps(const std::vector<std::string>& ca_ids) {
  for (const std::string& id : ca_ids) sign_to(id);
}

std::string Driver::control_id(const std::string& step) {
  return step + "-d" + std::to_string(dep_->number) + "-" + std::to_string(++dep_->steps);
}

// The CA's SSH key fingerprint as the profile carries it: the hex of "SHA256:<hex>".
std::string Driver::ssh_fp(const std::string& ca_id) {
  const std::string fp = ca(ca_id).fingerprint();
  return fp.starts_with("SHA256:") ? fp.substr(7) : fp;
}

}  // namespace ca_service::testing::chaos
