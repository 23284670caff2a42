/*
 * Downloads a snapshot in one loop that verifies before it keeps. The first piece supplies the
 * manifest that builds the verifier and fixes the total length. Each piece then goes to the
 * verifier, its log entries into the header and its records into the staged chain, and the
 * position advances by what the piece held. Any failure throws, so a result exists only after
 * finish() has accepted the whole.
 */
#include "ca_service/chain/snapshot/snapshot_fetch.h"

#include <optional>
#include <string>
#include <utility>

namespace ca_service::chain {
namespace {

SnapshotPiece next_piece(SnapshotPort& port, const DecodedObject& prepare, std::int64_t from) {
  std::optional<SnapshotPiece> piece =
      port.piece(prepare.get("replacement_id"), prepare.hash(), from);
  if (!piece) {
    throw SnapshotUnavailable("the surviving CA did not serve the snapshot of replacement " +
                              prepare.get("replacement_id") + " from position " +
                              std::to_string(from));
  }
  return std::move(*piece);
}

}  // namespace

FetchedSnapshot fetch_snapshot(SnapshotPort& port, const DecodedObject& prepare,
                               ByteView prepare_sig, std::string_view pinned_root_fp,
                               std::string_view new_record_pub_hex,
                               const SnapshotProgress& progress) {
  authenticate_prepare(prepare, prepare_sig, pinned_root_fp, new_record_pub_hex);
  SnapshotPiece piece = next_piece(port, prepare, 0);
  SnapshotVerifier verifier(piece.items.manifest, prepare, prepare_sig, pinned_root_fp,
                            new_record_pub_hex);
  const std::int64_t log_size = piece.control_log_size;
  // Positions count log entries first, then records: a log of 5 and a chain of 10 end at 15.
  const std::int64_t end = log_size + verifier.chain_length();
  SnapshotBundle header;
  // Copied, not moved, because the loop compares the first piece with it as well.
  header.manifest = piece.items.manifest;
  header.profiles = std::move(piece.items.profiles);
  header.pending = std::move(piece.items.pending);
  auto chain = std::make_unique<StagedChain>();
  if (progress) progress(0, verifier.chain_length());

  std::int64_t at = 0;
  for (;;) {
    SnapshotBundle& items = piece.items;
    if (items.manifest != header.manifest || piece.control_log_size != log_size) {
      throw ChainError("snapshot pieces do not share one manifest");
    }
    const auto held = static_cast<std::int64_t>(items.control_log.size() + items.records.size());
    // An empty piece would leave the position unchanged and the loop would ask for it forever.
    if (held == 0) throw ChainError("snapshot piece holds nothing");
    if (!items.control_log.empty()) {
      verifier.add_control_log(items.control_log);
      for (ControlLogExport& entry : items.control_log) {
        header.control_log.push_back(std::move(entry));
      }
    }
    // True once, for the piece that brings the last log entry. It must run before add_chain(), as
    // the same piece may already hold records.
    if (at < log_size && at + static_cast<std::int64_t>(items.control_log.size()) == log_size) {
      verifier.end_control_log(header.profiles, header.pending);
    }
    if (!items.records.empty()) {
      verifier.add_chain(items.records, items.commands, items.acks);
      // Staged only after add_chain() has accepted the same records.
      chain->append(items.records, items.commands, items.acks);
      if (progress) progress(verifier.records_verified(), verifier.chain_length());
    }
    at += held;
    if (at >= end) break;
    piece = next_piece(port, prepare, at);
  }
  return FetchedSnapshot{verifier.finish(), std::move(header), std::move(chain)};
}

}  // namespace ca_service::chain
