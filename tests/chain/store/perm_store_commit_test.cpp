// Every check of the three chain commits, one broken piece at a time: each is refused with its
// own message and leaves the file exactly as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ca_service/core/sqlite.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/control/genesis_reply.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/chain_pair.h"
#include "support/chain/next_commit.h"
#include "support/chain/store_files.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::ThrowsMessage;
using chain::DecodedObject;
using chain::Table;
using testing::with_field;

// Has the 64-character length by which the helpers below recognise a hash field, so it can replace
// a hash without breaking the format.
const std::string H_A(64, 'a');

// "<prefix> <field> is '<actual>', expected '<expected>'"
// The record fields the commits compare, in their check order.
constexpr const char* RECORD_FIELDS[] = {"deployment_id", "pair_generation", "epoch",
                                         "prev_hash",     "cmd_id",          "cmd_kind",
                                         "cmd_hash",      "state_hash",      "active_ca_id",
                                         "active_record_fp"};

// A well-formed value for `field` of record `r` that differs from the one it holds.
std::string other_record_value(const DecodedObject& r, std::string_view field) {
  if (field == "cmd_kind") return "devenroll1";
  if (field == "pair_generation" || field == "epoch") return "7";
  return r.get(field).size() == 64 ? H_A : "x-other";
}

// Builds the exact text, as ThrowsMessage compares the whole message. For example, ("genesis
// record", "seq", "2", "1") gives "genesis record seq is '2', expected '1'".
std::string field_mismatch(std::string_view prefix, std::string_view field, std::string_view actual,
                     std::string_view expected) {
  return std::string(prefix) + " " + std::string(field) + " is '" + std::string(actual) +
         "', expected '" + std::string(expected) + "'";
}

// A pair after genesis and two commands, and the pieces of the third.
class CommitChecks : public ::testing::Test {
 protected:
  // Genesis is seq 1 and the two commands are 2 and 3, so the next record must be seq 4. The
  // literal seq values in the cases below rest on this count.
  CommitChecks() : pair_(dir_.path()) {
    pair_.genesis();
    pair_.commit(source_.next(pair_.active().head()));
    pair_.commit(source_.next(pair_.active().head()));
  }

  // Runs `commit`, expects `message` from it, and that neither file changed.
  template <class Error = ValueError>
  void expect_refused(const std::function<void()>& commit, const std::string& message,
                      const std::string& label) {
    const std::string active = testing::dump(dir_ / "active.db");
    const std::string standby = testing::dump(dir_ / "standby.db");
    EXPECT_THAT(commit, ThrowsMessage<Error>(message)) << label;
    EXPECT_EQ(testing::dump(dir_ / "active.db"), active) << label;
    EXPECT_EQ(testing::dump(dir_ / "standby.db"), standby) << label;
  }

  ca_service::testing::TempDir dir_;
  testing::ChainPair pair_;
  testing::CommandSource source_;
};

// The pieces of a command commit, each replaceable.
struct Pieces {
  DecodedObject record;
  DecodedObject command;
  DecodedObject ack;
  DecodedObject receipt;
  Table table;
};

TEST_F(CommitChecks, CommandCommitRefusesEachMismatchWithItsMessage) {
  const testing::NextCommit next = testing::next_commit(pair_, source_);
  // The untouched set passes each check, so one changed piece is the single cause of a refusal.
  const Pieces good{next.record, next.command.obj(), next.ack.object(), next.receipt, next.table};
  const DecodedObject& r = next.record;
  const DecodedObject& k = next.receipt;
  struct Case {
    std::string label;
    std::function<void(Pieces&)> change;
    std::string message;
  };
  // The stored head is seq 3. A record with seq 5 skips one and a record with seq 3 repeats the
  // head; both get the same message, as only seq 4 follows. The ACK cases each change one field
  // that ties the ACK to the command or the record.
  std::vector<Case> cases = {
      {"seq two ahead", [&](Pieces& p) { p.record = with_field(r, "seq", "5"); },
       "record seq does not follow the stored head"},
      {"seq at head", [&](Pieces& p) { p.record = with_field(r, "seq", "3"); },
       "record seq does not follow the stored head"},
      {"ACK tag", [&](Pieces& p) { p.ack = k; }, "accepted ACK must be permack1"},
      {"ACK cmd_id", [&](Pieces& p) { p.ack = with_field(p.ack, "cmd_id", "other"); },
       "ACK cmd_id does not match the command"},
      {"ACK cmd_hash", [&](Pieces& p) { p.ack = with_field(p.ack, "cmd_hash", H_A); },
       "ACK cmd_hash does not match the command"},
      {"ACK new_seq", [&](Pieces& p) { p.ack = with_field(p.ack, "new_seq", "9"); },
       "ACK new_seq does not match the record"},
      {"ACK new_hash", [&](Pieces& p) { p.ack = with_field(p.ack, "new_hash", H_A); },
       "ACK new_hash does not match the record"},
      {"ACK state_hash", [&](Pieces& p) { p.ack = with_field(p.ack, "state_hash", H_A); },
       "ACK state_hash does not match the record"},
      {"receipt tag", [&](Pieces& p) { p.receipt = p.ack; }, "accepted receipt must be permrcpt1"},
  };
  // Each record field against the stored state and the command, in check order.
  for (const char* field : RECORD_FIELDS) {
    const std::string value = other_record_value(r, field);
    // `field` and `value` are captured by copy because they end with each turn of the loop, while
    // the closures run later. `r` lives as long as the test and can stay a reference.
    cases.push_back({std::string("record ") + field,
                     [&, field, value](Pieces& p) { p.record = with_field(r, field, value); },
                     field_mismatch("record", field, value, r.get(field))});
  }
  // Each receipt field, reissued included.
  for (const auto& [field, current] : k.fields()) {
    const std::string name(field);
    // Picks a value of the right form by name first and by length last: reissued becomes "1", the
    // seq, generation and epoch fields become "7", a 64-character value becomes H_A and the rest
    // "x-other". A new numeric field whose name fits none of these would wrongly get "x-other".
    std::string value = name == "reissued" ? "1"
                        : name == "seq" || name.ends_with("generation") || name.ends_with("epoch")
                            ? "7"
                        : current.size() == 64 ? H_A
                                               : "x-other";
    cases.push_back({"receipt " + name,
                     [&, name, value](Pieces& p) { p.receipt = with_field(k, name, value); },
                     field_mismatch("receipt", name, value, current)});
  }

  for (const Case& c : cases) {
    // A fresh copy for each case, so changes do not add up from one case to the next.
    Pieces p = good;
    c.change(p);
    expect_refused(
        [&] {
          pair_.active().commit_command(p.record, next.record_sig, p.command,
                                        next.command.signatures(), p.ack, next.ack.sig(),
                                        p.receipt, next.receipt_sig, p.table);
        },
        c.message, c.label);
  }
  // A table other than the one the record names is the record's state_hash mismatch.
  Table other = next.table;
  // Dropping the row of the new command gives the table another state_hash while the record stays
  // valid. In the message the record's hash is the actual value and the hash computed from the
  // table the expected one.
  other.remove("row.cmd", {next.command.cmd_id()});
  expect_refused(
      [&] {
        pair_.active().commit_command(next.record, next.record_sig, next.command.obj(),
                                      next.command.signatures(), next.ack.object(),
                                      next.ack.sig(), next.receipt, next.receipt_sig, other);
      },
      field_mismatch("record", "state_hash", next.record.get("state_hash"), other.state_hash()), "table");
}

TEST_F(CommitChecks, CommandCommitOfAReusedCmdIdIsAConstraintErrorAndWritesNothing) {
  // The store does not run the command check; its UNIQUE cmd_id still keeps one record per id.
  testing::NextCommit next = testing::next_commit(pair_, source_);
  // Seq 2 is the first command after genesis, so its id is already taken in the store.
  const std::string reused = pair_.active().command(2).get("cmd_id");
  const DecodedObject command = with_field(next.command.obj(), "cmd_id", reused);
  // The new id changes the command's hash, so the record needs both the id and the new cmd_hash.
  // With only one of them updated, the commit would stop at a field mismatch and not reach the
  // UNIQUE constraint.
  const DecodedObject record = with_field(
      with_field(next.record, "cmd_id", reused), "cmd_hash", command.hash());
  // The ACK and the receipt are made from the finished record, as both are compared with it. The
  // table can stay, since the record's state_hash was not touched.
  const AckObject ack = testing::standby_ack(pair_, record);
  const DecodedObject receipt = testing::make_receipt(*pair_.active().state(), record);
  // Here the database refuses during the write and not a check ahead of it. The unchanged dumps
  // show that nothing of the started commit remains.
  expect_refused<core::SqliteError>(
      [&] {
        pair_.active().commit_command(record, next.record_sig, command, next.command.signatures(),
                                      ack.object(), ack.sig(), receipt, next.receipt_sig,
                                      next.table);
      },
      "UNIQUE constraint failed: perm_record.cmd_id", "reused cmd_id");
}

// The standby's commit takes no receipt and puts "standby" in front of its messages. Its ACK
// mismatches name the actual and the expected value, unlike those of the command commit, which
// only say what does not match.
TEST_F(CommitChecks, StandbyCommitRefusesEachMismatchWithItsMessage) {
  const testing::NextCommit next = testing::next_commit(pair_, source_);
  const Pieces good{next.record, next.command.obj(), next.ack.object(), next.receipt, next.table};
  const DecodedObject& r = next.record;
  const DecodedObject& a = next.ack.object();
  struct Case {
    std::string label;
    std::function<void(Pieces&)> change;
    std::string message;
  };
  // The standby store is also at seq 3, so seq 5 is again one too far.
  std::vector<Case> cases = {
      {"seq two ahead", [&](Pieces& p) { p.record = with_field(r, "seq", "5"); },
       "standby record seq does not follow the stored head"},
      {"ACK tag", [&](Pieces& p) { p.ack = next.receipt; }, "standby ACK must be permack1"},
  };
  for (const char* field : RECORD_FIELDS) {
    const std::string value = other_record_value(r, field);
    cases.push_back({std::string("record ") + field,
                     [&, field, value](Pieces& p) { p.record = with_field(r, field, value); },
                     field_mismatch("standby record", field, value, r.get(field))});
  }
  // Each field of the ACK gets a case, also those like epoch and pair_generation that the
  // hand-written ACK cases of the command commit leave out.
  for (const auto& [field, current] : a.fields()) {
    const std::string name(field);
    // The numeric fields are told by name, as their values cannot be told from other short text by
    // length. A hash is recognised by its 64 characters.
    std::string value = name == "new_seq" || name == "pair_generation" || name == "epoch" ? "7"
                        : current.size() == 64                                             ? H_A
                                                                                           : "x-other";
    cases.push_back({"ACK " + name,
                     [&, name, value](Pieces& p) { p.ack = with_field(a, name, value); },
                     field_mismatch("standby ACK", name, value, current)});
  }
  for (const Case& c : cases) {
    Pieces p = good;
    c.change(p);
    expect_refused(
        [&] {
          // Goes to the pair's standby store; the same call on the active store is refused for its
          // state further down.
          pair_.standby_store().commit_standby(p.record, next.record_sig, p.command,
                                               next.command.signatures(), p.ack, next.ack.sig(),
                                               p.table);
        },
        c.message, c.label);
  }

  // Only a standby takes a standby commit; an empty store has nothing to extend.
  expect_refused(
      [&] {
        pair_.active().commit_standby(next.record, next.record_sig, next.command.obj(),
                                      next.command.signatures(), next.ack.object(),
                                      next.ack.sig(), next.table);
      },
      "standby write requires ca_state=STANDBY", "active store");
  // A store without genesis has no state to compare with, so both kinds of commit throw
  // StoreNotInitialized, even though the pieces passed are valid.
  PermStore empty(dir_ / "empty.db");
  EXPECT_THAT(
      [&] {
        empty.commit_standby(next.record, next.record_sig, next.command.obj(),
                             next.command.signatures(), next.ack.object(), next.ack.sig(),
                             next.table);
      },
      ThrowsMessage<StoreNotInitialized>("the permission chain has no genesis"));
  EXPECT_THAT(
      [&] {
        empty.commit_command(next.record, next.record_sig, next.command.obj(),
                             next.command.signatures(), next.ack.object(), next.ack.sig(),
                             next.receipt, next.receipt_sig, next.table);
      },
      ThrowsMessage<StoreNotInitialized>("the permission chain has no genesis"));
}

TEST_F(CommitChecks, StandbyCommitCompletesOnlyTheWaitingPendingOfItsOwnCommand) {
  const testing::NextCommit next = testing::next_commit(pair_, source_);
  // Plants one waiting row in a copy of the standby store, commits the next command there and
  // returns how many waiting rows are left, as the text sqlite3 prints.
  const auto commit_with_waiting = [&](const std::string& cmd_id, const std::string& cmd_hash) {
    // A new directory for each call, so each of the three commits starts from the same store at
    // seq 3 and the fixture's own store is not advanced.
    ca_service::testing::TempDir copy;
    const auto db = copy / "standby.db";
    testing::copy_store(dir_ / "standby.db", db);
    // The row takes the hash before the id, the reverse of this lambda's parameters. Swapping them
    // would leave the row unmatched, and the first expectation below would fail.
    testing::run_sql(db, "INSERT INTO perm_waiting_pending VALUES (1, 'r1', '" + cmd_hash +
                             "', '" + cmd_id + "', '" + testing::RECEIVED + "', 'AA==', '{}')");
    {
      // The inner block closes the store before the sqlite3 process opens the file to count the
      // rows.
      PermStore standby(db);
      standby.commit_standby(next.record, next.record_sig, next.command.obj(),
                             next.command.signatures(), next.ack.object(), next.ack.sig(),
                             next.table);
      // The commit has to succeed whether or not the waiting row matches; a row of another command
      // must not hold the chain up.
      EXPECT_EQ(standby.state()->head_hash, next.record.hash());
      EXPECT_EQ(standby.state()->ca_state, "STANDBY");
    }
    return ca_service::testing::run_command(
               {"sqlite3", db.string(), "SELECT count(*) FROM perm_waiting_pending"})
        .output;
  };
  // The pair's standby store is open in this process; copies are written through their own.
  EXPECT_EQ(commit_with_waiting(next.command.cmd_id(), next.command.hash()), "0\n");
  EXPECT_EQ(commit_with_waiting(next.command.cmd_id(), H_A), "1\n");
  EXPECT_EQ(commit_with_waiting("other", next.command.hash()), "1\n");
}

// ---- genesis ----

class GenesisCommitChecks : public ::testing::Test {
 protected:
  // Builds the pieces of a genesis but commits none, so the pair's stores are still empty. Each
  // piece needs the one before it: the record comes from ctl1_, the ACK from the record and the
  // reply from the whole result.
  GenesisCommitChecks()
      : pair_(dir_.path()),
        ctl1_(testing::genesis_ctl1()),
        result_(build_genesis(ctl1_, testing::root_sign(ctl1_), pair_.active_signer(),
                              testing::RECEIVED, testing::pair_keys().root.fp)),
        ack_(testing::standby_ack(pair_, result_.record)),
        reply_(build_genesis_reply(result_, pair_.active_signer())) {}

  // The state an active CA has right after genesis: head at seq 1, READY, genesis_done set. The
  // values are given by position, so they must follow the field order of StoreState.
  StoreState active_state() const {
    return StoreState{result_.deployment_id,   result_.ca_id,         result_.active_record_fp,
                      result_.pair_generation, result_.epoch,         1,
                      result_.record_hash(),   result_.state_hash(),  "READY",
                      false,                   true,                  result_.profile.hash()};
  }

  // Members are initialised in this order, whatever the constructor's list says. result_ must stay
  // below pair_ and ctl1_, and ack_ and reply_ below result_, or they would be built from objects
  // that do not exist yet.
  ca_service::testing::TempDir dir_;
  testing::ChainPair pair_;
  DecodedObject ctl1_;
  GenesisResult result_;
  AckObject ack_;
  std::pair<DecodedObject, Bytes> reply_;
};

// Unlike the pieces of a command commit, these include the profile and the state, which a genesis
// brings along instead of finding them in the store. The reply is optional because only an active
// genesis carries one.
struct GenesisPieces {
  DecodedObject record;
  DecodedObject command;
  DecodedObject profile;
  Table table;
  StoreState state;
  DecodedObject ack;
  std::optional<SignedObject> reply;
};

TEST_F(GenesisCommitChecks, RefusesEachMismatchWithItsMessageBeforeLookingAtTheStore) {
  const GenesisPieces good{result_.record, ctl1_,       result_.profile,
                           result_.table,  active_state(), ack_.object(),
                           SignedObject{reply_.first, reply_.second}};
  const DecodedObject& r = result_.record;
  const std::string standby_fp = pair_.standby_signer().fingerprint();
  struct Case {
    std::string label;
    std::function<void(GenesisPieces&)> change;
    std::string message;
  };
  // Some cases change the record and others the state it is compared with. "record deployment"
  // changes the state, so the message gives the record's "dep1" as actual and the state's "dep9"
  // as expected.
  std::vector<Case> cases = {
      {"record tag", [&](GenesisPieces& p) { p.record = p.profile; }, "genesis record must be permrec1"},
      {"command kind", [&](GenesisPieces& p) { p.command = r; },
       "genesis command must be ctl1 kind=genesis"},
      {"profile tag", [&](GenesisPieces& p) { p.profile = r; }, "genesis profile must be pairprof1"},
      {"ACK tag", [&](GenesisPieces& p) { p.ack = r; }, "genesis ACK must be permack1"},
      {"state seq", [&](GenesisPieces& p) { p.state.head_seq = 2; }, "genesis state must be seq 1"},
      {"genesis_done", [&](GenesisPieces& p) { p.state.genesis_done = false; },
       "genesis_done must be set after the standby ACK"},
      {"ca_state", [&](GenesisPieces& p) { p.state.ca_state = "ACTIVE"; },
       "unknown CA state 'ACTIVE'"},
      {"table", [&](GenesisPieces& p) { p.table = Table(); },
       "genesis table does not match the state_hash"},
      {"head", [&](GenesisPieces& p) { p.state.head_hash = H_A; },
       "genesis record hash does not match the head"},
      {"profile hash", [&](GenesisPieces& p) { p.state.profile_hash = H_A; },
       "genesis profile hash does not match the state"},
      {"ca_id", [&](GenesisPieces& p) { p.state.ca_id = "ca-x"; },
       "genesis state ca_id is not in the pair profile"},
      {"record key", [&](GenesisPieces& p) { p.state.ca_record_fp = H_A; },
       "genesis state record key is not in the pair profile"},
      {"record seq",
       [&](GenesisPieces& p) {
         // A changed record has a new hash, so the state's head must follow it. Otherwise the
         // commit would stop at "genesis record hash does not match the head" and the seq would
         // not be compared.
         p.record = with_field(r, "seq", "2");
         p.state.head_hash = p.record.hash();
       },
       field_mismatch("genesis record", "seq", "2", "1")},
      {"record deployment",
       [&](GenesisPieces& p) { p.state.deployment_id = "dep9"; },
       field_mismatch("genesis record", "deployment_id", "dep1", "dep9")},
      {"record cmd_hash",
       [&](GenesisPieces& p) {
         // The head follows the changed record here too, so that the cmd_hash comparison is the
         // check that fails.
         p.record = with_field(r, "cmd_hash", H_A);
         p.state.head_hash = p.record.hash();
       },
       field_mismatch("genesis record", "cmd_hash", H_A, ctl1_.hash())},
      {"active without reply", [&](GenesisPieces& p) { p.reply.reset(); },
       "an active genesis requires its signed ctlr1"},
      {"standby with reply",
       [&](GenesisPieces& p) {
         // Id and key change together, so the state describes the profile's standby and passes
         // both profile checks. What is left to refuse is the reply that the valid set still
         // carries.
         p.state.ca_id = "ca-standby";
         p.state.ca_record_fp = standby_fp;
       },
       "a standby genesis may not carry a ctlr1"},
      {"reply tag", [&](GenesisPieces& p) { p.reply->object = r; }, "genesis control reply must be ctlr1"},
      {"reply bytes",
       [&](GenesisPieces& p) { p.reply->object = with_field(reply_.first, "hash", H_A); },
       "genesis ctlr1 does not match the stored genesis"},
      {"reply signed by the standby",
       [&](GenesisPieces& p) { p.reply->sig = pair_.standby_signer().sign(reply_.first.canonical()); },
       "genesis ctlr1 signature: bad_signature"},
  };
  // The store is empty throughout, so these refusals cannot come from a genesis already being
  // there.
  for (const Case& c : cases) {
    GenesisPieces p = good;
    c.change(p);
    const std::string before = testing::dump(dir_ / "active.db");
    EXPECT_THAT(
        [&] {
          // The signatures of record, command and ACK stay the original ones; only the reply
          // brings its own, which lets its cases change object and signature separately.
          pair_.active().commit_genesis(p.record, result_.record_sig, p.command,
                                        {{"sig", result_.ctl1_sig}}, p.profile, p.table, p.state,
                                        p.ack, ack_.sig(), p.reply);
        },
        ThrowsMessage<ValueError>(c.message))
        << c.label;
    EXPECT_EQ(testing::dump(dir_ / "active.db"), before) << c.label;
  }
}

TEST_F(GenesisCommitChecks, WritesEverythingOnceAndRefusesASecondGenesisOnlyAfterTheObjectChecks) {
  PermStore& store = pair_.active();
  // Only the record and the reply vary between calls. The other arguments stay valid, so the later
  // refusals can be put down to the store or to the changed record.
  const auto commit = [&](const DecodedObject& record, const std::optional<SignedObject>& reply) {
    store.commit_genesis(record, result_.record_sig, ctl1_, {{"sig", result_.ctl1_sig}},
                         result_.profile, result_.table, active_state(), ack_.object(), ack_.sig(),
                         reply);
  };
  const SignedObject reply{reply_.first, reply_.second};
  commit(result_.record, reply);

  EXPECT_EQ(store.state()->ca_state, "READY");
  EXPECT_EQ(store.record(1).canonical(), result_.record.canonical());
  EXPECT_EQ(store.record(1).sig, result_.record_sig);
  EXPECT_EQ(store.command(1).signatures.at("sig"), result_.ctl1_sig);
  EXPECT_EQ(store.ack(1)->sig, ack_.sig());
  EXPECT_EQ(store.table().state_hash(), result_.state_hash());
  EXPECT_EQ(store.profile().canonical(), result_.profile.canonical());
  EXPECT_EQ(store.profile_for("1", "1").canonical(), result_.profile.canonical());
  EXPECT_EQ(store.control_reply(ctl1_.get("control_id"))->object.canonical(), reply_.first.canonical());
  // One genesis leaves two entries, the command first and then the reply. Both are also found
  // under the control_id of the command.
  ASSERT_EQ(store.entries().size(), 2u);
  EXPECT_EQ(store.entries()[0].kind, "ctl1");
  EXPECT_EQ(store.entries()[0].hash, ctl1_.hash());
  EXPECT_EQ(store.entries()[1].kind, "reply");
  EXPECT_EQ(store.entries()[1].hash, reply_.first.hash());
  EXPECT_EQ(store.control_objects(ctl1_.get("control_id")).size(), 2u);

  const std::string before = testing::dump(dir_ / "active.db");
  // Even the very same genesis is refused a second time. A repeat is not an accepted no-op at this
  // level, unlike in the standby's ack().
  EXPECT_THAT([&] { commit(result_.record, reply); },
              ThrowsMessage<StoreAlreadyInitialized>("the permission chain already has a genesis"));
  // The new prev_hash changes the record's hash, so it no longer fits the state's head. Getting
  // this message although a genesis is stored shows that the objects are checked before the store.
  const DecodedObject wrong = with_field(result_.record, "prev_hash", H_A);
  EXPECT_THAT([&] { commit(wrong, reply); },
              ThrowsMessage<ValueError>("genesis record hash does not match the head"));
  EXPECT_EQ(testing::dump(dir_ / "active.db"), before);
}

TEST(GenesisReply, IsTheStoredCtlr1OfTheGenesis) {
  // Each hash argument is a different letter, so that mixed-up positions would show. The order
  // does change: the fourth argument, the "b" hash, ends up as the tenth value, behind the "c"
  // hash that was passed after it.
  const Bytes reply = genesis_reply_canonical("dep1", "genesis-1", H_A, std::string(64, 'b'), "ca-a",
                                              std::string(64, 'c'), "1", std::string(64, 'd'));
  const DecodedObject decoded = chain::decode(reply);
  EXPECT_EQ(decoded.tag(), "ctlr1");
  const std::vector<std::string> expected = {"dep1", "genesis-1", "genesis", H_A, "", "stored", "",
                                             "ca-a", std::string(64, 'c'), std::string(64, 'b'),
                                             "1", std::string(64, 'd')};
  EXPECT_EQ(decoded.values(), expected);
}

}  // namespace
}  // namespace ca_service::chain
