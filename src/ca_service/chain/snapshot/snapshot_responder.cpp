/*
 * Serves snapshot pieces from the store and offers the same exchange within one process. An answer
 * passes through three gates, the request's shape, the store's state and the replacement's row,
 * before a piece is exported and encoded. A failed gate and a thrown exception end in the same
 * refusal. The in-process port builds a request, sends it and the response through JSON text, and
 * reduces every failure to an absent piece.
 */
#include "ca_service/chain/snapshot/snapshot_responder.h"

#include <string>

#include "ca_service/base/logging.h"
#include "ca_service/chain/snapshot/snapshot.h"

namespace ca_service::chain {
namespace {

std::shared_ptr<spdlog::logger> snapshot_responder_log() {
  // Created on the first call and shared afterwards; initialising a function's static is
  // thread-safe.
  static const auto log = get_logger("ca_service.chain.snapshot.responder");
  return log;
}

// Returns false where the bundle decoder's key check throws, since a bad request is answered and
// not raised.
bool has_exactly(const Json& request, std::initializer_list<std::string_view> keys) {
  if (!request.is_object() || request.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (!request.contains(key)) return false;
  }
  return true;
}

}  // namespace

Json SnapshotResponder::answer(const Json& request) {
  // Read before the shape check, so that the refusal of a malformed request can still echo its id.
  std::string request_id;
  if (request.is_object()) {
    const auto id = request.find("request_id");
    if (id != request.end() && id->is_string()) request_id = id->get<std::string>();
  }
  const auto refuse = [&] {
    Json out = Json::object();
    out["type"] = SNAPSHOT_RESPONSE;
    out["request_id"] = request_id;
    out["status"] = "not_accepting";
    return out;
  };
  try {
    if (!has_exactly(request, {"request_id", "prepare_hash", "replacement_id", "from"}) ||
        !request.at("request_id").is_string() || !request.at("prepare_hash").is_string() ||
        !request.at("replacement_id").is_string() || !request.at("from").is_number_integer()) {
      return refuse();
    }
    const std::string& replacement_id = request.at("replacement_id").get_ref<const std::string&>();
    const auto from = request.at("from").get<std::int64_t>();
    // Also catches an unsigned position too large for int64, which the conversion makes negative.
    if (from < 0) return refuse();
    const std::optional<StoreState> state = store_.state();
    if (!state || state->ca_state != "RECONFIGURING") return refuse();
    // The row must be open and hold a prepare hash equal to the requested one. The test for an
    // empty hash keeps a row without a prepare from matching a request that sends empty text.
    const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
    if (!row || row->state != "open" || row->prepare_hash.empty() ||
        row->prepare_hash != request.at("prepare_hash").get_ref<const std::string&>()) {
      return refuse();
    }
    const SnapshotPiece piece = store_.export_snapshot_piece(replacement_id, from, piece_bytes_);
    const std::int64_t end = piece.from +
                             static_cast<std::int64_t>(piece.items.control_log.size() +
                                                       piece.items.records.size());
    // A piece may hold log entries only, so back() needs the emptiness test. Reaching the head is
    // logged at info, the pieces before it at debug.
    if (!piece.items.records.empty() &&
        piece.items.records.back().seq == state->head_seq) {
      snapshot_responder_log()->info("snapshot of replacement {} sent up to its head (record {})",
                     replacement_id, state->head_seq);
    } else {
      snapshot_responder_log()->debug("snapshot of replacement {}: piece from {} to {} sent", replacement_id,
                      piece.from, end);
    }
    Json out = Json::object();
    out["type"] = SNAPSHOT_RESPONSE;
    out["request_id"] = request_id;
    out["status"] = "ok";
    out["piece"] = encode_piece(piece);
    return out;
  } catch (const std::exception&) {
    // The responder never says why a snapshot is not available.
    return refuse();
  }
}

std::optional<SnapshotPiece> LocalSnapshotPort::piece(std::string_view replacement_id,
                                                      std::string_view prepare_hash,
                                                      std::int64_t from) noexcept {
  try {
    // The atomic counter gives concurrent calls different ids, and the response must carry the
    // same one.
    const std::string request_id = "local-" + std::to_string(++next_id_);
    Json request = Json::object();
    request["request_id"] = request_id;
    request["prepare_hash"] = std::string(prepare_hash);
    request["replacement_id"] = std::string(replacement_id);
    request["from"] = from;
    const Json response =
        parse_json(dump_compact(responder_.answer(parse_json(dump_compact(request)))));
    if (!response.is_object() || response.value("type", "") != SNAPSHOT_RESPONSE ||
        response.value("request_id", "") != request_id || response.value("status", "") != "ok" ||
        !response.contains("piece")) {
      return std::nullopt;
    }
    return decode_piece(response.at("piece"));
  } catch (...) {
    // The function is noexcept, so an exception that escaped, such as one from decode_piece(),
    // would end the process.
    return std::nullopt;
  }
}

}  // namespace ca_service::chain
