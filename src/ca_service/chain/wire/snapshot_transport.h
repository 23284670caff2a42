#pragma once

// The snapshot exchange of a CA replacement over the gateway link: the surviving CA's handler
// answers "perm_snapshot_request" through its SnapshotResponder; the new CA's port fetches the
// bundle. Nothing in a response is trusted: the new CA verifies the whole bundle before it
// imports anything.
//
// Messages: perm_snapshot_request carries exactly type, request_id ("snap-" + 24 lowercase
// hex), replacement_id and prepare_hash; perm_snapshot_response is type, request_id, status
// "ok" with bundle (the wire bundle), or status "not_accepting" alone.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/wire/perm_link.h"

namespace ca_service::chain {

// The survivor side; never throws. The responder only serves an open replacement of this
// RECONFIGURING CA whose prepare hash matches; anything else, an extra key included, is
// "not_accepting". With `lock` the answer is built under the intake lock, so the export sees
// a store no writer is between its reads and its commit. `store` and `lock` must outlive the
// handler. Thread-safe.
class PermSnapshotHandler {
 public:
  explicit PermSnapshotHandler(PermStore& store, IntakeLock* lock = nullptr)
      : responder(store), lock_(lock) {}
  Json handle(const Json& request);

  SnapshotResponder responder;

 private:
  IntakeLock* const lock_;
};

// The new CA side. fetch returns the bundle only for a response of the right type and
// request_id with status "ok", a bundle of exactly the wire form and a manifest naming the
// replacement asked for; absent otherwise. A refusal or a bundle for another replacement is
// absent silently; a failure (not bound, time-out, lost link, malformed bundle, undecodable
// manifest) is absent with a warning "snapshot fetch failed: ...". Thread-safe like
// WsStandbyPort.
class WsSnapshotPort final : public SnapshotPort {
 public:
  explicit WsSnapshotPort(double timeout = 30.0) : timeout_(timeout) {}

  void bind(std::shared_ptr<PermLink> link);
  std::optional<SnapshotBundle> fetch(std::string_view replacement_id,
                                              std::string_view prepare_hash) noexcept override;

 private:
  const double timeout_;
  std::mutex mutex_;
  std::shared_ptr<PermLink> link_;  // guarded by mutex_
};

}  // namespace ca_service::chain
