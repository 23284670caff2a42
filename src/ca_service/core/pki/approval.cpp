#include "ca_service/core/pki/approval.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/approval_payload.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/pki/json_fields.h"

namespace ca_service::core {
namespace {

using detail::decode_byte_field;
using detail::first_chars;
using detail::is_falsy;
using detail::member;
using detail::text_member;

// Signed-step count used when checking one proof's time on its own: large enough that only
// malformed, impossible and future timestamps fail there; ages are judged once all are counted.
constexpr std::int64_t kUnboundedSteps = std::int64_t{1} << 20;

std::shared_ptr<spdlog::logger> approval_log() {
  static const auto log = get_logger("ca_service.core.approval");
  return log;
}

PkiVerdict refuse(std::string reason) { return {false, std::move(reason)}; }

// The request id as shown in log lines: "?" when absent.
std::string log_request_id(const Json& request) {
  const Json* id = member(request, "request_id");
  if (id == nullptr || id->is_null()) return "?";
  return id->is_string() ? id->get<std::string>() : dump_compact(*id);
}

// A list member: absent or absent-like means empty; anything else that is not a list is an error.
const Json* list_member(const Json& request, std::string_view name) {
  const Json* v = member(request, name);
  if (v == nullptr || is_falsy(*v)) return nullptr;
  if (!v->is_array()) throw ValueError(fmt::format("{} must be a list, got {}", name, v->type_name()));
  return v;
}

Cert decode_cert_field(const Json& value) { return Cert::decode(decode_byte_field(value)); }

bool contains(const std::vector<Json>& values, const Json& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// A failed check's refusal; empty when the check passed.
using Refusal = std::optional<PkiVerdict>;

// What the checks of one request share: the request, the intermediates it offers, the chain
// options, and what the approval checks have counted so far.
struct RequestCheck {
  const Json& request;
  const PkiVerifyOptions& options;
  const std::string& policy;
  CertPool pool;
  VerifyOptions chain_options;
  SystemTime now{};
  std::string request_id;
  std::vector<Json> seen_tiers;
  std::vector<Json> verified_tiers;
  std::vector<Json> uncounted_v1_tiers;
  std::vector<std::pair<std::size_t, Json>> signed_steps;  // (index, timestamp)
  Json* records = nullptr;
};

// The policy must be one the CA knows.
Refusal check_policy_known(const std::string& policy) {
  if (std::find(APPROVAL_SIG_POLICIES.begin(), APPROVAL_SIG_POLICIES.end(), policy) == APPROVAL_SIG_POLICIES.end()) {
    return refuse(fmt::format("unknown approval_sig_policy {}", quote(policy)));
  }
  return std::nullopt;
}

// Offered intermediates: every element must decode; the pool only offers candidates.
Refusal collect_offered_intermediates(RequestCheck& check) {
  if (const Json* elements = list_member(check.request, "cert_pool")) {
    for (std::size_t i = 0; i < elements->size(); ++i) {
      try {
        check.pool.add(decode_cert_field((*elements)[i]));
      } catch (const ValueError& e) {
        return refuse(fmt::format("cert_pool[{}] decode failed: {}", i, e.what()));
      }
    }
  }
  return std::nullopt;
}

// The user device that asked (optional until every device carries a certificate): its
// certificate chains to a root, names a user device, and signed the request.
Refusal check_device_identity(const RequestCheck& check) {
  const Json& request = check.request;
  const Json* device_cert = member(request, "device_cert");
  const Json* device_sig = member(request, "device_signature");
  if (device_cert == nullptr || device_sig == nullptr || is_falsy(*device_cert) || is_falsy(*device_sig)) {
    approval_log()->warn("request {}: device_cert or device_signature missing — skipping device identity verification "
                   "(Phase B)",
                   log_request_id(request));
    return std::nullopt;
  }
  Cert cert;
  try {
    cert = decode_cert_field(*device_cert);
  } catch (const ValueError& e) {
    return refuse(fmt::format("device_cert decode failed: {}", e.what()));
  }
  try {
    verify_chain(cert, check.pool, check.chain_options);
  } catch (const ValueError& e) {
    return refuse(fmt::format("device cert chain invalid: {}", e.what()));
  }
  if (cert.role != ROLE_USER_DEVICE) {
    return refuse(fmt::format("device cert role is {}, expected user_device", quote(cert.role)));
  }
  const Bytes message = device_signed_bytes(request);
  try {
    verify_signature(cert.subject_key_type, cert.subject_public_key, message, decode_byte_field(*device_sig));
  } catch (const ValueError& e) {
    return refuse(fmt::format("device signature invalid: {}", e.what()));
  }
  return std::nullopt;
}

// The administrator who signed the access rule (optional): the certificate chains to a root,
// names an admin or super admin, and signed the rule bytes, which are not interpreted.
Refusal check_rule_signer(const RequestCheck& check) {
  const Json& request = check.request;
  const Json* rule_cert = member(request, "rule_cert");
  const Json* rule_bytes = member(request, "rule_bytes");
  const Json* rule_sig = member(request, "rule_signature");
  if (rule_cert == nullptr || rule_bytes == nullptr || rule_sig == nullptr || is_falsy(*rule_cert) ||
      is_falsy(*rule_bytes) || is_falsy(*rule_sig)) {
    approval_log()->warn("request {}: rule_cert/bytes/signature missing — skipping rule chain verification (Phase B)",
                   log_request_id(request));
    return std::nullopt;
  }
  Cert cert;
  try {
    cert = decode_cert_field(*rule_cert);
  } catch (const ValueError& e) {
    return refuse(fmt::format("rule_cert decode failed: {}", e.what()));
  }
  try {
    verify_chain(cert, check.pool, check.chain_options);
  } catch (const ValueError& e) {
    return refuse(fmt::format("rule cert chain invalid: {}", e.what()));
  }
  if (cert.role != ROLE_ADMIN && cert.role != ROLE_SUPER_ADMIN) {
    return refuse(fmt::format("rule cert role is {}, must be admin or super_admin", quote(cert.role)));
  }
  try {
    verify_signature(cert.subject_key_type, cert.subject_public_key, decode_byte_field(*rule_bytes),
                     decode_byte_field(*rule_sig));
  } catch (const ValueError& e) {
    return refuse(fmt::format("rule signature invalid: {}", e.what()));
  }
  return std::nullopt;
}

// The bytes approval `i` signed: version 2 binds the request's principal, host, key and lifetime,
// version 1 only its id and the time.
std::variant<Bytes, PkiVerdict> approval_payload(const RequestCheck& check, std::size_t i, bool v2,
                                                 const std::string& ts_text, const std::string& key_id,
                                                 const Json& tier) {
  const Json& request = check.request;
  if (!v2) return build_approval_payload(check.request_id, "approve", ts_text);
  const Json* vs = member(request, "valid_seconds");
  if (vs == nullptr || vs->is_null()) {
    return refuse(fmt::format("approval[{}] v2 signature but the request names no valid_seconds", i));
  }
  const std::string principal = text_member(request, "principal");
  const std::string target_host = text_member(request, "target_host");
  try {
    const Json* pk = member(request, "public_key");
    Bytes key_bytes;
    if (pk != nullptr && pk->is_binary()) {
      key_bytes.assign(pk->get_binary().begin(), pk->get_binary().end());
    } else {
      key_bytes = hex_decode(text_member(request, "public_key"));
    }
    return build_approval_payload_v2(check.request_id, "approve", ts_text, principal, target_host, key_id, tier,
                                     ossl::sha256_hex(key_bytes), *vs);
  } catch (const ValueError& e) {
    return refuse(fmt::format("approval[{}] v2 payload: {}", i, e.what()));
  }
}

// One approval proof: a tier not seen before, a known signature version, and either an approver
// without an identity certificate (accepted unverified only where the policy allows it) or one
// whose certificate chains to a root, may approve, and signed the payload at a possible time. A
// version-1 signature is not counted where the policy refuses it for this key.
Refusal check_approval(RequestCheck& check, std::size_t i, const Json& proof) {
  const std::string& policy = check.policy;
  if (!proof.is_object()) throw ValueError(fmt::format("approval[{}] must be an object, got {}", i, proof.type_name()));

  const Json* tier_ptr = member(proof, "tier");
  const Json tier = tier_ptr != nullptr ? *tier_ptr : Json(nullptr);
  if (!tier.is_number_integer()) {
    return refuse(fmt::format("approval[{}] tier must be an integer, got {}", i, quote_json(tier)));
  }
  if (contains(check.seen_tiers, tier)) return refuse(fmt::format("approval[{}] repeats tier {}", i, dump_compact(tier)));
  check.seen_tiers.push_back(tier);

  const Json* sv = member(proof, "sig_version");
  const bool v2 = sv != nullptr && !is_falsy(*sv);
  if (v2 && !(sv->is_string() && sv->get_ref<const std::string&>() == APPROVAL_SIG_V2)) {
    return refuse(fmt::format("approval[{}] unknown sig_version {}", i, quote_json(*sv)));
  }

  const Json* key_id_ptr = member(proof, "approver_key_id");
  const bool has_key_id = key_id_ptr != nullptr && !key_id_ptr->is_null();
  const std::string key_id = text_member(proof, "approver_key_id");
  const Json* cert_field = member(proof, "approver_cert");
  if (cert_field == nullptr || is_falsy(*cert_field)) {
    const std::string key16 = has_key_id ? first_chars(key_id, 16) : "?";
    if (check.options.require_approver_identity || policy == "v2_only") {
      return refuse(fmt::format("approval[{}] approver {}… has no identity cert — rejected "
                                "(require_approver_identity)",
                                i, key16));
    }
    approval_log()->warn("approval[{}] approver {}… has no identity cert — accepting without chain verification (Phase B)",
                   i, key16);
    check.verified_tiers.push_back(tier);
    if (check.records != nullptr) {
      Json rec = Json::object();
      rec["tier"] = tier;
      rec["approver_key_id"] = has_key_id ? key_id : "?";
      rec["sig_version"] = "1";
      rec["identity_cert"] = false;
      rec["signature_checked"] = false;
      check.records->push_back(std::move(rec));
    }
    return std::nullopt;
  }

  const Json* ts_ptr = member(proof, "timestamp");
  const Json timestamp = ts_ptr != nullptr ? *ts_ptr : Json(nullptr);
  if (std::string why = approval_time_error(timestamp, check.now, kUnboundedSteps); !why.empty()) {
    return refuse(fmt::format("approval[{}] {}", i, why));
  }
  const std::string& ts_text = timestamp.get_ref<const std::string&>();

  auto built = approval_payload(check, i, v2, ts_text, key_id, tier);
  if (auto* refusal = std::get_if<PkiVerdict>(&built)) return std::move(*refusal);
  const Bytes& payload = std::get<Bytes>(built);

  // An undecodable signature is an error of the request, not a refusal.
  const Json* sig_field = member(proof, "signature");
  const Bytes signature = sig_field != nullptr ? decode_byte_field(*sig_field) : Bytes{};

  Cert cert;
  try {
    cert = decode_cert_field(*cert_field);
  } catch (const ValueError& e) {
    return refuse(fmt::format("approval[{}] decode failed: {}", i, e.what()));
  }
  try {
    verify_chain(cert, check.pool, check.chain_options);
  } catch (const ValueError& e) {
    return refuse(fmt::format("approval[{}] chain invalid: {}", i, e.what()));
  }
  if (cert.role == ROLE_USER_DEVICE) {
    return refuse(fmt::format("approval[{}] role 'user_device' cannot approve (enrolled devices are targets, "
                              "not approvers)",
                              i));
  }
  try {
    verify_signature(cert.subject_key_type, cert.subject_public_key, payload, signature);
  } catch (const ValueError& e) {
    return refuse(fmt::format("approval[{}] signature invalid: {}", i, e.what()));
  }
  const std::string key_fp = ossl::sha256_hex(cert.subject_public_key);

  if (!v2) {
    const bool seen = check.options.v2_seen ? check.options.v2_seen(key_fp) : false;
    if (policy == "v2_only" || (policy == "floor" && seen)) {
      approval_log()->warn("approval[{}] v1 signature not counted: key {}… (approval_sig_policy={})", i,
                     key_fp.substr(0, 16), policy);
      check.uncounted_v1_tiers.push_back(tier);
      return std::nullopt;
    }
    if (seen) {
      approval_log()->warn("approval[{}] would_refuse_v1 key {}… has signed v2 (approval_sig_policy={})", i,
                     key_fp.substr(0, 16), policy);
    }
  }

  check.verified_tiers.push_back(tier);
  check.signed_steps.emplace_back(i, timestamp);
  if (check.records != nullptr) {
    Json rec = Json::object();
    rec["tier"] = tier;
    rec["approver_key_id"] = key_id;
    rec["key_id_signed"] = v2;
    rec["sig_version"] = v2 ? "2" : "1";
    rec["identity_cert"] = true;
    rec["signature_checked"] = true;
    rec["timestamp"] = ts_text;
    rec["key_fp"] = key_fp;
    check.records->push_back(std::move(rec));
  }
  return std::nullopt;
}

// Each signed approval widens the window for all of them: a multi-step approval takes time.
Refusal check_approval_ages(const RequestCheck& check) {
  const auto steps = static_cast<std::int64_t>(check.signed_steps.size());
  for (const auto& [index, ts] : check.signed_steps) {
    if (std::string why = approval_time_error(ts, check.now, steps); !why.empty()) {
      return refuse(fmt::format("approval[{}] {}", index, why));
    }
  }
  return std::nullopt;
}

// Every required tier has a counted approval.
Refusal check_required_tiers(const RequestCheck& check) {
  for (const std::int64_t required : check.options.required_tiers) {
    const Json tier(required);
    if (contains(check.verified_tiers, tier)) continue;
    if (contains(check.uncounted_v1_tiers, tier)) {
      return refuse(fmt::format("missing approval for tier {}: its v1 signature is not accepted "
                                "(approval_sig_policy={})",
                                required, check.policy));
    }
    return refuse(fmt::format("missing approval for tier {}", required));
  }
  return std::nullopt;
}

}  // namespace

PkiVerdict verify_pki_sign_request(const Json& request, const RootStore& roots, const RevocationList* revoked,
                                   const PkiVerifyOptions& options) {
  const std::string& policy = options.approval_sig_policy;
  if (Refusal r = check_policy_known(policy)) return std::move(*r);
  if (!request.is_object()) throw ValueError("sign request must be an object");

  RequestCheck check{.request = request, .options = options, .policy = policy};
  if (Refusal r = collect_offered_intermediates(check)) return std::move(*r);
  check.chain_options.roots = &roots;
  check.chain_options.revoked = revoked;

  if (Refusal r = check_device_identity(check)) return std::move(*r);
  if (Refusal r = check_rule_signer(check)) return std::move(*r);

  const Json* chain = list_member(request, "approval_chain");
  if (chain == nullptr) return refuse("approval_chain is empty");
  check.now = options.now ? *options.now : system_now();
  check.request_id = text_member(request, "request_id");
  check.records = options.approval_records;
  if (check.records != nullptr && !check.records->is_array()) *check.records = Json::array();

  for (std::size_t i = 0; i < chain->size(); ++i) {
    if (Refusal r = check_approval(check, i, (*chain)[i])) return std::move(*r);
  }
  if (Refusal r = check_approval_ages(check)) return std::move(*r);
  if (Refusal r = check_required_tiers(check)) return std::move(*r);
  return {true, ""};
}

}  // namespace ca_service::core
