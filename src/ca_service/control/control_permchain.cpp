// The permission chain's read-only views: its status, its table and its recent records. None
// takes the intake lock (perm_status.h), so a command waiting for its ACK never holds them up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ca_service/app/perm_status.h"
#include "ca_service/app/perm_wiring.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/link/ws_client.h"

namespace ca_service::control {
namespace {

constexpr const char* CHAIN_OFF = "permission chain is not enabled";

std::optional<bool> link_connected(ControlContext& ctx) {
  if (!ctx.service.gateway) return std::nullopt;
  try {
    return ctx.service.gateway->is_connected();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The store of an enabled chain; refuses 404 with the chain off, 503 without a store.
std::shared_ptr<chain::PermStore> require_store(ControlContext& ctx) {
  if (!ctx.service.perm) throw Refusal(404, CHAIN_OFF);
  std::shared_ptr<chain::PermStore> store = ctx.service.perm->store();
  if (!store) throw Refusal(503, "permission chain store is unavailable");
  return store;
}

// A query member as a whole decimal number; 400 naming it otherwise.
std::optional<std::int64_t> integer_param(const QueryParams& query, const char* name) {
  const auto found = query.find(name);
  if (found == query.end() || found->second.empty()) return std::nullopt;
  const std::string& text = found->second;
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw bad_request(std::string(name) + " must be a whole number");
  }
  return std::stoll(text);
}

// An empty store has no table and no records: 404 says so. Other failures are the server's.
template <class Read>
Reply chain_read(const Read& read) {
  try {
    return Reply{200, read()};
  } catch (const chain::StoreNotInitialized& e) {
    throw Refusal(404, e.what());
  }
}

}  // namespace

Reply view_permchain(ControlContext& ctx, const QueryParams&) {
  if (!ctx.service.perm) return Reply{200, permchain_status_disabled()};
  return Reply{200, permchain_status(running_status_inputs(*ctx.service.perm, link_connected(ctx)))};
}

Reply view_permchain_table(ControlContext& ctx, const QueryParams&) {
  const std::shared_ptr<chain::PermStore> store = require_store(ctx);
  return chain_read([&] { return permchain_table(*store); });
}

Reply view_permchain_records(ControlContext& ctx, const QueryParams& query) {
  const std::shared_ptr<chain::PermStore> store = require_store(ctx);
  const std::optional<std::int64_t> before = integer_param(query, "before");
  const std::int64_t limit =
      integer_param(query, "limit").value_or(PERMCHAIN_RECORDS_DEFAULT_LIMIT);
  if (limit < 1 || limit > PERMCHAIN_RECORDS_MAX_LIMIT) {
    throw bad_request("limit must be from 1 to " + std::to_string(PERMCHAIN_RECORDS_MAX_LIMIT));
  }
  if (before && *before < 1) throw bad_request("before must be a seq of 1 or more");
  return chain_read([&] { return permchain_records(*store, before, limit); });
}

}  // namespace ca_service::control
