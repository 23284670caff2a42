/*
 * Translates between JSON message members and the byte and signature types, with readers that test
 * the JSON type before touching a value and writers that build fresh JSON or text.
 */
#include "ca_service/chain/wire/wire_codec.h"

#include "ca_service/base/ossl.h"

namespace ca_service::chain {

// Empty text and undecodable text give the same empty result, so a caller cannot tell them apart.
Bytes wire_bytes(const Json& value) {
  if (!value.is_string()) return {};
  return base64_decode_transport(value.get_ref<const std::string&>());
}

Signatures wire_signatures(const Json& value) {
  if (!value.is_object()) return {};
  Signatures out;
  for (const auto& [name, sig] : value.items()) {
    // One bad entry also discards those already decoded into `out`.
    if (!sig.is_string()) return {};
    const std::string& text = sig.get_ref<const std::string&>();
    Bytes bytes = base64_decode_transport(text);
    // Empty output from non-empty text means the text did not decode.
    if (bytes.empty() && !text.empty()) return {};
    // An entry whose text is "" gets this far and keeps its name with empty bytes.
    out.insert_or_assign(name, std::move(bytes));
  }
  return out;
}

std::string wire_request_id(const Json& request) {
  if (!request.is_object()) return {};
  const auto it = request.find("request_id");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool text_member_is(const Json& message, std::string_view key, std::string_view expected) {
  if (!message.is_object()) return false;
  // `find` copes with an absent key, which `[]` on a const object does not.
  const auto it = message.find(std::string(key));
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

Json closed_reply(std::string_view response_type, const Json& request) {
  Json reply = Json::object();
  reply["type"] = std::string(response_type);
  // Always present, as "" when the request carries no usable id.
  reply["request_id"] = wire_request_id(request);
  reply["status"] = "not_accepting";
  return reply;
}

std::string wire_text(ByteView bytes) { return base64_encode(bytes); }

Json wire_signature_map(const Signatures& signatures) {
  Json out = Json::object();
  for (const auto& [name, sig] : signatures) out[name] = base64_encode(sig);
  return out;
}

std::string fresh_request_id(std::string_view prefix) {
  // Uniqueness rests on 96 random bits alone; no counter is kept.
  return std::string(prefix) + hex_encode(ossl::random_bytes(12));
}

}  // namespace ca_service::chain
