#pragma once

// The whole life of a CA pair driven through its control channels, as the deployment's root
// drives it with its tool: A and B start the pair (genesis), A is lost and B is activated, and a
// new CA N replaces A with B as the survivor (begin, prepare, the snapshot import on N, the
// commit on B and on N, and B's taking of N's acknowledgement). Three CAs over store files in one
// directory, each built as a fresh process builds it: its own answered-nonce sets, and for a CA
// in an active state the command intake, which sets or clears the restart lock. A test may kill
// the process in the middle of a step and build a new ControlLife over the same files.
//
// The root tool's way with a step: it keeps the object it is about to send (`sent`), and after a
// failure resends that very object; only when the CA answers that it does not hold it (a signed
// rejection) does it make the step afresh.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"

namespace ca_service::chain::testing {

class ControlLife {
 public:
  enum class Step { GENESIS, ACTIVATE, BEGIN, PREPARE, IMPORT, COMMIT, COMMIT_NEW, CACK };
  // Every step in the order of the life.
  static const std::vector<Step>& steps();
  static std::string_view name(Step step);
  static Step step_named(std::string_view name);

  struct Options {
    // The survivor takes one command while it has no standby, so the replacement carries a
    // command in flight.
    bool in_flight = false;
    // The chain clock of this process (the genesis record's received_at).
    std::string now = RECEIVED;
    // Called before every signature any of the three CAs makes, and after the standby stored
    // the genesis; a test that kills the process at a step sets them.
    std::function<void()> before_sign;
    std::function<void()> after_genesis_ack;
  };

  // What the root sends for a step.
  struct Sent {
    DecodedObject ctl1;
    Bytes sig;
    ControlAttachments attachments;
  };

  ControlLife(const std::filesystem::path& dir, Options options);
  ~ControlLife();

  // The object of `step` as the root makes it now, asking the CA the step's query for a nonce
  // where the step has one.
  Sent make(Step step);
  // `sent` through the control channel of the CA the step goes to.
  ControlResult send(Step step, const Sent& sent);
  // Makes the step, keeps the object in the directory, calls `before_send`, sends it. After
  // every answer the CAs' roles follow their stored state, as the wiring does it, and a
  // "stored" answer that the stores do not show fails the test.
  ControlResult run(Step step, const std::function<void()>& before_send = {});
  // The root tool's resend after a failure: the kept object again, or the step afresh when the
  // CA answers with a signed rejection (it does not hold the object).
  ControlResult resend(Step step);
  // True when the stores show `step` taken.
  bool done(Step step);
  // Runs every step of the life up to (not including) `stop`, from wherever it stands.
  void run_until(std::optional<Step> stop);

  // What the processes do by themselves between steps: an active CA whose restart lock is set
  // reconciles with its standby, and a PENDING CA resends its command in flight.
  void settle();
  // The next command on the active CA, expecting its receipt.
  void command();

  PermStore& a();
  PermStore& b();
  PermStore& n();

 private:
  struct Ca;

  Ca& ca_for(Step step);
  static chain::Command next_command(PermStore& active);
  void adopt(Ca& ca);
  std::filesystem::path sent_path() const;
  void keep(const Sent& sent) const;
  Sent kept() const;

  std::filesystem::path dir_;
  Options options_;
  std::unique_ptr<Ca> a_, b_, n_;
  std::unique_ptr<SnapshotResponder> snapshots_;
  std::unique_ptr<LocalSnapshotPort> snapshot_port_;
};

}  // namespace ca_service::chain::testing
