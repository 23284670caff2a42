/*
 * Exercises the birth of a CA pair's chain, from pure functions up to the stores. One group of
 * tests builds the first record from a root-signed control object and decides which record an
 * acknowledgement settles on, without touching a store. The fixture group sends genesis messages
 * through control_genesis over an active and a standby store joined by a port that can fail before
 * or after the standby commits. The order it relies on is standby first, active second: a failed
 * or lost answer leaves the active store empty, and a resend then completes the genesis from what
 * the standby holds.
 */
#include "ca_service/chain/control/genesis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "ca_service/chain/control/genesis_control.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "support/chain/chain_pair.h"
#include "support/chain/store_invariants.h"
#include "core/log_capture.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using chain::DecodedObject;
using testing::genesis_ctl1;
using testing::pair_keys;
using testing::root_sign;

const std::string& ROOT_FP() { return pair_keys().root.fp; }

// Each case breaks one rule while keeping its other inputs plausible, so the expected code shows
// which check fired. The first case carries a signature made over ctl1, not over its own object,
// yet expects bad_format: the kind is judged before the signature.
TEST(BuildGenesisParts, RefusesWithTheCodeOfTheFirstBrokenRule) {
  const DecodedObject ctl1 = genesis_ctl1();
  const Bytes sig = root_sign(ctl1);
  const DecodedObject other_root = genesis_ctl1("genesis-1", &pair_keys().other);
  struct Case {
    std::string name;
    DecodedObject object;
    chain::SignatureInput sig;
    // Intake time as text; the case that drops the T and Z from the timestamp must be refused, not
    // normalised.
    std::string received_at;
    std::string code;
    // Matched as a substring, so a case can give only the stable prefix, as "genesis signature: "
    // does, and leave the detail after it free.
    std::string message;
  };
  // The last two cases are a pair. "another root" is correctly signed by the root it names, so
  // only the comparison with the pinned fingerprint can refuse it; "forged signature" names the
  // pinned root but is signed with another key, so only the signature check can.
  const Case cases[] = {
      {"not a genesis",
       chain::decode(chain::encode("row.root", std::vector<std::string>{ROOT_FP(), pair_keys().root.pub})),
       sig, testing::RECEIVED, "bad_format", "genesis requires ctl1 kind=genesis"},
      {"intake time", ctl1, sig, "2025-01-02 00:00:00", "bad_format", "timestamp must be"},
      {"signature text", ctl1, std::string("AAA"), testing::RECEIVED, "bad_format",
       "genesis signature: "},
      {"another root", other_root, root_sign(other_root, &pair_keys().other), testing::RECEIVED,
       "identity_mismatch", "genesis root is not the pinned root"},
      {"forged signature", ctl1, root_sign(ctl1, &pair_keys().other), testing::RECEIVED,
       "bad_signature", "genesis root signature: bad_signature"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { build_genesis_parts(c.object, c.sig, c.received_at, ROOT_FP()); },
                ::testing::Throws<GenesisError>(::testing::AllOf(
                    ::testing::Property(&GenesisError::code, c.code),
                    ::testing::Property(&GenesisError::what, HasSubstr(c.message)))))
        << c.name;
  }
}

TEST(BuildGenesis, DerivesTheFirstRecordAndSignsItOnlyWithTheActiveKey) {
  const DecodedObject ctl1 = genesis_ctl1();
  const SoftwareRecordSigner active = testing::signer_of(pair_keys().active);
  // The root signature goes in as base64 text here and as raw bytes in the refusal below, which
  // covers both forms the signature input takes.
  const GenesisResult r = build_genesis(ctl1, chain::b64encode(root_sign(ctl1)), active,
                                        testing::RECEIVED, ROOT_FP());
  // The first record has no predecessor, so its link is 64 zero digits in place of a hash, and
  // numbering starts at 1.
  EXPECT_EQ(r.record.get("prev_hash"), std::string(64, '0'));
  EXPECT_EQ(r.record.get("seq"), "1");
  EXPECT_EQ(r.record.get("cmd_hash"), ctl1.hash());
  EXPECT_EQ(r.table.size(), 2u);
  // The expected hash comes from a table built separately out of the root, the control id and the
  // command hash, so the record is tied to the genesis inputs and not merely to the table returned
  // beside it.
  EXPECT_EQ(r.record.get("state_hash"),
            chain::Table::for_genesis(ROOT_FP(), pair_keys().root.pub, "genesis-1", ctl1.hash())
                .state_hash());
  EXPECT_EQ(r.profile.get("standby_record_pub"), pair_keys().standby.pub);
  // An empty optional means the signature verified; a failure would carry a value.
  EXPECT_EQ(chain::verify_with_identity(active.public_key_raw(), r.record.canonical(),
                                            r.record_sig, r.active_record_fp),
            std::nullopt);

  // This key does belong to the profile, but as the standby's. The refusal shows that the signer
  // is compared with the active entry in particular, not with the pair as a whole.
  const SoftwareRecordSigner standby = testing::signer_of(pair_keys().standby);
  EXPECT_THAT([&] { build_genesis(ctl1, root_sign(ctl1), standby, testing::RECEIVED, ROOT_FP()); },
              ::testing::Throws<GenesisError>(::testing::AllOf(
                  ::testing::Property(&GenesisError::code, "identity_mismatch"),
                  ::testing::Property(&GenesisError::what,
                                      ::testing::StrEq("profile active key fingerprint mismatch")))));
}

// A standby port that counts its requests and can fail in either way a real one fails.
class ScriptedStandby : public StandbyPort {
 public:
  // Keeps a reference, so the wrapped port must outlive this object; the fixture declares it
  // earlier for that reason.
  explicit ScriptedStandby(StandbyPort& inner) : inner_(inner) {}
  AckObject ack(const DecodedObject& record, ByteView record_sig, ByteView command,
                const Signatures& sigs) override {
    // Counted before either failure can throw, so failed requests count too: one lost answer plus
    // one good resend gives 2.
    ++calls;
    // Thrown before the inner port is called, so the standby store stays untouched. The throw
    // below comes after that call, when the standby has already committed.
    if (unreachable) throw std::runtime_error("connection refused");
    AckObject ack = inner_.ack(record, record_sig, command, sigs);
    if (answer_lost) throw std::runtime_error("no answer within 5s");
    return ack;
  }
  int calls = 0;
  bool unreachable = false;
  bool answer_lost = false;  // the standby stores, its answer comes after the wait ran out

 private:
  StandbyPort& inner_;
};

class GenesisControl : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. The directory must precede
  // the stores whose files lie in it, and stores and signers must precede the objects that refer
  // to them.
  ca_service::testing::TempDir dir;
  PermStore active{dir / "active.db"};
  PermStore standby_store{dir / "standby.db"};
  SoftwareRecordSigner active_signer = testing::signer_of(pair_keys().active);
  SoftwareRecordSigner standby_signer = testing::signer_of(pair_keys().standby);
  StandbyCA standby_ca{standby_store, standby_signer, ROOT_FP()};
  ScriptedStandby standby{standby_ca};
  IntakeLock lock;
  // The clock is fixed, so records built through this environment share one intake time; a test
  // that needs time to pass builds its own ControlEnv over the same stores and lock.
  ControlEnv env{active, active_signer, standby, [] { return std::string(testing::RECEIVED); },
                 ROOT_FP(), lock};

  ControlResult offer(const DecodedObject& ctl1, const Signatures& sigs) {
    return control_genesis(env, ctl1.canonical(), sigs);
  }
  // Signs with the pinned root whatever root the object names; a test that needs another signer
  // passes the signatures itself.
  ControlResult offer(const DecodedObject& ctl1) { return offer(ctl1, {{"sig", root_sign(ctl1)}}); }
};

TEST_F(GenesisControl, StoresOnceAndAnswersAResentGenesisWithTheSameBytes) {
  const DecodedObject ctl1 = genesis_ctl1();
  const ControlResult first = offer(ctl1);
  ASSERT_EQ(first.status(), "stored");
  // The resend is answered from what was kept the first time. The equal signature and the single
  // standby call below show that the genesis was not run again.
  const ControlResult again = offer(ctl1);
  ASSERT_EQ(again.status(), "stored");
  EXPECT_EQ(again.object()->canonical(), first.object()->canonical());
  EXPECT_EQ(*again.sig(), *first.sig());
  EXPECT_EQ(standby.calls, 1);

  const DecodedObject& reply = *first.object();
  EXPECT_EQ(reply.tag(), "ctlr1");
  EXPECT_EQ(reply.get("result"), "stored");
  EXPECT_EQ(reply.get("object_hash"), ctl1.hash());
  EXPECT_EQ(chain::verify_with_identity(active_signer.public_key_raw(), reply.canonical(),
                                            *first.sig(), active_signer.fingerprint()),
            std::nullopt);
  const StoreState state = *active.state();
  EXPECT_EQ(state.ca_state, "READY");
  EXPECT_FALSE(state.restart_lock);
  EXPECT_TRUE(state.genesis_done);
  // The reply, the active head and the standby head must name one hash: the reply may promise only
  // what both stores hold.
  EXPECT_EQ(reply.get("hash"), state.head_hash);
  EXPECT_EQ(standby_store.state()->head_hash, state.head_hash);
  EXPECT_EQ(standby_store.state()->ca_state, "STANDBY");
}

TEST_F(GenesisControl, AGenesisTheStandbyStoredAfterTheWaitRanOutIsCompletedByTheResend) {
  // Each attempt builds its record at its own intake time, so the resend offers other bytes
  // than the record the standby stored from the first.
  const char* const times[] = {"2025-01-02T00:00:00Z", "2025-01-02T00:00:07Z",
                               "2025-01-02T00:00:09Z"};
  // Indexes `times` without a bound check, so the calls below may read the clock three times in
  // total at most; a further attempt needs another entry.
  int attempt = 0;
  const ControlEnv ticking{active, active_signer, standby,
                           [&] { return std::string(times[attempt++]); }, ROOT_FP(), lock};
  const DecodedObject ctl1 = genesis_ctl1();
  const Signatures sigs{{"sig", root_sign(ctl1)}};

  standby.answer_lost = true;
  // The standby commits the record stamped :00 and then the answer is lost. The active must stay
  // empty, because it cannot know whether the standby stored anything.
  EXPECT_EQ(control_genesis(ticking, ctl1.canonical(), sigs).status(), "not_accepting");
  EXPECT_FALSE(active.state().has_value());
  ASSERT_EQ(standby_store.state()->ca_state, "STANDBY");

  standby.answer_lost = false;
  const ControlResult resent = control_genesis(ticking, ctl1.canonical(), sigs);
  ASSERT_EQ(resent.status(), "stored");
  EXPECT_EQ(active.state()->ca_state, "READY");
  testing::expect_same_chain(active, standby_store);
  // The resend offered a record stamped :07, but the active adopts the standby's :00 record
  // together with its signature. Keeping its own would leave two different first records under one
  // genesis.
  EXPECT_EQ(active.record(1).get("received_at"), times[0]);
  EXPECT_EQ(active.record(1).sig, standby_store.record(1).sig);
  EXPECT_EQ(resent.object()->get("hash"), standby_store.head().hash);

  const ControlResult third = control_genesis(ticking, ctl1.canonical(), sigs);
  EXPECT_EQ(third.object()->canonical(), resent.object()->canonical());
  // The lost attempt and the resend make two; the third message is answered without asking the
  // standby.
  EXPECT_EQ(standby.calls, 2);
}

TEST(AckedGenesis, TakesOverOnlyTheSameGenesisSignedWithTheActiveKey) {
  const DecodedObject ctl1 = genesis_ctl1();
  const Bytes sig = root_sign(ctl1);
  const SoftwareRecordSigner active = testing::signer_of(pair_keys().active);
  const SoftwareRecordSigner other = testing::signer_of(pair_keys().other);
  const SoftwareRecordSigner standby = testing::signer_of(pair_keys().standby);
  const GenesisResult offered = build_genesis(ctl1, sig, active, testing::RECEIVED, ROOT_FP());
  // Same command and key as `offered` but another intake time, so the two records differ in bytes
  // while meaning the same genesis.
  const GenesisResult earlier =
      build_genesis(ctl1, sig, active, "2025-01-01T23:59:58Z", ROOT_FP());
  const DecodedObject second = genesis_ctl1("genesis-2");
  const GenesisResult another =
      build_genesis(second, root_sign(second), active, testing::RECEIVED, ROOT_FP());
  // The acknowledgement itself is always built over `earlier`; only the attached stored record
  // varies, so a different outcome can come only from that record.
  const auto ack_with = [&](std::optional<SignedRecord> stored) {
    const AckObject plain =
        build_ack(earlier.record, "ca-standby", standby.fingerprint(), standby);
    return AckObject(plain.object(), plain.sig(), std::move(stored));
  };

  // With no stored record attached, the offered one stands.
  EXPECT_EQ(acked_genesis(offered, ack_with(std::nullopt), ROOT_FP()).record.canonical(),
            offered.record.canonical());
  const GenesisResult taken = acked_genesis(
      offered, ack_with(SignedRecord{earlier.record, earlier.record_sig}), ROOT_FP());
  EXPECT_EQ(taken.record.canonical(), earlier.record.canonical());
  EXPECT_EQ(taken.record_sig, earlier.record_sig);

  struct Case {
    std::string name;
    SignedRecord stored;
    std::string message;
  };
  // The second case is validly signed by the active key but belongs to genesis-2; the third has
  // the right bytes under a foreign signature. Content and signature must therefore both be
  // checked before a record is taken over.
  const Case cases[] = {
      {"not a record", {ctl1, sig}, "is not a genesis permrec1"},
      {"another genesis", {another.record, another.record_sig}, "is not this genesis"},
      {"not signed by this CA",
       {earlier.record, other.sign(earlier.record.canonical())},
       "stored genesis record signature: bad_signature"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { acked_genesis(offered, ack_with(c.stored), ROOT_FP()); },
                ::testing::Throws<AckError>(
                    ::testing::AllOf(::testing::Property(&AckError::field, "record"),
                                     ::testing::Property(&AckError::what, HasSubstr(c.message)))))
        << c.name;
  }
}

TEST_F(GenesisControl, TwoGenesisMessagesAtOnceReachTheStandbyOnce) {
  const DecodedObject ctl1 = genesis_ctl1();
  // Each thread fills only its own slot, so the slots need no lock.
  std::optional<ControlResult> results[2];
  {
    // Both threads join at the closing brace of this block, so the results and the plain int call
    // counter are read only after the writers have ended.
    std::jthread a([&] { results[0] = offer(ctl1); });
    std::jthread b([&] { results[1] = offer(ctl1); });
  }
  ASSERT_EQ(results[0]->status(), "stored");
  ASSERT_EQ(results[1]->status(), "stored");
  EXPECT_EQ(results[0]->object()->canonical(), results[1]->object()->canonical());
  EXPECT_EQ(*results[0]->sig(), *results[1]->sig());
  EXPECT_EQ(standby.calls, 1);
}

TEST_F(GenesisControl, RejectsAnotherGenesisWithASignedCode) {
  ASSERT_EQ(offer(genesis_ctl1()).status(), "stored");
  const StoreState state = *active.state();
  // Same control id, other bytes (the active CA names itself with a new SSH key fingerprint).
  std::vector<std::string> values = genesis_ctl1().values();
  // The control id stays genesis-1 while the object hash changes, which sets this apart from a
  // resend.
  values[10] = std::string(64, 'c');
  const DecodedObject changed = chain::decode(chain::encode("ctl1", values));
  struct Case {
    DecodedObject ctl1;
    std::string code;
  };
  // A new control id meets a CA that already has its genesis: wrong_state. A used id with
  // different bytes gives already_closed. Both objects are signed by the pinned root, so the
  // refusal rests on the store, not on the signature.
  const Case cases[] = {{genesis_ctl1("genesis-2"), "wrong_state"}, {changed, "already_closed"}};
  for (const Case& c : cases) {
    const ControlResult r = offer(c.ctl1);
    ASSERT_EQ(r.status(), "rejected") << c.code;
    const DecodedObject& reply = *r.object();
    EXPECT_EQ(reply.get("code"), c.code);
    EXPECT_EQ(reply.get("result"), "rejected");
    EXPECT_EQ(reply.get("control_id"), c.ctl1.get("control_id"));
    EXPECT_EQ(reply.get("object_hash"), c.ctl1.hash());
    // A rejection reports the chain as it stands, so sequence, head and profile are those of the
    // genesis already stored.
    EXPECT_EQ(reply.get("seq"), "1");
    EXPECT_EQ(reply.get("hash"), state.head_hash);
    EXPECT_EQ(reply.get("profile_hash"), state.profile_hash);
    EXPECT_EQ(chain::verify_with_identity(active_signer.public_key_raw(), reply.canonical(),
                                              *r.sig(), state.ca_record_fp),
              std::nullopt);
  }
  EXPECT_EQ(active.state()->head_seq, 1);
  EXPECT_EQ(active.state()->ca_state, "READY");
}

TEST_F(GenesisControl, AnswersNotAcceptingUnsignedAndStoresNothing) {
  const DecodedObject ctl1 = genesis_ctl1();
  const DecodedObject other_root = genesis_ctl1("genesis-1", &pair_keys().other);
  const DecodedObject other_active = genesis_ctl1("genesis-1", nullptr, &pair_keys().other);
  const HardwareRecordSigner no_signer;
  struct Case {
    std::string name;
    // Deferred so that a case changes the fixture only when its turn comes, with log capture
    // already running. Order matters: "standby unreachable" leaves its flag set, and the signer
    // case after it must still fail on the missing signer first.
    std::function<ControlResult()> run;
    // Expected log lines in order, matched as substrings; an empty list demands that nothing is
    // logged.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"pinned root differs",
       [&] { return offer(other_root, {{"sig", root_sign(other_root, &pair_keys().other)}}); },
       {"warning genesis not accepted: genesis root is not the pinned root"}},
      {"not this CA", [&] { return offer(other_active); }, {}},
      {"no root signature", [&] { return offer(ctl1, {{"owner_sig", root_sign(ctl1)}}); }, {}},
      {"not canonical", [&] { return control_genesis(env, to_bytes("ctl1|3:abc"), {}); },
       {"warning genesis not accepted: "}},
      {"standby refuses",
       [&] {
         // This standby signs with the active CA's key, which the profile does not list for the
         // standby role.
         StandbyCA wrong{standby_store, active_signer, ROOT_FP()};
         const ControlEnv e{active, active_signer, wrong, env.clock, ROOT_FP(), lock};
         return control_genesis(e, ctl1.canonical(), {{"sig", root_sign(ctl1)}});
       },
       {"warning genesis not stored: standby signer is not in the profile"}},
      {"standby unreachable",
       [&] {
         standby.unreachable = true;
         return offer(ctl1);
       },
       {"error genesis failed before commit: connection refused"}},
      {"no record signer",
       [&] {
         const ControlEnv e{active, no_signer, standby, env.clock, ROOT_FP(), lock};
         return control_genesis(e, ctl1.canonical(), {{"sig", root_sign(ctl1)}});
       },
       {"error genesis not accepted: the CA record signer is not configured (set "
        "permchain_record_key)"}},
  };
  for (const Case& c : cases) {
    ca_service::testing::LogCapture logs;
    const ControlResult r = c.run();
    EXPECT_EQ(r.status(), "not_accepting") << c.name;
    EXPECT_FALSE(r.object().has_value()) << c.name;
    EXPECT_FALSE(r.sig().has_value()) << c.name;
    EXPECT_FALSE(active.state().has_value()) << c.name;
    const auto lines = logs.lines();
    // Stops the test on a count mismatch, because the loop below indexes the expected lines by the
    // same position.
    ASSERT_EQ(lines.size(), c.log.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.log[i])) << c.name;
  }
  // The failures above left the standby empty too, so the root can send the genesis again.
  EXPECT_FALSE(standby_store.state().has_value());
  // Clears the flag set by the unreachable case; without this the final offer would fail as well.
  standby.unreachable = false;
  EXPECT_EQ(offer(ctl1).status(), "stored");
}

TEST_F(GenesisControl, APreparedStoreAnswersNothingButNotAccepting) {
  const DecodedObject ctl1 = genesis_ctl1();
  ASSERT_EQ(offer(ctl1).status(), "stored");
  // Even the resend of the genesis already stored gets no stored reply in this state, so the state
  // is judged before any earlier answer is returned.
  active.set_ca_state("PREPARED");
  EXPECT_EQ(offer(ctl1).status(), "not_accepting");
  EXPECT_EQ(offer(genesis_ctl1("genesis-2")).status(), "not_accepting");
}

// Called directly, without control_genesis around it, the failure surfaces as an exception;
// control_genesis turns the same outage into not_accepting and a log line.
TEST_F(GenesisControl, InitializeGenesisTurnsAPortFailureIntoAnAckErrorAndStoresNothing) {
  standby.unreachable = true;
  const DecodedObject ctl1 = genesis_ctl1();
  EXPECT_THAT([&] {
    initialize_genesis(active, ctl1, root_sign(ctl1), active_signer, standby, testing::RECEIVED,
                       ROOT_FP());
  }, ::testing::Throws<AckError>(::testing::AllOf(
         ::testing::Property(&AckError::field, "standby"),
         ::testing::Property(&AckError::what, ::testing::StrEq("genesis ACK failed: connection refused")))));
  EXPECT_FALSE(active.state().has_value());

  standby.unreachable = false;
  const GenesisResult r = initialize_genesis(active, ctl1, root_sign(ctl1), active_signer, standby,
                                             testing::RECEIVED, ROOT_FP());
  EXPECT_EQ(active.head().hash, r.record_hash());
  // The reply is filed under the control id and names the new head, although no control message
  // was handled here.
  EXPECT_EQ(active.control_reply("genesis-1")->object.get("hash"), r.record_hash());
}

}  // namespace
}  // namespace ca_service::chain
