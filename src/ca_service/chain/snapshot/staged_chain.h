#pragma once

// The verified chain of a snapshot, kept on disk from the moment its pieces are verified until
// the import writes it into the store, so that a new CA holds one piece of a chain of any length
// in memory rather than the chain.

#include <cstdint>
#include <span>

#include "ca_service/core/sqlite.h"
#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain {

// A private temporary SQLite database (SQLite's own temporary file, removed when the connection
// closes), holding nothing but the staged entries: never part of any store file. Not
// thread-safe. Throws core::SqliteError when the temporary database fails, ValueError for
// entries that do not follow the staged ones.
class StagedChain final : public SnapshotChain {
 public:
  StagedChain();
  StagedChain(const StagedChain&) = delete;
  StagedChain& operator=(const StagedChain&) = delete;

  // Appends the next entries (their seqs must continue from size() + 1), in one transaction.
  void append(std::span<const StoredRecord> records, std::span<const StoredCommand> commands,
              std::span<const StoredAck> acks);

  std::int64_t size() const override { return size_; }
  // Reads the entries back in seq order, decoding each again.
  void for_each(const Visitor& visit) const override;

 private:
  mutable core::Connection db_;
  std::int64_t size_ = 0;
};

}  // namespace ca_service::chain
