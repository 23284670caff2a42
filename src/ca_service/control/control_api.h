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
// Request bodies larger than this are refused (413) before they are read.
inline constexpr std::size_t CONTROL_MAX_BODY_BYTES = 1 << 20;

// Binds `host`:`port` (port 0: any free port), logs "Control API listening on ..." and writes
// "CONTROL_API_READY host={host} port={port}" to standard output, flushed at once. Then serves
// requests on background threads until `wait_for_shutdown` returns on the calling thread, and
// closes the listening socket. An empty `token` authorizes no request. Throws ValueError when
// the address cannot be bound. `ctx` must outlive the call.
void serve_control_api(ServiceContext& ctx, const std::string& host, int port, SecretString token,
                       const std::function<void()>& wait_for_shutdown);

}  // namespace ca_service
