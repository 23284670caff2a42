// Activation and CA replacement at the store: a whole replacement from begin to a new pair
// that commits again, a begin while a command is in flight, and every commit check refused
// with its message and nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "ca_service/core/sqlite.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "support/chain/replacement_world.h"
#include "support/chain/store_files.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::ThrowsMessage;
using chain::DecodedObject;
using testing::hex64;
using testing::pair_keys;
using testing::Replacement;
using testing::ReplacementWorld;
using testing::Signed;
using testing::with_field;

// Has the length and alphabet of a hex hash, so a field set to it still looks well formed and the
// refusal comes from comparing it with the real value.
const std::string H_A(64, 'a');

// Signs the object as it stands with the root key. A ctl1 altered by with_field has to pass
// through here, otherwise its old signature no longer covers its bytes and a case could fail on
// the signature instead of on the altered field.
Signed resign_root(const DecodedObject& object) {
  return Signed{object, testing::root_sign(object)};
}
// Signs the object's canonical bytes with the given signer. It serves two kinds of case: altered
// content with the right signer, where the field must be refused, and unaltered content with the
// wrong signer, where the key must be refused.
Signed resign(const SoftwareRecordSigner& signer, const DecodedObject& object) {
  return Signed{object, signer.sign(object.canonical())};
}

// Follows one replacement through its whole order: begin and prepare, import on the new CA, commit
// on both sides, then the new CA's cack on the survivor. The states checked on the way are
// RECONFIGURING then READY for the survivor, and PREPARED then STANDBY for the new CA.
TEST(Replacement, SurvivorAndNewCaBecomeAPairThatCommitsAgain) {
  ca_service::testing::TempDir dir;
  ReplacementWorld w(dir.path(), 4);
  PermStore& s = w.survivor();
  // A copy taken before begin. The manifest and the imported store are compared with it later,
  // which shows that the replacement froze and carried over exactly this head and table.
  const StoreState before = *s.state();

  Replacement r = w.start("r1");
  EXPECT_EQ(s.state()->ca_state, "RECONFIGURING");
  // The row keeps the state the CA had before begin, because an abort has to restore it: READY
  // here, PENDING when a command was in flight.
  const ReplacementRow row = *s.replacement("r1");
  EXPECT_EQ(row.state, "open");
  EXPECT_EQ(row.pre_state, "READY");
  EXPECT_EQ(row.begin_control_id, "begin-r1");
  EXPECT_EQ(row.prepare_hash, r.prepare.object.hash());
  EXPECT_EQ(row.new_record_pub, pair_keys().other.pub);
  EXPECT_EQ(s.latest_replacement_id(), "r1");
  // The manifest pins the head, the table hash and the command in flight as they were at begin.
  // Nothing was in flight here, so pending_cmd_hash is the empty string and not absent.
  const DecodedObject& m = *r.manifest;
  EXPECT_EQ(s.manifest_for("r1").canonical(), m.canonical());
  EXPECT_EQ(m.get("seq"), std::to_string(before.head_seq));
  EXPECT_EQ(m.get("hash"), before.head_hash);
  EXPECT_EQ(m.get("state_hash"), before.state_hash);
  EXPECT_EQ(m.get("pending_cmd_hash"), "");

  w.import(r);
  // The export stops at the begin reply: the prepare's nonce, object and reply stay behind.
  EXPECT_EQ(r.bundle->control_log.size() + 3, s.entries().size());
  // The last exported entry sits just before the three that stay behind. With 10 entries on the
  // survivor, for example, the bundle holds 7 and its last one is index 6, which is 10 - 4.
  EXPECT_EQ(r.bundle->control_log.back().canonical,
            s.control_object(s.entries()[s.entries().size() - 4].hash)->object.canonical());
  // The import takes over the chain position and the table unchanged, but the store's identity is
  // its own: ca_id and record key are the new CA's, not the survivor's.
  PermStore& n = w.fresh();
  const StoreState imported = *n.state();
  EXPECT_EQ(imported.ca_state, "PREPARED");
  EXPECT_EQ(imported.ca_id, testing::NEW_CA);
  EXPECT_EQ(imported.ca_record_fp, pair_keys().other.fp);
  EXPECT_EQ(imported.head_seq, before.head_seq);
  EXPECT_EQ(imported.head_hash, before.head_hash);
  EXPECT_EQ(n.table().state_hash(), before.state_hash);
  EXPECT_EQ(n.control_log_hash(), m.get("control_log_hash"));
  EXPECT_EQ(n.ctlready("r1")->object.canonical(), r.ready.object.canonical());
  EXPECT_EQ(n.replacement("r1")->pre_state, "IMPORTED");
  EXPECT_FALSE(n.waiting_pending());
  // The import does not make the manifest readable through manifest_for on the new CA, although
  // the replacement row itself is there. Code that needs it has to ask the survivor's store.
  EXPECT_THROW(n.manifest_for("r1"), StoreNotInitialized);

  // Both stores now hold the new profile, yet the survivor stays RECONFIGURING. It leaves that
  // state when the cack arrives, which tells it that the new CA has committed too.
  w.commit_both(r);
  EXPECT_EQ(s.state()->ca_state, "RECONFIGURING");
  EXPECT_EQ(s.profile().canonical(), r.new_profile->canonical());
  EXPECT_EQ(s.replacement("r1")->state, "committed");
  EXPECT_EQ(s.replacement("r1")->commit_hash, r.commit.object.hash());
  EXPECT_EQ(n.state()->ca_state, "STANDBY");
  EXPECT_EQ(n.state()->pair_generation, "2");
  EXPECT_EQ(n.profile().canonical(), r.new_profile->canonical());

  // No command is in flight, so no recommit is handed over and the survivor goes straight to
  // READY. With a command in flight the same call needs a Recommit and ends in PENDING.
  s.commit_replacement_cack("r1", r.cack.object, r.cack.sig, std::nullopt);
  EXPECT_EQ(s.state()->ca_state, "READY");
  // The row holds the canonical form as a string while the object gives it as bytes, so it is
  // converted before the comparison.
  EXPECT_EQ(s.replacement("r1")->cack_canonical,
            std::string(r.cack.object.canonical().begin(), r.cack.object.canonical().end()));

  // The new pair works: the survivor commits with the new CA as its standby.
  StandbyCA standby(n, w.new_signer, pair_keys().root.fp);
  // The argument reads the survivor's head at the time of the call, so the second command builds
  // on the record that the first one added. Two in a row show that the pair keeps going and does
  // not just finish one commit.
  w.command(s, w.pair.active_signer(), &standby, w.source.next(s.head()));
  w.command(s, w.pair.active_signer(), &standby, w.source.next(s.head()));
  EXPECT_EQ(n.head().hash, s.head().hash);
  // Records written after the cack carry the generation of the new profile, which moved from 1 to
  // 2. The earlier records keep theirs.
  EXPECT_EQ(s.record(s.head().seq).get("pair_generation"), "2");
  testing::expect_store_sound(s);
  testing::expect_store_sound(n);
}

// A begin is accepted while a command waits for its standby. The abort must then give back the
// same state and the same in-flight bytes, since a changed record or signature would no longer be
// the one that a standby may already have committed.
TEST(Replacement, BeginWhilePendingFixesTheCommandAndAbortReturnsToPending) {
  ca_service::testing::TempDir dir;
  ReplacementWorld w(dir.path(), 2);
  PermStore& s = w.survivor();
  // Without a standby nobody acknowledges the command, so it stays written ahead and the store is
  // PENDING. The copy on the next line is the reference for what must survive begin and abort.
  w.command(s, w.pair.active_signer(), nullptr, w.source.next(s.head()));
  const StoredInflight flight = *s.inflight();

  const Signed begin = w.begin_ctl1("r1");
  const Signed reply = w.survivor_reply(begin.object, "replace.begin");
  const DecodedObject manifest =
      s.commit_replacement_begin(begin.object, begin.sig, reply.object, reply.sig);
  EXPECT_EQ(s.replacement("r1")->pre_state, "PENDING");
  // The manifest names the command in flight by its hash and its original receipt time, so the
  // frozen state covers the waiting command as well as the head.
  EXPECT_EQ(manifest.get("pending_cmd_hash"), flight.cmd_hash);
  EXPECT_EQ(manifest.get("pending_received_at"), flight.received_at);

  const Signed abort = w.abort_ctl1("r1");
  const Signed abort_reply = w.survivor_reply(abort.object, "replace.abort");
  s.commit_replacement_abort(abort.object, abort.sig, abort_reply.object, abort_reply.sig);
  EXPECT_EQ(s.state()->ca_state, "PENDING");
  EXPECT_EQ(s.replacement("r1")->state, "closed");
  EXPECT_EQ(s.replacement("r1")->closed_by, "abort-r1");
  // Closing the replacement keeps its manifest: the row turns to closed and names the abort that
  // closed it, while the frozen manifest can still be read by id.
  EXPECT_EQ(s.manifest_for("r1").canonical(), manifest.canonical());
  const StoredInflight after = *s.inflight();
  EXPECT_EQ(after.record_canonical, flight.record_canonical);
  EXPECT_EQ(after.record_sig, flight.record_sig);
  EXPECT_EQ(after.command_canonical, flight.command_canonical);
  EXPECT_EQ(after.table.state_hash(), flight.table.state_hash());
}

// Carries a command in flight across a replacement. The old record names the old generation, so
// the survivor has to make and sign a new record for the same command when it takes the cack. The
// new CA holds the command as waiting until it acknowledges that new record.
TEST(Replacement, CackRecommitsTheCommandInFlightAndTheNewStandbyCompletesIt) {
  ca_service::testing::TempDir dir;
  ReplacementWorld w(dir.path(), 2);
  PermStore& s = w.survivor();
  PermStore& n = w.fresh();
  w.command(s, w.pair.active_signer(), nullptr, w.source.next(s.head()));
  const StoredInflight flight = *s.inflight();

  Replacement r = w.start("r1");
  w.import(r);
  // Stops the test here if the bundle carries no pending command, because the next lines
  // dereference it.
  ASSERT_TRUE(r.bundle->pending);
  EXPECT_EQ(r.bundle->pending->canonical, flight.command_canonical);
  const WaitingPending waiting = *n.waiting_pending();
  EXPECT_EQ(waiting.cmd_hash, flight.cmd_hash);
  EXPECT_EQ(waiting.cmd_id, flight.cmd_id);
  EXPECT_EQ(waiting.canonical, flight.command_canonical);
  w.commit_both(r);

  // A new standby holding a waiting command cannot become active.
  const auto [activate, activate_reply] =
      w.activation(n, w.new_signer, pair_keys().other, testing::NEW_CA, "2");
  EXPECT_THAT([&] { n.commit_activation(activate.object, activate.sig, activate_reply.object,
                                         activate_reply.sig); },
              ThrowsMessage<ValueError>("a CA holding a waiting P cannot be activated"));

  // The command in flight is signed again on the new profile.
  std::map<std::string, chain::SignatureInput, std::less<>> sigs;
  // parse_command takes the signatures in a map of its own type, so the stored ones are copied
  // over by name. The command's bytes and signatures stay those of the original submission.
  for (const auto& [name, sig] : flight.command_signatures) sigs.emplace(name, sig);
  const chain::Command command = chain::parse_command(flight.command_canonical, sigs);
  const chain::Head head = s.head();
  // The check runs with the receipt time of the first attempt and not with the present time. The
  // recommit record must carry that same received_at, or the store refuses it.
  const chain::CheckResult checked = chain::check_command(s.table(), command, head,
                                                                  flight.received_at);
  ASSERT_TRUE(checked.accepted());
  // The survivor's profile is already the new one here because commit_both ran before, so the
  // record gets the new generation and epoch while head, command and receipt time stay the same.
  const DecodedObject record =
      testing::make_record(s.profile(), head, command, *checked.table, flight.received_at);
  const Bytes record_sig = w.pair.active_signer().sign(record.canonical());
  // The cack and the new record go in with one call. That leaves no state in which the survivor is
  // active again while its in-flight record still belongs to the old profile.
  s.commit_replacement_cack("r1", r.cack.object, r.cack.sig,
                            Recommit{record, record_sig, *checked.table});
  EXPECT_EQ(s.state()->ca_state, "PENDING");
  const StoredInflight recommitted = *s.inflight();
  EXPECT_EQ(recommitted.record_canonical, record.canonical());
  EXPECT_EQ(recommitted.command_canonical, flight.command_canonical);
  EXPECT_EQ(recommitted.received_at, flight.received_at);
  // The replacement added no record to the chain, so the command made anew still follows the same
  // head as before.
  EXPECT_EQ(recommitted.pre_hash, flight.pre_hash);

  StandbyCA standby(n, w.new_signer, pair_keys().root.fp);
  // The standby's commit of the record is what clears the waiting command. The returned ACK is not
  // needed, since the test looks at the new CA's store alone and leaves the survivor PENDING.
  standby.ack(record, record_sig, command.canonical(), command.signatures());
  EXPECT_FALSE(n.waiting_pending());
  EXPECT_EQ(n.head().hash, record.hash());
}

// Activation moves the epoch from 1 to 2 and leaves the generation at 1, as the lookup with "1"
// and "2" shows. The new active CA has no standby, hence the DEGRADED state and the empty
// standby_ca_id in its profile.
TEST(Replacement, ActivationMakesTheStandbyActiveOnTheNextEpoch) {
  ca_service::testing::TempDir dir;
  ReplacementWorld w(dir.path(), 1);
  PermStore& standby = w.pair.standby_store();
  const auto [ctl1, reply] = w.activation(standby, w.pair.standby_signer(), pair_keys().standby,
                                          "ca-standby", "2");
  standby.commit_activation(ctl1.object, ctl1.sig, reply.object, reply.sig);
  const StoreState s = *standby.state();
  EXPECT_EQ(s.ca_state, "DEGRADED");
  EXPECT_EQ(s.epoch, "2");
  EXPECT_EQ(s.profile_hash, standby.profile().hash());
  EXPECT_EQ(standby.profile().get("standby_ca_id"), "");
  EXPECT_EQ(standby.profile_for("1", "2").canonical(), standby.profile().canonical());
  // The activation's reply is the last entry of the control log, so it is written with the new
  // profile and can be read back later as the answer given.
  EXPECT_EQ(standby.entries().back().hash, reply.object.hash());
}

// ---- refusals ----

// One refused commit: `arrange` brings a fresh world to the stage, `act` makes the commit.
struct Refusal {
  // Printed with each failure, because all cases of a table run inside one test and would
  // otherwise be hard to tell apart.
  std::string label;
  // Runs before the stores are dumped, so it may write freely. What it leaves in the Replacement
  // is handed on to act.
  std::function<void(ReplacementWorld&, Replacement&)> arrange;
  // Must make the refused commit and nothing else that writes: a change to any of the three files
  // after this point counts as a failure.
  std::function<void(ReplacementWorld&, Replacement&)> act;
  // For a ValueError this is the whole message, for another error type a part of it.
  std::string message;
};

// For cases that need nothing but the fresh world. The Replacement stays default-made, so act has
// to build every object it uses.
void no_arrangement(ReplacementWorld&, Replacement&) {}

// Runs each case on a world of its own and expects its message (a database error: a part of
// it) with all three files unchanged.
template <class Error = ValueError>
void expect_refusals(const std::vector<Refusal>& cases) {
  // The store's own refusals have fixed texts and are compared in full. Text from the database
  // also holds details that the test should not depend on, so there a substring is enough.
  constexpr bool exact = std::is_same_v<Error, ValueError>;
  for (const Refusal& c : cases) {
    ca_service::testing::TempDir dir;
    ReplacementWorld w(dir.path(), 2);
    Replacement r;
    c.arrange(w, r);
    std::vector<std::string> dumps;
    // Taken after arrange and before act, so the comparison further down sees the writes of the
    // refused commit alone. The file names must be in the same order in both loops, because the
    // dumps are matched by position.
    for (const char* file : {"active.db", "standby.db", "new.db"}) {
      dumps.push_back(testing::dump(dir.path() / file));
    }
    if constexpr (exact) {
      EXPECT_THAT([&] { c.act(w, r); }, ThrowsMessage<Error>(c.message)) << c.label;
    } else {
      EXPECT_THAT([&] { c.act(w, r); }, ThrowsMessage<Error>(::testing::HasSubstr(c.message)))
          << c.label;
    }
    // All three files are compared, not just the one that act commits to, so a refusal that leaves
    // a trace in another store is caught too.
    int i = 0;
    for (const char* file : {"active.db", "standby.db", "new.db"}) {
      EXPECT_EQ(testing::dump(dir.path() / file), dumps[i++]) << c.label << ": " << file;
    }
  }
}

void begin_with(ReplacementWorld& w, const Signed& ctl1, const Signed& reply) {
  w.survivor().commit_replacement_begin(ctl1.object, ctl1.sig, reply.object, reply.sig);
}
// Leaves the survivor active again, but with a closed row for this id and with the begin's nonce
// in the control log. The cases that reuse an id or a nonce depend on those two remains.
void begin_and_abort(ReplacementWorld& w, const std::string& rid) {
  const Signed ctl1 = w.begin_ctl1(rid);
  begin_with(w, ctl1, w.survivor_reply(ctl1.object, "replace.begin"));
  const Signed abort = w.abort_ctl1(rid);
  const Signed reply = w.survivor_reply(abort.object, "replace.abort");
  w.survivor().commit_replacement_abort(abort.object, abort.sig, reply.object, reply.sig);
}

TEST(Replacement, BeginRefusals) {
  // Makes an act for the given id. The id is captured by value because the inner function runs
  // later, inside expect_refusals, when the parameter is gone.
  const auto begin = [](const std::string& rid) {
    return [rid](ReplacementWorld& w, Replacement&) {
      const Signed ctl1 = w.begin_ctl1(rid);
      begin_with(w, ctl1, w.survivor_reply(ctl1.object, "replace.begin"));
    };
  };
  expect_refusals({
      {"another kind", no_arrangement,
       [](ReplacementWorld& w, Replacement&) {
         // The abort and its reply are properly signed and belong together, so the kind is the one
         // thing wrong with them.
         const Signed abort = w.abort_ctl1("r1");
         begin_with(w, abort, w.survivor_reply(abort.object, "replace.abort"));
       },
       "replacement begin needs ctl1 kind=replace.begin"},
      {"id used before", [](ReplacementWorld& w, Replacement&) { begin_and_abort(w, "r1"); },
       begin("r1"), "replacement already exists"},
      {"already reconfiguring", [](ReplacementWorld& w, Replacement&) { w.start("r0"); },
       begin("r1"), "replacement begin needs an active CA"},
      {"standby store", no_arrangement,
       [](ReplacementWorld& w, Replacement&) {
         const Signed ctl1 = w.begin_ctl1("r1");
         const Signed reply = w.survivor_reply(ctl1.object, "replace.begin");
         w.pair.standby_store().commit_replacement_begin(ctl1.object, ctl1.sig, reply.object,
                                                          reply.sig);
       },
       "replacement begin needs an active CA"},
      {"reply of another kind", no_arrangement,
       [](ReplacementWorld& w, Replacement&) {
         const Signed ctl1 = w.begin_ctl1("r1");
         begin_with(w, ctl1, w.survivor_reply(ctl1.object, "replace.prepare"));
       },
       "replacement begin ctlr1 does not match the object and state"},
      {"reply signed by another key", no_arrangement,
       [](ReplacementWorld& w, Replacement&) {
         // The reply's content is what the survivor would say. Its signature is replaced by one
         // from the new CA's key, so it verifies under the wrong key alone.
         const Signed ctl1 = w.begin_ctl1("r1");
         begin_with(w, ctl1, resign(w.new_signer, w.survivor_reply(ctl1.object, "replace.begin").object));
       },
       "replacement begin ctlr1 signature: bad_signature"},
  });
  // A nonce already in the control log breaks its unique index inside the transaction.
  expect_refusals<core::SqliteError>({
      {"nonce used before", [](ReplacementWorld& w, Replacement&) { begin_and_abort(w, "r0"); },
       [](ReplacementWorld& w, Replacement&) {
         // The id is new and r0 was aborted, so the checks on id and state pass. The nonce is the
         // one r0's begin used, and that is found when the entry is inserted, after the
         // transaction has started; the unchanged dumps then show that it was rolled back.
         const Signed ctl1 = w.begin_ctl1("r1", hex64("beginr0"));
         begin_with(w, ctl1, w.survivor_reply(ctl1.object, "replace.begin"));
       },
       "UNIQUE"},
  });
}

TEST(Replacement, PrepareAndAbortRefusals) {
  // Leaves r1 open but not yet prepared, with its manifest kept for the prepare objects. The reply
  // is made twice, its object from one call and its signature from the other, so both calls must
  // yield the same bytes; they run before the commit changes the store.
  const auto begun = [](ReplacementWorld& w, Replacement& r) {
    r.id = "r1";
    r.begin = w.begin_ctl1("r1");
    r.manifest = w.survivor().commit_replacement_begin(
        r.begin.object, r.begin.sig, w.survivor_reply(r.begin.object, "replace.begin").object,
        w.survivor_reply(r.begin.object, "replace.begin").sig);
  };
  const auto prepare = [](const std::string& rid, std::string_view reply_kind) {
    // reply_kind is kept as a view, which works because the callers pass string literals. A
    // temporary string would be gone by the time this function runs.
    return [rid, reply_kind](ReplacementWorld& w, Replacement& r) {
      const Signed ctl1 = w.prepare_ctl1(rid, *r.manifest);
      const Signed reply = w.survivor_reply(ctl1.object, reply_kind);
      w.survivor().commit_replacement_prepare(ctl1.object, ctl1.sig, reply.object, reply.sig);
    };
  };
  const auto abort = [](const std::string& rid, bool with_nonce) {
    return [rid, with_nonce](ReplacementWorld& w, Replacement&) {
      const Signed ctl1 = w.abort_ctl1(rid);
      Signed reply = w.survivor_reply(ctl1.object, "replace.abort");
      // Signed again after the nonce is added, so the signature fits and the refusal must come
      // from the nonce: an abort's reply has to leave it out.
      if (with_nonce) reply = resign(w.pair.active_signer(), with_field(reply.object, "nonce", H_A));
      w.survivor().commit_replacement_abort(ctl1.object, ctl1.sig, reply.object, reply.sig);
    };
  };
  expect_refusals({
      {"prepare of another kind", begun,
       [](ReplacementWorld& w, Replacement& r) {
         // A valid begin with its matching reply, sent to the wrong commit. The kind of the ctl1
         // decides before the state of the replacement matters.
         const Signed reply = w.survivor_reply(r.begin.object, "replace.begin");
         w.survivor().commit_replacement_prepare(r.begin.object, r.begin.sig, reply.object,
                                                 reply.sig);
       },
       "replacement prepare needs ctl1 kind=replace.prepare"},
      {"prepare of an unknown replacement", begun, prepare("r9", "replace.prepare"),
       "replacement is not the open frozen replacement"},
      {"prepare after abort",
       [&](ReplacementWorld& w, Replacement& r) {
         begun(w, r);
         abort("r1", false)(w, r);
       },
       prepare("r1", "replace.prepare"), "replacement is not the open frozen replacement"},
      {"prepared twice",
       [](ReplacementWorld& w, Replacement& r) { r = w.start("r1"); },
       prepare("r1", "replace.prepare"), "replacement already prepared"},
      {"prepare reply of another kind", begun, prepare("r1", "replace.begin"),
       "replacement prepare ctlr1 does not match the object and state"},
      {"abort of another kind", begun,
       [](ReplacementWorld& w, Replacement& r) {
         const Signed reply = w.survivor_reply(r.begin.object, "replace.begin");
         w.survivor().commit_replacement_abort(r.begin.object, r.begin.sig, reply.object,
                                               reply.sig);
       },
       "replacement abort needs ctl1 kind=replace.abort"},
      {"abort twice",
       [&](ReplacementWorld& w, Replacement& r) {
         // The first abort closes r1, so the second one finds the row but not in the open state.
         // The same arrangement makes a late prepare fail above.
         begun(w, r);
         abort("r1", false)(w, r);
       },
       abort("r1", false), "replacement is not open"},
      {"abort reply with a nonce", begun, abort("r1", true),
       "replacement abort ctlr1 does not match the object and state"},
  });
}

// The pieces of the survivor's commit, each replaceable.
struct CommitPieces {
  // The three signed objects of the commit: the root's ctl1, the new CA's ready and the survivor's
  // own ctlcst1.
  Signed commit, ready, cst;
  // Kept apart from the commit object it is derived from, so that a case can make the two
  // disagree.
  DecodedObject profile;
};

TEST(Replacement, SurvivorCommitRefusals) {
  // Stops right before the commit: the replacement is open and prepared, the new CA has imported
  // and its ready exists.
  const auto imported = [](ReplacementWorld& w, Replacement& r) {
    r = w.start("r1");
    w.import(r);
  };
  // Builds the good pieces, lets `change` alter them, and commits on the survivor.
  const auto commit = [](std::function<void(ReplacementWorld&, Replacement&, CommitPieces&)> change) {
    return [change](ReplacementWorld& w, Replacement& r) {
      // The commit object is bound to this prepare and this ready, the profile is derived from it,
      // and the ctlcst1 names the hashes of both. A case that alters one piece has to rebuild
      // those that depend on it, or it trips over a later mismatch as well.
      const Signed ctl1 = w.commit_ctl1(r.id, r.prepare.object, r.ready.object);
      const DecodedObject profile = profile_from_ctl1(ctl1.object, testing::DEPLOYMENT);
      const StoreState s = *w.survivor().state();
      CommitPieces p{ctl1, r.ready,
                     resign(w.pair.active_signer(),
                            make_ctlcst(testing::DEPLOYMENT, r.id, ctl1.object.hash(), s.ca_id,
                                        s.ca_record_fp, profile.hash())),
                     profile};
      change(w, r, p);
      w.survivor().commit_replacement_commit(p.commit.object, p.commit.sig, p.ready.object,
                                             p.ready.sig, p.cst.object, p.cst.sig, p.profile);
    };
  };
  // Makes the ctlcst1 again after the commit or the profile was altered, so that it agrees with
  // them and the altered field remains the fault under test.
  const auto cst_for = [](ReplacementWorld& w, CommitPieces& p) {
    const StoreState s = *w.survivor().state();
    p.cst = resign(w.pair.active_signer(),
                   make_ctlcst(testing::DEPLOYMENT, p.commit.object.get("replacement_id"),
                               p.commit.object.hash(), s.ca_id, s.ca_record_fp, p.profile.hash()));
  };
  expect_refusals({
      {"after the replacement ended",
       [](ReplacementWorld& w, Replacement& r) {
         r = w.start("r1");
         w.import(r);
         w.commit_both(r);
         w.survivor().commit_replacement_cack("r1", r.cack.object, r.cack.sig, std::nullopt);
       },
       [](ReplacementWorld& w, Replacement& r) {
         // The same pieces that were accepted before are sent again. After the cack the survivor
         // is READY, so its state is what refuses them; in the next case it is still RECONFIGURING
         // and the replacement's own row, already committed, does so.
         w.survivor().commit_replacement_commit(r.commit.object, r.commit.sig, r.ready.object,
                                                r.ready.sig, r.cst.object, r.cst.sig,
                                                *r.new_profile);
       },
       "commit needs a RECONFIGURING store"},
      {"committed twice",
       [](ReplacementWorld& w, Replacement& r) {
         r = w.start("r1");
         w.import(r);
         w.commit_both(r);
       },
       [](ReplacementWorld& w, Replacement& r) {
         w.survivor().commit_replacement_commit(r.commit.object, r.commit.sig, r.ready.object,
                                                r.ready.sig, r.cst.object, r.cst.sig,
                                                *r.new_profile);
       },
       "replacement is not the open replacement"},
      {"prepare_hash", imported,
       commit([&](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         p.commit = resign_root(with_field(p.commit.object, "prepare_hash", H_A));
         p.profile = profile_from_ctl1(p.commit.object, testing::DEPLOYMENT);
         cst_for(w, p);
       }),
       "commit prepare_hash mismatch"},
      {"object prev_profile_hash", imported,
       commit([&](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         // The profile is still the one made from the unaltered commit, so its link is right and
         // the commit's is wrong. The next case turns this round: a good commit with a profile
         // whose link is wrong.
         p.commit = resign_root(with_field(p.commit.object, "prev_profile_hash", H_A));
         cst_for(w, p);
       }),
       "commit does not follow the current profile"},
      {"profile prev_profile_hash", imported,
       commit([&](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         p.profile = with_field(p.profile, "prev_profile_hash", H_A);
         cst_for(w, p);
       }),
       "new profile does not follow the current profile"},
      {"profile epoch", imported,
       commit([&](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         // The profile is derived from the altered commit, so the two agree with each other. What
         // fails is the step: the prepared epoch is not 3.
         p.commit = resign_root(with_field(p.commit.object, "epoch", "3"));
         p.profile = profile_from_ctl1(p.commit.object, testing::DEPLOYMENT);
         cst_for(w, p);
       }),
       "new profile generation/epoch mismatch"},
      {"profile not the object's", imported,
       commit([&](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         // Generation, epoch and link to the previous profile are all still right here. The change
         // shows up when the store derives the profile from the commit object itself and compares
         // the two.
         p.profile = with_field(p.profile, "active_ssh_fp", H_A);
         cst_for(w, p);
       }),
       "new profile is not the one the commit object makes"},
      {"ready of another state", imported,
       commit([](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         // The new CA signs the altered ready, as it would a real one, so the signature holds and
         // the difference from the frozen state has to be noticed.
         p.ready = resign(w.new_signer, with_field(p.ready.object, "state_hash", H_A));
       }),
       "ready does not match the frozen state"},
      {"ready signed by the survivor", imported,
       commit([](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         p.ready = resign(w.pair.active_signer(), p.ready.object);
       }),
       "ready signature is bad"},
      {"ctlcst1 of another profile", imported,
       commit([](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         p.cst = resign(w.pair.active_signer(), with_field(p.cst.object, "profile_hash", H_A));
       }),
       "ctlcst1 does not match the commit"},
      {"ctlcst1 signed by the new CA", imported,
       commit([](ReplacementWorld& w, Replacement&, CommitPieces& p) {
         p.cst = resign(w.new_signer, p.cst.object);
       }),
       "ctlcst1 signature is bad"},
  });
}

TEST(Replacement, CackRefusals) {
  const auto committed = [](ReplacementWorld& w, Replacement& r) {
    r = w.start("r1");
    w.import(r);
    w.commit_both(r);
  };
  // rid is the id given to the store, separate from the replacement_id inside the object. A wrong
  // rid fails on finding the replacement, a wrong id in the object fails on the comparison between
  // the two.
  const auto cack = [](std::function<void(ReplacementWorld&, Signed&)> change,
                       std::string rid = "r1") {
    return [change, rid](ReplacementWorld& w, Replacement& r) {
      Signed c = r.cack;
      change(w, c);
      w.survivor().commit_replacement_cack(rid, c.object, c.sig, std::nullopt);
    };
  };
  const auto as_is = [](ReplacementWorld&, Signed&) {};
  expect_refusals({
      {"second acknowledgement",
       [&](ReplacementWorld& w, Replacement& r) {
         // The first acknowledgement is the act itself, run as part of the arrangement. It turns
         // the survivor READY, so the identical second one comes too late.
         committed(w, r);
         cack(as_is)(w, r);
       },
       cack(as_is), "cack needs a RECONFIGURING CA"},
      {"before the commit",
       [](ReplacementWorld& w, Replacement& r) {
         // There is no commit to acknowledge yet, so the new CA's signed ready goes in where the
         // cack belongs. The refusal expected is about the replacement's state and not about the
         // object's kind.
         r = w.start("r1");
         w.import(r);
         r.cack = Signed{r.ready.object, r.ready.sig};
       },
       cack(as_is), "cack is not for the latest committed replacement"},
      {"unknown replacement", committed, cack(as_is, "r9"),
       "cack is not for the latest committed replacement"},
      {"another replacement named", committed,
       cack([](ReplacementWorld& w, Signed& c) {
         c = resign(w.new_signer, with_field(c.object, "replacement_id", "r9"));
       }),
       "cack does not name the replacement"},
      {"another commit", committed,
       cack([](ReplacementWorld& w, Signed& c) {
         c = resign(w.new_signer, with_field(c.object, "commit_hash", H_A));
       }),
       "cack does not name the current commit/profile"},
      {"another profile", committed,
       cack([](ReplacementWorld& w, Signed& c) {
         c = resign(w.new_signer, with_field(c.object, "profile_hash", H_A));
       }),
       "cack does not name the current commit/profile"},
      {"signed by the survivor", committed,
       cack([](ReplacementWorld& w, Signed& c) { c = resign(w.pair.active_signer(), c.object); }),
       "cack signature is bad"},
      {"recommit without a command in flight", committed,
       [](ReplacementWorld& w, Replacement& r) {
         // The record, its signature and the table are genuine and taken from the head. They are
         // refused because nothing is in flight: the recommit must be present when a command is
         // pending and absent otherwise.
         PermStore& s = w.survivor();
         w.survivor().commit_replacement_cack(
             "r1", r.cack.object, r.cack.sig,
             Recommit{s.record(s.head().seq).object, s.record(s.head().seq).sig, s.table()});
       },
       "a recommit is required exactly when a command is pending"},
      {"pending marker without bytes",
       [&](ReplacementWorld& w, Replacement& r) {
         committed(w, r);
         // Sets a pending marker with an id and a hash but no command bytes. The survivor could
         // not build a new record from that, so the cack is refused instead of ending in a state
         // with a command that cannot be finished.
         w.survivor().set_pending("cmd-x", H_A, testing::RECEIVED);
       },
       cack(as_is), "a pending command without its bytes cannot be recommitted"},
  });
}

TEST(Replacement, RecommitRefusals) {
  // A command in flight through the whole replacement; the recommit pieces are altered.
  const auto in_flight = [](ReplacementWorld& w, Replacement& r) {
    w.command(w.survivor(), w.pair.active_signer(), nullptr, w.source.next(w.survivor().head()));
    r = w.start("r1");
    w.import(r);
    w.commit_both(r);
  };
  const auto recommit = [](std::function<DecodedObject(const DecodedObject&)> change,
                           bool survivor_key = true) {
    // Builds a good recommit first and applies the change last, so a change can undo part of it.
    // The old profile case does this by setting pair_generation back from 2 to 1.
    return [change, survivor_key](ReplacementWorld& w, Replacement& r) {
      PermStore& s = w.survivor();
      const StoredInflight flight = *s.inflight();
      const DecodedObject old = chain::decode(flight.record_canonical);
      // Just generation and epoch move to the current profile; seq, links, receipt time and state
      // hash come from the record in flight. The table stays the same too, since the command has
      // the same effect under the new profile.
      DecodedObject record = with_field(
          with_field(old, "pair_generation", s.state()->pair_generation), "epoch", s.state()->epoch);
      record = change(record);
      const SoftwareRecordSigner& signer = survivor_key ? w.pair.active_signer() : w.new_signer;
      s.commit_replacement_cack("r1", r.cack.object, r.cack.sig,
                                Recommit{record, signer.sign(record.canonical()), flight.table});
    };
  };
  const auto same = [](const DecodedObject& d) { return d; };
  expect_refusals({
      {"no recommit", in_flight,
       [](ReplacementWorld& w, Replacement& r) {
         // The reverse of the refusal above for a recommit with nothing in flight: here a command
         // is pending and the recommit is missing.
         w.survivor().commit_replacement_cack("r1", r.cack.object, r.cack.sig, std::nullopt);
       },
       "a recommit is required exactly when a command is pending"},
      {"old profile", in_flight,
       recommit([](const DecodedObject& d) { return with_field(d, "pair_generation", "1"); }),
       "recommit record is not the pending command on the current profile"},
      {"another seq", in_flight,
       recommit([](const DecodedObject& d) { return with_field(d, "seq", "9"); }),
       "recommit record is not the pending command on the current profile"},
      {"another received_at", in_flight,
       recommit([](const DecodedObject& d) {
         // The command was received once. A later time would make this a different record for the
         // same command, even though it is signed by the right key.
         return with_field(d, "received_at", "2025-01-09T00:00:00Z");
       }),
       "recommit record is not the pending command on the current profile"},
      {"another state_hash", in_flight,
       recommit([](const DecodedObject& d) { return with_field(d, "state_hash", H_A); }),
       "recommit record is not the pending command on the current profile"},
      {"signed by the new CA", in_flight, recommit(same, false),
       "recommit record signature is bad"},
  });
}

TEST(Replacement, NewCaCommitRefusals) {
  const auto survivor_committed = [](ReplacementWorld& w, Replacement& r) {
    r = w.start("r1");
    w.import(r);
    w.commit_both(r);
  };
  // Stops with the new CA still PREPARED and makes the commit, the profile and the cack by hand,
  // since commit_both would already have committed them. The survivor has not committed here, and
  // the new CA's store does not depend on that.
  const auto prepared = [](ReplacementWorld& w, Replacement& r) {
    r = w.start("r1");
    w.import(r);
    r.commit = w.commit_ctl1(r.id, r.prepare.object, r.ready.object);
    r.new_profile = profile_from_ctl1(r.commit.object, testing::DEPLOYMENT);
    r.cack = resign(w.new_signer, make_ctlcack(testing::DEPLOYMENT, r.id, r.commit.object.hash(),
                                               testing::NEW_CA, pair_keys().other.fp,
                                               r.new_profile->hash()));
  };
  // Alters the pieces in place in r. That cannot leak into another case because expect_refusals
  // makes a new Replacement for each one.
  const auto commit_new = [](std::function<void(ReplacementWorld&, Replacement&)> change) {
    return [change](ReplacementWorld& w, Replacement& r) {
      change(w, r);
      w.fresh().commit_replacement_commit_new(r.commit.object, r.commit.sig, r.cack.object,
                                              r.cack.sig, *r.new_profile);
    };
  };
  // Derives the profile and the cack again from an altered commit object, so they agree with it
  // and the commit's own field is left as the fault.
  const auto recack = [](ReplacementWorld& w, Replacement& r) {
    r.new_profile = profile_from_ctl1(r.commit.object, testing::DEPLOYMENT);
    r.cack = resign(w.new_signer, make_ctlcack(testing::DEPLOYMENT, r.id, r.commit.object.hash(),
                                               testing::NEW_CA, pair_keys().other.fp,
                                               r.new_profile->hash()));
  };
  expect_refusals({
      {"committed twice", survivor_committed, commit_new([](ReplacementWorld&, Replacement&) {}),
       "commit needs a PREPARED store"},
      {"prepare_hash", prepared,
       commit_new([&](ReplacementWorld& w, Replacement& r) {
         r.commit = resign_root(with_field(r.commit.object, "prepare_hash", H_A));
         recack(w, r);
       }),
       "commit prepare_hash mismatch"},
      {"prev_profile_hash", prepared,
       commit_new([&](ReplacementWorld& w, Replacement& r) {
         r.commit = resign_root(with_field(r.commit.object, "prev_profile_hash", H_A));
         recack(w, r);
       }),
       "commit does not follow the current profile"},
      {"generation", prepared,
       commit_new([&](ReplacementWorld& w, Replacement& r) {
         // The prepare was made for generation 2. The commit for 3 is consistent with its profile
         // and cack, so it is refused because it is not the step that was prepared.
         r.commit = resign_root(with_field(r.commit.object, "pair_generation", "3"));
         recack(w, r);
       }),
       "commit profile is not the prepared generation/epoch"},
      {"ctlcack1 of another commit", prepared,
       commit_new([](ReplacementWorld& w, Replacement& r) {
         r.cack = resign(w.new_signer, with_field(r.cack.object, "commit_hash", H_A));
       }),
       "ctlcack1 does not match the commit"},
      {"ctlcack1 signed by the survivor", prepared,
       commit_new([](ReplacementWorld& w, Replacement& r) {
         r.cack = resign(w.pair.active_signer(), r.cack.object);
       }),
       "ctlcack1 signature: bad_signature"},
  });
}

TEST(Replacement, ImportRefusals) {
  // Fetches and verifies the snapshot but does not import it, so the new store is still empty when
  // the case runs. The ready is made from the verified manifest and table, as a real new CA would
  // make it.
  const auto verified = [](ReplacementWorld& w, Replacement& r) {
    r = w.start("r1");
    SnapshotResponder responder(w.survivor());
    LocalSnapshotPort port(responder);
    r.bundle = testing::fetch_bundle(port, "r1", r.prepare.object.hash());
    r.verified = verify_snapshot(*r.bundle, r.prepare.object, r.prepare.sig, pair_keys().root.fp,
                                 pair_keys().other.pub);
    r.ready = resign(w.new_signer,
                     make_ctlready(testing::DEPLOYMENT, "r1", r.prepare.object.hash(),
                                   r.verified->manifest.hash(), r.verified->table.state_hash(),
                                   testing::NEW_CA, pair_keys().other.fp));
  };
  struct Inputs {
    // The import arguments that a case may change. The bundle, the table and the profile hashes
    // are handed over as verified.
    Signed prepare, ready;
    // What the new CA knows from its own side: the fingerprint of its pinned root and its own
    // public key. The prepare is held against both, so a snapshot meant for another root or
    // another CA is not taken in.
    std::string root, own;
  };
  const auto import = [](std::function<void(ReplacementWorld&, Inputs&)> change,
                         bool into_survivor = false) {
    return [change, into_survivor](ReplacementWorld& w, Replacement& r) {
      Inputs in{r.prepare, r.ready, pair_keys().root.fp, pair_keys().other.pub};
      change(w, in);
      // The survivor's store already has a chain, which makes it the target for the case that must
      // fail because the store is not empty.
      PermStore& store = into_survivor ? w.survivor() : w.fresh();
      store.commit_snapshot_import(*r.bundle, in.prepare.object, in.prepare.sig, in.ready.object,
                                   in.ready.sig, r.verified->table,
                                   r.verified->profile_ctl1_hashes, in.root, in.own);
    };
  };
  const auto as_is = [](ReplacementWorld&, Inputs&) {};
  expect_refusals({
      {"store not empty", verified, import(as_is, true), "store is not empty"},
      {"not a prepare", verified,
       import([](ReplacementWorld&, Inputs& in) { in.prepare = in.ready; }),
       "import needs a replace.prepare"},
      {"no ready", verified, import([](ReplacementWorld&, Inputs& in) { in.ready = in.prepare; }),
       "ctlready1 is required"},
      {"ready state_hash", verified,
       import([](ReplacementWorld& w, Inputs& in) {
         // Signed again by the new CA. The store compares the ready with the bundle itself, so a
         // good signature does not help a ready that describes another state.
         in.ready = resign(w.new_signer, with_field(in.ready.object, "state_hash", H_A));
       }),
       "ctlready1 state_hash mismatch"},
      {"ready manifest_hash", verified,
       import([](ReplacementWorld& w, Inputs& in) {
         in.ready = resign(w.new_signer, with_field(in.ready.object, "manifest_hash", H_A));
       }),
       "ctlready1 manifest_hash mismatch"},
      {"another root", verified,
       import([](ReplacementWorld&, Inputs& in) { in.root = pair_keys().other.fp; }),
       "prepare is not for the pinned root"},
      {"another own key", verified,
       import([](ReplacementWorld&, Inputs& in) { in.own = pair_keys().active.pub; }),
       "prepare does not name this CA's key"},
      {"ready of another CA id", verified,
       import([](ReplacementWorld& w, Inputs& in) {
         // Both hashes and the signature are right. The wrong id is found by comparing the ready
         // with the one that this prepare and snapshot lead to.
         in.ready = resign(w.new_signer, with_field(in.ready.object, "new_ca_id", "ca-x"));
       }),
       "ctlready1 is not what this prepare and snapshot produce"},
      {"ready signed by the survivor", verified,
       import([](ReplacementWorld& w, Inputs& in) {
         in.ready = resign(w.pair.active_signer(), in.ready.object);
       }),
       "ctlready1 signature: bad_signature"},
  });
}

TEST(Replacement, ActivationRefusals) {
  const auto activate = [](std::string epoch, std::string ca_id = "ca-standby",
                           const testing::Key* key = nullptr,
                           std::function<void(Signed&, Signed&)> change = {}) {
    // Copies its arguments, since it runs after the maker has returned. key is copied as a
    // pointer, so the key it points to must outlive the function. The signer is the standby's own
    // in every case made here; key and ca_id set what the ctl1 names as active.
    return [=](ReplacementWorld& w, Replacement&) {
      PermStore& store = w.pair.standby_store();
      auto [ctl1, reply] = w.activation(store, w.pair.standby_signer(),
                                        key ? *key : pair_keys().standby, ca_id, epoch);
      // An empty change means the pieces go in as made, and the fault then lies in epoch, ca_id or
      // key. Otherwise both pieces can be altered after they were built to match.
      if (change) change(ctl1, reply);
      store.commit_activation(ctl1.object, ctl1.sig, reply.object, reply.sig);
    };
  };
  expect_refusals({
      {"reply of another kind", no_arrangement,
       activate("2", "ca-standby", nullptr,
                [](Signed& ctl1, Signed& reply) {
                  // The old signature is kept and no longer fits the altered reply. The expected
                  // message still names the kind, so the kind is looked at before the signature.
                  reply = Signed{with_field(reply.object, "kind", "replace.begin"), reply.sig};
                  (void)ctl1;
                }),
       "activation needs a ctlr1 kind=activate"},
      {"on the active CA", no_arrangement,
       [](ReplacementWorld& w, Replacement&) {
         auto [ctl1, reply] = w.activation(w.survivor(), w.pair.active_signer(),
                                           pair_keys().active, "ca-active", "2");
         w.survivor().commit_activation(ctl1.object, ctl1.sig, reply.object, reply.sig);
       },
       "activation is only accepted on a standby"},
      {"restart lock",
       [](ReplacementWorld& w, Replacement&) { w.pair.standby_store().set_restart_lock(true); },
       activate("2"), "activation is refused while the restart lock is set"},
      {"prev_profile_hash", no_arrangement,
       activate("2", "ca-standby", nullptr,
                [](Signed& ctl1, Signed&) {
                  // The root signs the altered object, but the reply still answers the unaltered
                  // one. The link to the current profile is therefore expected to be checked
                  // before the reply is matched.
                  ctl1 = resign_root(with_field(ctl1.object, "prev_profile_hash", H_A));
                }),
       "activation prev_profile_hash is not the current profile"},
      {"epoch skips a number", no_arrangement, activate("3"), "activation epoch is not current + 1"},
      {"another CA named", no_arrangement, activate("2", "ca-active"),
       "activation does not name this CA as active"},
      {"another key named", no_arrangement, activate("2", "ca-standby", &pair_keys().other),
       "activation active key is not this CA's key"},
      {"reply for another profile", no_arrangement,
       activate("2", "ca-standby", nullptr,
                [](Signed&, Signed& reply) {
                  // The reply must name the profile that the activation makes. Its old signature
                  // no longer fits either, but the expected message is about the content, which is
                  // compared first.
                  reply = Signed{with_field(reply.object, "profile_hash", H_A), reply.sig};
                }),
       "activation ctlr1 does not match the object, state and head"},
  });
}

}  // namespace
}  // namespace ca_service::chain
