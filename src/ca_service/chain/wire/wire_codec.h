#pragma once

// How every permission message reads its values off the wire. Byte values travel as standard
// padded base64 text. Reading never throws: a value of the wrong JSON type or one that does not
// decode becomes empty bytes (or an empty signature map), and the intake's own format checks
// refuse it with their usual answer. Every function here is pure and thread-safe.

#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/chain/objects/command.h"

namespace ca_service::chain {

// The bytes of base64 text; anything that is not text, or text outside the alphabet or with
// bad padding, is empty bytes. Unused low bits of the last character are not checked here.
Bytes wire_bytes(const Json& value);

// A map of signature name to base64 text. All or nothing: a value that is not an object, or
// any entry whose value is not text or does not decode, gives the empty map.
Signatures wire_signatures(const Json& value);

// The request's `request_id` when the request is an object and the id is text, else "".
std::string wire_request_id(const Json& request);

// True when `message` is an object whose member `key` is the text `expected`.
bool text_member_is(const Json& message, std::string_view key, std::string_view expected);

// {"type": response_type, "request_id": wire_request_id(request), "status": "not_accepting"}:
// the answer of a kind that has no handler or a request that cannot be taken.
Json closed_reply(std::string_view response_type, const Json& request);

// The writing side: base64 text of `bytes`, and a signature map as {name: base64}.
std::string wire_text(ByteView bytes);
Json wire_signature_map(const Signatures& signatures);

// `prefix` followed by 24 lowercase hex digits of 12 fresh random bytes ("query-", "snap-").
// Throws when the system's random source fails.
std::string fresh_request_id(std::string_view prefix);

}  // namespace ca_service::chain
