#pragma once

// The gateway link between two CAs, in process: a request is written as JSON text, read back
// and handed to the peer's handler, whose answer takes the same way back. The test can make the
// link time out, or rewrite each answer before it is delivered (garbage, another request_id).

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/wire/perm_link.h"

namespace ca_service::chain::testing {

class FakeLink final : public PermLink {
 public:
  using Handler = std::function<Json(const Json&)>;

  Json request_ack(const Json& payload, std::chrono::duration<double> timeout) override {
    return route(ack, payload, timeout);
  }
  Json request_query(const Json& payload, std::chrono::duration<double> timeout) override {
    return route(query, payload, timeout);
  }
  Json request_snapshot(const Json& payload, std::chrono::duration<double> timeout) override {
    return route(snapshot, payload, timeout);
  }

  // The peer's handlers; an unset one is a peer that never answers that kind.
  Handler ack, query, snapshot;

  // Every answer times out while set.
  void set_down(bool down) {
    const std::lock_guard guard(mutex_);
    down_ = down;
  }
  // Rewrites each answer before delivery while set.
  void set_tamper(std::function<Json(Json)> tamper) {
    const std::lock_guard guard(mutex_);
    tamper_ = std::move(tamper);
  }
  std::vector<Json> requests() const {
    const std::lock_guard guard(mutex_);
    return requests_;
  }
  double last_timeout() const {
    const std::lock_guard guard(mutex_);
    return last_timeout_;
  }

 private:
  Json route(const Handler& handler, const Json& payload, std::chrono::duration<double> timeout) {
    const Json sent = parse_json(dump_default(payload));
    std::function<Json(Json)> tamper;
    {
      const std::lock_guard guard(mutex_);
      requests_.push_back(sent);
      last_timeout_ = timeout.count();
      if (down_ || !handler) throw PermLinkError("no response within the time-out");
      tamper = tamper_;
    }
    Json answer = handler(sent);
    if (tamper) answer = tamper(std::move(answer));
    return parse_json(dump_default(answer));
  }

  mutable std::mutex mutex_;
  bool down_ = false;
  std::function<Json(Json)> tamper_;
  std::vector<Json> requests_;
  double last_timeout_ = 0;
};

// Records every wait a loop asks for, returns at once and runs `on_wait` (with the number of
// waits so far) so a test can change the world between attempts.
struct RecordingSleeper {
  std::vector<double> waits;
  std::function<void(std::size_t)> on_wait;

  void operator()(double seconds) {
    waits.push_back(seconds);
    if (on_wait) on_wait(waits.size());
  }
};

}  // namespace ca_service::chain::testing
