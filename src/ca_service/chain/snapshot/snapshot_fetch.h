#pragma once

// How a new CA fetches the snapshot a `replace.prepare` announces: piece by piece through a
// SnapshotPort, each piece verified as it arrives (SnapshotVerifier) and its chain entries
// staged on disk (StagedChain), so that neither the bundle nor the chain is ever held whole.
// The prepare is authenticated against the pinned root before the first piece is asked for.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/snapshot/staged_chain.h"

namespace ca_service::chain {

// The survivor did not serve a piece: refused, not reachable, or an answer that was no piece.
class SnapshotUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A snapshot that verified end to end: what the import writes.
struct FetchedSnapshot {
  VerifiedSnapshot verified;
  SnapshotBundle header;  // the manifest, control log, profile history and pending; no chain
  std::unique_ptr<StagedChain> chain;
};

// Called once the first piece has come (with 0 verified) and after each piece of the chain:
// the records verified so far and the records in all.
using SnapshotProgress = std::function<void(std::int64_t verified, std::int64_t total)>;

// Fetches, verifies and stages the snapshot of `prepare` (with its root signature) for the CA
// whose record key is `new_record_pub_hex`. Throws ChainError for a prepare that is not
// authentic before anything is asked for, and for a snapshot that does not verify (also
// SnapshotWireError, FormatError, GenesisError as verify_snapshot); SnapshotUnavailable when a
// piece does not come. Blocks the calling thread for the whole fetch; takes no lock.
FetchedSnapshot fetch_snapshot(SnapshotPort& port, const DecodedObject& prepare,
                               ByteView prepare_sig, std::string_view pinned_root_fp,
                               std::string_view new_record_pub_hex,
                               const SnapshotProgress& progress = {});

}  // namespace ca_service::chain
