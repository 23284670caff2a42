#pragma once

// The CA's outbound half of the gateway link, as the permission transports see it: one
// correlated request out, its response back. The gateway relays each request to the other CA
// and its response back; nothing in a response is trusted by the transports that use it.

#include <chrono>
#include <stdexcept>

#include "ca_service/base/json_text.h"

namespace ca_service::chain {

// The link could not deliver a correlated answer: a time-out, a lost or absent connection, a
// port that is not bound yet, or a response that does not belong to the request.
class PermLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one request and waits for the response that carries the same request_id.
//
// Contract for implementations: each call returns the response object or throws (any
// std::exception) within about `timeout`; it never waits unbounded. Calls may come from any
// worker thread, several at once, and never from the thread that delivers responses (the
// caller may hold the intake lock while it waits, so delivery must not need that lock).
class PermLink {
 public:
  virtual ~PermLink() = default;
  virtual Json request_ack(const Json& payload, std::chrono::duration<double> timeout) = 0;
  virtual Json request_query(const Json& payload, std::chrono::duration<double> timeout) = 0;
  virtual Json request_snapshot(const Json& payload, std::chrono::duration<double> timeout) = 0;
};

}  // namespace ca_service::chain
