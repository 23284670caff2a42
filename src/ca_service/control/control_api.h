#pragma once

// The loopback HTTP control API that the separate desktop front-end drives: bearer-token
// authentication, the read-only views and the operator's actions over the running service.

#include <functional>
#include <string>

#include "ca_service/base/secret.h"

namespace ca_service {

struct ServiceContext;

// The Server header of every answer.
inline constexpr const char* CONTROL_SERVER_NAME = "ca-control/0.1";
// Request bodies larger than this are refused (413), however they are framed: a declared
// Content-Length before any of the body is read, a chunked body once it passes the limit.
inline constexpr std::size_t CONTROL_MAX_BODY_BYTES = 1 << 20;

// Whether `host` is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x) or "localhost"
// resolving only to such addresses. Other names are not looked up and count as not loopback.
bool is_loopback_host(const std::string& host);
// Throws ValueError naming `host` unless is_loopback_host(host): the bearer token and every
// answer travel in clear HTTP, so the control API never listens beyond the machine.
void require_loopback_host(const std::string& host);

// Refuses a `host` that is not a loopback address (require_loopback_host), then binds
// `host`:`port` (port 0: any free port), logs "Control API listening on ..." and writes
// "CONTROL_API_READY host={host} port={port}" to standard output, flushed at once. Then serves
// requests on background threads until `wait_for_shutdown` returns on the calling thread, and
// closes the listening socket and every client connection. Each request must arrive whole
// within a fixed time; clients that send slowly or not at all wait without holding a thread
// that serves requests. An empty `token` authorizes no request. Throws ValueError when
// the address cannot be bound. `ctx` must outlive the call.
void serve_control_api(ServiceContext& ctx, const std::string& host, int port, SecretString token,
                       const std::function<void()>& wait_for_shutdown);

}  // namespace ca_service
