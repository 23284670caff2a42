#pragma once

// A chaos run: a deployment's whole life under faults. Real ca_service processes behind the
// development relay (tools/dev_relay.h), the root played by the root tool (ca_permroot, with
// its deployment file) and the gateway by the driver: a stream of permission commands to the
// active CA and SSH sign requests to every CA. The deployment is born by a genesis sent while
// its standby is slow; it takes commands; its active CA is lost for good and the standby is
// activated, or its standby is lost; the CA left alone is restarted; a new CA (fresh store,
// record key and relay routes) replaces the lost one, with SIGKILL and restart of the survivor
// and of the new CA at random steps and an abort now and then; and again, several replacements
// per run. Alongside, CAs are killed and restarted, the standby is frozen for a moment and the
// relay drops and delays the messages the CAs send each other.
//
// The invariants (chain_watch.h, sign_checks.h, signing_times.h, stored_steps.h,
// brick_watch.h, and the signing gate check in the driver) are checked as it goes and once more
// after the faults stop and the deployment has settled. A deployment found bricked is reported
// and given up; the next one is born and the run goes on.
//
// Every random choice comes from one std::mt19937_64 seeded by the caller, so a run is repeated
// by its seed (up to the timing of the processes). Every loop that sends has a bound: the run's
// duration, the settle and brick bounds, the number of attempts of a root step, and a time-out
// on each request. Traffic stays on loopback. Not thread-safe: run_chaos() drives everything
// from the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "dev_relay.h"

namespace ca_service::testing::chaos {

struct ChaosOptions {
  std::string binary;                    // the ca_service executable
  std::string permroot;                  // the ca_permroot executable
  std::chrono::seconds duration{60};     // how long the life under faults runs
  std::uint64_t seed = 1;
  std::optional<std::filesystem::path> report;  // the figures and violations, written at the end
  std::chrono::seconds settle{180};      // bound on the wait for the deployment to settle
  // Bound on the time a CA that is up takes to sign or stand by once nothing disturbs it.
  std::chrono::seconds brick{90};
};

// What the run did; printed at the end.
struct Figures {
  double seconds = 0;
  std::uint64_t deployments = 0, deployments_given_up = 0;
  std::uint64_t geneses = 0, genesis_slow_standby = 0, genesis_resends = 0;
  std::uint64_t activations = 0, standbys_lost = 0;
  std::uint64_t replacements = 0, replacement_attempts = 0, aborts = 0;
  std::uint64_t root_steps = 0, root_steps_not_stored = 0;
  std::uint64_t restarts_active = 0, restarts_standby = 0, restarts_degraded = 0,
                restarts_survivor = 0, restarts_new_ca = 0, zombie_probes = 0;
  std::uint64_t stops = 0, fault_phases = 0;
  std::uint64_t commands_sent = 0, commands_accepted = 0, commands_pending = 0,
                commands_refused = 0, commands_not_accepting = 0, commands_failed = 0;
  std::uint64_t signs_sent = 0, signs_repeated = 0, signatures_issued = 0,
                signatures_refused = 0, refused_by_gate = 0, refused_spent_id = 0,
                signs_failed = 0, gate_checks = 0, gate_checks_skipped = 0;
  std::uint64_t checks = 0, checks_skipped = 0;
  devgateway::RelayStats relay;
  std::uint64_t bricks = 0;
  std::uint64_t violations = 0;
};

// Runs a deployment's life for options.duration under faults, settles it and checks it. Prints
// progress, every violation (with context) and the figures to `out`. Returns 0 when no
// invariant broke, 1 when one did, 2 when no deployment could be set up at all.
int run_chaos(const ChaosOptions& options, std::ostream& out);

}  // namespace ca_service::testing::chaos
