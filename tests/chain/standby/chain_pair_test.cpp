#include "support/chain/chain_pair.h"

#include <gtest/gtest.h>

#include <set>

#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

// An active CA and its standby in real files commit several hundred commands of every kind
// the generator makes. After each commit both stores keep every invariant and agree on head
// and state; the full chains are walked every 25 commits and at the end.
TEST(ChainPair, BothStoresStaySoundAndEqualOverHundredsOfCommands) {
  constexpr int COMMANDS = 300;
  ca_service::testing::TempDir dir;
  testing::ChainPair pair{dir.path()};
  pair.genesis();
  testing::expect_store_sound(pair.active());
  testing::expect_store_sound(pair.standby_store());

  testing::CommandSource source;
  std::set<std::string> kinds;
  for (int i = 1; i <= COMMANDS; ++i) {
    const chain::Command command = source.next(pair.active().head());
    kinds.insert(source.last_kind());
    const StoredReceipt receipt = pair.commit(command);
    EXPECT_EQ(receipt.object.get("seq"), std::to_string(i + 1));

    const bool full = i % 25 == 0;
    const std::int64_t from = full ? 1 : i + 1;
    testing::expect_store_sound(pair.active(), from);
    testing::expect_store_sound(pair.standby_store(), from);
    const StoreState active = *pair.active().state();
    const StoreState standby = *pair.standby_store().state();
    ASSERT_EQ(active.head_seq, i + 1);
    ASSERT_EQ(standby.head_seq, active.head_seq);
    ASSERT_EQ(standby.head_hash, active.head_hash);
    ASSERT_EQ(standby.state_hash, active.state_hash);
    EXPECT_EQ(active.ca_state, "READY");
    EXPECT_EQ(standby.ca_state, "STANDBY");
    // Receipts are the active CA's alone.
    EXPECT_TRUE(pair.active().receipt(command.cmd_id()).has_value());
    EXPECT_FALSE(pair.standby_store().receipt(command.cmd_id()).has_value());
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(kinds.size(), 6u);
  // Both hold the same bytes at every seq, not only the same head.
  for (std::int64_t seq = 1; seq <= COMMANDS + 1; ++seq) {
    ASSERT_EQ(pair.active().record(seq).canonical(), pair.standby_store().record(seq).canonical());
    ASSERT_EQ(pair.active().ack(seq)->canonical(), pair.standby_store().ack(seq)->canonical());
  }
}

}  // namespace
}  // namespace ca_service::chain
