#pragma once

// Snapshot verification: how a new CA checks, against nothing but the root fingerprint pinned
// in its configuration and the root-signed `replace.prepare` that announced it, the whole
// permission chain a surviving CA hands over. It re-verifies every record, command, ACK and
// control object, replays every command from genesis with the shared command check to rebuild
// the table itself, and compares everything with the manifest the surviving CA fixed when the
// replacement began. A chain of any length travels in pieces; SnapshotVerifier checks them as
// they arrive and keeps none of the chain. Nothing here reads a store or a clock; every
// function is pure and thread-safe.
//
// Also the wire forms (in snapshot_bundle.cpp): the bundle (encode_bundle / decode_bundle) and
// a piece of it (encode_piece / decode_piece), JSON objects with exact key sets, every byte
// string standard padded base64.
//
// Errors: ChainError and SnapshotWireError carry the messages documented at each step in
// snapshot.cpp / snapshot_bundle.cpp. FormatError (a canonical text that does not
// decode), GenesisError and NotFoundError / StoreNotInitialized (a profile the lookup lacks) can
// also come out of verification; callers treat every error alike and import nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
  DecodedObject manifest;
  std::map<ProfileKey, DecodedObject> profiles;       // derived from the control log
  std::map<ProfileKey, std::string> profile_ctl1_hashes;         // the ctl1 that made each
};

// The checks of a prepare that need nothing but the prepare: a `replace.prepare` naming the
// pinned root and the CA whose record key is `new_record_pub_hex`, signed by the root. A CA
// with an empty store knows its root only by the pinned fingerprint, so the root's key is
// recovered from the signature and must have that fingerprint; a new CA makes these checks
// before it asks for any of the snapshot. Returns the root's public key in hex. Throws
// ChainError ("prepare is not a replace.prepare", "prepare is not signed by the pinned root",
// "prepare does not name this CA's key", "prepare root signature is bad").
std::string authenticate_prepare(const DecodedObject& prepare, ByteView prepare_sig,
                                 std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex);

// Verifies a snapshot in the order it travels, so that a new CA holds at most one piece of
// it: the manifest and the prepare when constructed, then the control log entry by entry (the
// first is the genesis of the pinned root), then the end of the log with the profile history
// and the command in flight, then the chain record by record (signatures, links, ACKs, the
// replay from genesis and the evidence digest), and last the head. verify_snapshot's checks
// are all made, each as soon as what it needs has arrived; the first that fails throws
// ChainError (or one of the errors listed at the top) and leaves the verifier unusable.
// Keeps the derived profiles, the table replayed so far and running digests, never the chain.
// Not thread-safe.
class SnapshotVerifier {
 public:
  // The manifest's bytes as the first piece carries them; `prepare` and its signature as for
  // verify_snapshot.
  SnapshotVerifier(ByteView manifest, const DecodedObject& prepare, ByteView prepare_sig,
                   std::string_view pinned_root_fp, std::string_view new_record_pub_hex);
  ~SnapshotVerifier();
  SnapshotVerifier(SnapshotVerifier&&) noexcept;
  SnapshotVerifier& operator=(SnapshotVerifier&&) noexcept;

  const DecodedObject& manifest() const;
  // The records the manifest's head names (its seq).
  std::int64_t chain_length() const;
  std::int64_t records_verified() const;

  // The next control log entries, in order.
  void add_control_log(std::span<const ControlLogExport> entries);
  // The log is complete: `profiles` must be exactly the derived history, the log's digest the
  // manifest's, and `pending` the command in flight the manifest names.
  void end_control_log(std::span<const ProfileExport> profiles,
                       const std::optional<PendingExport>& pending);
  // The next records of the chain with their commands and ACKs (same length, in seq order),
  // after end_control_log.
  void add_chain(std::span<const StoredRecord> records, std::span<const StoredCommand> commands,
                 std::span<const StoredAck> acks);
  // The chain is complete: its head, table and evidence must be the manifest's.
  VerifiedSnapshot finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Verifies `bundle` end to end for the CA whose record key is `new_record_pub_hex`, announced
// by `prepare` (a root-signed `replace.prepare` with its signature): a SnapshotVerifier fed the
// whole bundle at once. Throws ChainError with the message of the first failed step.
VerifiedSnapshot verify_snapshot(const SnapshotBundle& bundle,
                                 const DecodedObject& prepare, ByteView prepare_sig,
                                 std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex);

// The wire form of a bundle, and back. decode_bundle throws SnapshotWireError for any shape
// other than exactly the wire form, and FormatError for canonical bytes that do not
// decode. Records, commands and ACKs are numbered `first_seq`, `first_seq` + 1, ... by position.
Json encode_bundle(const SnapshotBundle& bundle);
SnapshotBundle decode_bundle(const Json& wire, std::int64_t first_seq = 1);

// The wire form of a piece: {"from": n, "control_log_size": n, "items": <wire bundle of its
// items>}, the two numbers non-negative integers. decode_piece refuses like decode_bundle
// ("piece keys are not exact", "piece position is not a count", "piece items do not fit its
// position") and numbers the records by their place in the chain.
Json encode_piece(const SnapshotPiece& piece);
SnapshotPiece decode_piece(const Json& wire);

}  // namespace ca_service::chain
