#include "chaos/chaos_driver.h"

#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ca_service/core/sqlite.h"
#include "chaos/chain_watch.h"
#include "chaos/ledger_view.h"
#include "chaos/sign_checks.h"
#include "e2e/ca_pair.h"

namespace ca_service::testing::chaos {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Well above the active CA's wait for an ACK (5 s, plus 1 s of transport), so that a command
// normally gets its answer ("pending" at worst) before the driver gives up on it.
constexpr milliseconds COMMAND_TIMEOUT{20000};
constexpr milliseconds SIGN_TIMEOUT{10000};
constexpr seconds RECONNECT_LIMIT{30};
constexpr seconds CHECK_EVERY{2};
constexpr std::size_t RECENT_IDS = 64;
constexpr std::size_t LOG_TAIL_LINES = 25;

const std::string ACTIVE = PAIR_ACTIVE;
const std::string STANDBY = PAIR_STANDBY;

// What a CA's signing gate decides from its store: signing only in READY or DEGRADED, with the
// restart lock clear and no command in flight.
struct GateView {
  bool open = false;
  std::string text;
};

// Absent when the store could not be read just now (busy).
std::optional<GateView> gate_view(chain::PermStore& store) {
  try {
    const std::optional<chain::StoreState> state = store.state();
    if (!state) return GateView{false, "EMPTY"};
    const bool inflight = store.inflight().has_value();
    const bool ready = state->ca_state == "READY" || state->ca_state == "DEGRADED";
    return GateView{ready && !state->restart_lock && !inflight,
                    state->ca_state + (state->restart_lock ? "+locked" : "") +
                        (inflight ? "+inflight" : "")};
  } catch (const core::SqliteError&) {
    return std::nullopt;
  }
}

bool busy(const core::SqliteError& e) {
  return e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED;
}

std::string log_tail(const std::string& log, std::size_t lines) {
  std::size_t pos = log.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    const std::size_t nl = log.rfind('\n', pos - 1);
    if (nl == std::string::npos) return log;
    pos = nl;
  }
  return log.substr(pos + 1);
}

class Driver {
 public:
  Driver(const ChaosOptions& options, std::ostream& out)
      : options_(options), out_(out), rng_(options.seed) {}

  int run();

 private:
  struct Outstanding {
    Json message;
    std::string cmd_id;
    std::string hash;
  };
  struct SignChoice {
    std::string ca_id;
    std::string request_id;
    bool repeated = false;
  };

  bool start();
  void schedule_faults();
  void fault_events();
  void traffic_step();
  void command_step();
  bool next_command();
  void sign_step();
  SignChoice choose_sign();
  void count_sign_refusal(const SignChoice& choice, const std::string& error);
  void check_gate(const std::string& request_id, const std::optional<GateView>& before);
  void kill_one();
  void stop_standby();
  void resume_standby();
  void change_relay_faults();
  void watch_processes();
  void check_chain(bool final);
  void check_ledgers(bool final);
  void settle();
  bool settled_now();
  void final_checks();
  void violation(const std::string& check, const std::string& message);
  void note(const std::string& message);
  void print_figures(std::ostream& to) const;
  void write_report() const;
  std::string refusal_summary() const;
  std::string state_text(CaProcess& ca);
  CaProcess& ca(const std::string& ca_id) {
    return ca_id == ACTIVE ? pair_->active() : pair_->standby();
  }
  double elapsed() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  milliseconds between(milliseconds lo, milliseconds hi) {
    return milliseconds(std::uniform_int_distribution<std::int64_t>(lo.count(), hi.count())(rng_));
  }

  const ChaosOptions options_;
  std::ostream& out_;
  std::mt19937_64 rng_;
  Clock::time_point started_ = Clock::now();
  std::unique_ptr<CaPair> pair_;
  std::unique_ptr<ChainWatch> watch_;
  std::unique_ptr<chain::PermStore> active_store_;  // the gate reads
  Figures figures_;
  std::set<std::string> reported_;
  std::vector<std::string> violation_texts_;

  // Commands: one at a time; a command without a final answer is sent again, unchanged, until
  // it gets one, so the chain only ever grows by the driver's own commands.
  std::optional<Outstanding> outstanding_;
  CommandHashes accepted_;
  std::map<std::string, std::uint64_t> refusal_codes_;  // refusal code -> commands refused
  // A command timed out and may still run inside the active CA; see check_gate.
  bool late_command_ = false;

  // Sign requests.
  std::uint64_t next_request_ = 0;
  std::vector<std::string> recent_ids_;
  std::map<std::string, std::string> last_id_to_;  // ca_id -> the last request id sent to it
  std::optional<std::string> resend_after_kill_;
  std::vector<IssuedAnswer> issued_;
  std::set<std::string> other_refusals_;  // refusal texts neither gate nor spent id, shown once

  // Faults.
  bool standby_stopped_ = false;
  Clock::time_point next_kill_, next_stop_, resume_at_, next_fault_change_, next_check_;
};

int Driver::run() {
  out_ << "ca_chaos: seed " << options_.seed << ", " << options_.duration.count()
       << " s of faults, settle bound " << options_.settle.count() << " s" << std::endl;
  if (!start()) return 2;
  const Clock::time_point end = Clock::now() + options_.duration;
  schedule_faults();
  while (Clock::now() < end) {
    fault_events();
    traffic_step();
    watch_processes();
    if (Clock::now() >= next_check_) {
      check_chain(false);
      check_ledgers(false);
      next_check_ = Clock::now() + CHECK_EVERY;
    }
    std::this_thread::sleep_for(between(milliseconds(10), milliseconds(40)));
  }
  settle();
  final_checks();
  figures_.seconds = elapsed();
  figures_.relay = pair_->relay().stats();
  print_figures(out_);
  write_report();
  return figures_.violations == 0 ? 0 : 1;
}

bool Driver::start() {
  try {
    pair_ = std::make_unique<CaPair>(options_.binary);
    if (!pair_->genesis()) throw std::runtime_error("the genesis was not stored");
    const bool roles = eventually([&] {
      return pair_->state_of(pair_->active()) == "READY" &&
             pair_->state_of(pair_->standby()) == "STANDBY";
    });
    if (!roles) throw std::runtime_error("the pair did not take its roles after the genesis");
    watch_ = std::make_unique<ChainWatch>(CaPair::store_path(pair_->active()),
                                          CaPair::store_path(pair_->standby()));
    active_store_ = std::make_unique<chain::PermStore>(CaPair::store_path(pair_->active()));
  } catch (const std::exception& e) {
    out_ << "set-up failed: " << e.what() << std::endl;
    if (pair_) {
      out_ << log_tail(pair_->active().log(), LOG_TAIL_LINES)
           << log_tail(pair_->standby().log(), LOG_TAIL_LINES) << std::endl;
    }
    return false;
  }
  started_ = Clock::now();
  note("pair is up: active READY, standby STANDBY");
  return true;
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
  if (standby_stopped_ && now >= resume_at_) resume_standby();
  if (now >= next_fault_change_) change_relay_faults();
  if (now >= next_stop_) stop_standby();
  if (now >= next_kill_) kill_one();
}

void Driver::kill_one() {
  const std::string id = chance(0.5) ? ACTIVE : STANDBY;
  note("SIGKILL " + id + " and restart");
  ca(id).kill_and_restart();
  if (id == ACTIVE) {
    ++figures_.kills_active;
    late_command_ = false;  // whatever was still running in it died with it
  } else {
    ++figures_.kills_standby;
    standby_stopped_ = false;  // the new process runs
  }
  if (const auto last = last_id_to_.find(id); last != last_id_to_.end()) {
    resend_after_kill_ = last->second;
  }
  if (!eventually([&] { return pair_->both_connected(); }, RECONNECT_LIMIT)) {
    violation("restart", id + " did not reconnect to the relay within " +
                             std::to_string(RECONNECT_LIMIT.count()) + " s of its restart");
  }
  next_kill_ = Clock::now() + between(seconds(5), seconds(20));
}

void Driver::stop_standby() {
  if (!standby_stopped_) {
    const milliseconds pause = between(milliseconds(300), milliseconds(4000));
    note("SIGSTOP " + STANDBY + " for " + std::to_string(pause.count()) + " ms");
    pair_->standby().signal(SIGSTOP);
    standby_stopped_ = true;
    resume_at_ = Clock::now() + pause;
    ++figures_.stops;
  }
  next_stop_ = Clock::now() + between(seconds(3), seconds(15));
}

void Driver::resume_standby() {
  pair_->standby().signal(SIGCONT);
  standby_stopped_ = false;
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
  pair_->relay().set_faults(faults);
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
  for (const std::string& id : {ACTIVE, STANDBY}) {
    if (const std::optional<int> status = ca(id).process().poll()) {
      violation("process", id + " exited on its own with status " + std::to_string(*status));
      ca(id).kill_and_restart();
      if (id == STANDBY) standby_stopped_ = false;
      if (id == ACTIVE) late_command_ = false;
    }
  }
}

// ---- traffic ----

void Driver::traffic_step() {
  if (chance(0.4)) {
    command_step();
    check_chain(false);
  } else {
    sign_step();
  }
}

bool Driver::next_command() {
  try {
    const Json message = pair_->command_request();
    const chain::Command& command = *pair_->last_command();
    outstanding_ = Outstanding{message, command.cmd_id(), command.obj().hash()};
    return true;
  } catch (const std::exception&) {
    ++figures_.commands_failed;  // the active's head could not be read just now
    return false;
  }
}

void Driver::command_step() {
  if (!outstanding_ && !next_command()) return;
  ++figures_.commands_sent;
  Json answer;
  try {
    answer = pair_->send(ACTIVE, outstanding_->message, COMMAND_TIMEOUT);
  } catch (const devgateway::RelayTimeout&) {
    ++figures_.commands_failed;
    late_command_ = true;
    note("command " + outstanding_->cmd_id + " timed out; it may still run in " + ACTIVE);
    return;
  } catch (const std::exception&) {
    ++figures_.commands_failed;  // not connected, or the link closed: sent again later
    return;
  }
  const std::string status = answer.value("status", "");
  if (status == "accepted") {
    ++figures_.commands_accepted;
    accepted_[outstanding_->cmd_id] = outstanding_->hash;
    outstanding_.reset();
  } else if (status == "pending") {
    ++figures_.commands_pending;
  } else if (status == "not_accepting") {
    ++figures_.commands_not_accepting;
  } else if (status == "refused") {
    // A final answer: the next command follows. The first refusal of each code is shown.
    ++figures_.commands_refused;
    const std::string code = answer.value("code", "?");
    if (++refusal_codes_[code] == 1) {
      note("command " + outstanding_->cmd_id + " refused: " + code + " (shown once per code)");
    }
    outstanding_.reset();
  } else {
    ++figures_.commands_failed;
    note("command " + outstanding_->cmd_id + " answered " + answer.dump().substr(0, 200));
  }
}

Driver::SignChoice Driver::choose_sign() {
  SignChoice choice;
  choice.ca_id = (standby_stopped_ || !chance(0.2)) ? ACTIVE : STANDBY;
  if (resend_after_kill_) {
    choice.request_id = *resend_after_kill_;
    choice.repeated = true;
    resend_after_kill_.reset();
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
  last_id_to_[choice.ca_id] = choice.request_id;
  return choice;
}

void Driver::sign_step() {
  const SignChoice choice = choose_sign();
  const bool to_active = choice.ca_id == ACTIVE;
  std::optional<GateView> before;
  if (to_active && !late_command_) before = gate_view(*active_store_);
  ++figures_.signs_sent;
  if (choice.repeated) ++figures_.signs_repeated;
  Json answer;
  try {
    answer = pair_->send(choice.ca_id, pair_->sign_request(choice.request_id), SIGN_TIMEOUT);
  } catch (const std::exception&) {
    ++figures_.signs_failed;
    return;
  }
  if (!answer.contains("certificate")) {
    count_sign_refusal(choice, answer.value("error", std::string()));
    return;
  }
  ++figures_.signatures_issued;
  issued_.push_back({choice.ca_id, choice.request_id});
  if (!to_active) {
    violation("gate", "the standby answered a certificate for " + choice.request_id);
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

// A certificate from the active CA is a fault when its store said "closed" both when read
// before the request was sent and when read after the answer came. This has no false positives
// as long as nothing can close the gate and open it again inside that window:
//   - the gate closes only when a command is written ahead (PENDING with an inflight copy) or
//     when the process starts (restart lock); it opens on a commit, a reconcile, or nothing;
//   - the driver is the only source of commands and restarts, and does one thing at a time, so
//     neither happens while a sign request is out;
//   - the one exception is a command that timed out on the driver's side and may still be
//     running inside the CA: after such a time-out the check is off until the active restarts.
// The CA signs under the gate's lock, so a store that says "closed" throughout means the gate
// refused throughout. The window is longer than the signature, so a CA that signs while it is
// closed only for part of the window is not caught here; the ledger checks catch the rest.
void Driver::check_gate(const std::string& request_id, const std::optional<GateView>& before) {
  const std::optional<GateView> after = before ? gate_view(*active_store_) : std::nullopt;
  if (!before || !after) {
    ++figures_.gate_checks_skipped;
    return;
  }
  ++figures_.gate_checks;
  if (!before->open && !after->open) {
    violation("gate", ACTIVE + " issued a certificate for " + request_id +
                          " while its store said closed before the request (" + before->text +
                          ") and after the answer (" + after->text + ")");
  }
}

// ---- checks ----

void Driver::check_chain(bool final) {
  ++figures_.checks;
  try {
    for (const std::string& message : watch_->check(accepted_, final)) violation("chain", message);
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

void Driver::check_ledgers(bool final) {
  ++figures_.checks;
  try {
    const LedgerView active = read_ledger(CaPair::ledger_path(pair_->active()));
    const LedgerView standby = read_ledger(CaPair::ledger_path(pair_->standby()));
    for (const std::string& message : check_signatures(active, standby, ACTIVE, issued_)) {
      violation("signatures", message);
    }
  } catch (const std::exception& e) {
    if (final) {
      violation("signatures", std::string("a ledger could not be read: ") + e.what());
    } else {
      ++figures_.checks_skipped;
    }
  }
}

bool Driver::settled_now() {
  try {
    if (!pair_->both_connected() || outstanding_) return false;
    if (pair_->state_of(pair_->active()) != "READY") return false;
    if (pair_->state_of(pair_->standby()) != "STANDBY") return false;
    if (pair_->store_of(pair_->active()).pending()) return false;
    return pair_->store_of(pair_->active()).head().seq ==
           pair_->store_of(pair_->standby()).head().seq;
  } catch (const std::exception&) {
    return false;
  }
}

// Faults off, the standby running, and then a bounded wait for both CAs to come to rest: the
// active READY without lock or pending command, the standby STANDBY, equal heads. A command
// still without its final answer is sent again once the active accepts commands.
void Driver::settle() {
  note("faults stop; waiting for the pair to settle");
  pair_->relay().set_faults(devgateway::RelayFaults{});
  if (standby_stopped_) resume_standby();
  const Clock::time_point deadline = Clock::now() + options_.settle;
  Clock::time_point last_resend;
  while (Clock::now() < deadline) {
    watch_processes();
    if (settled_now()) {
      note("settled");
      return;
    }
    const bool ready = gate_view(*active_store_).value_or(GateView{}).open;
    if (outstanding_ && ready && Clock::now() - last_resend > seconds(3)) {
      command_step();
      last_resend = Clock::now();
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  violation("settle", "the pair did not settle within " + std::to_string(options_.settle.count()) +
                          " s after the faults stopped" +
                          (outstanding_ ? " (command " + outstanding_->cmd_id + " unanswered)" : ""));
}

void Driver::final_checks() {
  // A settled active CA signs: the gate opened again after all the faults.
  const std::string id = "req-final";
  try {
    const Json answer = pair_->send(ACTIVE, pair_->sign_request(id), SIGN_TIMEOUT);
    if (answer.contains("certificate")) {
      issued_.push_back({ACTIVE, id});
    } else {
      violation("settle", "the settled active CA refused to sign: " + answer.dump().substr(0, 300));
    }
  } catch (const std::exception& e) {
    violation("settle", std::string("the settled active CA did not answer a sign request: ") + e.what());
  }
  // A fresh watch compares both stores from the genesis on.
  watch_ = std::make_unique<ChainWatch>(CaPair::store_path(pair_->active()),
                                        CaPair::store_path(pair_->standby()));
  check_chain(true);
  check_ledgers(true);
}

// ---- reporting ----

std::string Driver::state_text(CaProcess& process) {
  try {
    return pair_->state_of(process) + " head " + std::to_string(pair_->store_of(process).head().seq);
  } catch (const std::exception& e) {
    return std::string("unreadable (") + e.what() + ")";
  }
}

void Driver::violation(const std::string& check, const std::string& message) {
  if (!reported_.insert(check + ": " + message).second) return;  // once per distinct fault
  ++figures_.violations;
  std::ostringstream text;
  text << "VIOLATION [" << check << "] at +" << elapsed() << " s (seed " << options_.seed
       << "): " << message << "\n  now: " << ACTIVE << " " << state_text(pair_->active()) << ", "
       << STANDBY << " " << state_text(pair_->standby()) << "\n";
  for (const std::string& id : {ACTIVE, STANDBY}) {
    text << "  --- last lines of the " << id << " log ---\n"
         << log_tail(ca(id).log(), LOG_TAIL_LINES);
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
     << "  commands          sent " << f.commands_sent << ", accepted " << f.commands_accepted
     << ", pending " << f.commands_pending << ", refused " << f.commands_refused
     << ", not accepting " << f.commands_not_accepting << ", failed " << f.commands_failed << "\n"
     << "  sign requests     sent " << f.signs_sent << " (repeated ids " << f.signs_repeated
     << "), issued " << f.signatures_issued << ", refused " << f.signatures_refused
     << " (gate " << f.refused_by_gate << ", spent id " << f.refused_spent_id << "), failed "
     << f.signs_failed << "\n"
     << "  refusal codes     " << refusal_summary() << "\n"
     << "  gate checks       " << f.gate_checks << " (skipped " << f.gate_checks_skipped << ")\n"
     << "  kills             " << ACTIVE << " " << f.kills_active << ", " << STANDBY << " "
     << f.kills_standby << "\n"
     << "  standby stops     " << f.stops << "\n"
     << "  relay             fault phases " << f.fault_phases << "; messages relayed "
     << f.relay.relayed << ", dropped " << f.relay.dropped << ", delayed " << f.relay.delayed
     << "\n"
     << "  store checks      " << f.checks << " (skipped while busy " << f.checks_skipped << ")\n"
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

}  // namespace

int run_chaos(const ChaosOptions& options, std::ostream& out) {
  Driver driver(options, out);
  return driver.run();
}

}  // namespace ca_service::testing::chaos
