/*
 * Drives root-signed control objects through the intake of real CA stores and checks both the
 * answer and what the store holds afterwards. An activation needs a nonce the node has answered
 * before; a replacement runs begin, prepare and commit on the survivor, with the new CA answering
 * prepare by a ready and commit by an acknowledgement, which go back to the survivor as
 * attachments. Resending the same object must give the stored answer again, and refusals must
 * leave the database as it was. Most tests therefore compare store state or whole dumps around a
 * send.
 */
#include "ca_service/chain/control/control_intake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <memory>
#include <string>
#include <vector>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"
#include "support/chain/store_files.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::DecodedObject;
using testing::CtlFields;
using testing::make_ctl1;
using testing::pair_keys;

// A pair with genesis and three commands; the standby and the active CA each with a control node.
class ControlIntakeTest : public ::testing::Test {
 protected:
  // Three commands on top of the genesis give the chain a record before its head, which the older
  // head cases name by its real sequence number and hash.
  ControlIntakeTest() {
    pair.genesis();
    for (int i = 0; i < 3; ++i) pair.commit(source.next(pair.active().head()));
  }

  std::string head_hash_at(PermStore& store, std::int64_t seq) { return store.record(seq).hash(); }

  // Members are built in declaration order and destroyed in reverse, so the directory must stay
  // above the pair whose store files live in it.
  ca_service::testing::TempDir dir;
  testing::ChainPair pair{dir.path()};
  testing::CommandSource source;
};

// NOT_ACCEPTING must come without object and signature, and the code argument is then ignored. For
// the other statuses the code is read from the answer object, with an empty code for success. The
// ASSERT leaves just this helper, not the calling test, so a test that goes on to dereference the
// object needs its own check of the status.
void expect_answer(const ControlResult& result, std::string_view status, std::string_view code) {
  EXPECT_EQ(result.status(), status);
  if (status == ControlResult::NOT_ACCEPTING) {
    EXPECT_FALSE(result.object());
    EXPECT_FALSE(result.sig());
    return;
  }
  ASSERT_TRUE(result.object());
  EXPECT_EQ(result.object()->get("code"), code);
}

TEST_F(ControlIntakeTest, ActivationTurnsTheStandbyIntoADegradedActiveAndReplaysItsAnswer) {
  testing::ControlNode standby(pair.standby_store(), pair.standby_signer());
  const DecodedObject before = standby.store.profile();
  // The activation must carry a nonce this node has already answered, so the query comes before
  // the object is built.
  const std::string nonce = standby.answered_nonce("activate_floor");
  const DecodedObject ctl1 = make_ctl1("activate", testing::activate_fields(standby.store, nonce));

  const ControlResult first = standby.send(ctl1);
  expect_answer(first, ControlResult::STORED, "");
  const StoreState state = *standby.store.state();
  EXPECT_EQ(state.ca_state, "DEGRADED");
  // The activation moves the pair to epoch 2 and the old standby id into the active place. The
  // standby place becomes empty, which is why the state is DEGRADED and not READY.
  EXPECT_EQ(state.epoch, "2");
  const DecodedObject after = standby.store.profile();
  EXPECT_EQ(after.get("active_ca_id"), before.get("standby_ca_id"));
  EXPECT_EQ(after.get("standby_ca_id"), "");
  EXPECT_EQ(first.object()->get("profile_hash"), after.hash());
  // The reply is signed by this CA's record key.
  EXPECT_FALSE(chain::verify_with_identity(pair.standby_signer().public_key_raw(),
                                               first.object()->canonical(), *first.sig(),
                                               state.ca_record_fp));

  // The dump is taken after the first send, so the comparison below shows that the replay writes
  // nothing: same answer bytes, same signature, same rows.
  const std::string dump = testing::dump(dir.path() / "standby.db");
  const ControlResult again = standby.send(ctl1);
  expect_answer(again, ControlResult::STORED, "");
  EXPECT_EQ(again.object()->canonical(), first.object()->canonical());
  EXPECT_EQ(*again.sig(), *first.sig());
  EXPECT_EQ(testing::dump(dir.path() / "standby.db"), dump);
  // The nonce is spent: the answered set forgot it and the control log holds it.
  EXPECT_FALSE(standby.floor_nonces->answered(nonce));

  // Changed bytes under the same control id are a signed already_closed.
  const DecodedObject changed = testing::with_field(ctl1, "active_ssh_fp", std::string(64, 'c'));
  expect_answer(standby.send(changed), ControlResult::REJECTED, "already_closed");
}

TEST_F(ControlIntakeTest, ActivationRefusalsAreSignedOnlyForRootSignedObjects) {
  testing::ControlNode standby(pair.standby_store(), pair.standby_signer());
  const std::string nonce = standby.answered_nonce("activate_floor");
  const CtlFields valid = testing::activate_fields(standby.store, nonce);
  const StoreState state = *standby.store.state();
  const testing::Key& other = pair_keys().other;

  // Each case changes one aspect of a valid activation. signer picks the key that signs and
  // named_root the root written into the object; null leaves the helper's default for either. A
  // wrong signer and a wrong named root are thus told apart from wrong fields, which still get a
  // signed rejection.
  struct Case {
    std::string name;
    std::function<void(CtlFields&)> change;
    std::string_view status;
    std::string code;
    const testing::Key* signer = nullptr;
    const testing::Key* named_root = nullptr;
  };
  const std::vector<Case> cases = {
      {"nonce never answered", [](CtlFields& f) { f["nonce"] = std::string(64, 'a'); },
       ControlResult::REJECTED, "nonce_unknown"},
      {"older head",
       [&](CtlFields& f) {
         // Sequence number and hash move back together, so they name a real earlier record. The
         // refusal comes from that record no longer being the head, not from a hash that fits
         // nothing.
         f["seq"] = std::to_string(state.head_seq - 1);
         f["hash"] = head_hash_at(standby.store, state.head_seq - 1);
       },
       ControlResult::REJECTED, "head_moved"},
      {"epoch skipped",
       [](CtlFields& f) {
         // Going from 2 to 3 is a single step in itself, but a valid activation of this pair ends
         // at epoch 2, so the object starts from an epoch the store has not reached.
         f["expected_epoch"] = "2";
         f["epoch"] = "3";
       },
       ControlResult::REJECTED, "wrong_epoch"},
      {"another previous profile", [](CtlFields& f) { f["prev_profile_hash"] = std::string(64, 'a'); },
       ControlResult::REJECTED, "wrong_profile"},
      {"another CA made active", [](CtlFields& f) { f["active_ca_id"] = "ca-other"; },
       ControlResult::REJECTED, "identity_mismatch"},
      {"another deployment", [](CtlFields& f) { f["deployment_id"] = "dep2"; },
       ControlResult::NOT_ACCEPTING, ""},
      {"signed by a key that is not the root", [](CtlFields&) {}, ControlResult::NOT_ACCEPTING, "",
       &other},
      {"naming and signed by another root", [](CtlFields&) {}, ControlResult::NOT_ACCEPTING, "",
       &other, &other},
  };
  const std::string dump = testing::dump(dir.path() / "standby.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    CtlFields fields = valid;
    c.change(fields);
    const DecodedObject ctl1 = make_ctl1("activate", fields, c.named_root);
    const ControlResult result = standby.control.handle(
        ctl1.canonical(), testing::root_sigs(ctl1, c.signer ? c.signer : nullptr));
    expect_answer(result, c.status, c.code);
    if (result.status() == ControlResult::REJECTED) {
      // A rejection names the current profile, not the one the object proposes.
      EXPECT_EQ(result.object()->get("profile_hash"), state.profile_hash);
      EXPECT_EQ(result.object()->get("result"), "rejected");
    }
  }
  const DecodedObject ctl1 = make_ctl1("activate", valid);
  // Without signatures, or with bytes that do not decode, nothing ties the request to the root, so
  // the answer is the unsigned NOT_ACCEPTING and the dump stays equal.
  EXPECT_EQ(standby.control.handle(ctl1.canonical(), {}).status(), ControlResult::NOT_ACCEPTING);
  EXPECT_EQ(standby.control.handle(as_bytes("not an object"), testing::root_sigs(ctl1)).status(),
            ControlResult::NOT_ACCEPTING);
  EXPECT_EQ(testing::dump(dir.path() / "standby.db"), dump);

  // An answered nonce lives 300 seconds.
  standby.now += 301;
  // The clock now stands at 301 seconds, one past the lifetime, so an object that was otherwise
  // valid is refused for its nonce.
  expect_answer(standby.send(ctl1), ControlResult::REJECTED, "nonce_unknown");
  // A nonce already in the control log can never be used again.
  const std::string spent = standby.answered_nonce("activate_floor");
  // The nonce is both answered and in the control log here. The log wins: the code is nonce_used,
  // not a stored activation.
  standby.store.append_nonce(spent);
  expect_answer(standby.send(make_ctl1("activate", testing::activate_fields(standby.store, spent))),
                ControlResult::REJECTED, "nonce_used");
}

// Whoever sits on the gateway path keeps an activation back and delivers its query again
// later, after the nonce expired or after the standby restarted: the activation stays
// nonce_unknown, so the standby never becomes a second active CA beside a live one.
TEST_F(ControlIntakeTest, AHeldBackActivationStaysDeadWhenItsQueryIsDeliveredAgain) {
  auto standby =
      std::make_unique<testing::ControlNode>(pair.standby_store(), pair.standby_signer());
  // The query is kept because the same object is delivered again later; answering it the first
  // time is what makes its nonce usable for the held activation.
  const Query query = testing::root_query("activate_floor", standby->store);
  standby->responder.answer(query);
  const DecodedObject held =
      make_ctl1("activate", testing::activate_fields(standby->store, query.object().get("nonce")));

  // Both halves matter. If the responder answered the old query again, its nonce would be live
  // once more and the held activation could be stored; so the query must throw, the activation
  // must be refused and the CA must still be a STANDBY.
  const auto deliver_again = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_THROW(standby->responder.answer(query), QueryError);
    expect_answer(standby->send(held), ControlResult::REJECTED, "nonce_unknown");
    EXPECT_EQ(standby->store.state()->ca_state, "STANDBY");
  };
  standby->now += 301;
  deliver_again("after the nonce expired");
  // A new node over the same store stands for the restart: what the old node kept in memory is
  // gone, while the store rows remain.
  standby = std::make_unique<testing::ControlNode>(pair.standby_store(), pair.standby_signer());
  deliver_again("after a restart");
}

TEST_F(ControlIntakeTest, ActivationOfTheActiveCaIsWrongState) {
  testing::ControlNode active(pair.active(), pair.active_signer());
  const DecodedObject ctl1 =
      make_ctl1("activate", testing::activate_fields(active.store, std::string(64, 'b')));
  // The nonce was never answered either, yet the code is wrong_state, so the state of the CA is
  // judged before the nonce.
  expect_answer(active.send(ctl1), ControlResult::REJECTED, "wrong_state");
}

// The surviving CA S (the pair's active CA, whose standby is lost) and a new CA N with its own
// empty store and key.
class ControlReplacementTest : public ControlIntakeTest {
 protected:
  static constexpr const char* RID = "r1";

  // Asks for a new nonce on each call, so S must still be in a state that answers begin_check;
  // once a begin is stored it no longer is.
  ControlResult begin() {
    const std::string nonce = s.answered_nonce("begin_check");
    return s.send(make_ctl1("replace.begin", testing::begin_fields(s.store, RID, nonce)));
  }
  // Needs a stored begin for RID. The object is built from the head and profile of S and goes
  // unchanged to both CAs. It names the same key that new_signer holds, so N can recognise itself
  // as the new CA.
  DecodedObject prepare_object() {
    const std::string nonce = s.answered_nonce("prepare_floor", RID);
    return make_ctl1("replace.prepare",
                     testing::prepare_fields(s.store, RID, nonce, pair_keys().other, "ca-new"));
  }
  // The commit names the ready by its hash, so N must have answered the prepare first; a result
  // without an object cannot be passed here.
  DecodedObject commit_object(const ControlResult& ready) {
    return make_ctl1("replace.commit", testing::commit_fields(s.store, RID, ready.object()->hash()));
  }
  // Wraps an answer as an attachment under the given name. The result must carry an object and a
  // signature, since both are dereferenced.
  static ControlAttachments attach(std::string_view name, const ControlResult& result) {
    return {{std::string(name), {result.object()->canonical(), *result.sig()}}};
  }

  // The order of these members matters: the responder reads the store of S, the port wraps the
  // responder, and n keeps a pointer to the port, so each must exist before the next is built.
  testing::ControlNode s{pair.active(), pair.active_signer()};
  SnapshotResponder snapshots{pair.active()};
  LocalSnapshotPort port{snapshots};
  PermStore new_store{dir.path() / "new.db"};
  SoftwareRecordSigner new_signer = testing::signer_of(pair_keys().other);
  testing::ControlNode n{new_store, new_signer, &port};
};

TEST_F(ControlReplacementTest, NewCaJoinsFromAVerifiedSnapshotAndEveryStepReplays) {
  expect_answer(begin(), ControlResult::STORED, "");
  EXPECT_EQ(s.store.state()->ca_state, "RECONFIGURING");

  const DecodedObject prepare = prepare_object();
  expect_answer(s.send(prepare), ControlResult::STORED, "");
  // N receives the very object S stored and fetches the chain of S through the port before it
  // answers with its ready.
  const ControlResult ready = n.send(prepare);
  ASSERT_EQ(ready.status(), ControlResult::STORED);
  EXPECT_EQ(ready.object()->tag(), "ctlready1");
  EXPECT_EQ(n.store.state()->ca_state, "PREPARED");
  const ControlResult ready_again = n.send(prepare);
  ASSERT_EQ(ready_again.status(), ControlResult::STORED);
  EXPECT_EQ(ready_again.object()->canonical(), ready.object()->canonical());
  EXPECT_EQ(*ready_again.sig(), *ready.sig());
  // A PREPARED CA signs nothing else: not another prepare, not an activation.
  EXPECT_EQ(n.send(testing::with_field(prepare, "control_id", "prepare-other")).status(),
            ControlResult::NOT_ACCEPTING);

  const DecodedObject commit = commit_object(ready);
  expect_answer(s.send(commit), ControlResult::REJECTED, "identity_mismatch");  // no ready
  // S stores the commit and answers with its own statement, but stays RECONFIGURING. It is
  // released only after N has become STANDBY and its acknowledgement has come back.
  const ControlResult cst = s.send(commit, attach("ready", ready));
  ASSERT_EQ(cst.status(), ControlResult::STORED);
  EXPECT_EQ(cst.object()->tag(), "ctlcst1");
  const ControlResult cack = n.send(commit);
  ASSERT_EQ(cack.status(), ControlResult::STORED);
  EXPECT_EQ(cack.object()->tag(), "ctlcack1");
  EXPECT_EQ(n.store.state()->ca_state, "STANDBY");
  EXPECT_EQ(s.store.state()->ca_state, "RECONFIGURING");

  // The resend with the acknowledgement releases S, once.
  ControlAttachments both = attach("ready", ready);
  // merge skips keys that already exist; ready and cack are different names, so neither is lost.
  both.merge(attach("cack", cack));
  // The first round takes the acknowledgement and the second repeats it. Both must return the
  // statement S gave before, byte for byte, and leave it READY.
  for (int i = 0; i < 2; ++i) {
    const ControlResult resent = s.send(commit, both);
    ASSERT_EQ(resent.status(), ControlResult::STORED);
    EXPECT_EQ(resent.object()->canonical(), cst.object()->canonical());
    EXPECT_EQ(s.store.state()->ca_state, "READY");
  }
  const ControlResult cack_again = n.send(commit);
  ASSERT_EQ(cack_again.status(), ControlResult::STORED);
  EXPECT_EQ(cack_again.object()->canonical(), cack.object()->canonical());

  // Both hold one chain and one profile: generation and epoch one higher, N as the standby.
  const StoreState s_state = *s.store.state();
  const StoreState n_state = *n.store.state();
  EXPECT_EQ(s_state.profile_hash, n_state.profile_hash);
  EXPECT_EQ(s_state.pair_generation, "2");
  EXPECT_EQ(s_state.epoch, "2");
  EXPECT_EQ(s_state.head_hash, n_state.head_hash);
  EXPECT_EQ(s_state.state_hash, n_state.state_hash);
  EXPECT_EQ(n.store.profile().get("standby_ca_id"), "ca-new");
  // Equal head hashes say the chains end alike; comparing records and acknowledgements one by one
  // shows that N holds the same bytes at each sequence number.
  for (std::int64_t seq = 1; seq <= s_state.head_seq; ++seq) {
    EXPECT_EQ(n.store.record(seq).canonical(), s.store.record(seq).canonical());
    EXPECT_EQ(n.store.ack(seq)->canonical(), s.store.ack(seq)->canonical());
  }

  const std::string abort_nonce_free = testing::dump(dir.path() / "active.db");
  // Once the replacement is complete it counts as closed, so a late abort is refused and must not
  // write to the store of S.
  expect_answer(s.send(make_ctl1("replace.abort", testing::abort_fields(s.store, RID))),
                ControlResult::REJECTED, "already_closed");
  EXPECT_EQ(testing::dump(dir.path() / "active.db"), abort_nonce_free);
}

// A snapshot port that counts the pieces asked for and, while closed, holds each request until
// the test opens it.
class GatedPort final : public SnapshotPort {
 public:
  // Keeps a reference only, so the wrapped port must outlive this one.
  explicit GatedPort(SnapshotPort& inner) : inner_(inner) {}
  std::optional<SnapshotPiece> piece(std::string_view replacement_id,
                                     std::string_view prepare_hash,
                                     std::int64_t from) noexcept override {
    {
      // The request is counted before the wait, so the test can see it while it is held. Waiting
      // gives up the mutex, which lets set_open get in, and the block ends before the inner call
      // so that the mutex is not held during it.
      std::unique_lock guard(mutex_);
      ++asked_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_; });
    }
    return inner_.piece(replacement_id, prepare_hash, from);
  }
  int asked() {
    const std::lock_guard guard(mutex_);
    return asked_;
  }
  // Once opened, the gate lets later pieces through too, until it is closed again.
  void set_open(bool open) {
    {
      const std::lock_guard guard(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }
  // Returns false after 20 seconds if fewer than count pieces were asked for, so a fetch that
  // never starts shows up as a failed check.
  bool wait_asked(int count) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return asked_ >= count; });
  }

 private:
  SnapshotPort& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool open_ = true;
};

TEST_F(ControlReplacementTest, TheNewCaAuthenticatesBeforeItAsksAndFetchesWithoutTheIntakeLock) {
  expect_answer(begin(), ControlResult::STORED, "");
  const DecodedObject prepare = prepare_object();
  expect_answer(s.send(prepare), ControlResult::STORED, "");
  GatedPort gated(port);
  // This node shares store and key with n but fetches through the gate. n itself is left idle in
  // this test.
  testing::ControlNode fresh{new_store, new_signer, &gated};

  // A prepare the root did not sign costs the surviving CA nothing.
  const Signatures forged{
      {"sig", chain::sign_with_key(pair_keys().other.pkey.get(), prepare.canonical())}};
  EXPECT_EQ(fresh.control.handle(prepare.canonical(), forged).status(),
            ControlResult::NOT_ACCEPTING);
  EXPECT_EQ(gated.asked(), 0);

  // While the survivor's first piece is on its way, the intake lock is free: the signing gate
  // answers by the state instead of waiting for the fetch.
  gated.set_open(false);
  // The send blocks at the closed gate, so it runs on a thread of its own while the test looks at
  // the lock.
  std::future<ControlResult> ready =
      std::async(std::launch::async, [&] { return fresh.send(prepare); });
  ASSERT_TRUE(gated.wait_asked(1));
  // The first piece is being held at this moment, so getting the lock shows that the fetching
  // thread does not own it while it waits. It is given back at once, before the gate opens.
  const bool lock_free = fresh.lock.try_lock();
  if (lock_free) fresh.lock.unlock();
  gated.set_open(true);
  EXPECT_TRUE(lock_free);
  EXPECT_EQ(ready.get().status(), ControlResult::STORED);
  EXPECT_EQ(new_store.state()->ca_state, "PREPARED");
}

TEST_F(ControlReplacementTest, AnAcknowledgementIsAnsweredStoredOnlyWhenItIsTaken) {
  expect_answer(begin(), ControlResult::STORED, "");
  const DecodedObject prepare = prepare_object();
  expect_answer(s.send(prepare), ControlResult::STORED, "");
  const ControlResult ready = n.send(prepare);
  const DecodedObject commit = commit_object(ready);
  ControlAttachments attached = attach("ready", ready);
  ASSERT_EQ(s.send(commit, attached).status(), ControlResult::STORED);
  const ControlResult cack = n.send(commit);
  ASSERT_EQ(cack.status(), ControlResult::STORED);

  // Starts from the valid ready each time, so the acknowledgement is the one thing that differs
  // between the cases.
  const auto with_cack = [&](Bytes canonical, Bytes sig) {
    ControlAttachments both = attached;
    both["cack"] = {std::move(canonical), std::move(sig)};
    return both;
  };
  // N signs this one properly below; just the commit hash is wrong, which separates a wrong
  // content from a wrong signature.
  const DecodedObject other_commit =
      testing::with_field(*cack.object(), "commit_hash", std::string(64, 'a'));
  struct Case {
    std::string name;
    ControlAttachments attachments;
  };
  // The four cases fail for different reasons: undecodable bytes, a foreign commit hash, the
  // signature of S instead of N, and a genuine signed object of the wrong kind, a ctlready1.
  const std::vector<Case> not_taken = {
      {"bytes that do not decode", with_cack(to_bytes("ctlcack1|x"), *cack.sig())},
      {"the acknowledgement of another commit",
       with_cack(other_commit.canonical(), new_signer.sign(other_commit.canonical()))},
      {"signed by another key",
       with_cack(cack.object()->canonical(), pair.active_signer().sign(cack.object()->canonical()))},
      {"the ready in its place", with_cack(ready.object()->canonical(), *ready.sig())},
  };
  for (const Case& c : not_taken) {
    SCOPED_TRACE(c.name);
    // The commit itself is already stored, so without the check on the attachment this resend
    // would replay the stored answer and the root would believe the acknowledgement was taken. S
    // must stay RECONFIGURING so that the right one can still arrive.
    const ControlResult answer = s.send(commit, c.attachments);
    expect_answer(answer, ControlResult::REJECTED, "identity_mismatch");
    EXPECT_EQ(answer.object()->get("kind"), "replace.commit");
    EXPECT_EQ(answer.object()->get("profile_hash"), s.store.profile().hash());
    EXPECT_EQ(s.store.state()->ca_state, "RECONFIGURING");
  }

  // Taken: stored, and stored again for the same acknowledgement; another one is still refused.
  const ControlAttachments right = with_cack(cack.object()->canonical(), *cack.sig());
  for (int i = 0; i < 2; ++i) {
    const ControlResult answer = s.send(commit, right);
    ASSERT_EQ(answer.status(), ControlResult::STORED);
    EXPECT_EQ(answer.object()->tag(), "ctlcst1");
    EXPECT_EQ(s.store.state()->ca_state, "READY");
  }
  // S is READY by now, but a resend with the acknowledgement of another commit is still judged on
  // its attachment and not answered from the stored result.
  expect_answer(s.send(commit, not_taken[1].attachments), ControlResult::REJECTED,
                "identity_mismatch");
}

// The active CA restarted while its standby was down, and the standby is lost for good: its
// restart lock waits for an answer that will never come. The root's replacement is the way out;
// an abort brings the CA back as it was before the begin, lock included.
TEST_F(ControlReplacementTest, ALockedCaWhoseStandbyIsLostIsGivenANewOne) {
  s.store.set_restart_lock(true);
  // The begin to be aborted gets its own id r0, because a replacement id cannot be used for a
  // second begin; the later one runs as r1.
  const CtlFields aborted = testing::begin_fields(s.store, "r0", s.answered_nonce("begin_check"));
  expect_answer(s.send(make_ctl1("replace.begin", aborted)), ControlResult::STORED, "");
  expect_answer(s.send(make_ctl1("replace.abort", testing::abort_fields(s.store, "r0"))),
                ControlResult::STORED, "");
  EXPECT_EQ(s.store.state()->ca_state, "READY");
  // The lock was set before the begin and survives the abort: READY alone must not be read as
  // unlocked.
  EXPECT_TRUE(s.store.state()->restart_lock);

  expect_answer(begin(), ControlResult::STORED, "");
  const DecodedObject prepare = prepare_object();
  expect_answer(s.send(prepare), ControlResult::STORED, "");
  const ControlResult ready = n.send(prepare);
  ASSERT_EQ(ready.status(), ControlResult::STORED);
  const DecodedObject commit = commit_object(ready);
  ASSERT_EQ(s.send(commit, attach("ready", ready)).status(), ControlResult::STORED);
  const ControlResult cack = n.send(commit);
  ASSERT_EQ(cack.status(), ControlResult::STORED);
  EXPECT_TRUE(s.store.state()->restart_lock);  // until the survivor takes the acknowledgement
  ControlAttachments both = attach("ready", ready);
  both.merge(attach("cack", cack));
  // Taking the acknowledgement both makes S READY and clears the restart lock, since the new
  // standby now stands in for the one the lock was waiting on.
  EXPECT_EQ(s.send(commit, both).status(), ControlResult::STORED);
  EXPECT_EQ(s.store.state()->ca_state, "READY");
  EXPECT_FALSE(s.store.state()->restart_lock);
  EXPECT_EQ(n.store.state()->ca_state, "STANDBY");
  testing::expect_same_chain(s.store, n.store);
}

TEST_F(ControlReplacementTest, SurvivorRejectionsNameTheirCode) {
  expect_answer(s.send(make_ctl1("replace.begin",
                                 testing::begin_fields(s.store, RID, std::string(64, 'd')))),
                ControlResult::REJECTED, "nonce_unknown");
  // The nonce is a valid one this time, so the profile hash is the only thing left to refuse.
  CtlFields other_profile = testing::begin_fields(s.store, RID, s.answered_nonce("begin_check"));
  other_profile["prev_profile_hash"] = std::string(64, 'a');
  expect_answer(s.send(make_ctl1("replace.begin", other_profile)), ControlResult::REJECTED,
                "wrong_profile");
  expect_answer(begin(), ControlResult::STORED, "");
  // The same replacement id under a new control id.
  // (A frozen CA answers no begin_check; the replacement id is refused before the nonce.)
  CtlFields again = testing::begin_fields(s.store, RID, std::string(64, 'c'));
  // Changed bytes under the old control id would give already_closed as well; a new control id
  // makes the reused replacement id the reason.
  again["control_id"] = "begin-again";
  expect_answer(s.send(make_ctl1("replace.begin", again)), ControlResult::REJECTED,
                "already_closed");

  // One nonce serves all the cases below, because a refused prepare does not enter it in the
  // control log.
  const std::string nonce = s.answered_nonce("prepare_floor", RID);
  const CtlFields valid = testing::prepare_fields(s.store, RID, nonce, pair_keys().other, "ca-new");
  const StoreState state = *s.store.state();
  struct Case {
    std::string name;
    std::function<void(CtlFields&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"older head",
       [&](CtlFields& f) {
         f["seq"] = std::to_string(state.head_seq - 1);
         f["hash"] = head_hash_at(s.store, state.head_seq - 1);
       },
       "head_moved"},
      {"another manifest", [](CtlFields& f) { f["manifest_hash"] = std::string(64, 'a'); },
       "head_moved"},
      {"a pending command the manifest does not hold",
       [](CtlFields& f) {
         // Both pending fields are set together, so the object describes a complete pending
         // command, but one that the manifest of S does not contain.
         f["pending_cmd_hash"] = std::string(64, 'a');
         f["pending_received_at"] = "2025-01-01T00:00:00Z";
       },
       "head_moved"},
      {"the standby's key as the new key",
       [](CtlFields& f) { f["new_record_pub"] = pair_keys().standby.pub; }, "identity_mismatch"},
      {"the active CA's id as the new id", [](CtlFields& f) { f["new_ca_id"] = "ca-active"; },
       "identity_mismatch"},
      {"a survivor other than this CA", [](CtlFields& f) { f["survivor_ca_id"] = "ca-x"; },
       "identity_mismatch"},
      {"next epoch skipped", [](CtlFields& f) { f["next_epoch"] = "3"; }, "wrong_epoch"},
      {"nonce never answered", [](CtlFields& f) { f["nonce"] = std::string(64, 'f'); },
       "nonce_unknown"},
      {"a replacement that was never begun", [](CtlFields& f) { f["replacement_id"] = "r-none"; },
       "wrong_state"},
  };
  const std::string dump = testing::dump(dir.path() / "active.db");
  // Every case starts from the valid fields and changes one aspect, so its code belongs to that
  // change; the dump afterwards shows that none of the refusals wrote to the store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtlFields fields = valid;
    c.change(fields);
    expect_answer(s.send(make_ctl1("replace.prepare", fields)), ControlResult::REJECTED, c.code);
  }
  EXPECT_EQ(testing::dump(dir.path() / "active.db"), dump);

  // Abort returns S to the state it had; the replacement cannot be aborted twice.
  const DecodedObject abort = make_ctl1("replace.abort", testing::abort_fields(s.store, RID));
  expect_answer(s.send(abort), ControlResult::STORED, "");
  EXPECT_EQ(s.store.state()->ca_state, "READY");
  // The same abort again is a replay and is answered stored; under a new control id it is a second
  // abort of a closed replacement and is refused.
  expect_answer(s.send(abort), ControlResult::STORED, "");
  expect_answer(s.send(testing::with_field(abort, "control_id", "abort-2")),
                ControlResult::REJECTED, "already_closed");
}

}  // namespace
}  // namespace ca_service::chain
