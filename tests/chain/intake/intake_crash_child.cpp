// Helper process of the intake crash matrix: the active CA of a pair over the two store files in
// argv[1], with its standby in the same process, submits one command read from standard input
// (the canonical bytes in base64 on the first line, then one "name base64-signature" line per
// signature) and kills itself with SIGKILL at the step named by argv[2]:
//
//   before_write_ahead    when the intake takes the time, before anything is written
//   after_write_ahead     when it asks the standby, after the command is written ahead
//   after_standby_commit  after the standby has committed and answered, before the active commit
//   after_commit          after submit returned the receipt
//
// Reaching the end alive prints "survived" and exits 3.

#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "support/chain/chain_pair.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;

void die_if(bool at_step) {
  if (at_step) std::raise(SIGKILL);
}

class KillingPort final : public StandbyPort {
 public:
  KillingPort(StandbyPort& standby, std::string step)
      : standby_(standby), step_(std::move(step)) {}
  AckObject ack(const chain::DecodedObject& record, ByteView record_sig,
                ByteView command_canonical, const Signatures& command_sigs) override {
    die_if(step_ == "after_write_ahead");
    AckObject ack = standby_.ack(record, record_sig, command_canonical, command_sigs);
    die_if(step_ == "after_standby_commit");
    return ack;
  }

 private:
  StandbyPort& standby_;
  const std::string step_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: intake_crash_child <dir> <step>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string step = argv[2];
  std::string line;
  std::getline(std::cin, line);
  const Bytes canonical = base64_decode_strict(line);
  Signatures signatures;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string name, sig;
    if (fields >> name >> sig) signatures.emplace(name, base64_decode_strict(sig));
  }

  PermStore active(dir / "active.db");
  PermStore standby_store(dir / "standby.db");
  const SoftwareRecordSigner active_signer = testing::signer_of(testing::pair_keys().active);
  const SoftwareRecordSigner standby_signer = testing::signer_of(testing::pair_keys().standby);
  StandbyCA standby(standby_store, standby_signer, testing::pair_keys().root.fp);
  KillingPort port(standby, step);
  IntakeLock lock;
  PermIntake intake(
      active, active_signer, port,
      [&step] {
        die_if(step == "before_write_ahead");
        return std::string(testing::RECEIVED);
      },
      steady_seconds(), lock, /*unlocked_after_transition=*/true);
  const IntakeResult result = intake.submit(canonical, signatures);
  die_if(step == "after_commit" && std::holds_alternative<StoredReceipt>(result));
  std::cout << "survived with result " << result.index() << "\n";
  return 3;
}
