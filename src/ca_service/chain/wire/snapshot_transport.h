#pragma once

// The snapshot exchange of a CA replacement over the gateway link: the surviving CA's handler
// answers "perm_snapshot_request" through its SnapshotResponder; the new CA's port fetches the
// bundle piece by piece. Nothing in a response is trusted: the new CA verifies every piece
// before it stages it, and the whole snapshot before it imports anything.
//
// Messages: perm_snapshot_request carries exactly type, request_id ("snap-" + 24 lowercase
// hex), replacement_id, prepare_hash and from (the position the piece starts at);
// perm_snapshot_response is type, request_id, status "ok" with piece (the wire piece), or
// status "not_accepting" alone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/wire/perm_link.h"

namespace ca_service::chain {

// The survivor side; never throws. The responder only serves an open replacement of this
// RECONFIGURING CA whose prepare hash matches; anything else, an extra key included, is
// "not_accepting". Each answer is one read of the store under the store's own lock: the
// intake lock is not taken, so however often a piece is asked for, commands, control and the
// signing gate never wait for it. `store` must outlive the handler. Thread-safe.
class PermSnapshotHandler {
 public:
  explicit PermSnapshotHandler(PermStore& store) : responder(store) {}
  Json handle(const Json& request);

  SnapshotResponder responder;
};

// The new CA side. piece returns the piece only for a response of the right type and
// request_id with status "ok", a piece of exactly the wire form that starts where it was asked
// to and a manifest naming the replacement asked for; absent otherwise. A refusal or a piece
// for another replacement is absent silently; a failure (not bound, time-out, lost link,
// malformed piece, undecodable manifest) is absent with a warning "snapshot fetch failed: ...".
// Thread-safe like WsStandbyPort.
class WsSnapshotPort final : public SnapshotPort {
 public:
  explicit WsSnapshotPort(double timeout = 30.0) : timeout_(timeout) {}

  void bind(std::shared_ptr<PermLink> link);
  std::optional<SnapshotPiece> piece(std::string_view replacement_id,
                                     std::string_view prepare_hash,
                                     std::int64_t from) noexcept override;

 private:
  const double timeout_;
  std::mutex mutex_;
  std::shared_ptr<PermLink> link_;  // guarded by mutex_
};

}  // namespace ca_service::chain
