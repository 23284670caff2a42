#pragma once

// The snapshot exchange of a CA replacement. The surviving CA answers a request for the bundle
// of an open, prepared replacement (SnapshotResponder); the new CA fetches it through a
// SnapshotPort (the gateway transport, or LocalSnapshotPort in process).
//
// Messages: the request reaching the responder has exactly the keys `request_id`,
// `prepare_hash` and `replacement_id` (the transport removes `type`). The response is
// {"type": "perm_snapshot_response", "request_id", "status": "ok", "bundle": <wire bundle>} or
// {"type", "request_id", "status": "not_accepting"}; the responder never says why.

#include <atomic>
#include <optional>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain {

inline constexpr std::string_view SNAPSHOT_REQUEST = "perm_snapshot_request";
inline constexpr std::string_view SNAPSHOT_RESPONSE = "perm_snapshot_response";

// Serves snapshot requests from a store. The caller serialises it with the store's writers
// (the intake lock) so the export sees one consistent RECONFIGURING store; the store must
// outlive the responder.
class SnapshotResponder {
 public:
  explicit SnapshotResponder(PermStore& store) : store_(store) {}
  // Never throws for a bad request or an unusable store: those answer "not_accepting" with the
  // request's request_id (empty text when the request is not an object or has no text id).
  Json answer(const Json& request);

 private:
  PermStore& store_;
};

// Where a new CA fetches a snapshot bundle. Implementations swallow every failure.
class SnapshotPort {
 public:
  virtual ~SnapshotPort() = default;
  // The bundle of `replacement_id` whose prepare has `prepare_hash`, or absent when the
  // survivor does not serve it or anything fails.
  virtual std::optional<SnapshotBundle> fetch(std::string_view replacement_id,
                                              std::string_view prepare_hash) noexcept = 0;
};

// An in-process port over a responder: the request and the bundle pass through their wire
// forms (JSON text), exactly as over the transport. The responder must outlive the port.
class LocalSnapshotPort : public SnapshotPort {
 public:
  explicit LocalSnapshotPort(SnapshotResponder& responder) : responder_(responder) {}
  std::optional<SnapshotBundle> fetch(std::string_view replacement_id,
                                      std::string_view prepare_hash) noexcept override;

 private:
  SnapshotResponder& responder_;
  std::atomic<unsigned long> next_id_{0};
};

}  // namespace ca_service::chain
