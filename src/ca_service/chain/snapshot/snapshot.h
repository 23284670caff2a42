#pragma once

// Snapshot verification: how a new CA checks, against nothing but the root fingerprint pinned
// in its configuration and the root-signed `replace.prepare` that announced it, the whole
// permission chain a surviving CA hands over. It re-verifies every record, command, ACK and
// control object, replays every command from genesis with the shared command check to rebuild
// the table itself, and compares everything with the manifest the surviving CA fixed when the
// replacement began. Nothing here reads a store or a clock; every function is pure and
// thread-safe.
//
// Also the bundle's wire form (encode_bundle / decode_bundle, in snapshot_bundle.cpp): a JSON
// object with exact key sets, every byte string standard padded base64.
//
// Errors: ChainError and SnapshotWireError carry the messages documented at each step in
// snapshot.cpp / snapshot_bundle.cpp. FormatError (a canonical text that does not
// decode), GenesisError and NotFoundError / StoreNotInitialized (a profile the lookup lacks) can
// also come out of verification; callers treat every error alike and import nothing.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// A chain or snapshot that does not verify.
class ChainError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A wire bundle whose shape is not exactly the bundle's.
class SnapshotWireError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Lowercase hex SHA-256 over, for each record in order, the record's raw 32-byte hash followed
// by its ACK's raw 32-byte hash. The two lists are paired by position.
std::string evidence_hash(std::span<const StoredRecord> records, std::span<const StoredAck> acks);

// Checks a run of records with their commands and ACKs: each record matches its historical
// profile (looked up by its generation and epoch), links to the one before, never goes back in
// (generation, epoch), carries its active key's signature and its command's hash, and has an
// ACK that verify_ack accepts. Throws ChainError at the first fault.
void verify_segment(std::span<const StoredRecord> records, std::span<const StoredCommand> commands,
                    std::span<const StoredAck> acks, const ProfileLookupFn& profiles);

// Rebuilds the table from genesis: the first command must be the genesis `ctl1` that yields the
// first record under `pinned_root_fp`, every later command must pass the command check on the
// table so far with its record's exact state hash. Returns the final table and the state hash
// after each record, genesis first. Throws ChainError (or GenesisError from the rebuild).
std::pair<Table, std::vector<std::string>> replay_table(
    std::span<const StoredRecord> records, std::span<const StoredCommand> commands,
    std::string_view pinned_root_fp);

// The decoded `manifest1` of these values.
DecodedObject manifest_object(std::string_view deployment_id,
                                         std::string_view replacement_id, std::string_view seq,
                                         std::string_view hash, std::string_view state_hash,
                                         std::string_view evidence_hash,
                                         std::string_view control_log_hash,
                                         std::string_view pending_cmd_hash = "",
                                         std::string_view pending_received_at = "");

// What a verified snapshot establishes.
struct VerifiedSnapshot {
  Table table;                 // replayed from genesis
  std::vector<std::string> hashes;        // state hash after each record, genesis first
  DecodedObject manifest;
  std::map<ProfileKey, DecodedObject> profiles;       // derived from the control log
  std::map<ProfileKey, std::string> profile_ctl1_hashes;         // the ctl1 that made each
};

// Verifies `bundle` end to end for the CA whose record key is `new_record_pub_hex`, announced
// by `prepare` (a root-signed `replace.prepare` with its signature). Throws ChainError with the
// message of the first failed step.
VerifiedSnapshot verify_snapshot(const SnapshotBundle& bundle,
                                 const DecodedObject& prepare, ByteView prepare_sig,
                                 std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex);

// The wire form of a bundle, and back. decode_bundle throws SnapshotWireError for any shape
// other than exactly the wire form, and FormatError for canonical bytes that do not
// decode. Records, commands and ACKs are numbered 1, 2, ... by position.
Json encode_bundle(const SnapshotBundle& bundle);
SnapshotBundle decode_bundle(const Json& wire);

}  // namespace ca_service::chain
