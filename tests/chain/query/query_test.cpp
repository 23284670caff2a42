/*
 * Exercises signed queries between the two CAs of a pair and from the root, on the asking and on
 * the answering side. An issuer hands out a challenge, a responder checks it against its own store
 * and signs an answer, and the issuer verifies that answer once, consuming the challenge. Root
 * queries for a floor or a begin check also leave their nonce in a set kept for that purpose,
 * which expires by time and size. Time comes from clocks the tests set by hand, so expiry can be
 * checked to the second.
 */
#include "ca_service/chain/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/query_pair.h"
#include "support/chain/replacement_world.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using testing::pair_keys;
using testing::with_field;

// Only ChallengeIssuer can make the key a VerifiedAnswer needs.
static_assert(!std::is_default_constructible_v<VerifiedAnswer::Key>);

// "code: message" of the QueryError that `f` throws, or "no error". Calls `f` exactly once,
// which matters where a call consumes a challenge.
template <class F>
std::string refusal_of(F&& f) {
  // Catches QueryError only. Another exception type passes through and fails the test, so it
  // cannot be mistaken for a refusal.
  try {
    f();
  } catch (const QueryError& e) {
    return e.code() + ": " + e.what();
  }
  return "no error";
}

// Signs the object's canonical bytes with a chosen key, letting a test produce a valid signature
// by the wrong party.
Bytes sign_as(const testing::Key& key, const DecodedObject& object) {
  return chain::sign_with_key(key.pkey.get(), object.canonical());
}

// The members are declared in this order because the pair is built from the directory's path.
// Destruction runs backwards, so the pair is gone before its directory.
class Queries : public ::testing::Test {
 protected:
  ca_service::testing::TempDir dir;
  testing::QueryPair q{dir.path()};
};

// ---- answered-nonce sets ----

TEST(FloorNonces, HoldSixteenNoncesForThreeHundredSeconds) {
  double now = 0;
  FloorNonces nonces([&] { return now; });
  // Nonces of 64 characters that differ in their last digit. The modulo keeps the number to one
  // digit and so the length fixed.
  const auto nonce = [](int i) { return std::string(63, 'a') + std::to_string(i % 10); };
  for (int i = 0; i < 10; ++i) nonces.add(std::string(63, 'b') + std::to_string(i));
  // Ten nonces ending in b and a digit plus these six make 16, the point where the set is full but
  // nothing has been pushed out.
  for (int i = 0; i < 6; ++i) nonces.add(nonce(i));
  EXPECT_EQ(nonces.size(), 16u);
  // Re-adding keeps the place in the order and pushes nothing out, so the oldest is still the
  // first 'b' nonce.
  nonces.add(std::string(63, 'b') + "0");
  EXPECT_TRUE(nonces.answered(std::string(63, 'b') + "1"));
  // Had the re-add moved the first nonce to the back, this one would push out b1 instead of b0,
  // and the next checks would fail.
  nonces.add(nonce(6));  // the seventeenth pushes out the oldest-inserted
  EXPECT_EQ(nonces.size(), 16u);
  EXPECT_FALSE(nonces.answered(std::string(63, 'b') + "0"));
  EXPECT_TRUE(nonces.answered(std::string(63, 'b') + "1"));
  EXPECT_TRUE(nonces.answered(nonce(6)));

  // Forgetting one nonce also frees its place, so adding nonce(7) below does not push out b1,
  // which the expiry checks still need.
  nonces.forget(nonce(6));
  EXPECT_FALSE(nonces.answered(nonce(6)));

  // Deadline now + 300; a deadline that is not later than now is gone. Adding a nonce again
  // does not extend it.
  now = 100;
  nonces.add(nonce(7));
  nonces.add(std::string(63, 'b') + "1");
  // b1 was first added at 0 and expires at 300, although it was added again at 100. nonce(7) was
  // new at 100 and lasts until 400.
  now = 299.5;
  EXPECT_TRUE(nonces.answered(std::string(63, 'b') + "1"));
  now = 300;
  EXPECT_FALSE(nonces.answered(std::string(63, 'b') + "1"));
  EXPECT_TRUE(nonces.answered(nonce(7)));
  now = 400;
  EXPECT_FALSE(nonces.answered(nonce(7)));
  // At 400 the last deadline has been reached, and expired entries no longer count toward the
  // size.
  EXPECT_EQ(nonces.size(), 0u);
}

// ---- making queries ----

TEST_F(Queries, MakeQueryRefusesUnknownPurposeAndSignsWithTheAskerKey) {
  // The purpose is checked where a query is built and where a challenge is issued, and both give
  // the same refusal.
  EXPECT_EQ(
      refusal_of([&] { make_query("snapshot", q.pair.active_signer(), testing::DEPLOYMENT); }),
      "not_accepting: purpose 'snapshot' is not in this slice");
  EXPECT_EQ(refusal_of([&] { q.issuer.new_challenge("snapshot"); }),
            "not_accepting: purpose 'snapshot' is not in this slice");

  const Query query = make_query("head", q.pair.active_signer(), testing::DEPLOYMENT);
  EXPECT_EQ(query.object().get("asker_fp"), q.pair.active_signer().fingerprint());
  // The nonce has the form of a hash, 64 lowercase hex digits, which is also what the field rule
  // for nonces in stored rows asks for.
  EXPECT_TRUE(chain::is_hash(query.object().get("nonce")));
  EXPECT_EQ(query.object().get("control_id").size(), 32u);
  // The signature covers the canonical bytes of the query object and verifies under the asker's
  // own public key.
  EXPECT_TRUE(chain::verify_p256(q.pair.active_signer().public_key_raw(), query.canonical(),
                                     query.sig()));
}

// ---- restart reconcile, both sides ----

TEST_F(Queries, RestartReconcileRoundTrip) {
  // Gives the standby one record more than the active, the state in which a restarting active has
  // something to learn.
  q.standby_one_ahead();  // standby head 5, active head 4
  struct Case {
    const char* name;
    std::int64_t asker_seq;
    std::size_t suffix;  // entries expected, from asker_seq + 1
  };
  // The suffix runs from asker_seq + 1 to the standby head at 5. An asker at 4 gets record 5, one
  // at 2 gets records 3 to 5, and one at 5 would start at 6, so nothing is sent.
  const Case cases[] = {
      {"equal heads: from_seq beyond the standby head, no suffix", 5, 0},
      {"standby one ahead", 4, 1},
      {"asker further behind", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The standby's own head at that height supplies the asker's hash, so the claim is true and
    // the responder accepts it.
    const chain::Head asker = q.standby_head_at(c.asker_seq);
    const VerifiedAnswer verified = q.reconcile_answer(q.asker(c.asker_seq, asker.hash));
    EXPECT_EQ(verified.role(), "standby");
    EXPECT_EQ(verified.issuer_id(), q.issuer.id());
    EXPECT_EQ(verified.profile_hash(), q.pair.active().profile().hash());
    EXPECT_EQ(verified.head().seq, 5u);
    EXPECT_EQ(verified.head().hash, q.standby_head_at(5).hash);
    // The verified answer keeps the head the asker stated in its query, so the caller can compare
    // both heads without holding on to the query.
    ASSERT_TRUE(verified.asker_head().has_value());
    EXPECT_EQ(verified.asker_head()->seq, asker.seq);
    EXPECT_EQ(verified.asker_head()->hash, asker.hash);
    ASSERT_EQ(verified.suffix().size(), c.suffix);
    // Without a suffix from_seq must be empty too, and there are no entries to compare.
    if (c.suffix == 0) {
      EXPECT_FALSE(verified.from_seq().has_value());
      continue;
    }
    EXPECT_EQ(verified.from_seq(), c.asker_seq + 1);
    for (std::size_t i = 0; i < c.suffix; ++i) {
      const std::int64_t seq = c.asker_seq + 1 + static_cast<std::int64_t>(i);
      // Entry i belongs to seq asker_seq + 1 + i. Comparing canonical bytes shows that the records
      // arrive unchanged and in order.
      EXPECT_EQ(verified.suffix()[i].record.canonical(),
                q.pair.standby_store().record(seq).canonical());
    }
  }
}

// Each case re-signs a genuine answer (standby one ahead, suffix of record 5) with one thing
// changed; the asker refuses it with the message of the first check that fails.
TEST_F(Queries, AskerRefusesAnswersThatDoNotProveTheStandbyHead) {
  // Puts the standby at 5 with the active at 4, so a genuine answer carries a suffix of exactly
  // one entry.
  const testing::NextCommit ahead = q.standby_one_ahead();
  const std::string other_hash(64, 'c');
  using Edit = std::function<QueryAnswer(const QueryAnswer&)>;
  // The answer with fields replaced, signed by `key` (the standby's by default).
  const auto fields = [](std::vector<std::pair<std::string, std::string>> changes,
                         const testing::Key* key = nullptr) -> Edit {
    // The changes are copied into the lambda because the edit runs long after this call has
    // returned. The key is held as a pointer and has to outlive the cases.
    return [changes, key](const QueryAnswer& a) {
      const DecodedObject object = testing::with_fields(a.object(), changes);
      // The edited object gets a new signature, so the wrong field is what fails. With the old
      // signature kept, a case could pass merely because the signature no longer fits.
      return QueryAnswer(object, sign_as(key ? *key : pair_keys().standby, object), a.suffix(),
                         a.attached(), a.manifest());
    };
  };
  // The answer with its suffix replaced by `edit` of it, the signed object unchanged.
  const auto suffix = [](std::function<void(std::vector<SuffixEntry>&)> edit) -> Edit {
    return [edit](const QueryAnswer& a) {
      std::vector<SuffixEntry> entries = a.suffix();
      edit(entries);
      // The old signature still fits, because it covers the object and not the entries directly.
      // The object's suffix_hash is what ties the entries to it.
      return QueryAnswer(a.object(), a.sig(), entries, a.attached(), a.manifest());
    };
  };
  const auto record_5 = [&] { return q.pair.standby_store().record(5); };
  // Collects complete entries from `from` up to record 5, each with record, command and
  // acknowledgement as the standby stores them. The store must hold an ack for each of these
  // records, since the result is dereferenced.
  const auto suffix_of = [&](std::int64_t from) {
    std::vector<SuffixEntry> entries;
    for (std::int64_t seq = from; seq <= 5; ++seq) {
      entries.push_back({q.pair.standby_store().record(seq), q.pair.standby_store().command(seq),
                         *q.pair.standby_store().ack(seq)});
    }
    return entries;
  };
  // The true hash of entries 3 to 5, used to give an answer a from_seq of 3 with a hash that fits
  // it.
  const std::string hash_3_to_5 = suffix_hash(suffix_of(3));

  struct Case {
    const char* message;
    Edit edit;
  };
  // Each case names the first check that fails. Raising seq to 6 while the suffix starts at 5
  // means 6 - 5 + 1 = 2 entries are expected and one is there. Fields bound by pair rules are
  // changed together: from_seq with suffix_hash, and the two pending fields with each other, so
  // that the object can still be encoded.
  const Case cases[] = {
      {"unknown or already-used nonce", fields({{"nonce", other_hash}})},
      {"purpose mismatch", fields({{"purpose", "begin_check"}})},
      {"deployment_id mismatch", fields({{"deployment_id", "dep2"}})},
      {"control_id mismatch", fields({{"control_id", "other"}})},
      {"asker_fp mismatch", fields({{"asker_fp", other_hash}})},
      {"profile_hash mismatch", fields({{"profile_hash", other_hash}})},
      {"role mismatch", fields({{"role", "active"}})},
      {"responder ca mismatch", fields({{"responder_ca_id", "ca-active"}})},
      {"responder key mismatch", fields({{"responder_record_fp", pair_keys().active.fp}})},
      {"unexpected attached object", fields({{"attached_hash", other_hash}})},
      {"unexpected attached object", fields({{"manifest_hash", other_hash}})},
      {"unexpected attached object",
       [](const QueryAnswer& a) {
         // The entry is attached without an attached_hash in the signed object, so what is carried
         // and what is signed must both be free of attachments.
         return QueryAnswer(a.object(), a.sig(), a.suffix(),
                            {SignedObject{testing::genesis_ctl1(), {}}});
       }},
      {"standby answer reports a pending command",
       fields({{"pending_cmd_hash", other_hash}, {"pending_received_at", testing::RECEIVED}})},
      {"invalid seq", fields({{"seq", "0"}})},
      {"suffix present without from_seq", fields({{"from_seq", ""}, {"suffix_hash", ""}})},
      {"missing requested suffix",
       [&](const QueryAnswer& a) {
         // Drops the entries first and then clears the two suffix fields. The answer agrees with
         // itself, but the query had asked for a suffix.
         return fields({{"from_seq", ""}, {"suffix_hash", ""}})(QueryAnswer(a.object(), a.sig()));
       }},
      {"from_seq without suffix", suffix([](auto& s) { s.clear(); })},
      {"answer from_seq mismatch", fields({{"from_seq", "3"}, {"suffix_hash", hash_3_to_5}})},
      {"first suffix seq mismatch", suffix([&](auto& s) { s = suffix_of(4); })},
      {"suffix length mismatch", fields({{"seq", "6"}})},
      {"suffix seq mismatch", suffix([](auto& s) { s[0].ack.seq = 4; })},
      {"suffix command hash mismatch", suffix([](auto& s) {
         // The record carries the hash of its command, so altering the command's id breaks the
         // link between them.
         s[0].command.object = with_field(s[0].command.object, "cmd_id", "cmd-other");
       })},
      {"suffix cmd_kind mismatch", suffix([&](auto& s) {
         s[0].command =
             q.pair.standby_store().command(4);  // a server.add, record 5 is a devenroll1
         // The borrowed command is given seq 5 so that it passes the sequence check and the
         // difference in kind is what gets reported.
         s[0].command.seq = 5;
       })},
      {"suffix record signature: bad_signature",
       suffix([&](auto& s) { s[0].record.sig = sign_as(pair_keys().other, record_5().object); })},
      {"ACK signature: bad_signature", suffix([&](auto& s) {
         // This ack names the standby and its fingerprint but is signed by the active, so it is
         // the signature that gives it away.
         const AckObject by_active = build_ack(record_5().object, "ca-standby",
                                               pair_keys().standby.fp, q.pair.active_signer());
         s[0].ack = StoredAck{5, by_active.object(), by_active.sig()};
       })},
      {"last suffix hash mismatch", fields({{"hash", other_hash}})},
      {"suffix_hash mismatch", fields({{"suffix_hash", other_hash}})},
      {"answer signature: bad_signature", fields({}, &pair_keys().active)},
  };
  // Makes sure record 5 in the standby store is the commit prepared above, since the edits rely on
  // it.
  ASSERT_EQ(ahead.record.hash(), record_5().hash());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new question for each case, because verifying uses up the challenge even when it fails.
    const auto [query, answer] = q.ask_standby(q.asker_at_head());
    const QueryAnswer edited = c.edit(answer);
    // The edited answer is judged against the active's current profile, which says who the standby
    // is and which key it must use.
    EXPECT_EQ(refusal_of([&] { q.issuer.verify(edited, q.pair.active().profile()); }),
              std::string("bad_answer: ") + c.message);
  }
}

TEST_F(Queries, ChallengesExpireAfterThirtySecondsAndServeOneAnswer) {
  const auto [query, answer] = q.ask_standby(q.asker_at_head());
  // One second past the limit of 30. The refusal also consumes the challenge, so the same answer
  // is an unknown nonce the second time.
  q.now += 31;
  EXPECT_EQ(refusal_of([&] { q.issuer.verify(answer, q.pair.active().profile()); }),
            "bad_answer: expired challenge");
  EXPECT_EQ(refusal_of([&] { q.issuer.verify(answer, q.pair.active().profile()); }),
            "bad_answer: unknown or already-used nonce");

  // A failed verification consumes the challenge too.
  const auto [query2, answer2] = q.ask_standby(q.asker_at_head());
  const DecodedObject forged = with_field(answer2.object(), "role", "active");
  // The altered object keeps the old signature and carries no suffix. What matters is that it
  // fails and takes the challenge with it, so the genuine answer comes too late afterwards.
  EXPECT_THROW(q.issuer.verify(QueryAnswer(forged, answer2.sig()), q.pair.active().profile()),
               QueryError);
  EXPECT_EQ(refusal_of([&] { q.issuer.verify(answer2, q.pair.active().profile()); }),
            "bad_answer: unknown or already-used nonce");

  // A new challenge of the same purpose replaces the outstanding one; 30 s is still in time.
  const auto [first_query, first] = q.ask_standby(q.asker_at_head());
  const auto [second_query, second] = q.ask_standby(q.asker_at_head());
  EXPECT_EQ(refusal_of([&] { q.issuer.verify(first, q.pair.active().profile()); }),
            "bad_answer: unknown or already-used nonce");
  // Exactly 30 seconds is still accepted, which together with the 31 above fixes the limit. The
  // first answer's failure did not touch the second challenge.
  q.now += 30;
  EXPECT_EQ(q.issuer.verify(second, q.pair.active().profile()).head().seq, 4u);
}

// ---- head, asked by the root of the table ----

TEST_F(Queries, HeadAnswerComesFromTheActiveAndCarriesNothing) {
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  // The root has an issuer of its own, with its own outstanding challenges, and shares the test
  // clock with the pair.
  ChallengeIssuer root_issuer(root, testing::DEPLOYMENT, q.clock);
  const DecodedObject profile = q.pair.active().profile();

  const QueryAnswer answer = q.active_responder.answer(root_issuer.new_challenge("head"));
  const VerifiedAnswer verified = root_issuer.verify(answer, profile);
  EXPECT_EQ(verified.role(), "active");
  EXPECT_EQ(verified.head().seq, 4u);
  // A head query states no position of the asker, so the verified answer has no asker head to
  // return.
  EXPECT_FALSE(verified.asker_head().has_value());

  // The same answer made to carry a suffix or an attached object is refused.
  const SuffixEntry entry{q.pair.active().record(4), q.pair.active().command(4),
                          *q.pair.active().ack(4)};
  // A separate challenge for each altered answer, since the one before it has been used up.
  const QueryAnswer with_suffix = q.active_responder.answer(root_issuer.new_challenge("head"));
  EXPECT_EQ(refusal_of([&] {
              root_issuer.verify(QueryAnswer(with_suffix.object(), with_suffix.sig(), {entry}),
                                 profile);
            }),
            "bad_answer: head must not carry a suffix");
  const QueryAnswer with_object = q.active_responder.answer(root_issuer.new_challenge("head"));
  EXPECT_EQ(refusal_of([&] {
              // The attached object is genuine and signed by the root. It is refused all the same,
              // because a head answer may not carry attachments whatever their quality.
              root_issuer.verify(
                  QueryAnswer(with_object.object(), with_object.sig(), {},
                              {SignedObject{testing::genesis_ctl1(),
                                            testing::root_sign(testing::genesis_ctl1())}}),
                  profile);
            }),
            "bad_answer: unexpected attached object");
}

// ---- the responder ----

TEST_F(Queries, ResponderRefusesByPurposeStateAndAsker) {
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  const SoftwareRecordSigner other = testing::signer_of(pair_keys().other);
  const SoftwareRecordSigner& active = q.pair.active_signer();
  const chain::Head head = q.pair.active().head();
  QueryResponder& on_active = q.active_responder;
  QueryResponder& on_standby = q.standby_responder;
  // Builds a correctly signed query with any signer, purpose and deployment, so a refusal is about
  // what the query says and who asks.
  const auto ask = [](const RecordSigner& signer, std::string_view purpose, QueryFields fields = {},
                      std::string_view deployment = testing::DEPLOYMENT) {
    return make_query(purpose, signer, deployment, fields);
  };
  QueryFields reconcile = q.asker_at_head();
  QueryFields lookup = reconcile;
  lookup.lookup_id = "genesis-1";
  // Works on a copy of the valid reconcile fields, so one case's edit does not reach the others.
  const auto with = [&](std::function<void(QueryFields&)> edit) {
    QueryFields f = reconcile;
    edit(f);
    return f;
  };
  // The standby's store combined with a key that its profile does not list, for the case where the
  // responder itself is the wrong party.
  QueryResponder other_standby(q.pair.standby_store(), other, q.clock);
  const Query head_query = ask(root, "head");

  struct Case {
    const char* message;
    QueryResponder* responder;
    Query query;
  };
  // The cases run from checks on the query itself to checks on role, asker and position. An asker
  // at seq 4 must ask from 5, so from_seq 7 leaves a gap and is refused. The signature case uses a
  // valid head query signed by another key, while its asker_fp still names the root.
  const Case cases[] = {
      {"not a ctlq1", &on_active, Query(q.pair.active().profile(), {})},
      {"active head is not available", &on_standby, ask(root, "head")},
      {"deployment mismatch", &on_active, ask(root, "head", {}, "dep2")},
      {"asker key is not in the table", &on_active, ask(other, "head")},
      {"head carries no suffix", &on_active,
       ask(root, "head", with([](auto& f) { f.from_seq = "5"; }))},
      {"query signature: bad_signature", &on_active,
       Query(head_query.object(), sign_as(pair_keys().other, head_query.object()))},
      {"activate_floor needs standby", &on_active, ask(root, "activate_floor", reconcile)},
      {"asker is not the table root", &on_standby, ask(active, "activate_floor", reconcile)},
      {"invalid from_seq", &on_standby,
       ask(root, "activate_floor", with([](auto& f) { f.from_seq = "0"; }))},
      {"begin_check needs an active CA", &on_standby, ask(root, "begin_check", reconcile)},
      {"prepare_floor needs an open replacement", &on_active,
       ask(root, "prepare_floor", with([](auto& f) { f.lookup_id = "repl-1"; }))},
      {"restart_reconcile needs standby", &on_active, ask(active, "restart_reconcile", reconcile)},
      {"generation mismatch", &on_standby,
       ask(active, "restart_reconcile", with([](auto& f) { f.asker_pair_generation = "2"; }))},
      {"epoch mismatch", &on_standby,
       ask(active, "restart_reconcile", with([](auto& f) { f.asker_epoch = "2"; }))},
      {"lookup_id is not supported in this slice", &on_standby,
       ask(active, "restart_reconcile", with([](auto& f) { f.lookup_id = "x"; }))},
      {"asker is not the active record key", &on_standby,
       ask(root, "restart_reconcile", reconcile)},
      {"standby signer is not in the profile", &other_standby,
       ask(active, "restart_reconcile", reconcile)},
      {"asker_seq does not precede from_seq", &on_standby,
       ask(active, "restart_reconcile", with([](auto& f) { f.from_seq = "7"; }))},
      {"asker_hash does not match the chain", &on_standby,
       ask(active, "restart_reconcile",
           with([](auto& f) { f.asker_hash = std::string(64, 'c'); }))},
  };
  // The from_seq values in the cases assume a head at 4, so this stops the test if the starting
  // state has moved.
  ASSERT_EQ(head.seq, 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal_of([&] { c.responder->answer(c.query); }),
              std::string("not_accepting: ") + c.message);
  }
  // Refused root queries left no nonce behind.
  EXPECT_EQ(on_standby.activate_floor()->size() + on_active.begin_check()->size() +
                on_active.prepare_floor()->size(),
            0u);

  // A restart lock leaves begin_check open (a replacement is the way out for a CA whose
  // standby is lost for good); a retired CA answers no lookup.
  q.pair.active().set_restart_lock(true);
  EXPECT_NO_THROW(on_active.answer(ask(root, "begin_check", reconcile)));
  // The lookup fields are valid and the signer is the root, so the CA state alone causes this
  // refusal.
  q.pair.active().set_ca_state("RETIRED");
  EXPECT_EQ(refusal_of([&] { on_active.answer(ask(root, "lookup_control", lookup)); }),
            "not_accepting: lookup_control needs a live role");
}

TEST_F(Queries, RootQueriesRememberTheirNonceInTheirOwnSet) {
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  const QueryFields fields = q.asker_at_head();

  const Query floor = make_query("activate_floor", root, testing::DEPLOYMENT, fields);
  const QueryAnswer floor_answer = q.standby_responder.answer(floor);
  EXPECT_EQ(floor_answer.object().get("role"), "standby");
  // The nonce is in the set once the answer has been given. The standby fills activate_floor, and
  // the active below fills begin_check.
  EXPECT_TRUE(q.standby_responder.activate_floor()->answered(floor.object().get("nonce")));

  const Query begin = make_query("begin_check", root, testing::DEPLOYMENT, fields);
  const QueryAnswer begin_answer = q.active_responder.answer(begin);
  EXPECT_EQ(begin_answer.object().get("role"), "active");
  EXPECT_TRUE(q.active_responder.begin_check()->answered(begin.object().get("nonce")));
  // The other two sets must stay without this nonce, or an answer to one purpose would count for
  // another.
  EXPECT_FALSE(q.active_responder.activate_floor()->answered(begin.object().get("nonce")));
  EXPECT_FALSE(q.active_responder.prepare_floor()->answered(begin.object().get("nonce")));

  // A shared set given to the responder is the one it fills.
  auto shared = std::make_shared<FloorNonces>(q.clock);
  // The fifth argument is taken as the begin_check set. Sharing it lets other code see which
  // nonces the responder has answered.
  QueryResponder wired(q.pair.active(), q.pair.active_signer(), q.clock, nullptr, shared);
  const Query again = make_query("begin_check", root, testing::DEPLOYMENT, fields);
  wired.answer(again);
  EXPECT_TRUE(shared->answered(again.object().get("nonce")));
}

// A root query arms its nonce once. Delivered again, while its nonce lives, after it expired
// or after a restart of the CA, it is refused and arms nothing, so a control object held back
// on the gateway path cannot be made acceptable again, and replays push no fresh nonce out.
TEST_F(Queries, ARootQueryArmsItsNonceOnceWhateverComesBackLater) {
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  struct Case {
    const char* purpose;
    PermStore* store;
    const SoftwareRecordSigner* signer;
  };
  // Each purpose needs the CA that may answer it: the standby for activate_floor, the active for
  // begin_check.
  const Case cases[] = {
      {"activate_floor", &q.pair.standby_store(), &q.pair.standby_signer()},
      {"begin_check", &q.pair.active(), &q.pair.active_signer()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    // Held by pointer so that it can be replaced later by a new one on the same store, which
    // stands for a restart.
    auto responder = std::make_unique<QueryResponder>(*c.store, *c.signer, q.clock);
    // Looks the set up through the pointer on each call. A reference taken once would dangle after
    // the responder is replaced.
    const auto set = [&]() -> FloorNonces& {
      return std::string_view(c.purpose) == "activate_floor" ? *responder->activate_floor()
                                                             : *responder->begin_check();
    };
    const auto fresh = [&] { return make_query(c.purpose, root, testing::DEPLOYMENT, q.asker_at_head()); };
    const std::string replayed = "not_accepting: query nonce was already answered";

    const double armed_at = q.now;
    const Query query = fresh();
    const std::string nonce = query.object().get("nonce");
    responder->answer(query);
    ASSERT_TRUE(set().answered(nonce));

    // Again while it lives: refused, and its deadline stays the first one.
    q.now = armed_at + 200;
    // At this point the nonce is still in the set. The refusal throws before an answer is
    // produced, and the deadline must not move.
    EXPECT_EQ(refusal_of([&] { responder->answer(query); }), replayed);
    // The first deadline is armed_at + 300. If the repeat at +200 had armed the nonce again it
    // would live until +500, and the next check would fail.
    q.now = armed_at + 300;
    EXPECT_FALSE(set().answered(nonce));

    // Again once expired, with the set full of fresh nonces the root is about to use.
    std::vector<std::string> fresh_nonces;
    // Fills the set exactly to its cap, so a single further nonce would push out the oldest fresh
    // one.
    for (std::size_t i = 0; i < FLOOR_NONCE_CAP; ++i) {
      const Query next = fresh();
      responder->answer(next);
      fresh_nonces.push_back(next.object().get("nonce"));
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(refusal_of([&] { responder->answer(query); }), replayed);
    }
    EXPECT_FALSE(set().answered(nonce));
    // The fresh nonces survive the three repeats, which shows that a refused query does not take a
    // place in the set.
    for (const std::string& n : fresh_nonces) EXPECT_TRUE(set().answered(n)) << n;

    // After a restart (new sets, same store) it arms nothing either.
    responder = std::make_unique<QueryResponder>(*c.store, *c.signer, q.clock);
    // The new responder starts with empty sets, so the refusal must come from what the store has
    // kept about answered queries.
    EXPECT_EQ(refusal_of([&] { responder->answer(query); }), replayed);
    EXPECT_EQ(set().size(), 0u);
  }
}

TEST_F(Queries, LookupControlAttachesEveryObjectStoredUnderTheId) {
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  QueryFields fields = q.asker_at_head();
  fields.lookup_id = "genesis-1";
  const QueryAnswer found =
      q.active_responder.answer(make_query("lookup_control", root, testing::DEPLOYMENT, fields));
  // The store's own list is the reference for what has to be attached. It must not be empty, or
  // the comparisons would hold for an answer that carries nothing.
  const std::vector<SignedObject> stored = q.pair.active().control_objects("genesis-1");
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(found.attached().size(), stored.size());
  EXPECT_EQ(found.attached()[0].object.canonical(), stored[0].object.canonical());
  // The signed answer contains a hash over the attached objects, which binds them to the signature
  // although they travel beside it.
  EXPECT_EQ(found.object().get("attached_hash"), attached_hash(stored));
  EXPECT_EQ(found.object().get("role"), "active");

  // An unknown id is not an error. The answer comes back signed with nothing attached, and here it
  // is given by the standby, so both roles serve lookups.
  fields.lookup_id = "no-such-control";
  const QueryAnswer none =
      q.standby_responder.answer(make_query("lookup_control", root, testing::DEPLOYMENT, fields));
  EXPECT_TRUE(none.attached().empty());
  EXPECT_EQ(none.object().get("attached_hash"), "");
  EXPECT_EQ(none.object().get("role"), "standby");
}

TEST_F(Queries, PendingActiveReportsItsPendingCommandInTheAnswer) {
  const testing::NextCommit ahead = q.standby_one_ahead();  // the active is PENDING now
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  // A pending command does not stop the active from answering head queries. It reports the
  // command's hash and time of receipt with its head.
  const QueryAnswer answer =
      q.active_responder.answer(make_query("head", root, testing::DEPLOYMENT));
  EXPECT_EQ(answer.object().get("pending_cmd_hash"), ahead.command.hash());
  EXPECT_EQ(answer.object().get("pending_received_at"), testing::RECEIVED);
}

// The survivor of a failed pair answers prepare_floor only while the replacement the query
// names is open, and hands over the manifest fixed at begin with its hash in the answer.
TEST(PrepareFloor, OpenReplacementAnswersWithItsManifest) {
  // Declared before the world that keeps its files there, so it is removed after it.
  ca_service::testing::TempDir dir;
  testing::ReplacementWorld w(dir.path(), 3);
  // The order matters: the survivor has to take over first, and the replacement begins with a
  // request signed for it and a matching reply.
  w.fail_over();
  const std::string rid = "repl-1";
  const testing::Signed begin = w.begin_ctl1(rid);
  const testing::Signed reply = w.survivor_reply(begin.object, "replace.begin");
  // Committing the begin returns the manifest fixed at that moment, kept here to compare with the
  // one in the answer.
  const DecodedObject manifest =
      w.survivor().commit_replacement_begin(begin.object, begin.sig, reply.object, reply.sig);

  double now = 0;
  QueryResponder responder(w.survivor(), w.survivor_signer(), [&] { return now; });
  const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
  const auto ask = [&](std::string lookup_id) {
    QueryFields fields;
    // The asker's position has to fit the survivor after the failover: generation 1, epoch 2, and
    // record 3 as its last known record. It therefore asks from 4 on.
    fields.asker_pair_generation = "1";
    fields.asker_epoch = "2";
    fields.asker_seq = "3";
    fields.asker_hash = w.survivor().record(3).hash();
    fields.from_seq = "4";
    fields.lookup_id = std::move(lookup_id);
    return make_query("prepare_floor", root, testing::DEPLOYMENT, fields);
  };

  const Query query = ask(rid);
  const QueryAnswer answer = responder.answer(query);
  // The manifest travels beside the signed object, whose manifest_hash binds it to the signature.
  ASSERT_TRUE(answer.manifest().has_value());
  EXPECT_EQ(answer.manifest()->canonical(), manifest.canonical());
  EXPECT_EQ(answer.object().get("manifest_hash"), manifest.hash());
  // The survivor keeps its id ca-standby but answers in the active role, since the role follows
  // the failover and the id does not.
  EXPECT_EQ(answer.object().get("role"), "active");
  EXPECT_EQ(answer.object().get("responder_ca_id"), "ca-standby");
  // The asker knows records up to 3 and the survivor's head is at 4, so one entry closes the
  // distance.
  EXPECT_EQ(answer.suffix().size(), 1u);
  EXPECT_EQ(answer.object().get("suffix_hash"), suffix_hash(answer.suffix()));
  EXPECT_TRUE(responder.prepare_floor()->answered(query.object().get("nonce")));
  EXPECT_TRUE(chain::verify_p256(w.survivor_signer().public_key_raw(), answer.canonical(),
                                     answer.sig()));

  // A replacement is open, but under another id. Matching the id keeps a query from being answered
  // for a replacement it does not name.
  EXPECT_EQ(refusal_of([&] { responder.answer(ask("repl-other")); }),
            "not_accepting: prepare_floor needs an open replacement");
  const testing::Signed abort = w.abort_ctl1(rid);
  const testing::Signed abort_reply = w.survivor_reply(abort.object, "replace.abort");
  w.survivor().commit_replacement_abort(abort.object, abort.sig, abort_reply.object,
                                        abort_reply.sig);
  // Each call of ask makes a new query, so this refusal is about the aborted replacement and not
  // about a nonce seen before.
  EXPECT_EQ(refusal_of([&] { responder.answer(ask(rid)); }),
            "not_accepting: prepare_floor needs an open replacement");
}

}  // namespace
}  // namespace ca_service::chain
