#pragma once

#include <cstdint>

#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain::testing {

// Every invariant a committed store keeps; a gtest failure names each one that breaks.
// Records 1..head linked, each with its command and ACK; the table matches state_hash; the
// profile stands in its history; nothing pending or in flight. Walks the chain from `from_seq`.
void expect_store_sound(PermStore& store, std::int64_t from_seq = 1);

// The two stores hold one chain: the same head, table and profile, and byte-identical records,
// commands and ACKs at every seq.
void expect_same_chain(PermStore& active, PermStore& standby);

}  // namespace ca_service::chain::testing
