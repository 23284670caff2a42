#include "ca_service/chain/snapshot/snapshot_responder.h"

#include <string>

#include "ca_service/chain/snapshot/snapshot.h"

namespace ca_service::chain {

Json SnapshotResponder::answer(const Json& request) {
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
    if (!request.is_object() || request.size() != 3 || !request.contains("request_id") ||
        !request.contains("prepare_hash") || !request.contains("replacement_id") ||
        !request.at("request_id").is_string() || !request.at("prepare_hash").is_string() ||
        !request.at("replacement_id").is_string()) {
      return refuse();
    }
    const std::string& replacement_id = request.at("replacement_id").get_ref<const std::string&>();
    const std::optional<StoreState> state = store_.state();
    if (!state || state->ca_state != "RECONFIGURING") return refuse();
    const std::optional<ReplacementRow> row = store_.replacement(replacement_id);
    if (!row || row->state != "open" || row->prepare_hash.empty() ||
        row->prepare_hash != request.at("prepare_hash").get_ref<const std::string&>()) {
      return refuse();
    }
    Json bundle = encode_bundle(store_.export_snapshot(replacement_id));
    Json out = Json::object();
    out["type"] = SNAPSHOT_RESPONSE;
    out["request_id"] = request_id;
    out["status"] = "ok";
    out["bundle"] = std::move(bundle);
    return out;
  } catch (const std::exception&) {
    // The responder never says why a snapshot is not available.
    return refuse();
  }
}

std::optional<SnapshotBundle> LocalSnapshotPort::fetch(std::string_view replacement_id,
                                                       std::string_view prepare_hash) noexcept {
  try {
    const std::string request_id = "local-" + std::to_string(++next_id_);
    Json request = Json::object();
    request["request_id"] = request_id;
    request["prepare_hash"] = std::string(prepare_hash);
    request["replacement_id"] = std::string(replacement_id);
    const Json response =
        parse_json(dump_compact(responder_.answer(parse_json(dump_compact(request)))));
    if (!response.is_object() || response.value("type", "") != SNAPSHOT_RESPONSE ||
        response.value("request_id", "") != request_id || response.value("status", "") != "ok" ||
        !response.contains("bundle")) {
      return std::nullopt;
    }
    return decode_bundle(response.at("bundle"));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace ca_service::chain
