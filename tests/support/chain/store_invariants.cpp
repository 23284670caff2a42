/*
 * Checks stores through their read methods and reports through gtest. One helper follows the hash
 * links of a single store up to its head and compares the end with the saved state; the other
 * reads two stores side by side. A failed ASSERT returns from the helper alone, so the calling
 * test carries on.
 */
#include "store_invariants.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ca_service::chain::testing {

using chain::DecodedObject;

void expect_store_sound(PermStore& store, std::int64_t from_seq) {
  const std::optional<StoreState> state = store.state();
  ASSERT_TRUE(state.has_value()) << "store has no state";
  // The walk needs the hash before its first record: from_seq 5 starts from record 4's hash, while
  // 1 or less starts from the genesis constant.
  std::string prev = from_seq <= 1 ? std::string(GENESIS_PREV_HASH) : store.record(from_seq - 1).hash();
  for (std::int64_t seq = std::max<std::int64_t>(from_seq, 1); seq <= state->head_seq; ++seq) {
    const StoredRecord record = store.record(seq);
    EXPECT_EQ(record.get("prev_hash"), prev) << "record " << seq << " does not link";
    EXPECT_NO_THROW(store.command(seq)) << "command " << seq;
    const std::optional<StoredAck> ack = store.ack(seq);
    ASSERT_TRUE(ack.has_value()) << "no ACK at " << seq;
    EXPECT_EQ(ack->object.get("new_hash"), record.hash()) << "ACK " << seq;
    prev = record.hash();
  }
  // With from_seq at head_seq + 1 the loop makes no turn and prev is already the head record's
  // hash, so this still holds.
  EXPECT_EQ(prev, state->head_hash) << "head_hash is not the last record";
  EXPECT_EQ(store.table().state_hash(), state->state_hash);
  const DecodedObject profile = store.profile();
  EXPECT_EQ(profile.hash(), state->profile_hash);
  EXPECT_EQ(store.profile_for(state->pair_generation, state->epoch).canonical(), profile.canonical());
  EXPECT_FALSE(store.inflight().has_value());
  EXPECT_FALSE(store.pending().has_value());
}

void expect_same_chain(PermStore& active, PermStore& standby) {
  const StoreState a = *active.state();
  const StoreState b = *standby.state();
  // Unequal heads stop the helper, since the loop below reads each seq up to a.head_seq from both
  // stores.
  ASSERT_EQ(a.head_seq, b.head_seq);
  EXPECT_EQ(a.head_hash, b.head_hash);
  EXPECT_EQ(a.state_hash, b.state_hash);
  EXPECT_EQ(a.profile_hash, b.profile_hash);
  for (std::int64_t seq = 1; seq <= a.head_seq; ++seq) {
    SCOPED_TRACE("seq " + std::to_string(seq));
    EXPECT_EQ(active.record(seq).canonical(), standby.record(seq).canonical());
    EXPECT_EQ(active.command(seq).canonical(), standby.command(seq).canonical());
    EXPECT_EQ(active.ack(seq)->canonical(), standby.ack(seq)->canonical());
  }
  const auto a_rows = active.table().iter_rows();
  const auto b_rows = standby.table().iter_rows();
  ASSERT_EQ(a_rows.size(), b_rows.size());
  for (std::size_t i = 0; i < a_rows.size(); ++i) {
    EXPECT_EQ(a_rows[i].canonical(), b_rows[i].canonical());
  }
}

}  // namespace ca_service::chain::testing
