#pragma once

// The snapshot exchange of a CA replacement. The surviving CA answers requests for the pieces
// of the bundle of an open, prepared replacement (SnapshotResponder); the new CA asks for them
// through a SnapshotPort (the gateway transport, or LocalSnapshotPort in process). A bundle
// travels in pieces so that a chain of any length fits the link's message size and neither CA
// ever holds more than a piece of it in a message.
//
// Messages: the request reaching the responder has exactly the keys `request_id`,
// `prepare_hash`, `replacement_id` and `from` (the position the piece starts at, a
// non-negative integer; the transport removes `type`). The response is
// {"type": "perm_snapshot_response", "request_id", "status": "ok", "piece": <wire piece>} or
// {"type", "request_id", "status": "not_accepting"}; the responder never says why.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain {

inline constexpr std::string_view SNAPSHOT_REQUEST = "perm_snapshot_request";
inline constexpr std::string_view SNAPSHOT_RESPONSE = "perm_snapshot_response";

// Canonical bytes and signatures per piece. Base64 and JSON make a piece on the wire about one
// and a half times this: well inside the gateway link's 4 MiB messages.
inline constexpr std::size_t SNAPSHOT_PIECE_BYTES = 1024 * 1024;

// Serves snapshot pieces from a store. Each answer is one read of the store under the store's
// own lock, so it needs no other lock: the chain up to the manifest's head never changes, and
// the store refuses once the replacement is no longer open. The store must outlive the
// responder. Thread-safe.
class SnapshotResponder {
 public:
  explicit SnapshotResponder(PermStore& store, std::size_t piece_bytes = SNAPSHOT_PIECE_BYTES)
      : store_(store), piece_bytes_(piece_bytes) {}
  // Never throws for a bad request or an unusable store: those answer "not_accepting" with the
  // request's request_id (empty text when the request is not an object or has no text id).
  Json answer(const Json& request);

 private:
  PermStore& store_;
  const std::size_t piece_bytes_;
};

// Where a new CA fetches the pieces of a snapshot. Implementations swallow every failure.
class SnapshotPort {
 public:
  virtual ~SnapshotPort() = default;
  // The piece from position `from` of the bundle of `replacement_id` whose prepare has
  // `prepare_hash`, or absent when the survivor does not serve it or anything fails.
  virtual std::optional<SnapshotPiece> piece(std::string_view replacement_id,
                                             std::string_view prepare_hash,
                                             std::int64_t from) noexcept = 0;
};

// An in-process port over a responder: the request and the piece pass through their wire
// forms (JSON text), exactly as over the transport. The responder must outlive the port.
class LocalSnapshotPort : public SnapshotPort {
 public:
  explicit LocalSnapshotPort(SnapshotResponder& responder) : responder_(responder) {}
  std::optional<SnapshotPiece> piece(std::string_view replacement_id,
                                     std::string_view prepare_hash,
                                     std::int64_t from) noexcept override;

 private:
  SnapshotResponder& responder_;
  std::atomic<unsigned long> next_id_{0};
};

}  // namespace ca_service::chain
