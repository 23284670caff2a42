/*
 * Plays the root and the CA processes of a three-CA life inside one test, with the stores as the
 * record of how far the life has come. A step passes through make, which builds it from what the
 * CAs have stored, keep, which writes it to disk, and send, which hands it to the CA that ca_for
 * picks. After an answer, adopt fits the CAs' ports and command intakes to their stored states.
 * Progress is read by done from the stores, so run_until can continue in a new object over the
 * same files. Later steps read rows and objects that earlier ones left.
 */
#include "support/chain/control_life.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <variant>

#include "ca_service/chain/intake/reconcile.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/query/query.h"

namespace ca_service::chain::testing {
namespace {

constexpr const char* A_ID = "ca-active";
constexpr const char* B_ID = "ca-standby";
constexpr const char* N_ID = "ca-new";
// The single replacement of a life; the control ids of its steps are built from it, such as
// "begin-replace-1" and "commit-replace-1".
constexpr const char* RID = "replace-1";

using Step = ControlLife::Step;

struct Named {
  Step step;
  std::string_view name;
};
// The order of the rows is the order of the life: steps() copies it and run_until walks it. A Step
// without a row here would never be run, and name() would throw for it.
constexpr Named STEPS[] = {
    {Step::GENESIS, "genesis"},     {Step::ACTIVATE, "activate"},
    {Step::BEGIN, "begin"},         {Step::PREPARE, "prepare"},
    {Step::IMPORT, "import"},       {Step::COMMIT, "commit"},
    {Step::COMMIT_NEW, "commit_new"}, {Step::CACK, "cack"},
};

// A CA's record signer with the life's hook before every signature.
class HookedSigner final : public RecordSigner {
 public:
  // The hook is held by reference, so it must outlive the signer. ControlLife passes its own
  // options_, declared before the CAs and therefore destroyed after them, and not the
  // constructor's parameter, which has been moved from by then.
  HookedSigner(const Key& key, const std::function<void()>& hook)
      : inner_(signer_of(key)), hook_(hook) {}
  Bytes sign(ByteView canonical) const override {
    // The hook comes first, so one that throws or ends the process leaves this signature unmade.
    if (hook_) hook_();
    return inner_.sign(canonical);
  }
  Bytes public_key_raw() const override { return inner_.public_key_raw(); }

 private:
  const SoftwareRecordSigner inner_;
  const std::function<void()>& hook_;
};

// A standby port with the life's hook after the standby answered.
class HookedPort final : public StandbyPort {
 public:
  HookedPort(StandbyPort& inner, const std::function<void()>& hook) : inner_(inner), hook_(hook) {}
  AckObject ack(const DecodedObject& record, ByteView record_sig, ByteView command_canonical,
                const Signatures& command_sigs) override {
    AckObject ack = inner_.ack(record, record_sig, command_canonical, command_sigs);
    // By now the inner call has returned. A hook that throws here loses the ACK for the asking CA
    // but does not undo what the standby did.
    if (hook_) hook_();
    return ack;
  }

 private:
  StandbyPort& inner_;
  const std::function<void()>& hook_;
};

// Any state but the two named ones counts as active, so a CA in "PENDING" keeps its command intake
// and its peer.
bool is_active_state(std::string_view ca_state) {
  return ca_state != "STANDBY" && ca_state != "PREPARED";
}

SignedObject first_ctl1(PermStore& store, std::string_view control_id) {
  for (SignedObject& object : store.control_objects(control_id)) {
    if (object.object.tag() == "ctl1") return std::move(object);
  }
  throw std::runtime_error("no ctl1 stored under " + std::string(control_id));
}

// Throws instead of returning nothing, so a step made before the object it needs was stored stops
// in make and sends nothing.
SignedObject first_of(PermStore& store, std::string_view control_id, std::string_view tag) {
  for (SignedObject& object : store.control_objects(control_id)) {
    if (object.object.tag() == tag) return std::move(object);
  }
  throw std::runtime_error("no " + std::string(tag) + " stored under " + std::string(control_id));
}

}  // namespace

// One CA with all its parts. The order of the members matters: the store and signer are built
// before the role and node that use them, and the intake, which is given the node's peer and lock,
// comes last and is destroyed first.
struct ControlLife::Ca {
  Ca(const std::filesystem::path& db, const Key& key, std::string ca_id, const Options& options,
     SnapshotPort* snapshots)
      : id(std::move(ca_id)),
        store(db),
        signer(key, options.before_sign),
        standby_role(store, signer, pair_keys().root.fp),
        node(store, signer, snapshots, options.now) {}

  std::string id;
  PermStore store;
  HookedSigner signer;
  StandbyCA standby_role;
  ControlNode node;
  // Set for A alone; adopt connects it while A has no state yet.
  std::unique_ptr<HookedPort> genesis_port;
  // Null while the CA takes no commands; settle skips such a CA.
  std::unique_ptr<PermIntake> intake;
};

const std::vector<Step>& ControlLife::steps() {
  static const std::vector<Step> all = [] {
    std::vector<Step> out;
    for (const Named& named : STEPS) out.push_back(named.step);
    return out;
  }();
  return all;
}

std::string_view ControlLife::name(Step step) {
  for (const Named& named : STEPS) {
    if (named.step == step) return named.name;
  }
  throw std::logic_error("unnamed step");
}

ControlLife::Step ControlLife::step_named(std::string_view name) {
  for (const Named& named : STEPS) {
    if (named.name == name) return named.step;
  }
  throw std::invalid_argument("no step " + std::string(name));
}

ControlLife::ControlLife(const std::filesystem::path& dir, Options options)
    : dir_(dir), options_(std::move(options)) {
  a_ = std::make_unique<Ca>(dir / "a.db", pair_keys().active, A_ID, options_, nullptr);
  b_ = std::make_unique<Ca>(dir / "b.db", pair_keys().standby, B_ID, options_, nullptr);
  snapshots_ = std::make_unique<SnapshotResponder>(b_->store);
  snapshot_port_ = std::make_unique<LocalSnapshotPort>(*snapshots_);
  // N's node is given a pointer to the snapshot port, which answers from B's store, so B, the
  // responder and the port have to exist before N.
  n_ = std::make_unique<Ca>(dir / "n.db", pair_keys().other, N_ID, options_,
                            snapshot_port_.get());
  a_->genesis_port = std::make_unique<HookedPort>(b_->standby_role, options_.after_genesis_ack);
  // Every CA starts as a process does: an active one sets (or clears) its restart lock.
  for (Ca* ca : {a_.get(), b_.get(), n_.get()}) {
    const std::optional<StoreState> state = ca->store.state();
    // Skipping adopt as well leaves A's peer port unconnected and its intake null. The test rests
    // on B's store, since A's own state does not tell that it was replaced.
    if (ca == a_.get() && done(Step::ACTIVATE)) continue;  // A is lost for good
    if (state && is_active_state(state->ca_state)) {
      ca->intake = std::make_unique<PermIntake>(
          ca->store, ca->signer, ca->node.peer, [] { return std::string(RECEIVED); },
          steady_seconds(), ca->node.lock);
    }
    adopt(*ca);
  }
}

ControlLife::~ControlLife() = default;

PermStore& ControlLife::a() { return a_->store; }
PermStore& ControlLife::b() { return b_->store; }
PermStore& ControlLife::n() { return n_->store; }

// GENESIS goes to A, IMPORT and COMMIT_NEW go to N, and the other five steps fall to B. A new step
// meant for A or N needs its own case.
ControlLife::Ca& ControlLife::ca_for(Step step) {
  switch (step) {
    case Step::GENESIS:
      return *a_;
    case Step::IMPORT:
    case Step::COMMIT_NEW:
      return *n_;
    default:
      return *b_;
  }
}

// Can be called again at any time: it works out the peer afresh from the store, and builds an
// intake only if there is none. ControlLife calls it for the three CAs, because one step can
// change more than one of them, as genesis does with A and B.
void ControlLife::adopt(Ca& ca) {
  if (&ca == a_.get() && done(Step::ACTIVATE)) {
    ca.intake.reset();  // A is lost for good
    return;
  }
  const std::optional<StoreState> state = ca.store.state();
  // The CA it asks for ACKs: the genesis's standby before any state, then its profile's.
  StandbyPort* peer = nullptr;
  if (!state) {
    // Only this first connection goes through the hooked port. Once A has a state it is connected
    // to the standby role directly, so after_genesis_ack does not fire for later commands.
    if (&ca == a_.get()) peer = a_->genesis_port.get();
  } else if (is_active_state(state->ca_state)) {
    const std::string standby = ca.store.profile().get("standby_ca_id");
    // A standby id that matches none of the three leaves peer null, and the CA's next ask then
    // throws in PeerPort::ack.
    for (Ca* other : {a_.get(), b_.get(), n_.get()}) {
      if (other->id == standby) peer = &other->standby_role;
    }
    // Reached without an intake when a step has just made the CA active within this process, as
    // genesis does for A and activate for B. Unlike the constructor's call, this one also passes
    // whether the stored state is free of a restart lock.
    if (!ca.intake) {
      ca.intake = std::make_unique<PermIntake>(
          ca.store, ca.signer, ca.node.peer, [] { return std::string(RECEIVED); },
          steady_seconds(), ca.node.lock, !state->restart_lock);
    }
  }
  // Connects even when peer is null, so that a CA which lost its standby or its active role does
  // not keep the old connection.
  ca.node.peer.connect(peer);
}

std::filesystem::path ControlLife::sent_path() const { return dir_ / "sent"; }

// The file holds the ctl1 on its first line, its signature on the second, then one line per
// attachment with name, object and signature split by spaces. A kept COMMIT thus has three lines,
// the last starting with "ready". Names must be free of white space, since kept() splits on it.
// Each call replaces the object of the step before.
void ControlLife::keep(const Sent& sent) const {
  std::ofstream out(sent_path(), std::ios::trunc);
  out << b64encode(sent.ctl1.canonical()) << "\n" << b64encode(sent.sig) << "\n";
  for (const auto& [name, attachment] : sent.attachments) {
    out << name << " " << b64encode(attachment.canonical) << " " << b64encode(attachment.sig)
        << "\n";
  }
  // Flushing first brings a failed write to light here, before anything has been sent.
  out.flush();
  if (!out) throw std::runtime_error("cannot keep the sent object");
}

ControlLife::Sent ControlLife::kept() const {
  std::ifstream in(sent_path());
  std::string canonical, sig;
  if (!std::getline(in, canonical) || !std::getline(in, sig)) {
    throw std::runtime_error("no object was kept");
  }
  Sent sent{decode(b64decode(canonical)), b64decode(sig), {}};
  std::string name, attached_canonical, attached_sig;
  while (in >> name >> attached_canonical >> attached_sig) {
    sent.attachments[name] = {b64decode(attached_canonical), b64decode(attached_sig)};
  }
  return sent;
}

// Needs the earlier steps taken, as it reads what they stored; a missing row or ready object makes
// value() throw. ACTIVATE, BEGIN and PREPARE first have B answer a query, and that nonce lives in
// the node of this process, not in the files kept by ControlLife.
ControlLife::Sent ControlLife::make(Step step) {
  const auto root_signed = [](DecodedObject ctl1) {
    Bytes sig = root_sign(ctl1);
    return Sent{std::move(ctl1), std::move(sig), {}};
  };
  switch (step) {
    case Step::GENESIS:
      return root_signed(genesis_ctl1());
    case Step::ACTIVATE: {
      const std::string nonce = b_->node.answered_nonce("activate_floor");
      return root_signed(make_ctl1("activate", activate_fields(b(), nonce)));
    }
    case Step::BEGIN: {
      const std::string nonce = b_->node.answered_nonce("begin_check");
      return root_signed(make_ctl1("replace.begin", begin_fields(b(), RID, nonce)));
    }
    case Step::PREPARE: {
      const std::string nonce = b_->node.answered_nonce("prepare_floor", RID);
      return root_signed(make_ctl1(
          "replace.prepare", prepare_fields(b(), RID, nonce, pair_keys().other, N_ID)));
    }
    case Step::IMPORT: {
      // N gets the very prepare that B took, with the root's first signature, so nothing is signed
      // again. The row holds the signature as base64 text but the object as it is, hence the
      // single b64decode.
      const ReplacementRow row = b().replacement(RID).value();
      return Sent{decode(row.prepare_canonical), b64decode(row.prepare_sig), {}};
    }
    case Step::COMMIT: {
      // N's ready object is used twice: its hash goes into the signed commit, and the object with
      // N's signature travels beside it as an attachment.
      const SignedObject ready = n().ctlready(RID).value();
      Sent sent =
          root_signed(make_ctl1("replace.commit", commit_fields(b(), RID, ready.object.hash())));
      sent.attachments["ready"] = {ready.object.canonical(), ready.sig};
      return sent;
    }
    case Step::COMMIT_NEW:
    case Step::CACK: {
      // Both steps send the commit already stored on B, found under the id that commit_fields gave
      // it, "commit-replace-1". CACK goes back to B and adds N's ready object and N's
      // acknowledgement, which N stores under the replacement id and not under the commit's.
      const SignedObject commit = first_ctl1(b(), "commit-" + std::string(RID));
      Sent sent{commit.object, commit.sig, {}};
      if (step == Step::CACK) {
        const SignedObject ready = n().ctlready(RID).value();
        const SignedObject cack = first_of(n(), RID, "ctlcack1");
        sent.attachments["ready"] = {ready.object.canonical(), ready.sig};
        sent.attachments["cack"] = {cack.object.canonical(), cack.sig};
      }
      return sent;
    }
  }
  throw std::logic_error("unknown step");
}

ControlResult ControlLife::send(Step step, const Sent& sent) {
  ControlResult result = ca_for(step).node.control.handle(
      sent.ctl1.canonical(), Signatures{{"sig", sent.sig}}, sent.attachments);
  if (result.status() == ControlResult::STORED) {
    EXPECT_TRUE(done(step)) << name(step) << " answered stored without being taken";
  }
  // Runs whatever the status was, but not if handle threw, as it may when a hook throws.
  for (Ca* ca : {a_.get(), b_.get(), n_.get()}) adopt(*ca);
  return result;
}

// The object is on disk before before_send runs, so a process that dies there or during the send
// leaves it for resend.
ControlResult ControlLife::run(Step step, const std::function<void()>& before_send) {
  const Sent sent = make(step);
  keep(sent);
  if (before_send) before_send();
  return send(step, sent);
}

ControlResult ControlLife::resend(Step step) {
  ControlResult result = send(step, kept());
  // Only REJECTED leads to a new object, which then replaces the kept one. Other answers go back
  // to the caller as they are.
  if (result.status() == ControlResult::REJECTED) return run(step);
  return result;
}

// Asks the stores and no member flag, so the answer is the same in a new ControlLife over the same
// files.
bool ControlLife::done(Step step) {
  const auto state_of = [](PermStore& store) { return store.state(); };
  const auto row = [&]() { return b().replacement(RID); };
  switch (step) {
    case Step::GENESIS:
      // Both stores are needed: if the process dies when only one of them has its state, the step
      // counts as not taken and is sent again.
      return state_of(a()).has_value() && state_of(b()).has_value();
    case Step::ACTIVATE: {
      const std::optional<StoreState> state = state_of(b());
      // The state is tested first, so the profile is not read from a store that has had no
      // genesis.
      return state && b().profile().get("active_ca_id") == B_ID;
    }
    case Step::BEGIN:
      return row().has_value();
    case Step::PREPARE:
      // BEGIN creates the row and PREPARE fills in its hash, so the row alone is not enough.
      return row() && !row()->prepare_hash.empty();
    case Step::IMPORT:
      return state_of(n()).has_value();
    case Step::COMMIT:
      return row() && row()->state == "committed";
    case Step::COMMIT_NEW: {
      const std::optional<StoreState> state = state_of(n());
      // N already has a state after IMPORT; only "STANDBY" shows that it took the commit.
      return state && state->ca_state == "STANDBY";
    }
    case Step::CACK:
      return row() && !row()->cack_canonical.empty();
  }
  return false;
}

// Works on CAs with an intake only. A locked CA challenges the standby its profile names and acts
// on the answer; if that id is none of the three, no challenge is made and the lock stays.
void ControlLife::settle() {
  for (Ca* ca : {a_.get(), b_.get(), n_.get()}) {
    if (!ca->intake) continue;
    const StoreState state = *ca->store.state();
    if (state.restart_lock) {
      const std::string standby = ca->store.profile().get("standby_ca_id");
      for (Ca* peer : {a_.get(), b_.get(), n_.get()}) {
        if (peer->id != standby) continue;
        const Query query =
            ca->intake->new_challenge("restart_reconcile", restart_reconcile_fields(state));
        std::optional<VerifiedAnswer> answer;
        try {
          answer = ca->intake->verify_challenge(peer->node.responder.answer(query));
        } catch (const QueryError&) {
          continue;  // not answered: the lock stays, as with a supervisor that tries again later
        }
        const ReconcileOutcome outcome =
            reconcile(ca->store.head(), ca->store.inflight(), *answer);
        try {
          // APPLY_ONE passes through both calls, first applying the answer and then clearing the
          // lock. STAY_CLOSED passes through neither, and the remaining kinds only clear.
          if (outcome.kind == ReconcileOutcome::APPLY_ONE) ca->intake->apply_reconcile(*answer);
          if (outcome.kind != ReconcileOutcome::STAY_CLOSED) {
            ca->intake->clear_restart_lock_after_reconcile(*answer);
          }
        } catch (const ReconcileError&) {
          continue;  // refused: the lock stays
        }
      }
    }
    // The state is read again, because the reconcile above may have changed it since the copy was
    // taken.
    if (ca->store.state()->ca_state == "PENDING") ca->intake->retry_pending();
  }
}

chain::Command ControlLife::next_command(PermStore& active) {
  // A phone import by the root, named by the seq it will take: unique in the chain whichever
  // process of the life makes it.
  const chain::Head head = active.head();
  // The values go by position. With the head at seq 2 the id is "life-3" and the command names "2"
  // and that head's hash as what it follows.
  const std::vector<std::string> values = {DEPLOYMENT,
                                           "life-" + std::to_string(head.seq + 1),
                                           pair_keys().root.fp,
                                           "phone.import",
                                           std::to_string(head.seq),
                                           head.hash,
                                           "2025-01-01T00:00:00Z",
                                           chain::testing::p256_key().pub};
  return chain::make_command("permv1", values, {{"sig", pair_keys().root.pkey.get()}});
}

// Needs an active CA with an intake, so genesis must have been sent, and after activation the
// command goes to B.
void ControlLife::command() {
  Ca& active = done(Step::ACTIVATE) ? *b_ : *a_;
  const chain::Command next = next_command(active.store);
  const IntakeResult result = active.intake->submit(next.canonical(), next.signatures());
  EXPECT_TRUE(std::holds_alternative<StoredReceipt>(result)) << "command on " << active.id;
}

// A step that is done is skipped, which lets a life go on after a kill. With no stop the whole
// life runs and is settled at the end; a stop returns without that last settle.
void ControlLife::run_until(std::optional<Step> stop) {
  for (const Step step : steps()) {
    // This block and the next stand before the stop check, so run_until(ACTIVATE) still leaves the
    // pair with its commands, and run_until(BEGIN) leaves B with its command in flight.
    if (step == Step::ACTIVATE && !done(Step::ACTIVATE) && a().state()) {
      // The pair takes commands until A is lost.
      settle();
      while (a().state()->head_seq < 3) command();
    }
    if (step == Step::BEGIN && !done(Step::BEGIN)) {
      settle();
      // The inflight test keeps a resumed life from submitting a second command. The one left
      // waiting is what prepare_fields later names in pending_cmd_hash.
      if (options_.in_flight && !b().inflight()) {
        // With no standby to acknowledge it, B's next command waits.
        const chain::Command next = next_command(b());
        const IntakeResult result = b_->intake->submit(next.canonical(), next.signatures());
        EXPECT_TRUE(std::holds_alternative<Pending>(result));
      }
    }
    if (stop == step) return;
    if (done(step)) continue;
    const ControlResult result = run(step);
    if (result.status() != ControlResult::STORED) {
      throw std::runtime_error(std::string(name(step)) + " answered " + result.status());
    }
  }
  // A command still pending is retried here, when the steps have given the survivor a new standby.
  settle();
}

}  // namespace ca_service::chain::testing
