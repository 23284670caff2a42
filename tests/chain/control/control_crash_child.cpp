// Helper process of the control channel's crash matrix: plays the life of a CA pair
// (support/chain/control_life.h) over the store files in argv[1] up to the step named by
// argv[2], sends that step's object and kills itself with SIGKILL at the point named by argv[3]:
//
//   before_commit  at the first signature the step makes, before anything of it is stored
//   after_ack      (genesis) once the standby has stored the genesis, before the active CA has
//   after_commit   once the step has run, before its answer leaves the process
//
// argv[4] "in_flight" gives the survivor a command in flight at the replacement, "idle" none.
// Reaching the end alive prints "survived" and exits 3.

#include <csignal>
#include <iostream>
#include <string>

#include "support/chain/control_life.h"

namespace {

void die_if(bool at_point) {
  if (at_point) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  using ca_service::chain::testing::ControlLife;
  if (argc != 5) {
    std::cerr << "usage: control_crash_child <dir> <step> <point> <idle|in_flight>\n";
    return 2;
  }
  const ControlLife::Step step = ControlLife::step_named(argv[2]);
  const std::string point = argv[3];
  bool armed = false;
  ControlLife::Options options;
  options.in_flight = std::string(argv[4]) == "in_flight";
  options.before_sign = [&] { die_if(armed && point == "before_commit"); };
  options.after_genesis_ack = [&] { die_if(armed && point == "after_ack"); };
  ControlLife life(argv[1], options);
  life.run_until(step);
  life.run(step, [&] { armed = true; });
  die_if(point == "after_commit");
  std::cout << "survived\n";
  return 3;
}
