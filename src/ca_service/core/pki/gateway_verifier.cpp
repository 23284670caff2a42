/*
 * Checks the gateway's signature on a JSON message and derives the names by which a gateway is
 * known. The public overloads differ in one thing: a JsonDocument hands its exact integers down, a
 * plain Json hands down null. From there maybe_verify runs check, which calls verify, which hashes
 * the output of canonical_text and tests the signature with the verifier's key. Failures travel as
 * ValueError up to check, which turns them into a log line and false.
 */
#include "ca_service/core/pki/gateway_verifier.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/pki/json_fields.h"

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> gateway_verifier_log() {
  static const auto log = get_logger("ca_service.core.gateway_verifier");
  return log;
}

// Every text of the message must be encodable as UTF-8 before it can be hashed.
void require_utf8(const Json& value) {
  // Recurses once per nesting level, so stack use follows the depth of the message. Member names
  // are tested as well as values; the types left to the default case hold no text.
  switch (value.type()) {
    case Json::value_t::string:
      if (!is_valid_utf8(value.get_ref<const std::string&>())) {
        throw ValueError("message text is not valid UTF-8");
      }
      return;
    case Json::value_t::array:
      for (const auto& item : value) require_utf8(item);
      return;
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!is_valid_utf8(it.key())) throw ValueError("message text is not valid UTF-8");
        require_utf8(it.value());
      }
      return;
    default:
      return;
  }
}

// Trims by a fixed ASCII set, so the locale has no effect. The result points into the caller's
// buffer.
std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pointer borrows from `message`. The member may hold a value of any JSON type, so callers
// test is_object before they look inside.
const Json* envelope_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(GATEWAY_SIG_KEY);
  return it == message.end() ? nullptr : &*it;
}

}  // namespace

GatewayVerifier::GatewayVerifier(std::string key_type, std::shared_ptr<EVP_PKEY> key,
                                 std::string signer_id)
    : key_type_(std::move(key_type)), public_key_(std::move(key)), signer_id_(std::move(signer_id)) {}

GatewayVerifier GatewayVerifier::from_raw(ByteView key, std::string_view key_type) {
  // The id hashes the key in its configured form. For P-256 that is the 33-byte compressed point,
  // so it differs from the hash of the same key's 65-byte form.
  std::string signer_id = ossl::sha256_hex(key);
  ossl::EvpPkey parsed;
  if (key_type == KEY_TYPE_ED25519) {
    if (key.size() != 32) throw ValueError(fmt::format("Ed25519 key must be 32 bytes, got {}", key.size()));
    parsed = ossl::ed25519_public_from_raw(key);
  } else if (key_type == KEY_TYPE_P256) {
    if (key.size() != 33) {
      throw ValueError(fmt::format("P-256 compressed key must be 33 bytes, got {}", key.size()));
    }
    parsed = ossl::p256_public_from_point(key);  // a bad prefix or a point off the curve fails here
  } else {
    throw ValueError(fmt::format("Unknown key type {}", quote(key_type)));
  }
  // release() gives the key up to the shared_ptr, which frees it once; copies of the verifier
  // share that one key.
  return GatewayVerifier(std::string(key_type), std::shared_ptr<EVP_PKEY>(parsed.release(), EVP_PKEY_free),
                         std::move(signer_id));
}

GatewayVerifier GatewayVerifier::from_b64(std::string_view key_b64, std::string_view key_type) {
  return from_raw(base64_decode_lenient(key_b64), key_type);
}

namespace {

// Example: {"b":1,"gateway_sig":{},"a":"x"} gives {"a":"x","b":1}.
std::string canonical_text(const Json& message, const ExactIntegers* exact) {
  require_utf8(message);
  if (!message.is_object()) return dump_canonical(message, exact);
  // The envelope is left out by skipping it here, so the message itself is never copied or
  // changed, however large it is.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(message.size());
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (it.key() != GATEWAY_SIG_KEY) members.emplace_back(&it.key(), &it.value());
  }
  // std::string compares chars as unsigned bytes, and for UTF-8 that order equals code point
  // order. Pointers are sorted, not the members themselves, and they hold because `message` stays
  // unchanged.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    // The name goes through the same writer as the values, so it gets its quotes and escapes
    // there.
    out += dump_canonical(Json(*name));
    out.push_back(':');
    out += dump_canonical(*value, exact);
  }
  out.push_back('}');
  return out;
}

// The envelope is checked first, so a message with a missing signature or a foreign signer id is
// refused before the whole text is built and hashed.
void verify(const GatewayVerifier& verifier, const Json& message, const ExactIntegers* exact) {
  const Json* envelope = envelope_of(message);
  if (envelope == nullptr || !envelope->is_object()) throw ValueError("missing gateway_sig in payload");
  const auto sig_it = envelope->find("signature");
  if (sig_it == envelope->end() || detail::is_falsy(*sig_it)) throw ValueError("missing gateway_sig in payload");

  const auto sid_it = envelope->find("signer_id");
  // A missing signer_id is treated as empty text, which cannot equal the 64-digit id. The
  // comparison is exact, so the right digits in upper case also count as a mismatch.
  const Json signer_id = sid_it == envelope->end() ? Json("") : *sid_it;
  if (!signer_id.is_string() || signer_id.get_ref<const std::string&>() != verifier.signer_id()) {
    throw ValueError(fmt::format("signer_id mismatch: payload has {}, verifier is {}", quote_json(signer_id),
                                 quote(verifier.signer_id())));
  }

  Bytes signature;
  try {
    // Thrown inside the try so that a signature of the wrong type gets the same prefix: "signature
    // not base64: expected text, got number".
    if (!sig_it->is_string()) throw ValueError(fmt::format("expected text, got {}", sig_it->type_name()));
    signature = base64_decode_lenient(sig_it->get_ref<const std::string&>());
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("signature not base64: {}", e.what()));
  }

  // The envelope is not part of the digest, so the signature does not cover signer_id; the
  // comparison above is what ties it to this key. For P-256 the 32 digest bytes are the ECDSA
  // message and are hashed once more.
  const Bytes digest = ossl::sha256(as_bytes(canonical_text(message, exact)));
  bool ok = false;
  if (verifier.key_type() == KEY_TYPE_ED25519) {
    ok = ossl::ed25519_verify(verifier.public_key(), digest, signature);
  } else if (verifier.key_type() == KEY_TYPE_P256) {
    ok = ossl::ecdsa_sha256_verify(verifier.public_key(), digest, signature);
  } else {
    // from_raw admits just the two types above; this stops a type that is added there but not
    // here.
    throw ValueError(fmt::format("unsupported key_type {}", quote(verifier.key_type())));
  }
  if (!ok) throw ValueError("signature verification failed");
}

bool check(const GatewayVerifier* verifier, const Json& message, const ExactIntegers* exact,
           std::string_view context) {
  if (verifier == nullptr) {
    if (envelope_of(message) != nullptr) {
      gateway_verifier_log()->warn("[{}] received signed payload but no gateway verifier configured — accepting unverified",
                     context);
    }
    return true;
  }
  // A ValueError becomes false; an exception of another type passes on to the caller.
  try {
    verify(*verifier, message, exact);
  } catch (const ValueError& e) {
    gateway_verifier_log()->error("[{}] gateway sig verify FAILED: {}", context, e.what());
    return false;
  }
  gateway_verifier_log()->info("[{}] gateway sig verified (signer_id={})", context, verifier->signer_id().substr(0, 16));
  return true;
}

}  // namespace

std::string canonical_json(const JsonDocument& message) {
  return canonical_text(message.value(), &message.exact_integers());
}
std::string canonical_json(const Json& message) { return canonical_text(message, nullptr); }

Bytes canonical_hash(const JsonDocument& message) { return ossl::sha256(as_bytes(canonical_json(message))); }
Bytes canonical_hash(const Json& message) { return ossl::sha256(as_bytes(canonical_json(message))); }

void verify_payload(const GatewayVerifier& verifier, const JsonDocument& message) {
  verify(verifier, message.value(), &message.exact_integers());
}
void verify_payload(const GatewayVerifier& verifier, const Json& message) { verify(verifier, message, nullptr); }

bool maybe_verify(const GatewayVerifier* verifier, const JsonDocument& message, std::string_view context) {
  return check(verifier, message.value(), &message.exact_integers(), context);
}
bool maybe_verify(const GatewayVerifier* verifier, const Json& message, std::string_view context) {
  return check(verifier, message, nullptr, context);
}

std::string request_gateway_signer_id(const Json& message) {
  const Json* envelope = envelope_of(message);
  if (envelope == nullptr || !envelope->is_object()) return "";
  const auto it = envelope->find("signer_id");
  if (it == envelope->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Tries the signer id, then the key, then the URL, and returns a non-empty name in each case.
// Example: " ABCDEF0123456789FF " becomes "gw-abcdef0123456789"; a signer id shorter than 16
// characters is used whole.
std::string gateway_identity_slug(std::string_view signer_id, std::string_view pubkey_b64,
                                  std::string_view gateway_url) {
  std::string sid(trim_ascii(signer_id));
  std::transform(sid.begin(), sid.end(), sid.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (sid.empty() && !pubkey_b64.empty()) {
    try {
      // Hashes the decoded bytes just as from_b64 does, so a configured key and its own signer id
      // lead to the same slug.
      sid = ossl::sha256_hex(base64_decode_lenient(pubkey_b64));
    } catch (const ValueError&) {
      sid.clear();
    }
  }
  if (!sid.empty()) return "gw-" + sid.substr(0, 16);
  return "url-" + ossl::sha256_hex(as_bytes(trim_ascii(gateway_url))).substr(0, 16);
}

}  // namespace ca_service::core
