// Commits to an active store and its standby in a loop, the way the two CAs do: write-ahead on
// the active side, the standby's check and commit, then the active command commit. Reports each
// command commit on standard output as "committed <seq> <record hash>" only after the commit
// returned, so every reported line is a promise that the record is durable.
//
// perm_store_crash_test kills it with SIGKILL at random moments. On start it first finishes what
// a kill left behind: a genesis that only the standby holds, or a command written ahead.
//
// Usage: perm_store_crash_child <store dir> <run id>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "support/chain/chain_pair.h"
#include "support/chain/chain_world.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;

constexpr int MAX_COMMANDS = 10000;  // a child that is never killed still ends

void report(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: a kill never leaves half a line that the test could misread.
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(3);
  }
}

// Commands of two kinds whose ids cannot collide with an earlier run's.
class RunCommands {
 public:
  explicit RunCommands(std::string run) : run_(std::move(run)) {}

  chain::Command next(const chain::Head& head) {
    const int n = ++serial_;
    const auto& root = testing::pair_keys().root;
    const std::string cmd_id = "r" + run_ + "-" + std::to_string(n);
    std::vector<std::string> values = {testing::DEPLOYMENT, cmd_id, root.fp, "",
                                       std::to_string(head.seq), head.hash,
                                       "2025-01-01T00:00:00Z"};
    if (n % 2 == 1 || !phone_) {
      phone_ = chain::testing::p256_key();
      values[3] = "phone.import";
      values.push_back(phone_->pub);
    } else {
      values[3] = "group.create";
      values.push_back("r" + run_ + "g" + std::to_string(n));
      values.push_back(phone_->fp);
    }
    return chain::make_command("permv1", values, {{"sig", root.pkey.get()}});
  }

 private:
  std::string run_;
  int serial_ = 0;
  std::optional<chain::testing::Key> phone_;
};

// Finishes a command that a kill left written ahead: the standby answers with its stored ACK
// when it already committed the record, or checks and commits it now.
void finish_inflight(testing::ChainPair& pair, const StoredInflight& inflight) {
  PermStore& active = pair.active();
  const chain::DecodedObject record = chain::decode(inflight.record_canonical);
  const AckObject ack = pair.standby().ack(record, inflight.record_sig, inflight.command_canonical,
                                           inflight.command_signatures);
  std::map<std::string, chain::SignatureInput, std::less<>> sigs;
  for (const auto& [name, sig] : inflight.command_signatures) sigs.emplace(name, sig);
  const chain::Command command = chain::parse_command(inflight.command_canonical, sigs);
  verify_ack(active.profile(), record, command.obj(), ack);
  const chain::DecodedObject receipt = testing::make_receipt(*active.state(), record);
  active.commit_command(record, inflight.record_sig, command.obj(), command.signatures(),
                        ack.object(), ack.sig(), receipt,
                        pair.active_signer().sign(receipt.canonical()), inflight.table);
  report("committed " + record.get("seq") + " " + record.hash());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <store dir> <run id>\n", argv[0]);
    return 2;
  }
  try {
    testing::ChainPair pair{std::filesystem::path(argv[1])};
    if (!pair.active().state()) {
      pair.genesis();
      report("committed 1 " + pair.active().head().hash);
    }
    if (const auto inflight = pair.active().inflight()) finish_inflight(pair, *inflight);
    RunCommands commands(argv[2]);
    for (int i = 0; i < MAX_COMMANDS; ++i) {
      const StoredReceipt receipt = pair.commit(commands.next(pair.active().head()));
      report("committed " + receipt.object.get("seq") + " " + receipt.object.get("hash"));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash child failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
