/*
 * Drives a PermIntake that sits between an active store and a standby, and checks what each
 * command leaves behind. A submit passes through the intake to StandbyLink, which forwards it to
 * the standby or fails in a chosen way; the outcome is a stored receipt, a signed refusal, a
 * pending command or a plain not-accepting answer. Tests steer it by changing the link mode, the
 * clock text and the state and lock flags in the active store between calls, so the order of those
 * changes matters. After a restart the path is challenge, verified answer, apply if the standby is
 * one record ahead, then clear the lock.
 */
#include "ca_service/chain/intake/perm_intake.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"
#include "support/chain/replacement_world.h"
#include "support/chain/store_invariants.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::Command;
using chain::Head;
using testing::pair_keys;

// The standby as the active CA sees it through its port: answers normally, or fails in one of
// the ways a real link can. Remembers the record bytes of every attempt.
class StandbyLink final : public StandbyPort {
 public:
  // TimeOut, Refuse and BadAck never reach the standby, so it stores nothing. LoseAck is the one
  // failure that leaves the standby a record ahead of the active CA.
  enum class Mode { Pass, TimeOut, Refuse, BadAck, LoseAck };

  explicit StandbyLink(StandbyCA& standby) : standby_(standby) {}

  AckObject ack(const DecodedObject& record, ByteView record_sig, ByteView command_canonical,
                const Signatures& command_sigs) override {
    // Noted before the hook and before any failure, so failed attempts count too and their bytes
    // can be compared with later ones.
    sent.push_back(record.canonical());
    if (on_ack) on_ack();
    switch (mode) {
      case Mode::TimeOut:
        throw std::runtime_error("standby did not answer in time");
      case Mode::Refuse:
        throw StandbyRefusal("not_accepting");
      case Mode::BadAck: {  // an ACK signed by a key that is not the standby's
        const SoftwareRecordSigner other = testing::signer_of(pair_keys().other);
        // The ACK is built for the very record that was sent; what is wrong is the key behind its
        // fingerprint and signature.
        return build_ack(record, "ca-standby", other.fingerprint(), other);
      }
      case Mode::LoseAck:  // the standby commits, the answer never arrives
        standby_.ack(record, record_sig, command_canonical, command_sigs);
        throw std::runtime_error("connection lost");
      case Mode::Pass:
        break;
    }
    return standby_.ack(record, record_sig, command_canonical, command_sigs);
  }

  Mode mode = Mode::Pass;
  std::vector<Bytes> sent;
  // Runs inside ack(), on the thread that called it, before the mode takes effect. It may be left
  // empty.
  std::function<void()> on_ack;

 private:
  StandbyCA& standby_;
};

// Checks the signature over the object's canonical bytes with the active CA's public key, so it
// holds for receipts and refusals alike.
bool signed_by_active(const DecodedObject& object, const Bytes& sig) {
  return chain::verify_p256(hex_decode(pair_keys().active.pub), object.canonical(), sig);
}

class PermIntakeTest : public ::testing::Test {
 protected:
  PermIntakeTest() : pair_(dir_.path()), link_(pair_.standby()) {
    // Genesis is record 1 and the two commits below are records 2 and 3, so the first command a
    // test submits on this chain becomes record 4.
    pair_.genesis();
    // phone import, group creation: the group's super admin can sign server commands.
    for (int i = 0; i < 2; ++i) pair_.commit(source_.next(pair_.active().head()));
  }

  // The intake of a freshly started process: its restart lock is set.
  std::unique_ptr<PermIntake> start() {
    // The clocks are read through this fixture at each call, so a test can change now_ after the
    // intake exists and the next submit sees the new time.
    return std::make_unique<PermIntake>(
        pair_.active(), pair_.active_signer(), link_, [this] { return now_; },
        [this] { return mono_; }, lock_);
  }
  // The intake with the lock already clear, as after a reconcile.
  std::unique_ptr<PermIntake> open() {
    // The trailing true is the only difference from start(): with it the constructor does not set
    // the restart lock.
    return std::make_unique<PermIntake>(
        pair_.active(), pair_.active_signer(), link_, [this] { return now_; },
        [this] { return mono_; }, lock_, true);
  }

  // A root-signed permv1 on the current head.
  Command root_perm(const std::string& cmd_id, const std::string& action,
                    std::vector<std::string> extra, const std::string& deployment = testing::DEPLOYMENT) {
    // The command names the head at the moment of this call. Build it after the commits it should
    // follow, or it will point at an older head.
    const Head head = pair_.active().head();
    std::vector<std::string> v = {deployment,  cmd_id, pair_keys().root.fp, action,
                                  std::to_string(head.seq), head.hash, "2025-01-01T00:00:00Z"};
    // The seven fields above are common to each command built here; the fields of the particular
    // action follow them in the order given.
    v.insert(v.end(), extra.begin(), extra.end());
    return chain::make_command("permv1", v, {{"sig", pair_keys().root.pkey.get()}});
  }
  Command trust_attest(const std::string& cmd_id) {  // names a server that does not exist
    return root_perm(cmd_id, "server.trust_attest",
                     {"nosuch", std::string(64, '1'), std::string(64, '1'),
                      "2025-01-01T12:00:00Z", "2025-01-08T12:00:00Z", "1"});
  }

  // The standby's verified answer to a restart_reconcile challenge of `intake`, asking for the
  // records after our head unless `with_suffix` is false.
  VerifiedAnswer reconcile_answer(PermIntake& intake, bool with_suffix = true) {
    // The query carries our generation, epoch and head as they are now. An answer obtained before
    // a record is applied therefore still speaks for the old head, which the reconcile tests rely
    // on.
    const StoreState s = *pair_.active().state();
    QueryFields fields;
    fields.asker_pair_generation = s.pair_generation;
    fields.asker_epoch = s.epoch;
    fields.asker_seq = std::to_string(s.head_seq);
    fields.asker_hash = s.head_hash;
    // With our head at 3 this asks from 4, the first record we do not have.
    if (with_suffix) fields.from_seq = std::to_string(s.head_seq + 1);
    const Query query = intake.new_challenge("restart_reconcile", fields);
    // The responder reads the same mono_ as the intake, and no test moves it, so a challenge does
    // not age between question and answer.
    QueryResponder responder(pair_.standby_store(), pair_.standby_signer(), [this] { return mono_; });
    return intake.verify_challenge(responder.answer(query));
  }

  // Both stores must be sound on their own and also agree with each other. Call it only when the
  // two heads should be equal, not while a command is pending.
  void expect_pair_sound() {
    testing::expect_store_sound(pair_.active());
    testing::expect_store_sound(pair_.standby_store());
    const std::int64_t head = pair_.active().state()->head_seq;
    EXPECT_EQ(pair_.active().head().hash, pair_.standby_store().head().hash);
    // The very signature the standby checked is the one committed.
    EXPECT_EQ(pair_.active().record(head).sig, pair_.standby_store().record(head).sig);
  }

  // Members are built in this order: the pair needs the directory's path and the link keeps a
  // reference to the pair's standby. Reordering them would hand over members that are not built
  // yet.
  ca_service::testing::TempDir dir_;
  testing::ChainPair pair_;
  StandbyLink link_;
  testing::CommandSource source_;
  std::string now_ = "2025-01-02T00:00:05Z";
  double mono_ = 100;
  IntakeLock lock_;
};

TEST_F(PermIntakeTest, ConstructionChecksTheStoreAndSignerAndSetsTheRestartLock) {
  EXPECT_FALSE(pair_.active().state()->restart_lock);
  open();
  EXPECT_FALSE(pair_.active().state()->restart_lock);
  // The returned intake is destroyed at once. The flag is still set afterwards because it lives in
  // the store, not in the intake.
  start();
  EXPECT_TRUE(pair_.active().state()->restart_lock);

  PermStore empty(dir_ / "empty.db");
  EXPECT_THROW(PermIntake(empty, pair_.active_signer(), link_, [] { return ""; }, {}, lock_),
               StoreNotInitialized);
  // start() left the lock set. It is cleared here so that the last check can show that a refused
  // construction does not set it.
  pair_.active().set_restart_lock(false);
  try {
    PermIntake(pair_.active(), pair_.standby_signer(), link_, [] { return ""; }, {}, lock_);
    FAIL() << "a signer of another key was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the record signer does not match the active CA record key");
  }
  EXPECT_FALSE(pair_.active().state()->restart_lock);
}

// After an activation the pair has one CA and its profile names no standby: nobody could ever
// answer a restart reconcile, so a start neither sets the lock nor keeps one an earlier start
// left behind, in every state in which it signs or waits on a command.
TEST(PermIntakeLastCaStanding, StartsUnlockedWhateverLockAnEarlierStartLeft) {
  ca_service::testing::TempDir dir;
  testing::ReplacementWorld w(dir.path(), 2);
  w.fail_over();
  PermStore& survivor = w.survivor();
  testing::PeerPort no_standby;
  IntakeLock lock;
  // Two states times two lock values give four constructions over the same store.
  for (const char* ca_state : {"DEGRADED", "PENDING"}) {
    for (const bool left_locked : {false, true}) {
      SCOPED_TRACE(std::string(ca_state) + (left_locked ? " locked" : ""));
      // Both values are written again in each round, because the constructor of the round before
      // may have cleared the lock.
      survivor.set_ca_state(ca_state);
      survivor.set_restart_lock(left_locked);
      PermIntake intake(survivor, w.survivor_signer(), no_standby, [] { return ""; }, {}, lock);
      EXPECT_FALSE(survivor.state()->restart_lock);
    }
  }
}

// Accepted once, then every repeat (as base64 text, and after a restart while the lock is set)
// gets the very receipt the first acceptance stored.
TEST_F(PermIntakeTest, ReceiptOnceAndTheSameReceiptForEveryRepeat) {
  auto intake = open();
  const Command command = source_.next(pair_.active().head());
  // The intake lock is held through the exchange: no other thread (an SSH signing) gets it.
  bool other_thread_got_lock = true;
  // The flag starts as true, so a hook that never runs also fails the test. The probe needs its
  // own thread because the lock lets the thread inside submit enter again. The join makes the
  // result visible before it is checked.
  link_.on_ack = [&] {
    std::thread([&] {
      other_thread_got_lock = lock_.try_lock();
      if (other_thread_got_lock) lock_.unlock();
    }).join();
  };
  const IntakeResult first = intake->submit(command.canonical(), command.signatures());
  ASSERT_TRUE(std::holds_alternative<StoredReceipt>(first));
  const StoredReceipt& receipt = std::get<StoredReceipt>(first);
  EXPECT_EQ(receipt.object.tag(), "permrcpt1");
  EXPECT_EQ(receipt.object.get("cmd_hash"), command.hash());
  // The fixture left the head at 3, so this command is record 4.
  EXPECT_EQ(receipt.object.get("seq"), "4");
  EXPECT_EQ(receipt.object.get("hash"), pair_.active().head().hash);
  EXPECT_TRUE(signed_by_active(receipt.object, receipt.sig));
  EXPECT_EQ(pair_.active().record(4).get("received_at"), now_);
  EXPECT_EQ(pair_.active().state()->ca_state, "READY");
  EXPECT_FALSE(other_thread_got_lock);
  expect_pair_sound();

  SignatureInputs as_text;
  // The same signatures in their other accepted form, base64 text in place of raw bytes. The
  // repeat has to be recognised in spite of the different form.
  for (const auto& [name, sig] : command.signatures()) as_text.emplace(name, chain::b64encode(sig));
  const auto repeat = [&](PermIntake& in) {
    const IntakeResult again = in.submit(command.canonical(), as_text);
    // A failing ASSERT leaves only this lambda; the test itself goes on.
    ASSERT_TRUE(std::holds_alternative<StoredReceipt>(again));
    EXPECT_EQ(std::get<StoredReceipt>(again).canonical(), receipt.canonical());
    EXPECT_EQ(std::get<StoredReceipt>(again).sig, receipt.sig);
  };
  repeat(*intake);
  // Two intakes now share one store and one lock. Building the second sets the restart lock, yet
  // the repeat is still answered, because its receipt is already stored and nothing has to be
  // signed.
  auto restarted = start();
  repeat(*restarted);
  // Three submissions led to one record and one exchange with the standby.
  EXPECT_EQ(pair_.active().head().seq, 4u);
  EXPECT_EQ(link_.sent.size(), 1u);
}

TEST_F(PermIntakeTest, RefusalsAreSignedWhenTheCaMaySignAndNothingIsStored) {
  const Command committed = source_.next(pair_.active().head());
  // Committed through the pair and not through the intake, so the link has seen nothing and its
  // list of sent records can be expected to stay empty.
  pair_.commit(committed);
  const Command good = source_.next(pair_.active().head());
  const Bytes garbage = to_bytes("not a canonical object");
  // A valid canonical object of the wrong kind: it shows that decoding alone is not enough to be
  // taken as a command.
  const Bytes record = pair_.active().record(2).canonical();
  Signatures missing = good.signatures();
  // Only the signatures change. The command still decodes, so the refusal can name its cmd_id and
  // hash.
  missing.erase(missing.begin());
  const Command other_deployment = root_perm("c-dep", "group.create", {"gx", pair_keys().root.fp}, "dep2");
  // Same cmd_id as the committed command but different fields, hence a different hash. An
  // identical command would get its stored receipt instead.
  const Command reused = root_perm(committed.cmd_id(), "group.create", {"gy", pair_keys().root.fp});
  const Command unknown_server = trust_attest("c-trust");

  // The last two fields are what the refusal must report. When the bytes are not a command there
  // is no cmd_id to name, and the hash is taken over the bytes as they were offered.
  struct Case {
    const char* name;
    Bytes canonical;
    Signatures sigs;
    std::string code;
    std::string cmd_id;
    std::string cmd_hash;
  };
  const std::vector<Case> cases = {
      {"bytes that do not decode", garbage, {}, "bad_format", "", chain::object_hash(garbage)},
      {"a record offered as a command", record, {}, "bad_format", "", chain::object_hash(record)},
      {"a command without its signatures", good.canonical(), missing, "bad_format", good.cmd_id(),
       good.hash()},
      {"another deployment", other_deployment.canonical(), other_deployment.signatures(),
       "wrong_deployment", "c-dep", other_deployment.hash()},
      {"a committed cmd_id with other content", reused.canonical(), reused.signatures(),
       "cmd_id_reused", committed.cmd_id(), reused.hash()},
      {"a command the check refuses", unknown_server.canonical(), unknown_server.signatures(),
       "bad_target", "c-trust", unknown_server.hash()},
  };

  auto intake = open();
  // Taken once before the loop: no refusal may move the head, so the same values serve for each
  // case and for the checks after it.
  const StoreState before = *pair_.active().state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntakeResult result = intake->submit(c.canonical, c.sigs);
    ASSERT_TRUE(std::holds_alternative<Refused>(result));
    const Refused& refused = std::get<Refused>(result);
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.received_at, now_);
    EXPECT_EQ(refused.object.tag(), "permref1");
    EXPECT_EQ(refused.object.get("code"), c.code);
    EXPECT_EQ(refused.object.get("cmd_id"), c.cmd_id);
    EXPECT_EQ(refused.object.get("cmd_hash"), c.cmd_hash);
    EXPECT_EQ(refused.object.get("deployment_id"), before.deployment_id);
    EXPECT_EQ(refused.object.get("ca_id"), before.ca_id);
    EXPECT_EQ(refused.object.get("refused_at"), now_);
    EXPECT_TRUE(signed_by_active(refused.object, refused.sig));
  }
  // The refusals came before any exchange: nothing was sent, the head is where it was and nothing
  // was written ahead.
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(pair_.active().state()->head_hash, before.head_hash);
  EXPECT_FALSE(pair_.active().inflight().has_value());

  // A CA that may not sign answers every one of them unsigned.
  const std::vector<std::pair<const char*, std::function<void()>>> silent = {
      {"restart lock set", [&] { pair_.active().set_restart_lock(true); }},
      {"standby role", [&] { pair_.active().set_ca_state("STANDBY"); }},
      {"prepared", [&] { pair_.active().set_ca_state("PREPARED"); }},
  };
  for (const auto& [name, make] : silent) {
    SCOPED_TRACE(name);
    // Applies one change to the store under the intake that is already running, which shows that
    // it reads state and lock at each submit and not just at construction.
    make();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(std::holds_alternative<NotAccepting>(intake->submit(c.canonical, c.sigs)));
    }
    // Each entry changes either the lock or the state. Resetting both keeps the next entry from
    // being silent for the reason of the one before.
    pair_.active().set_restart_lock(false);
    pair_.active().set_ca_state("READY");
  }
  // Nor is a good command taken in those states.
  pair_.active().set_restart_lock(true);
  EXPECT_TRUE(std::holds_alternative<NotAccepting>(intake->submit(good.canonical(), good.signatures())));
  EXPECT_EQ(pair_.active().state()->head_hash, before.head_hash);
}

TEST_F(PermIntakeTest, DegradedRefusesTrustChangesBeforeTheCheckAndTakesOtherCommands) {
  auto intake = open();
  pair_.active().set_ca_state("DEGRADED");
  const Command attest = trust_attest("c-trust");  // would also fail the check (bad_target)
  const IntakeResult refused = intake->submit(attest.canonical(), attest.signatures());
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  // The code shows the order of the checks: bad_target here would mean that the command check ran
  // before the test for a degraded CA.
  EXPECT_EQ(std::get<Refused>(refused).code, "degraded");

  const Command server_add = source_.next(pair_.active().head());
  // Guards the premise of the next step: the command the source hands out third must be one that a
  // degraded CA still takes.
  ASSERT_EQ(source_.last_kind(), "permv1:server.add");
  EXPECT_TRUE(std::holds_alternative<StoredReceipt>(
      intake->submit(server_add.canonical(), server_add.signatures())));
  // A completed exchange with the standby is what brings the CA from DEGRADED back to READY.
  EXPECT_EQ(pair_.active().state()->ca_state, "READY");
}

TEST_F(PermIntakeTest, MalformedClockIsAProgrammingError) {
  auto intake = open();
  // A space stands where the T belongs and the final Z is missing.
  now_ = "2025-01-02 00:00:05";
  const Command command = source_.next(pair_.active().head());
  try {
    intake->submit(command.canonical(), command.signatures());
    FAIL() << "a malformed clock was taken";
  } catch (const ValueError& e) {
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("clock must return a normalized timestamp: ", 0), 0u);
  }
  // The exception came before the command was written ahead, so the bad time has left nothing
  // pending.
  EXPECT_FALSE(pair_.active().inflight().has_value());
}

// Whatever way the exchange fails, the command waits written ahead; other commands are not
// taken; the pending one is committed by a resubmission or a retry that sends the very record
// of the first attempt.
TEST_F(PermIntakeTest, StandbyFailureLeavesTheCommandPendingUntilTheSameRecordIsAcknowledged) {
  using Mode = StandbyLink::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool resubmit;  // else retry_pending
  };
  const std::vector<Case> cases = {
      {"time-out, resubmitted", Mode::TimeOut, true},
      {"refused, retried", Mode::Refuse, false},
      {"bad ACK, resubmitted", Mode::BadAck, true},
      {"ACK lost after the standby committed, retried", Mode::LoseAck, false},
  };
  // One intake serves all the cases, so each case starts from the record that the one before it
  // committed.
  auto intake = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    // Kept because now_ moves on below: the committed record must carry the time of the first
    // attempt.
    const std::string taken_at = now_;
    const Command command = source_.next(pair_.active().head());
    link_.mode = c.mode;
    ASSERT_TRUE(std::holds_alternative<Pending>(
        intake->submit(command.canonical(), command.signatures())));
    EXPECT_EQ(pair_.active().state()->ca_state, "PENDING");
    ASSERT_TRUE(pair_.active().inflight().has_value());
    EXPECT_EQ(pair_.active().inflight()->cmd_hash, command.hash());
    // Still failing: still pending, nothing new signed.
    EXPECT_TRUE(std::holds_alternative<Pending>(intake->retry_pending()));

    // One command at a time; the pending cmd_id with other content is refused (signed).
    const Command other = root_perm("c-other", "group.create", {"gz", pair_keys().root.fp});
    // A different command is turned away without a signature, whereas new content under the
    // pending cmd_id below gets a signed refusal.
    EXPECT_TRUE(std::holds_alternative<NotAccepting>(
        intake->submit(other.canonical(), other.signatures())));
    const Command reused = root_perm(command.cmd_id(), "group.create", {"gz", pair_keys().root.fp});
    const IntakeResult reuse = intake->submit(reused.canonical(), reused.signatures());
    ASSERT_TRUE(std::holds_alternative<Refused>(reuse));
    EXPECT_EQ(std::get<Refused>(reuse).code, "cmd_id_reused");

    // In the LoseAck case the standby has already committed this record, so the exchange below
    // also shows that it acknowledges the same record again.
    link_.mode = Mode::Pass;
    now_ = "2025-01-02T00:10:00Z";  // a later attempt does not re-sign with a new time
    const IntakeResult done = c.resubmit
                                  ? intake->submit(command.canonical(), command.signatures())
                                  : intake->retry_pending();
    ASSERT_TRUE(std::holds_alternative<StoredReceipt>(done));
    EXPECT_EQ(std::get<StoredReceipt>(done).object.get("cmd_hash"), command.hash());
    EXPECT_EQ(pair_.active().state()->ca_state, "READY");
    EXPECT_FALSE(pair_.active().inflight().has_value());
    EXPECT_EQ(pair_.active().record(pair_.active().state()->head_seq).get("received_at"), taken_at);
    // At least three sends: the first submit, the retry that still failed and the one that
    // succeeds. If the two other commands had reached the link, their different bytes would fail
    // the comparison below.
    ASSERT_GE(link_.sent.size(), 3u);
    for (const Bytes& sent : link_.sent) EXPECT_EQ(sent, link_.sent.front());
    expect_pair_sound();
    // Back to the earlier time, so that taken_at in the next case again differs from the time of
    // its last attempt.
    now_ = "2025-01-02T00:00:05Z";
    // A failing ASSERT in a called helper returns from that helper alone. Stop here, as the next
    // case would build on a broken pair.
    if (HasFatalFailure()) return;
  }
}

TEST_F(PermIntakeTest, RetryPendingDoesNothingWithoutAPendingCommandAndRefusesAStaleCopy) {
  auto intake = open();
  EXPECT_TRUE(std::holds_alternative<NotAccepting>(intake->retry_pending()));

  const Command command = source_.next(pair_.active().head());
  link_.mode = StandbyLink::Mode::TimeOut;
  ASSERT_TRUE(std::holds_alternative<Pending>(intake->submit(command.canonical(), command.signatures())));
  // A pending command exists now, so the lock is the only thing that can hold the retry back.
  pair_.active().set_restart_lock(true);
  EXPECT_TRUE(std::holds_alternative<NotAccepting>(intake->retry_pending()));
  pair_.active().set_restart_lock(false);

  // The same copy written ahead again with a table that is not the record's.
  StoredInflight copy = *pair_.active().inflight();
  // Hashes, predecessor, record and signatures are passed on unchanged. The table is the store's
  // present one, taken while the command is still uncommitted.
  pair_.active().begin_inflight(copy.cmd_id, copy.cmd_hash, copy.pre_seq, copy.pre_hash,
                                copy.record_canonical, copy.record_sig, copy.command_canonical,
                                copy.command_signatures, pair_.active().table(), copy.received_at);
  link_.sent.clear();
  link_.mode = StandbyLink::Mode::Pass;
  ca_service::testing::LogLines log;
  // Both tries must throw, but the log line may appear only once, so a retry loop does not fill
  // the log.
  for (int i = 0; i < 2; ++i) {
    try {
      intake->retry_pending();
      FAIL() << "a stale copy was sent";
    } catch (const StoreCorrupt& e) {
      EXPECT_STREQ(e.what(), "stored inflight does not match the current head");
    }
  }
  int logged = 0;
  for (const std::string& line : log.lines()) {
    // Adds 1 for a line that holds the text and 0 otherwise. The logged wording differs from the
    // exception's, so the two are matched separately.
    logged += line.find("stored inflight does not extend the current head") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
  // The list was cleared after the time-out and the link would now let a record pass, so an empty
  // list means the copy was stopped before sending.
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(pair_.active().state()->ca_state, "PENDING");
}

TEST_F(PermIntakeTest, StayClosedReasonsAreLoggedOncePerReason) {
  auto intake = open();
  ca_service::testing::LogLines log;
  // The four calls log two lines, one for fork and one for behind. The last fork stays silent
  // although behind came in between; remembering just the latest reason would give three lines.
  for (const char* reason : {"fork", "fork", "behind", "fork"}) intake->record_stay_closed(reason);
  int logged = 0;
  for (const std::string& line : log.lines()) {
    logged += line.find("restart reconcile stays closed: ") != std::string::npos;
  }
  EXPECT_EQ(logged, 2);
  EXPECT_TRUE(log.contains("restart reconcile stays closed: behind"));
}

// The ACK was lost after the standby committed; the restarted CA applies the standby's record
// with its own receipt, then clears its lock with the same answer and takes commands again.
TEST_F(PermIntakeTest, ReconcileAppliesTheStandbysOneRecordAndClearsTheLock) {
  const Command command = source_.next(pair_.active().head());
  {
    // The block ends this intake while its command is still pending. The written-ahead copy stays
    // in the store, and the standby already holds the record.
    auto before_crash = open();
    link_.mode = StandbyLink::Mode::LoseAck;
    ASSERT_TRUE(std::holds_alternative<Pending>(
        before_crash->submit(command.canonical(), command.signatures())));
    link_.mode = StandbyLink::Mode::Pass;
  }
  auto intake = start();
  EXPECT_TRUE(std::holds_alternative<NotAccepting>(intake->retry_pending()));
  EXPECT_TRUE(std::holds_alternative<NotAccepting>(
      intake->submit(command.canonical(), command.signatures())));
  // Both answers are asked for now, while our head is one behind. This one shows the standby's new
  // head but not the record that leads to it; it is used after the apply below.
  const VerifiedAnswer headline = reconcile_answer(*intake, /*with_suffix=*/false);
  const VerifiedAnswer answer = reconcile_answer(*intake);
  ASSERT_EQ(answer.head().seq, pair_.active().head().seq + 1);

  // Clearing before the record is applied: the heads differ.
  try {
    intake->clear_restart_lock_after_reconcile(answer);
    FAIL();
  } catch (const ReconcileError& e) {
    EXPECT_STREQ(e.what(), "answer head does not match the store's current head");
  }
  // The receipt is signed here, by the active CA, although the record arrived in the standby's
  // answer.
  const StoredReceipt receipt = intake->apply_reconcile(answer);
  EXPECT_EQ(receipt.object.get("cmd_hash"), command.hash());
  EXPECT_TRUE(signed_by_active(receipt.object, receipt.sig));
  // Applying brings the heads together but does not open the intake; the lock needs the separate
  // clear step below.
  EXPECT_TRUE(pair_.active().state()->restart_lock);
  EXPECT_EQ(pair_.active().state()->ca_state, "READY");
  expect_pair_sound();
  EXPECT_EQ(link_.sent.size(), 1u);  // nothing was sent again

  // The applied answer cannot be applied twice, and an answer that shows the new head but
  // not the record that got there does not clear the lock.
  EXPECT_THROW(intake->apply_reconcile(answer), ReconcileError);
  try {
    // After the apply this answer's head equals the store's, so the head check that stopped the
    // first attempt passes. The missing record is what refuses it now.
    intake->clear_restart_lock_after_reconcile(headline);
    FAIL();
  } catch (const ReconcileError& e) {
    EXPECT_STREQ(e.what(), "answer is not the applied one-record suffix");
  }
  EXPECT_TRUE(pair_.active().state()->restart_lock);
  intake->clear_restart_lock_after_reconcile(answer);
  EXPECT_FALSE(pair_.active().state()->restart_lock);
  intake->clear_restart_lock_after_reconcile(answer);  // already clear: nothing to do

  const IntakeResult again = intake->submit(command.canonical(), command.signatures());
  ASSERT_TRUE(std::holds_alternative<StoredReceipt>(again));
  // The receipt made during the reconcile is the stored one, so a client that repeats its command
  // after the restart gets the same signature.
  EXPECT_EQ(std::get<StoredReceipt>(again).sig, receipt.sig);
  const Command next = source_.next(pair_.active().head());
  EXPECT_TRUE(std::holds_alternative<StoredReceipt>(intake->submit(next.canonical(), next.signatures())));
}

TEST_F(PermIntakeTest, ReconcileRefusesAnswersItMayNotActOnAndChangesNothing) {
  // A second start() below takes the place of a restarted process. Both intakes work on the same
  // store, so the issuer of the challenge is what tells their answers apart.
  auto previous = start();
  const VerifiedAnswer old_answer = reconcile_answer(*previous);
  auto intake = start();
  const VerifiedAnswer equal = reconcile_answer(*intake);
  const StoreState before = *pair_.active().state();

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The messages also fix the order of the checks. The old answer shows equal heads too, yet apply
  // reports the issuer first; and with a wrong CA state, apply reports the state before it looks
  // at whether there is a record to apply.
  const std::vector<Case> cases = {
      {"apply: an answer of the previous process",
       [&] { intake->apply_reconcile(old_answer); }, "answer came from a different challenge issuer"},
      {"clear: an answer of the previous process",
       [&] { intake->clear_restart_lock_after_reconcile(old_answer); },
       "answer came from a different challenge issuer"},
      {"apply: heads already equal", [&] { intake->apply_reconcile(equal); },
       "answer is not APPLY_ONE"},
      {"apply: not in an active signing state",
       [&] {
         // This state is left in place on purpose: the next case depends on it, and READY is put
         // back after the loop.
         pair_.active().set_ca_state("RECONFIGURING");
         intake->apply_reconcile(equal);
       },
       "CA is not an active signing state"},
      {"clear: not in an active signing state",
       [&] { intake->clear_restart_lock_after_reconcile(equal); }, "CA is not an active signing state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const ReconcileError& e) {
      // The expected side is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(pair_.active().state()->restart_lock);
    EXPECT_EQ(pair_.active().state()->head_hash, before.head_hash);
  }
  pair_.active().set_ca_state("READY");
  // The refusals did not use the answer up: once the state is READY again, the same answer clears
  // the lock.
  intake->clear_restart_lock_after_reconcile(equal);
  EXPECT_FALSE(pair_.active().state()->restart_lock);
  try {
    // Earlier this answer failed for not being APPLY_ONE. With the lock clear the missing lock is
    // reported instead, so that check comes first.
    intake->apply_reconcile(equal);
    FAIL();
  } catch (const ReconcileError& e) {
    EXPECT_STREQ(e.what(), "restart lock is not set");
  }
}

}  // namespace
}  // namespace ca_service::chain
