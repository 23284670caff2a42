#include "chaos/chaos_driver.h"

#include <signal.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "chaos/driver.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds RECONNECT_LIMIT{30};
constexpr seconds CHECK_EVERY{2};
constexpr std::size_t LOG_TAIL_LINES = 25;
// The longest a pair takes commands before one of its CAs is lost, and the longest a CA stays
// alone before the root replaces the lost one: a tenth and a twentieth of the run, within
// bounds, so that a short run still sees a failover and a replacement and a long one many.
constexpr seconds PAIR_LENGTH_MIN{8}, PAIR_LENGTH_MAX{90};
constexpr seconds ALONE_LENGTH_MIN{4}, ALONE_LENGTH_MAX{30};
// The chance that the CA lost by an activation comes back once, with an unreadable record key,
// while the activated CA is alone.
constexpr double ZOMBIE_CHANCE = 0.35;

std::string log_tail(const std::string& log, std::size_t lines) {
  std::size_t pos = log.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    const std::size_t nl = log.rfind('\n', pos - 1);
    if (nl == std::string::npos) return log;
    pos = nl;
  }
  return log.substr(pos + 1);
}

const char* role_text(RestartRole role) {
  switch (role) {
    case RestartRole::ACTIVE:
      return "active";
    case RestartRole::STANDBY:
      return "standby";
    case RestartRole::DEGRADED:
      return "degraded";
    case RestartRole::SURVIVOR:
      return "survivor";
    case RestartRole::NEW_CA:
      return "new CA";
  }
  return "?";
}

}  // namespace

Deployment::Deployment(int number, Fleet& fleet, std::chrono::seconds brick_bound)
    : number(number),
      tool(fleet.permroot(), fleet.root_pem(), chain::testing::DEPLOYMENT,
           fleet.relay().admin_port(), dir.path()),
      bricks(brick_bound) {}

Driver::Driver(const ChaosOptions& options, std::ostream& out)
    : options_(options), out_(out), rng_(options.seed) {}

int Driver::run() {
  out_ << "ca_chaos: seed " << options_.seed << ", " << options_.duration.count()
       << " s of life under faults, settle bound " << options_.settle.count() << " s, brick bound "
       << options_.brick.count() << " s" << std::endl;
  try {
    fleet_ = std::make_unique<Fleet>(options_.binary, options_.permroot);
  } catch (const std::exception& e) {
    out_ << "set-up failed: " << e.what() << std::endl;
    return 2;
  }
  started_ = Clock::now();
  end_ = started_ + options_.duration;
  schedule_faults();
  while (!run_over()) {
    if (!dep_) {
      if (!born()) return 2;
      continue;
    }
    if (dep_->stage == Stage::PAIR) {
      const seconds longest = std::clamp(options_.duration / 10, PAIR_LENGTH_MIN, PAIR_LENGTH_MAX);
      live(Stage::PAIR, between(PAIR_LENGTH_MIN, longest));
      if (dep_ && !run_over()) lose_one();
    } else {
      const seconds longest = std::clamp(options_.duration / 20, ALONE_LENGTH_MIN, ALONE_LENGTH_MAX);
      live(Stage::ALONE, between(ALONE_LENGTH_MIN, longest));
      // A replacement under way is finished even when the run is over: the run ends on a pair.
      if (dep_) replace();
    }
  }
  settle();
  final_checks();
  figures_.seconds = elapsed();
  figures_.relay = fleet_->relay().stats();
  print_figures(out_);
  write_report();
  return figures_.violations == 0 ? 0 : 1;
}

// ---- the life of a deployment ----

// A new deployment: two CAs on fresh homes, routed to each other, and the genesis. False only
// when the CAs could not be started at all.
bool Driver::born() {
  dep_ = std::make_unique<Deployment>(++deployments_, *fleet_, options_.brick);
  ++figures_.deployments;
  try {
    const std::string a = add_member();
    const std::string b = add_member();
    dep_->active = a;
    dep_->standby = b;
    fleet_->relay().set_route(a, b);
    fleet_->relay().set_route(b, a);
    if (!wait_up({a, b})) throw std::runtime_error("the CAs did not connect to the relay");
  } catch (const std::exception& e) {
    out_ << "set-up failed: " << e.what() << std::endl;
    for (auto& [id, m] : dep_->members) out_ << log_tail(m.process->log(), LOG_TAIL_LINES);
    dep_.reset();
    return false;
  }
  note("deployment " + std::to_string(dep_->number) + ": " + dep_->active + " and " +
       dep_->standby + " are up");
  if (!genesis()) {
    calm_birth_ = true;
    abandon("its genesis was not stored");
    return true;
  }
  calm_birth_ = false;
  dep_->stage = Stage::PAIR;
  dep_->watch = std::make_unique<ChainWatch>(CaPair::store_path(ca(dep_->active)),
                                             CaPair::store_path(ca(dep_->standby)));
  return true;
}

std::string Driver::add_member() {
  Member m;
  m.id = "ca-" + std::to_string(++next_ca_);
  m.key = chain::testing::p256_key_from_seed("chaos-" + std::to_string(options_.seed) + "-" + m.id);
  m.process = fleet_->start_ca(m.id, m.key);
  const std::string id = m.id;
  dep_->members.emplace(id, std::move(m));
  return id;
}

// Traffic and faults for `length` (at most to the end of the run), in the stage the deployment
// is in. While a CA is alone, the CA lost by the last activation may come back once.
void Driver::live(Stage stage, milliseconds length) {
  const Clock::time_point until = std::min(Clock::now() + length, end_);
  Clock::time_point zombie_at = Clock::time_point::max();  // never, unless chosen
  if (stage == Stage::ALONE && !dep_->lost_active.empty() && chance(ZOMBIE_CHANCE)) {
    zombie_at = Clock::now() + between(milliseconds(0), length / 2);
  }
  while (dep_ && Clock::now() < until) {
    if (Clock::now() >= zombie_at) {
      zombie_at = Clock::time_point::max();
      zombie_probe();
    }
    if (!tick()) return;
  }
}

bool Driver::tick() {
  fault_events();
  if (!dep_) return false;
  traffic_step();
  watch_processes();
  if (!check_bricks()) return false;
  if (Clock::now() >= next_check_) {
    periodic_checks();
    next_check_ = Clock::now() + CHECK_EVERY;
  }
  std::this_thread::sleep_for(between(milliseconds(10), milliseconds(40)));
  return dep_ != nullptr;
}

// The deployment cannot go on (it is bricked, or the root could not take a step): its ledgers
// are checked once more, its CAs stopped, and the next deployment is born.
void Driver::abandon(const std::string& why) {
  note("deployment " + std::to_string(dep_->number) + " given up: " + why);
  check_ledgers(true);
  for (auto& [id, m] : dep_->members) {
    if (m.stopped) m.process->signal(SIGCONT);
    m.process->process().stop(SIGKILL, seconds(10));
  }
  stopped_.clear();
  ++figures_.deployments_given_up;
  dep_.reset();
}

// ---- faults ----

void Driver::schedule_faults() {
  const Clock::time_point now = Clock::now();
  next_kill_ = now + between(seconds(5), seconds(20));
  next_stop_ = now + between(seconds(3), seconds(15));
  next_fault_change_ = now + between(seconds(1), seconds(5));
  next_check_ = now + CHECK_EVERY;
}

void Driver::fault_events() {
  const Clock::time_point now = Clock::now();
  if (!stopped_.empty() && now >= resume_at_) resume(stopped_);
  if (now >= next_fault_change_) change_relay_faults();
  if (now >= next_stop_) stop_standby();
  if (now >= next_kill_) kill_one();
}

void Driver::kill_one() {
  next_kill_ = Clock::now() + between(seconds(5), seconds(20));
  if (dep_->stage == Stage::PAIR && chance(0.5)) {
    restart(dep_->standby, RestartRole::STANDBY);
    return;
  }
  restart(dep_->active, dep_->standby_named ? RestartRole::ACTIVE : RestartRole::DEGRADED);
}

void Driver::restart(const std::string& ca_id, RestartRole role) {
  note("SIGKILL " + ca_id + " (" + role_text(role) + ") and restart");
  Member& m = member(ca_id);
  m.process->kill_and_restart();
  m.stopped = false;
  if (stopped_ == ca_id) stopped_.clear();
  switch (role) {
    case RestartRole::ACTIVE: ++figures_.restarts_active; break;
    case RestartRole::STANDBY: ++figures_.restarts_standby; break;
    case RestartRole::DEGRADED: ++figures_.restarts_degraded; break;
    case RestartRole::SURVIVOR: ++figures_.restarts_survivor; break;
    case RestartRole::NEW_CA: ++figures_.restarts_new_ca; break;
  }
  if (ca_id == dep_->active) dep_->late_command = false;  // whatever ran in it died with it
  if (const auto last = dep_->last_id_to.find(ca_id); last != dep_->last_id_to.end()) {
    dep_->resend_after_kill = last->second;
  }
  if (!eventually([&] { return fleet_->connected(ca_id); }, RECONNECT_LIMIT)) {
    violation("restart", ca_id + " did not reconnect to the relay within " +
                             std::to_string(RECONNECT_LIMIT.count()) + " s of its restart");
  }
  // After a restart outside a replacement the CA owes its duty by itself: a pair's CAs, and a
  // CA alone on a profile that names no standby (nothing to reconcile with). A CA whose
  // profile still names its lost standby may wait for the root's replacement. The peer is
  // given the bound again as well, since the restarted CA is its counterpart.
  const bool owes = role == RestartRole::STANDBY || role == RestartRole::DEGRADED ||
                    (role == RestartRole::ACTIVE && dep_->stage == Stage::PAIR);
  if (owes) {
    dep_->bricks.extend_all("the restart of " + ca_id, Clock::now());
    arm(ca_id, role == RestartRole::STANDBY    ? Duty::STANDBY
               : role == RestartRole::DEGRADED ? Duty::HOLD
                                               : Duty::SIGN,
        "its restart");
  } else if (role == RestartRole::ACTIVE) {
    dep_->bricks.forget(ca_id);
  }
}

// SIGKILL, and never started again: its files stay for the checks.
void Driver::lose_for_good(const std::string& ca_id) {
  Member& m = member(ca_id);
  if (m.stopped) m.process->signal(SIGCONT);
  m.process->process().stop(SIGKILL, seconds(10));
  m.lost = true;
  m.stopped = false;
  if (stopped_ == ca_id) stopped_.clear();
  dep_->bricks.forget(ca_id);
}

void Driver::stop_standby() {
  next_stop_ = Clock::now() + between(seconds(3), seconds(15));
  if (dep_->stage != Stage::PAIR || !stopped_.empty()) return;
  const milliseconds pause = between(milliseconds(300), milliseconds(4000));
  note("SIGSTOP " + dep_->standby + " for " + std::to_string(pause.count()) + " ms");
  ca(dep_->standby).signal(SIGSTOP);
  member(dep_->standby).stopped = true;
  stopped_ = dep_->standby;
  resume_at_ = Clock::now() + pause;
  ++figures_.stops;
}

void Driver::resume(const std::string& ca_id) {
  ca(ca_id).signal(SIGCONT);
  member(ca_id).stopped = false;
  if (stopped_ == ca_id) stopped_.clear();
  dep_->bricks.extend_all("the resume of " + ca_id, Clock::now());
}

void Driver::change_relay_faults() {
  devgateway::RelayFaults faults;
  faults.seed = rng_();
  switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
    case 0:
      break;  // calm
    case 1:
      faults.drop = std::uniform_real_distribution<double>(0.05, 0.4)(rng_);
      break;
    case 2:
      faults.max_delay = between(milliseconds(100), milliseconds(3000));
      break;
    default:
      faults.drop = std::uniform_real_distribution<double>(0.05, 0.25)(rng_);
      faults.max_delay = between(milliseconds(100), milliseconds(1500));
  }
  fleet_->relay().set_faults(faults);
  ++figures_.fault_phases;
  std::ostringstream text;
  text << "relay faults: drop " << faults.drop << ", max delay " << faults.max_delay.count()
       << " ms";
  note(text.str());
  next_fault_change_ = Clock::now() + between(seconds(3), seconds(10));
}

// A CA that ends without being killed is a fault of its own; it is started again so that the
// run goes on.
void Driver::watch_processes() {
  for (const std::string& id : up_members()) {
    if (const std::optional<int> status = ca(id).process().poll()) {
      violation("process", id + " exited on its own with status " + std::to_string(*status));
      const RestartRole role = id == dep_->standby ? RestartRole::STANDBY
                               : id != dep_->active  ? RestartRole::NEW_CA
                               : dep_->replacing     ? RestartRole::SURVIVOR
                               : dep_->standby_named ? RestartRole::ACTIVE
                                                     : RestartRole::DEGRADED;
      restart(id, role);
    }
  }
}

// What goes on while the driver waits inside a root step: a frozen CA is thawed on time, the
// relay's faults change, and a CA that ended on its own is started again.
void Driver::background() {
  const Clock::time_point now = Clock::now();
  if (!stopped_.empty() && now >= resume_at_) resume(stopped_);
  if (now >= next_fault_change_) change_relay_faults();
  watch_processes();
}

// ---- reporting ----

std::optional<chain::StoreState> Driver::read_state(const std::string& ca_id, bool* inflight) {
  Member& m = member(ca_id);
  if (!m.store) m.store = std::make_unique<chain::PermStore>(CaPair::store_path(*m.process));
  std::optional<chain::StoreState> state = m.store->state();
  if (inflight) *inflight = m.store->inflight().has_value();
  return state;
}

std::string Driver::state_of(const std::string& ca_id) {
  try {
    bool inflight = false;
    const std::optional<chain::StoreState> state = read_state(ca_id, &inflight);
    return state_text(state, inflight) +
           (state ? " head " + std::to_string(state->head_seq) : std::string());
  } catch (const std::exception& e) {
    return std::string("unreadable (") + e.what() + ")";
  }
}

std::vector<std::string> Driver::up_members() const {
  std::vector<std::string> ids;
  if (!dep_) return ids;
  for (const auto& [id, m] : dep_->members) {
    if (!m.lost) ids.push_back(id);
  }
  return ids;
}

void Driver::violation(const std::string& check, const std::string& message,
                       const std::string& about) {
  if (!reported_.insert(check + ": " + (about.empty() ? message : about)).second) return;
  ++figures_.violations;
  std::ostringstream text;
  text << "VIOLATION [" << check << "] at +" << elapsed() << " s (seed " << options_.seed
       << "): " << message << "\n";
  if (dep_) {
    text << "  deployment " << dep_->number << ", active " << dep_->active
         << (dep_->standby.empty() ? std::string(", no standby") : ", standby " + dep_->standby)
         << "\n";
    std::vector<std::string> up = up_members();
    for (const std::string& id : up) text << "  now: " << id << " " << state_of(id) << "\n";
    // The log tails of the CA the fault is about and of the last ones started that are up.
    std::vector<std::string> shown;
    if (!about.empty() && dep_->members.contains(about)) shown.push_back(about);
    for (auto it = up.rbegin(); it != up.rend() && shown.size() < 3; ++it) {
      if (*it != about) shown.push_back(*it);
    }
    for (const std::string& id : shown) {
      text << "  --- last lines of the " << id << " log ---\n"
           << log_tail(ca(id).log(), LOG_TAIL_LINES);
    }
  }
  out_ << text.str() << std::endl;
  violation_texts_.push_back(text.str());
}

void Driver::note(const std::string& message) {
  std::ostringstream text;
  text << "+" << std::fixed << std::setprecision(1) << elapsed() << " s  " << message;
  out_ << text.str() << std::endl;
}

void Driver::print_figures(std::ostream& to) const {
  const Figures& f = figures_;
  to << "ca_chaos figures (seed " << options_.seed << ")\n"
     << "  duration          " << f.seconds << " s\n"
     << "  deployments       " << f.deployments << " (given up " << f.deployments_given_up
     << ")\n"
     << "  geneses           " << f.geneses << " (under a slow standby " << f.genesis_slow_standby
     << ", resends " << f.genesis_resends << ")\n"
     << "  activations       " << f.activations << "; standbys lost " << f.standbys_lost << "\n"
     << "  replacements      " << f.replacements << " completed (attempts "
     << f.replacement_attempts << ", aborts " << f.aborts << ")\n"
     << "  root tool steps   " << f.root_steps << " (not stored " << f.root_steps_not_stored
     << ")\n"
     << "  restarts          active " << f.restarts_active << ", standby " << f.restarts_standby
     << ", degraded " << f.restarts_degraded << ", survivor " << f.restarts_survivor
     << ", new CA " << f.restarts_new_ca << "; lost CA back with a bad key " << f.zombie_probes
     << "\n"
     << "  standby stops     " << f.stops << "\n"
     << "  commands          sent " << f.commands_sent << ", accepted " << f.commands_accepted
     << ", pending " << f.commands_pending << ", refused " << f.commands_refused
     << ", not accepting " << f.commands_not_accepting << ", failed " << f.commands_failed << "\n"
     << "  sign requests     sent " << f.signs_sent << " (repeated ids " << f.signs_repeated
     << "), issued " << f.signatures_issued << ", refused " << f.signatures_refused
     << " (gate " << f.refused_by_gate << ", spent id " << f.refused_spent_id << "), failed "
     << f.signs_failed << "\n"
     << "  refusal codes     " << refusal_summary() << "\n"
     << "  gate checks       " << f.gate_checks << " (skipped " << f.gate_checks_skipped << ")\n"
     << "  relay             fault phases " << f.fault_phases << "; messages relayed "
     << f.relay.relayed << ", dropped " << f.relay.dropped << ", delayed " << f.relay.delayed
     << "\n"
     << "  store checks      " << f.checks << " (skipped while busy " << f.checks_skipped << ")\n"
     << "  bricks            " << f.bricks << "\n"
     << "  violations        " << f.violations << std::endl;
}

std::string Driver::refusal_summary() const {
  std::string text;
  for (const auto& [code, count] : refusal_codes_) {
    text += (text.empty() ? "" : ", ") + code + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

void Driver::write_report() const {
  if (!options_.report) return;
  std::ofstream report(*options_.report);
  print_figures(report);
  for (const std::string& text : violation_texts_) report << "\n" << text;
}

double Driver::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

milliseconds Driver::between(milliseconds lo, milliseconds hi) {
  return milliseconds(std::uniform_int_distribution<std::int64_t>(lo.count(), hi.count())(rng_));
}

int run_chaos(const ChaosOptions& options, std::ostream& out) {
  Driver driver(options, out);
  return driver.run();
}

}  // namespace ca_service::testing::chaos
