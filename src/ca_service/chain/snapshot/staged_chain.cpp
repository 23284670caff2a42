/*
 * Stages the entries of a snapshot's chain in a temporary SQLite database and hands them back in
 * order. append takes equally long runs of records, commands and acks, stores each object as its
 * canonical bytes beside its signatures, and advances size_ once the transaction has committed.
 * for_each walks the rows by seq, decodes them again and passes each entry to the visitor, so it
 * rebuilds one entry at a time. The seqs must continue from size_, which append checks entry by
 * entry.
 */
#include "ca_service/chain/snapshot/staged_chain.h"

#include <string>

#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

StagedChain::StagedChain() : db_("") {
  // Nothing here must survive a crash: the snapshot is fetched again.
  db_.exec("PRAGMA journal_mode=OFF");
  db_.exec("PRAGMA synchronous=OFF");
  db_.exec(
      "CREATE TABLE entry (seq INTEGER PRIMARY KEY, record BLOB NOT NULL, record_sig BLOB NOT "
      "NULL, command BLOB NOT NULL, ack BLOB NOT NULL, ack_sig BLOB NOT NULL);"
      "CREATE TABLE command_sig (seq INTEGER NOT NULL, name TEXT NOT NULL, sig BLOB NOT NULL, "
      "PRIMARY KEY (seq, name))");
}

void StagedChain::append(std::span<const StoredRecord> records,
                         std::span<const StoredCommand> commands, std::span<const StoredAck> acks) {
  if (records.size() != commands.size() || records.size() != acks.size()) {
    throw ValueError("staged records, commands and acks must have equal length");
  }
  core::Transaction tx(db_);
  // With size_ at 3, a batch of two must carry seqs 4 and 5 in all three spans. An empty batch
  // leaves seq, and so size_, as it was.
  std::int64_t seq = size_;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ++seq;
    if (records[i].seq != seq || commands[i].seq != seq || acks[i].seq != seq) {
      throw ValueError("staged entries must follow the chain staged so far");
    }
    db_.cached(
           "INSERT INTO entry (seq, record, record_sig, command, ack, ack_sig) "
           "VALUES (?, ?, ?, ?, ?, ?)")
        ->bind(1, seq)
        .bind(2, ByteView(records[i].canonical()))
        .bind(3, ByteView(records[i].sig))
        .bind(4, ByteView(commands[i].canonical()))
        .bind(5, ByteView(acks[i].canonical()))
        .bind(6, ByteView(acks[i].sig))
        .run();
    // A command may carry several signatures, so they get rows of their own under (seq, name). A
    // command without signatures adds no row and reads back with an empty set.
    for (const auto& [name, sig] : commands[i].signatures) {
      db_.cached("INSERT INTO command_sig (seq, name, sig) VALUES (?, ?, ?)")
          ->bind(1, seq)
          .bind(2, name)
          .bind(3, ByteView(sig))
          .run();
    }
  }
  tx.commit();
  size_ = seq;
}

void StagedChain::for_each(const Visitor& visit) const {
  core::Statement entries = db_.prepare(
      "SELECT seq, record, record_sig, command, ack, ack_sig FROM entry ORDER BY seq");
  core::Statement sigs = db_.prepare("SELECT name, sig FROM command_sig WHERE seq = ?");
  while (entries.step()) {
    const std::int64_t seq = entries.column_int64(0);
    Signatures signatures;
    sigs.bind(1, seq);
    while (sigs.step()) signatures.emplace(sigs.column_text(0), sigs.column_blob(1));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // entry's bind depends on this.
    sigs.reset();
    const StoredRecord record{seq, decode(entries.column_blob(1)), entries.column_blob(2)};
    const StoredCommand command{seq, decode(entries.column_blob(3)), std::move(signatures)};
    const StoredAck ack{seq, decode(entries.column_blob(4)), entries.column_blob(5)};
    visit(record, command, ack);
  }
}

}  // namespace ca_service::chain
