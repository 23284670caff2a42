/*
 * Moves a replacement snapshot over the gateway link one piece at a time. The handler passes the
 * request to its SnapshotResponder and labels the result; the port sends a request, matches the
 * response to it and checks the piece's start and manifest before returning it. Both ends turn
 * exceptions into a plain refusal or an absent piece, so callers see no reason beyond the log.
 */
#include "ca_service/chain/wire/snapshot_transport.h"

#include <exception>
#include <mutex>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::chain {
namespace {

const std::shared_ptr<spdlog::logger>& snapshot_transport_log() {
  static const auto log = get_logger("ca_service.chain.wire.snapshot");
  return log;
}

}  // namespace

Json PermSnapshotHandler::handle(const Json& request) {
  if (!request.is_object()) return closed_reply(SNAPSHOT_RESPONSE, Json());
  try {
    Json inner = request;
    // The responder gets a copy without the transport's own "type" key, because it refuses
    // requests with unexpected keys.
    inner.erase("type");
    Json answer = responder.answer(inner);
    if (!answer.is_object()) return closed_reply(SNAPSHOT_RESPONSE, request);
    answer["type"] = std::string(SNAPSHOT_RESPONSE);
    return answer;
  } catch (const std::exception& e) {
    snapshot_transport_log()->warn("snapshot request refused: {}", e.what());
    return closed_reply(SNAPSHOT_RESPONSE, request);
  }
}

void WsSnapshotPort::bind(std::shared_ptr<PermLink> link) {
  const std::lock_guard guard(mutex_);
  link_ = std::move(link);
}

std::optional<SnapshotPiece> WsSnapshotPort::piece(std::string_view replacement_id,
                                                   std::string_view prepare_hash,
                                                   std::int64_t from) noexcept {
  try {
    const std::string request_id = fresh_request_id("snap-");
    Json request = Json::object();
    request["type"] = std::string(SNAPSHOT_REQUEST);
    request["request_id"] = request_id;
    request["replacement_id"] = std::string(replacement_id);
    request["prepare_hash"] = std::string(prepare_hash);
    request["from"] = from;

    std::shared_ptr<PermLink> link;
    {
      // Only the pointer copy is guarded, so a slow fetch does not hold up bind or other fetches.
      const std::lock_guard guard(mutex_);
      link = link_;
    }
    if (!link) throw PermLinkError("permission snapshot transport is not bound");
    const Json response = link->request_snapshot(request, std::chrono::duration<double>(timeout_));
    // A refusal, or an answer to someone else's request, is no snapshot; not a failure.
    if (!text_member_is(response, "type", SNAPSHOT_RESPONSE) ||
        !text_member_is(response, "request_id", request_id) ||
        !text_member_is(response, "status", "ok")) {
      return std::nullopt;
    }
    if (!response.contains("piece")) throw ValueError("snapshot response has no piece");
    SnapshotPiece piece = decode_piece(response.at("piece"));
    // The piece states its own start, so a reply for another position is caught here instead of
    // being taken for the one requested.
    if (piece.from != from) throw ValueError("snapshot piece does not start where asked");
    const DecodedObject manifest = decode(piece.items.manifest);
    if (manifest.tag() != "manifest1") throw ValueError("snapshot manifest is not a manifest1");
    if (manifest.get("replacement_id") != replacement_id) return std::nullopt;
    return piece;
  } catch (const std::exception& e) {
    snapshot_transport_log()->warn("snapshot fetch failed: {}", e.what());
  } catch (...) {
    // The method is noexcept, so anything escaping, even a type outside std::exception, would
    // terminate the process.
    snapshot_transport_log()->warn("snapshot fetch failed: unknown error");
  }
  return std::nullopt;
}

}  // namespace ca_service::chain
