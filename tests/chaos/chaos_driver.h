#pragma once

// A chaos run against a live CA pair: two real ca_service processes and the development relay
// (CaPair), a steady stream of permission commands to the active CA and SSH sign requests to
// both, while at random moments a CA is killed and restarted, the standby is frozen for a
// moment, and the relay drops and delays the messages the CAs send each other. The invariants
// (chain_watch.h, sign_checks.h, and the signing gate check in the driver) are checked as it
// goes and once more after the faults stop and the pair has settled.
//
// Every random choice comes from one std::mt19937_64 seeded by the caller, so a run is repeated
// by its seed (up to the timing of the processes). Every loop that sends has a bound: the run's
// duration, the settle deadline, and a time-out on each request. Traffic stays on loopback.
// Not thread-safe: run() drives everything from the calling thread.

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
  std::chrono::seconds duration{60};     // how long faults and traffic run
  std::uint64_t seed = 1;
  std::optional<std::filesystem::path> report;  // the figures and violations, written at the end
  std::chrono::seconds settle{180};      // bound on the wait for the pair to settle
};

// What the run did; printed at the end.
struct Figures {
  double seconds = 0;
  std::uint64_t commands_sent = 0, commands_accepted = 0, commands_pending = 0,
                commands_refused = 0, commands_not_accepting = 0, commands_failed = 0;
  std::uint64_t signs_sent = 0, signs_repeated = 0, signatures_issued = 0,
                signatures_refused = 0, refused_by_gate = 0, refused_spent_id = 0,
                signs_failed = 0, gate_checks = 0,
                gate_checks_skipped = 0;
  std::uint64_t kills_active = 0, kills_standby = 0, stops = 0, fault_phases = 0;
  std::uint64_t checks = 0, checks_skipped = 0;
  devgateway::RelayStats relay;
  std::uint64_t violations = 0;
};

// Runs the pair for options.duration under faults, settles it and checks it. Prints progress,
// every violation (with context) and the figures to `out`. Returns 0 when no invariant broke,
// 1 when one did, 2 when the pair could not be set up at all.
int run_chaos(const ChaosOptions& options, std::ostream& out);

}  // namespace ca_service::testing::chaos
