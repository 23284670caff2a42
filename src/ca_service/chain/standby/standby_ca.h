#pragma once

// The standby role: keeps a second, independent copy of the permission chain. For every record
// the active CA wants to commit it verifies the record with the active key of its own stored
// profile, re-runs the command check on its own table, stores record, command, new table and
// its own ACK in one transaction, and only then returns the ACK. Because it derives the new
// table itself and refuses a record whose state hash differs, the two stores cannot diverge
// silently.

#include <mutex>
#include <optional>
#include <string>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::chain {

class PermStore;
struct StoreState;

// Thread-safe: every ack runs under one lock, held from its first read of the store through
// its commit. `store`, `signer` and a given `lock` must outlive the StandbyCA.
class StandbyCA final : public StandbyPort {
 public:
  // `expected_root_fp` is the pinned root a genesis must be signed by. Without `lock` the
  // StandbyCA uses a lock of its own.
  StandbyCA(PermStore& store, const RecordSigner& signer, std::string expected_root_fp,
            std::mutex* lock = nullptr);

  // Stores and returns the ACK of `record`, or throws StandbyRefusal ("not_accepting",
  // "conflict" or "behind") having written nothing. The record at the standby's head gets its
  // stored ACK again, byte for byte, without a new check or signature. A genesis whose `ctl1`
  // is the one stored at seq 1, with nothing after it, gets the stored ACK together with the
  // stored record, whatever intake time the offered record carries: the active CA that stopped
  // waiting for the first answer can then complete that genesis. Errors of the store propagate
  // unchanged; no ACK leaves before its commit.
  AckObject ack(const DecodedObject& record, ByteView record_sig, ByteView command_canonical,
                const Signatures& command_sigs) override;

 private:
  AckObject apply_genesis(const DecodedObject& record, ByteView record_sig,
                          ByteView command_canonical, const Signatures& command_sigs);
  // The stored genesis ACK with its record when the store holds exactly this genesis `ctl1` and
  // nothing after it; absent otherwise.
  std::optional<AckObject> same_genesis_stored(const StoreState& state,
                                               ByteView command_canonical);

  PermStore& store_;
  const RecordSigner& signer_;
  const std::string expected_root_fp_;
  std::mutex own_lock_;
  std::mutex& lock_;
};

}  // namespace ca_service::chain
