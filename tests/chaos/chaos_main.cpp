// ca_chaos: a deployment's whole life under faults, checked as it runs. See chaos_driver.h.
//
//   ca_chaos --minutes 30 --seed 7 [--report file]

#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "chaos/chaos_driver.h"

int main(int argc, char** argv) {
  using ca_service::testing::chaos::ChaosOptions;
  CLI::App app{"Runs a CA deployment's life under faults and checks its invariants"};
  ChaosOptions options;
  options.binary = CA_SERVICE_BINARY;
  options.permroot = CA_PERMROOT_BINARY;
  int minutes = 0;
  int seconds = 0;
  int settle = static_cast<int>(options.settle.count());
  int brick = static_cast<int>(options.brick.count());
  std::string report;
  app.add_option("--minutes", minutes, "minutes of life under faults");
  app.add_option("--seconds", seconds, "seconds of life (added to --minutes; 60 without either)");
  app.add_option("--seed", options.seed, "seed of every random choice");
  app.add_option("--report", report, "file for the figures and the violations");
  app.add_option("--settle-seconds", settle, "bound on the wait for the deployment to settle");
  app.add_option("--brick-seconds", brick,
                 "bound on the time a CA takes to sign or stand by once nothing disturbs it");
  app.add_option("--binary", options.binary, "the ca_service executable");
  app.add_option("--permroot", options.permroot, "the ca_permroot executable");
  CLI11_PARSE(app, argc, argv);

  const int total = minutes * 60 + seconds;
  options.duration = std::chrono::seconds(total > 0 ? total : 60);
  options.settle = std::chrono::seconds(settle > 0 ? settle : 1);
  options.brick = std::chrono::seconds(brick > 0 ? brick : 1);
  if (!report.empty()) options.report = report;
  // A link that closes under a write must surface as an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return ca_service::testing::chaos::run_chaos(options, std::cout);
}
