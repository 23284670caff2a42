#pragma once

// The chaos driver's insides (the entry point is chaos_driver.h). One Driver runs one chaos run
// from its calling thread: it plays the deployment's root (the root tool, ca_permroot), the
// gateway (sign requests and permission commands through the relay) and the faults, and checks
// the invariants as it goes. Its members are defined in four files: chaos_driver.cpp (the run,
// the stages of a deployment's life, the faults, the report), life_acts.cpp (genesis,
// failover, replacement: the root's steps), traffic.cpp (commands and sign requests) and
// driver_checks.cpp (the checks, settling).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/store/perm_store.h"
#include "chaos/brick_watch.h"
#include "chaos/chain_watch.h"
#include "chaos/chaos_driver.h"
#include "chaos/fleet.h"
#include "chaos/root_tool.h"
#include "chaos/sign_checks.h"
#include "chaos/signing_times.h"
#include "support/chain/chain_pair.h"

namespace ca_service::testing::chaos {

using Clock = std::chrono::steady_clock;

// The role a CA had when it was restarted, for the figures.
enum class RestartRole { ACTIVE, STANDBY, DEGRADED, SURVIVOR, NEW_CA };

// One CA of a deployment, from its start to the end of the deployment.
struct Member {
  std::string id;
  chain::testing::Key key;
  std::unique_ptr<CaProcess> process;
  std::unique_ptr<chain::PermStore> store;  // the driver's reads; opened once the CA is up
  bool lost = false;     // killed for good: never restarted, no longer watched
  bool stopped = false;  // frozen by SIGSTOP
};

// PAIR: an active CA and its standby. ALONE: an active CA without a standby (after an
// activation, or with its standby lost), waiting for a replacement.
enum class Stage { PAIR, ALONE };

// A command the driver sent and has no final answer for yet; it is sent again, unchanged,
// until it gets one, so the chain only ever grows by the driver's own commands.
struct Outstanding {
  Json message;
  std::string cmd_id;
  std::string hash;
};

// One deployment's life: its CAs (lost ones kept, for their ledgers), the root's tool and
// deployment file, the command stream and what the checks need.
struct Deployment {
  Deployment(int number, Fleet& fleet, std::chrono::seconds brick_bound);

  int number;
  TempDir dir;
  RootTool tool;
  std::map<std::string, Member> members;
  std::string active;
  std::string standby;  // empty while there is none
  Stage stage = Stage::PAIR;
  std::string lost_active;  // the active CA the last activation replaced, for the zombie probe
  bool replacing = false;   // a replacement is under way: the active is its survivor
  // The current profile names a standby (false after an activation until a replacement): a CA
  // alone on a profile without one is DEGRADED and has nothing to reconcile with.
  bool standby_named = true;
  std::string replacement_id;  // the replacement under way (or last tried)
  SentTimes sent;           // control_id -> when the root first sent it
  BrickWatch bricks;
  std::unique_ptr<ChainWatch> watch;  // while a pair stands

  chain::testing::CommandSource source{chain::testing::CommandSource::current_invites()};
  std::optional<Outstanding> outstanding;
  CommandHashes accepted;
  // A command timed out and may still run inside the active CA; see check_gate.
  bool late_command = false;
  // ALONE: whether commands go to the CA left alone (the first is held, pending, until a
  // replacement brings a standby), and whether it holds one.
  bool commands_while_alone = false;
  bool holding_command = false;

  std::vector<IssuedAnswer> issued;
  std::map<std::string, std::string> last_id_to;  // ca_id -> the last request id sent to it
  std::optional<std::string> resend_after_kill;
  int steps = 0;         // control ids given out
  int replacements = 0;  // replacement ids given out
};

class Driver {
 public:
  Driver(const ChaosOptions& options, std::ostream& out);
  int run();

 private:
  // What a CA's signing gate decides from its store (READY or DEGRADED, no restart lock, nothing
  // in flight), with the state as text.
  struct GateView {
    bool open = false;
    std::string text;
  };
  enum class Attempt { DONE, AGAIN, GIVE_UP };
  struct SignChoice {
    std::string ca_id;
    std::string request_id;
    bool repeated = false;
  };
  // A CA to SIGKILL and restart while a root step runs (or just before it).
  struct StepKill {
    std::string ca_id;
    RestartRole role;
    std::chrono::milliseconds after;  // since the step started; negative: before it
  };

  // ---- the life of a deployment (chaos_driver.cpp) ----
  bool born();
  std::string add_member();
  void live(Stage stage, std::chrono::milliseconds length);
  bool tick();  // false once the deployment is gone
  void abandon(const std::string& why);
  void schedule_faults();
  void fault_events();
  void kill_one();
  void restart(const std::string& ca_id, RestartRole role);
  void lose_for_good(const std::string& ca_id);
  void stop_standby();
  void resume(const std::string& ca_id);
  void change_relay_faults();
  void watch_processes();
  void background();

  // ---- the root's steps (life_acts.cpp) ----
  bool genesis();
  void lose_one();
  bool activate();
  void zombie_probe();
  bool replace();
  Attempt replacement_attempt(const std::string& survivor, std::string& fresh);
  std::string start_new_ca(const std::string& survivor);
  void discard(std::string& fresh);
  bool abort_replacement(const std::string& survivor, const std::string& replacement_id);
  bool committed_on(const std::string& survivor, const std::string& replacement_id);
  ToolRun root_step(const std::string& step, const std::string& to, const std::string& also_to,
                    const std::string& control_id, const std::vector<std::string>& args,
                    std::vector<StepKill> kills, bool with_state);
  // Runs `step` under one control id until it is stored, at most `attempts` times: a resend of
  // the same object never applies twice, and a refusal other than wrong_state is final.
  // `candidates`: the CAs that may be killed around each attempt, with their roles.
  ToolRun step_until_stored(const std::string& step, const std::string& to,
                            const std::string& also_to, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, RestartRole>>& candidates,
                            int attempts, bool with_state = true);
  std::vector<StepKill> plan_kills(
      const std::vector<std::pair<std::string, RestartRole>>& candidates);
  bool wait_up(const std::vector<std::string>& ca_ids);
  bool await_duty(const std::string& ca_id, Duty duty, const std::string& event);
  void sign_between_steps(const std::vector<std::string>& ca_ids);
  std::string control_id(const std::string& step);
  std::string ssh_fp(const std::string& ca_id);

  // ---- traffic (traffic.cpp) ----
  void traffic_step();
  void command_step();
  bool next_command();
  void sign_step();
  void sign_to(const std::string& ca_id);
  void sign(const SignChoice& choice);
  SignChoice choose_sign();
  void count_sign_refusal(const SignChoice& choice, const std::string& error);
  void check_gate(const std::string& request_id, const std::optional<GateView>& before);
  std::optional<GateView> gate_view();

  // ---- checks (driver_checks.cpp) ----
  void periodic_checks();
  void check_chain(bool final);
  void check_ledgers(bool final);
  bool check_bricks();
  void report_brick(const std::string& ca_id, const std::string& text);
  void check_stored(const ToolRun& run);
  void arm(const std::string& ca_id, Duty duty, const std::string& event);
  std::string refusal_of(const std::string& ca_id);
  void settle();
  bool settled_now();
  void final_checks();

  // ---- reporting (chaos_driver.cpp) ----
  // Reports a broken invariant once: once per message, or once per check and CA when `about`
  // names the CA (a CA that signs when it must not is shown once, not once per certificate);
  // the log of that CA is shown first.
  void violation(const std::string& check, const std::string& message,
                 const std::string& about = {});
  void note(const std::string& message);
  void print_figures(std::ostream& to) const;
  void write_report() const;
  std::string refusal_summary() const;
  std::string state_of(const std::string& ca_id);
  std::optional<chain::StoreState> read_state(const std::string& ca_id, bool* inflight = nullptr);

  Member& member(const std::string& ca_id) { return dep_->members.at(ca_id); }
  CaProcess& ca(const std::string& ca_id) { return *member(ca_id).process; }
  std::vector<std::string> up_members() const;
  double elapsed() const;
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::chrono::milliseconds between(std::chrono::milliseconds lo, std::chrono::milliseconds hi);
  bool run_over() const { return Clock::now() >= end_; }

  const ChaosOptions options_;
  std::ostream& out_;
  std::mt19937_64 rng_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point end_;
  std::unique_ptr<Fleet> fleet_;
  std::unique_ptr<Deployment> dep_;
  int deployments_ = 0;
  int next_ca_ = 0;
  bool calm_birth_ = false;  // the last birth failed: the next one has no slow standby
  Figures figures_;
  std::set<std::string> reported_;
  std::vector<std::string> violation_texts_;

  // Sign requests: ids are unique over the whole run.
  std::uint64_t next_request_ = 0;
  std::vector<std::string> recent_ids_;
  std::set<std::string> other_refusals_;  // refusal texts neither gate nor spent id, shown once
  std::map<std::string, std::uint64_t> refusal_codes_;  // command refusal code -> count

  // Faults.
  Clock::time_point next_kill_, next_stop_, resume_at_, next_fault_change_, next_check_;
  std::string stopped_;  // the CA frozen by SIGSTOP, if any
};

}  // namespace ca_service::testing::chaos
