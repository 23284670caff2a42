/*
 * Tests how a standby CA answers an offered record: it refuses with a code and a message and
 * leaves its store unchanged, or it stores the record and returns a signed ACK. Most tests build a
 * valid offer on top of a store's head, change one piece and pass the result to ack(). One fixture
 * starts from a pair with genesis and three commands, the other from a lone standby with an empty
 * store. The remaining tests cover a genesis offered after the chain has moved on and a fake
 * standby that makes checks but keeps nothing.
 */
#include "ca_service/chain/standby/standby_ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ca_service/chain/standby/fake_standby.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/specs.h"
#include "support/chain/chain_pair.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Property;
using ::testing::StartsWith;
using chain::DecodedObject;
using testing::pair_keys;

// Finds the field's position by name in the list for the object's own tag and kind, swaps that
// value and runs the list through encode and decode, so the canonical bytes of the result belong
// to the new value. A name the kind does not have matches nothing and gives back an equal object,
// so a misspelt field shows up as an offer that is not refused.
DecodedObject with_field(const DecodedObject& object, std::string_view name, std::string value) {
  std::vector<std::string> values = object.values();
  const auto& fields = chain::full_fields(object.tag(), object.kind());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) values[i] = value;
  }
  return chain::decode(chain::encode(object.tag(), values));
}

// The caller picks the key: the active key gives a record whose signature holds, another key gives
// the bad_signature cases.
Bytes sign_as(const testing::Key& key, const DecodedObject& object) {
  return chain::sign_with_key(key.pkey.get(), object.canonical());
}

// What the active CA sends for one command.
struct Offer {
  DecodedObject record;
  Bytes record_sig;
  Bytes command;
  Signatures sigs;

  // Returns a changed copy and leaves this offer as it was. The new record is signed again with
  // the active key, so a refusal comes from the changed field and not from the signature. The
  // command and its signatures stay those of the original record.
  Offer with(std::string_view field, std::string value) const {
    const DecodedObject changed = with_field(record, field, std::move(value));
    return Offer{changed, sign_as(pair_keys().active, changed), command, sigs};
  }
};

// The offer of `command` on top of the store's head, as the active CA would build it.
Offer offer_for(PermStore& store, const chain::Command& command) {
  const chain::Head head = store.head();
  const chain::CheckResult checked =
      chain::check_command(store.table(), command, head, testing::RECEIVED);
  // Without a table from the check, the record is built on the store's unchanged one. An offer can
  // therefore be made even for a command that fails the check, as the stranger case below needs.
  const chain::Table next = checked.table ? *checked.table : store.table();
  const DecodedObject record = testing::make_record(store.profile(), head, command, next);
  return Offer{record, sign_as(pair_keys().active, record), command.canonical(), command.signatures()};
}

// Matches the code exactly but the message only by its start, because some messages end in a
// detail the tests leave open, such as the reason after "command cannot be parsed: ".
auto refusal(const std::string& code, const std::string& message) {
  return ::testing::Throws<StandbyRefusal>(
      AllOf(Property(&StandbyRefusal::code, code), Property(&StandbyRefusal::what, StartsWith(message))));
}

// Starts with genesis at seq 1 and three commands, so the standby's head is seq 4 and the next
// valid offer is seq 5.
class StandbyAck : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.genesis();
    for (int i = 0; i < 3; ++i) pair.commit(source.next(pair.active().head()));
  }
  AckObject ack(StandbyCA& standby, const Offer& o) {
    return standby.ack(o.record, o.record_sig, o.command, o.sigs);
  }

  // Declared before the pair, which keeps its databases here: members are destroyed bottom up, so
  // the directory outlives the open stores.
  ca_service::testing::TempDir dir;
  testing::ChainPair pair{dir.path()};
  testing::CommandSource source;
};

TEST_F(StandbyAck, RefusesWithCodeAndMessageAndWritesNothing) {
  PermStore& store = pair.standby_store();
  const chain::Head head = store.head();
  const Offer good = offer_for(store, source.next(head));
  // A second source makes a different command for the same head. Offered with the record of
  // `good`, it is well formed but belongs to another record, which must give "command does not
  // match record".
  testing::CommandSource other_source;
  const Offer other = offer_for(store, other_source.next(head));
  // Signed by the very key it names, but the chain does not know that key. offer_for still wraps
  // it in a record signed by the active CA, so the refusal has to come from the standby's own
  // command check.
  const chain::Command stranger = chain::make_command(
      "permv1",
      std::vector<std::string>{testing::DEPLOYMENT, "cmd-stranger", pair_keys().other.fp,
                               "phone.import", std::to_string(head.seq), head.hash,
                               "2025-01-01T00:00:00Z", pair_keys().other.pub},
      {{"sig", pair_keys().other.pkey.get()}});
  // Record 3 with its stored signature: a genuine record, refused only because the head is already
  // at 4.
  const StoredRecord below = store.record(static_cast<std::int64_t>(head.seq) - 1);

  // The three extra standbys each differ from the pair's in one respect: a store without genesis,
  // the active CA's store, or a signer whose key the profile does not name.
  PermStore empty(dir / "empty.db");
  const SoftwareRecordSigner other_signer = testing::signer_of(pair_keys().other);
  StandbyCA on_empty(empty, pair.standby_signer(), pair_keys().root.fp);
  StandbyCA on_active(pair.active(), pair.standby_signer(), pair_keys().root.fp);
  StandbyCA wrong_key(store, other_signer, pair_keys().root.fp);
  StandbyCA& standby = pair.standby();

  // The standby is held by reference and the offer by value, so a case can aim at another standby
  // while its changes to the offer stay its own.
  struct Case {
    std::string name;
    StandbyCA& standby;
    Offer offer;
    std::string code;
    std::string message;
  };
  // With the head at seq 4, "other record at head" offers seq 4, "two ahead" seq 6 and "below
  // head" record 3. A record at or below the head that is not the stored one is a "conflict", and
  // so are a differing prev_hash and state_hash, where the two chains disagree. A gap is "behind".
  // The other cases are "not_accepting".
  const Case cases[] = {
      {"not a record", standby, Offer{store.profile(), good.record_sig, good.command, good.sigs},
       "not_accepting", "standby only accepts permrec1"},
      {"empty store", on_empty, good, "not_accepting", "standby has no genesis"},
      {"active store", on_active, good, "not_accepting", "CA is not in the standby role"},
      {"signer not in profile", wrong_key, good, "not_accepting", "standby signer is not in the profile"},
      {"other record at head", standby, good.with("seq", std::to_string(head.seq)), "conflict",
       "different record at our head"},
      {"two ahead", standby, good.with("seq", std::to_string(head.seq + 2)), "behind",
       "standby is behind by more than one record"},
      {"below head", standby, Offer{below.object, below.sig, good.command, good.sigs}, "conflict",
       "record is behind our head"},
      {"active key", standby, good.with("active_record_fp", pair_keys().other.fp), "not_accepting",
       "active record key is not in the profile"},
      {"deployment", standby, good.with("deployment_id", "dep2"), "not_accepting",
       "record deployment_id mismatch"},
      {"epoch", standby, good.with("epoch", "2"), "not_accepting", "record epoch mismatch"},
      {"active id", standby, good.with("active_ca_id", "ca-x"), "not_accepting",
       "record active_ca_id mismatch"},
      {"prev hash", standby, good.with("prev_hash", std::string(64, 'f')), "conflict",
       "record does not extend our head"},
      {"record signature",
       standby, Offer{good.record, sign_as(pair_keys().other, good.record), good.command, good.sigs},
       "not_accepting", "active record signature: bad_signature"},
      {"command bytes", standby, Offer{good.record, good.record_sig, to_bytes("permv1|1:x"), good.sigs},
       "not_accepting", "command cannot be parsed: "},
      {"other command", standby, Offer{good.record, good.record_sig, other.command, other.sigs},
       "not_accepting", "command does not match record"},
      {"command kind", standby,
       good.with("cmd_kind", chain::decode(good.command).tag() == "permv1" ? "devenroll1" : "permv1"),
       "not_accepting",
       "command kind does not match record"},
      {"command check", standby, offer_for(store, stranger), "not_accepting",
       "standby check: unknown_key"},
      {"state hash", standby, good.with("state_hash", std::string(64, 'f')), "conflict",
       "standby state_hash differs"},
  };
  // The cases share one store, and their offers were built for its present head. An offer that got
  // stored would change what the later cases test, so the head is compared after each one.
  for (const Case& c : cases) {
    EXPECT_THAT([&] { ack(c.standby, c.offer); }, refusal(c.code, c.message)) << c.name;
    EXPECT_EQ(store.head().hash, head.hash) << c.name;
  }
  // The loop compares only the head of the pair's standby store, so the empty and the active store
  // are looked at here.
  EXPECT_FALSE(empty.state().has_value());
  EXPECT_EQ(pair.active().state()->ca_state, "READY");
  // The untouched offer is accepted last. This shows that the refusals came from the changed
  // pieces and that the refused offers left nothing behind that blocks a valid one.
  const AckObject acked = ack(standby, good);
  EXPECT_EQ(store.head().seq, head.seq + 1);
  EXPECT_NO_THROW(verify_ack(store.profile(), good.record, chain::decode(good.command), acked));
}

TEST_F(StandbyAck, ARepeatedRecordGetsTheStoredAckByteForByte) {
  PermStore& store = pair.standby_store();
  const Offer o = offer_for(store, source.next(store.head()));
  const AckObject first = ack(pair.standby(), o);
  // The same record is now the head, so the standby answers from its store instead of extending
  // the chain to seq 6.
  const AckObject again = ack(pair.standby(), o);
  EXPECT_EQ(again.canonical(), first.canonical());
  EXPECT_EQ(again.sig(), first.sig());  // ECDSA is randomised: a new signature would differ
  EXPECT_EQ(store.head().seq, 5u);
}

// There is no active store here: genesis_offer needs only the active signer to build what the
// active CA would send. `standby` is declared last because it is built from `store` and `own`.
class StandbyGenesis : public ::testing::Test {
 protected:
  // The genesis offer the active CA makes for `ctl1`.
  Offer genesis_offer(const DecodedObject& ctl1) {
    const GenesisResult r = build_genesis(ctl1, testing::root_sign(ctl1), active, testing::RECEIVED,
                                          pair_keys().root.fp);
    return Offer{r.record, r.record_sig, ctl1.canonical(), {{"sig", r.ctl1_sig}}};
  }
  AckObject ack(const Offer& o) { return standby.ack(o.record, o.record_sig, o.command, o.sigs); }

  ca_service::testing::TempDir dir;
  PermStore store{dir / "standby.db"};
  SoftwareRecordSigner active = testing::signer_of(pair_keys().active);
  SoftwareRecordSigner own = testing::signer_of(pair_keys().standby);
  StandbyCA standby{store, own, pair_keys().root.fp};
};

TEST_F(StandbyGenesis, RefusesABadGenesisAndStaysEmpty) {
  const Offer good = genesis_offer(testing::genesis_ctl1());
  // This genesis is made for another root and signed by that root in its case, so only the
  // comparison with the pinned root fingerprint can refuse it.
  const DecodedObject foreign = testing::genesis_ctl1("genesis-1", &pair_keys().other);
  // Its case signs this record with the active key, so the refusal comes from comparing the
  // record's bytes and not from its signature.
  const DecodedObject wrong_state = with_field(good.record, "state_hash", std::string(64, 'f'));
  const SoftwareRecordSigner other_signer = testing::signer_of(pair_keys().other);
  StandbyCA wrong_key(store, other_signer, pair_keys().root.fp);
  struct Case {
    std::string name;
    // A closure instead of an offer, because the last case calls ack on wrong_key and the others
    // on the fixture's standby.
    std::function<void()> run;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"command bytes", [&] { ack({good.record, good.record_sig, to_bytes("ctl1|"), good.sigs}); },
       "not_accepting", "genesis command: "},
      {"no root signature", [&] { ack({good.record, good.record_sig, good.command, {}}); },
       "not_accepting", "genesis root signature missing"},
      {"other root",
       [&] {
         ack({good.record, good.record_sig, foreign.canonical(),
              {{"sig", testing::root_sign(foreign, &pair_keys().other)}}});
       },
       "not_accepting", "genesis: genesis root is not the pinned root"},
      {"record bytes", [&] { ack({wrong_state, sign_as(pair_keys().active, wrong_state), good.command, good.sigs}); },
       "conflict", "genesis record bytes differ"},
      {"record signature",
       [&] { ack({good.record, sign_as(pair_keys().other, good.record), good.command, good.sigs}); },
       "not_accepting", "genesis record signature: bad_signature"},
      {"not the named standby",
       [&] { wrong_key.ack(good.record, good.record_sig, good.command, good.sigs); }, "not_accepting",
       "standby signer is not in the profile"},
  };
  // The store must still be empty after each refusal, also for the sake of the next case: with a
  // genesis stored, the next offer would be answered as a repeat or a conflict.
  for (const Case& c : cases) {
    EXPECT_THAT(c.run, refusal(c.code, c.message)) << c.name;
    EXPECT_FALSE(store.state().has_value()) << c.name;
  }
}

TEST_F(StandbyGenesis, AcksTheSameGenesisAgainAndRefusesAnother) {
  const Offer genesis = genesis_offer(testing::genesis_ctl1());
  const AckObject first = ack(genesis);
  const AckObject again = ack(genesis);
  EXPECT_EQ(again.canonical(), first.canonical());
  EXPECT_EQ(again.sig(), first.sig());
  // Both CAs hold the same genesis record, but the standby's state carries its own id and key
  // fingerprint, and STANDBY where the active store has READY.
  const StoreState state = *store.state();
  EXPECT_EQ(state.ca_state, "STANDBY");
  EXPECT_EQ(state.ca_id, "ca-standby");
  EXPECT_EQ(state.ca_record_fp, own.fingerprint());

  EXPECT_THAT([&] { ack(genesis_offer(testing::genesis_ctl1("genesis-2"))); },
              refusal("conflict", "standby already has different genesis"));
}

TEST_F(StandbyGenesis, TheSameGenesisWithAnotherIntakeTimeGetsTheStoredRecordAndAck) {
  // The active CA stopped waiting for the first answer and offers the genesis again: its new
  // record differs only in its intake time.
  const DecodedObject ctl1 = testing::genesis_ctl1();
  const AckObject first = ack(genesis_offer(ctl1));
  const GenesisResult later = build_genesis(ctl1, testing::root_sign(ctl1), active,
                                            "2025-01-02T00:00:07Z", pair_keys().root.fp);
  const AckObject again =
      ack(Offer{later.record, later.record_sig, ctl1.canonical(), {{"sig", later.ctl1_sig}}});
  EXPECT_EQ(again.canonical(), first.canonical());
  EXPECT_EQ(again.sig(), first.sig());
  // The offered record is not the one the standby kept, so the ACK brings the stored record and
  // its signature along. The first ACK has none, since there the offered record was the one
  // stored.
  ASSERT_TRUE(again.stored_record().has_value());
  EXPECT_EQ(again.stored_record()->record.canonical(), store.record(1).canonical());
  EXPECT_EQ(again.stored_record()->sig, store.record(1).sig);
  EXPECT_EQ(store.head().seq, 1u);
  EXPECT_FALSE(first.stored_record().has_value());
}

TEST(StandbyAfterGenesis, RefusesEvenTheSameGenesisOnceItMovedOn) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair{dir.path()};
  pair.genesis();
  testing::CommandSource source;
  pair.commit(source.next(pair.active().head()));
  // Takes the genesis back out of the standby's own store, so the offer is exactly what it once
  // accepted. The refusal then depends only on the head having moved to seq 2.
  const StoredRecord first = pair.standby_store().record(1);
  const StoredCommand ctl1 = pair.standby_store().command(1);
  EXPECT_THAT([&] { pair.standby().ack(first.object, first.sig, ctl1.canonical(), ctl1.signatures); },
              refusal("conflict", "standby already has different genesis"));
}

TEST(FakeStandby, ChecksLikeTheStandbyWithoutStoring) {
  ca_service::testing::TempDir dir;
  testing::ChainPair pair{dir.path()};
  pair.genesis();
  PermStore& active = pair.active();
  const DecodedObject profile = active.profile();
  // The constructor itself throws: the active signer's key is not the one the profile names for
  // the standby.
  EXPECT_THAT([&] { FakeStandby(profile, active.table(), pair.active_signer()); },
              ::testing::ThrowsMessage<ValueError>(
                  "fake standby key does not match the profile standby key"));

  // The fake has no store of its own, so the caller supplies the table, here through a function
  // that reads the active store.
  FakeStandby fake(profile, [&] { return active.table(); }, pair.standby_signer());
  testing::CommandSource source;
  const Offer good = offer_for(active, source.next(active.head()));
  const AckObject acked = fake.ack(good.record, good.record_sig, good.command, good.sigs);
  EXPECT_NO_THROW(verify_ack(profile, good.record, chain::decode(good.command), acked));
  EXPECT_THAT([&] {
    const Offer bad = good.with("state_hash", std::string(64, 'f'));
    fake.ack(bad.record, bad.record_sig, bad.command, bad.sigs);
  }, refusal("conflict", "standby state_hash differs"));
  // The head is still the genesis: the accepted offer for seq 2 was acknowledged but not stored.
  EXPECT_EQ(active.head().seq, 1u);
}

}  // namespace
}  // namespace ca_service::chain
