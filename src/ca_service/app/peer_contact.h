#pragma once

// What this CA last saw of its peer CA over the gateway link, for the operator's view of the
// permission chain. The active CA reaches its standby by its own requests (ACKs, reconcile
// queries, snapshots); a standby hears from its active CA when a request arrives.
//
// "Reached" means the peer itself answered: a response that is not the unsigned
// "not_accepting" (which the gateway also gives when the peer is not connected). A time-out, a
// link failure or "not_accepting" counts as not reached, with its text kept.
//
// Thread-safe: every member may be called from any thread; it takes only its own mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ca_service {
namespace chain {
class PermLink;
}  // namespace chain

class PeerContact {
 public:
  struct Seen {
    std::optional<bool> reached;  // absent: nothing exchanged with the peer yet
    std::string at;               // chain timestamp of the latest contact or failure
    std::string error;            // why the latest outbound request did not reach the peer
    std::string last_ack_at;      // when the peer last acknowledged a record (active CA)
  };

  // An outbound request answered by the peer; `ack` when it was an ACK.
  void reached(bool ack);
  // An outbound request that did not reach the peer.
  void failed(std::string error);
  // A request from the peer arrived (a standby's view of its active CA).
  void heard_from();
  Seen seen() const;

 private:
  mutable std::mutex mutex_;
  Seen seen_;  // guarded by mutex_
};

// `link` with every request's outcome noted in `contact`; what `link` answers or throws passes
// through unchanged.
std::shared_ptr<chain::PermLink> observed_link(std::shared_ptr<chain::PermLink> link,
                                               std::shared_ptr<PeerContact> contact);

}  // namespace ca_service
