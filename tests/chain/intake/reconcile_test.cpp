/*
 * Runs reconcile() over a table of cases and compares the kind and reason of each outcome. One
 * pair is set up at the start, and the inputs are derived from it: heads taken from the standby's
 * chain, made-up heads, and the written-ahead copy with a detail changed. The loop obtains a
 * verified answer for each case and passes it on with the head and copy of that case.
 */
#include "ca_service/chain/intake/reconcile.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/chain/query_pair.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::Head;
using testing::pair_keys;

// Every row of the decision table, each with an answer verified by a real ChallengeIssuer from
// the standby of a pair where the standby holds record 5 and the active stopped at 4 with
// record 5 written ahead.
TEST(Reconcile, DecisionTable) {
  ca_service::testing::TempDir dir;
  testing::QueryPair q{dir.path()};
  q.standby_one_ahead();
  const std::optional<StoredInflight> inflight = q.pair.active().inflight();
  ASSERT_TRUE(inflight.has_value());
  const Head h3 = q.standby_head_at(3);
  const Head h4 = q.standby_head_at(4);
  const Head h5 = q.standby_head_at(5);
  // Has the form of a hash, 64 hex digits, but belongs to no record of the chain.
  const std::string forged(64, 'f');

  // The inflight copy with one thing changed.
  const auto inflight_with = [&](std::function<void(StoredInflight&)> edit) {
    // Edits a copy, so the original stays usable for the rows that need it unchanged.
    StoredInflight copy = *inflight;
    edit(copy);
    return std::optional<StoredInflight>(copy);
  };
  // Looks like a command written ahead on top of head 5, so it fits an active CA that already has
  // record 5.
  const auto after_h5 = inflight_with([&](StoredInflight& i) {
    i.pre_seq = 5;
    i.pre_hash = h5.hash;
  });
  const auto wrong_predecessor = inflight_with([&](StoredInflight& i) { i.pre_hash = h3.hash; });
  const auto unreadable =
      inflight_with([](StoredInflight& i) { i.record_canonical = to_bytes("permrec1|junk"); });
  // A readable record, but number 4 where the standby's suffix holds number 5. It gets past the
  // unreadable check and fails on the comparison.
  const auto other_record = inflight_with(
      [&](StoredInflight& i) { i.record_canonical = q.pair.active().record(4).canonical(); });

  // A head answer from the active (role "active"), verified by the root's own issuer.
  const auto head_answer = [&] {
    const SoftwareRecordSigner root = testing::signer_of(pair_keys().root);
    ChallengeIssuer root_issuer(root, testing::DEPLOYMENT, q.clock);
    return root_issuer.verify(q.active_responder.answer(root_issuer.new_challenge("head")),
                              q.pair.active().profile());
  };
  const auto standby_answer = [&](Head asker, std::optional<std::string> from_seq = std::nullopt) {
    // Returns a callable, so the question is asked when the loop reaches the row. The asker and
    // from_seq are copied because they must outlive this call; q lives as long as the test.
    return [&q, asker, from_seq] {
      return q.reconcile_answer(
          q.asker(static_cast<std::int64_t>(asker.seq), asker.hash, from_seq));
    };
  };

  struct Case {
    const char* name;
    std::function<VerifiedAnswer()> answer;
    Head own;
    std::optional<StoredInflight> inflight;
    std::string_view kind;
    const char* reason;
  };
  const std::string_view CLEAR = ReconcileOutcome::CLEAR;
  const std::string_view APPLY = ReconcileOutcome::APPLY_ONE;
  const std::string_view STAY = ReconcileOutcome::STAY_CLOSED;
  // With the standby at 5, an own head of 5 is equal, 6 is ahead of it, 4 is one behind and 3 is
  // two behind. Heads alone do not decide: at 5, a copy with the wrong predecessor stays closed,
  // while one that follows 5 clears. Row 2 passes sequence 4 with the hash of record 3, so it
  // differs from the asker in the hash alone.
  const Case cases[] = {
      {"1 active role", head_answer, h4, std::nullopt, STAY, "answer is not from the standby role"},
      {"2 other asker head",
       standby_answer(h4),
       {4, h3.hash},
       std::nullopt,
       STAY,
       "answer is for a different asker head"},
      {"3 fork",
       standby_answer({5, forged}, ""),
       {5, forged},
       std::nullopt,
       STAY,
       "fork at the same sequence number"},
      {"4 inflight not after head", standby_answer(h5), h5, wrong_predecessor, STAY,
       "inflight predecessor does not match the current head"},
      {"5 equal heads", standby_answer(h5), h5, std::nullopt, CLEAR, ""},
      {"5 equal heads, inflight left in place", standby_answer(h5), h5, after_h5, CLEAR, ""},
      {"6 standby lower",
       standby_answer({6, forged}),
       {6, forged},
       std::nullopt,
       STAY,
       "standby head is lower than the active head"},
      {"7 two ahead", standby_answer(h3), h3, std::nullopt, STAY,
       "standby is ahead by more than one record"},
      {"8 inflight not after head", standby_answer(h4), h4, wrong_predecessor, STAY,
       "inflight predecessor does not match the current head"},
      {"9 unreadable inflight", standby_answer(h4), h4, unreadable, STAY,
       "inflight record is unreadable"},
      {"10 inflight differs", standby_answer(h4), h4, other_record, STAY,
       "inflight record differs from the standby suffix"},
      {"11 inflight is the standby's record", standby_answer(h4), h4, inflight, APPLY, ""},
      {"11 no inflight", standby_answer(h4), h4, std::nullopt, APPLY, ""},
      {"one ahead without the record", standby_answer(h4, ""), h4, inflight, STAY,
       "standby answer carries no record to apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifiedAnswer answer = c.answer();
    const ReconcileOutcome outcome = reconcile(c.own, c.inflight, answer);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

}  // namespace
}  // namespace ca_service::chain
