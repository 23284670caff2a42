/*
 * Takes a gateway's sign request from JSON to a certificate or an error reply. sign_request holds
 * the permission gate, sign_locked checks the request and prepares its ledger record, and
 * sign_at_most_once reserves the id, signs, and passes the certificate on once the ledger reports
 * the record. Replies therefore travel through a callback that may run after sign_request has
 * returned; sign_blocking wraps this for a caller that wants to wait. A failure before the signing
 * step leaves the id unspent, and one after that step has begun is recorded as having spent it.
 * TRUST_LOCK covers the key check and the signature but not the ledger commit.
 */
#include "ca_service/app/sign_pipeline.h"

#include <chrono>
#include <future>
#include <shared_mutex>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/approval.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/ledger/checkpoints.h"
#include "ca_service/core/pki/gateway_verifier.h"
#include "ca_service/core/pki/identity_check.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/signing/trust_lock.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/app/sign_lifetime.h"

namespace ca_service {
namespace {

std::shared_ptr<spdlog::logger> sign_pipeline_log() { return get_logger("ca_service.sign_pipeline"); }

constexpr const char* kNoRoots =
    "CA has no root certs — cannot verify approval chain. Import a root cert first.";

Json reply(const Json& request_id) {
  Json out = Json::object();
  out["type"] = "ca_sign_response";
  out["request_id"] = request_id;
  return out;
}

Json error_reply(const Json& request_id, const std::string& error) {
  Json out = reply(request_id);
  out["error"] = error;
  return out;
}

// The request id as replies echo it: the member as sent, or "unknown" when missing.
Json reply_id(const Json& msg) {
  if (msg.is_object() && msg.contains("request_id")) return msg.at("request_id");
  return "unknown";
}

// The same id as ledger rows record it (text).
std::string ledger_id(const Json& id) { return id.is_string() ? id.get<std::string>() : dump_compact(id); }

// A required member; its absence is reported the way operators see a missing key: 'principal'.
const Json& required(const Json& msg, const char* name) {
  // The reference that is returned points into msg and is valid only as long as msg is.
  if (!msg.is_object() || !msg.contains(name)) throw ValueError(quote(name));
  return msg.at(name);
}

Bytes decode_user_key(const Json& value) {
  if (value.is_string()) return hex_decode(value.get_ref<const std::string&>());  // whitespace between pairs
  if (value.is_array()) {
    Bytes out;
    for (const auto& b : value) {
      // The order matters: get is reached only for an unsigned number, where a string would make
      // it throw the JSON library's own type error. The array [1, 255] gives the bytes 01 ff,
      // while 256, -1 and 1.5 are refused.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        throw ValueError("public_key must be hex text");
      }
      out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
  }
  throw ValueError("public_key must be hex text");
}

// A missing or null member gives empty text, and anything but a string gives its compact JSON. A
// sig_version sent as the number 2 therefore compares equal to "2" in sign_locked.
std::string text_member(const Json& msg, const char* name) {
  if (!msg.contains(name) || msg.at(name).is_null()) return {};
  const Json& v = msg.at(name);
  return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

// The gateway that asked: the request's signer id, else the identity derived from configuration.
std::string gateway_of(const Json& msg, const std::string& fallback) {
  std::string sid = core::request_gateway_signer_id(msg);
  return sid.empty() ? fallback : sid;
}

// Throws on a malformed setting, so that a wrong configuration fails the request instead of
// dropping the tier requirement.
std::vector<std::int64_t> tier_list(const Json& tiers) {
  std::vector<std::int64_t> out;
  if (!tiers.is_array()) throw ValueError("required_tiers must be a list of integers");
  for (const Json& t : tiers) {
    if (!t.is_number_integer()) throw ValueError("required_tiers must be a list of integers");
    out.push_back(t.get<std::int64_t>());
  }
  return out;
}

// Returned instead of thrown, because one caller throws it and the other stores it in an
// exception_ptr.
ValueError already_attempted(std::string_view request_id) {
  return ValueError("request " + std::string(request_id) +
                    " was already signed or attempted — the CA signs a request at most once; "
                    "ask for a new one");
}

// Worked out once at the start of a request and copied into its callbacks, so a success record and
// a failure record name the same gateway.
struct GatewayFacts {
  std::string gateway;
  std::string url;
};

// A failed request: logged, recorded and answered with its error once the record is durable,
// without waiting for the disk here. `spent`: its signature was tried, so the entry also claims
// the id. A record that cannot be written is logged, and the request is answered all the same.
void fail(const SignDeps& deps, const Json& id, const std::string& error, const GatewayFacts& gw,
          bool spent, const SignReply& reply) {
  sign_pipeline_log()->error("Sign error: {}", error);
  Json payload = Json::object();
  payload["error"] = error;
  payload["gateway"] = gw.gateway;
  payload["gateway_url"] = gw.url;
  // Captures by value, since the ledger may call this after fail has returned and its arguments
  // are gone. Both outcomes reach the reply at the end.
  const auto recorded = [deps, reply, answer = error_reply(id, error)](std::exception_ptr failed) {
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        sign_pipeline_log()->debug("Failed to record ledger failure: {}", e.what());
      }
    } else if (deps.checkpoints) {
      // Only a record that was written counts as a new entry for the checkpoints.
      deps.checkpoints->notify_entry();
    }
    reply(answer);
  };
  try {
    deps.ledger->record_failed_then(ledger_id(id), dump_compact(payload), deps.ca->fingerprint(),
                                    spent, recorded);
  } catch (const std::exception&) {
    // When the ledger call itself throws, the callback is run by hand, so the requester still gets
    // the answer.
    recorded(std::current_exception());
  }
}

// Runs under the hold that sign_request took on the gate, or with no gate at all. The answer
// leaves in one of three ways: directly for a refusal, through fail for an exception, or from the
// callback given to sign_at_most_once.
void sign_locked(const Json& msg, const SignDeps& deps, const SignReply& reply) {
  const Json id = reply_id(msg);
  // One snapshot serves the checks and the lifetime, so a change of configuration halfway cannot
  // mix old and new settings within a request. The key check below takes a newer one on purpose.
  const std::shared_ptr<const CAConfig> snapshot = deps.config->snapshot();
  const CAConfig& config = *snapshot;
  GatewayFacts gw{gateway_of(msg, deps.gateway_fallback_id), config.gateway_ws_url};
  bool spent = false;  // the signature was tried: the id is spent whatever follows
  try {
    const Bytes user_key = decode_user_key(required(msg, "public_key"));
    const Json& principal_value = required(msg, "principal");
    if (!principal_value.is_string()) throw ValueError("principal must be text");
    const std::string principal = principal_value.get<std::string>();
    const std::int64_t requested = requested_valid_seconds(msg, config.cert_ttl);

    // This refusal, like the ones for a failed verification and a removed key below, is answered
    // directly and adds no ledger row here. A thrown error goes through fail, which tries to
    // record it.
    if (deps.root_store->size() == 0) return reply(error_reply(id, kNoRoots));

    if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
      throw ValueError("sign request has no request_id");
    }
    const std::string request_id = id.get<std::string>();

    Json approvals = Json::array();
    core::PkiVerifyOptions verify;
    verify.required_tiers = tier_list(config.required_tiers);
    verify.require_approver_identity = config.require_approver_identity;
    // The verifier writes into approvals through this pointer; the result goes into the ledger
    // payload further down.
    verify.approval_records = &approvals;
    verify.now = deps.clock();
    verify.approval_sig_policy = config.approval_sig_policy;
    verify.v2_seen = [&](const std::string& key_fp) { return deps.ledger->has_v2_evidence(key_fp); };
    const auto roots = deps.root_store->store();
    const auto [accepted, reason] =
        core::verify_pki_sign_request(msg, *roots, &deps.revoked->list(), verify);
    if (!accepted) {
      sign_pipeline_log()->warn("PKI verification failed for {}: {}", request_id, reason);
      return reply(error_reply(id, "verification failed: " + reason));
    }
    sign_pipeline_log()->info("PKI chain verified for {}", request_id);

    // A lifetime that is too long is shortened, not refused: with cert_ttl 200, a request for 900
    // is signed for 200 and the change is logged.
    const std::int64_t effective = effective_cert_ttl(requested, config.cert_ttl);
    if (effective != requested) {
      sign_pipeline_log()->warn(
          "Cert TTL clamped for {}: requested {}s, effective {}s (config cert_ttl={}s, "
          "ceiling=300s)",
          request_id, requested, effective, dump_compact(config.cert_ttl));
    }

    // The allowed list is read under TRUST_LOCK, so no removal falls between check and use.
    const auto key_refusal = [&] {
      // Must be called with TRUST_LOCK held. It reads a fresh snapshot, since the one taken at the
      // start of the request may still list a key that has been removed since.
      return core::removed_key_refusal(deps.config->snapshot()->yubikey_keys, *deps.ca);
    };
    {
      // Refusing here, before the id is reserved, leaves the id unspent. The block ends the hold
      // before any ledger work starts.
      std::lock_guard trust(core::TRUST_LOCK);
      if (const std::string refusal = key_refusal(); !refusal.empty()) {
        sign_pipeline_log()->warn("Signing refused for {}: {}", request_id, refusal);
        return reply(error_reply(id, refusal));
      }
    }
    const std::string target_host = text_member(msg, "target_host");
    Json payload = Json::object();
    payload["principal"] = principal;
    payload["target_host"] = target_host;
    payload["valid_seconds"] = effective;
    payload["gateway"] = gw.gateway;
    payload["gateway_url"] = gw.url;
    payload["gateway_verified"] = deps.gateway_verifier != nullptr;
    payload["approvals"] = approvals;
    // The payload is turned into text before the signature, so an error while building it cannot
    // spend the id.
    IssuedRecord entry{dump_compact(payload), deps.ca->fingerprint(), {}};
    std::string versions;
    for (const Json& record : approvals) {
      const std::string version = text_member(record, "sig_version");
      const std::string key_fp = text_member(record, "key_fp");
      // Approvals of versions 2 and 1 give the log text "v2,v1", and only the fingerprint of the
      // first is collected. With no approvals the log says "none".
      if (version == "2" && !key_fp.empty()) entry.v2_key_fps.push_back(key_fp);
      versions += (versions.empty() ? "v" : ",v") + version;
    }
    // The key check is repeated under the hold that covers the signature: a key removed since
    // the check above is refused there, which spends the id like any failure after it. The
    // ledger commit that follows the signature runs without TRUST_LOCK, or every request would
    // queue behind the disk one at a time.
    sign_at_most_once(
        *deps.ledger, request_id,
        [&] {
          // Set as the first step, before the lock and the repeated check, so whatever throws from
          // here on is recorded as spent. A duplicate id is refused before this callback runs and
          // does not set it.
          spent = true;
          std::lock_guard trust(core::TRUST_LOCK);
          if (const std::string refusal = key_refusal(); !refusal.empty()) throw ValueError(refusal);
          return deps.ca->sign_cert(user_key, request_id, {principal}, effective);
        },
        std::move(entry),
        // The rest of the request, once its record is durable. Everything it uses is its own.
        [deps, reply, id, gw, request_id, principal, target_host, effective,
         versions = versions.empty() ? "none" : versions](const Bytes& certificate,
                                                          std::exception_ptr error) {
          Json answer;
          try {
            // Rethrown so that a ledger error and an error in the steps below end in the same
            // catch.
            if (error) std::rethrow_exception(error);
            if (deps.checkpoints) deps.checkpoints->notify_entry();
            if (deps.app_ref) {
              // Read from the clock after the commit, not from the certificate. With a lifetime of
              // 300 the listed expiry is five minutes after this moment.
              const SystemTime issued = deps.clock();
              deps.app_ref->notify({request_id, principal, target_host, ca_timestamp(issued),
                                    ca_timestamp(issued + std::chrono::seconds(effective)),
                                    effective, gw.gateway, gw.url});
            }
            sign_pipeline_log()->info("Cert issued: {} for {} ({}s) sig_version={}", request_id,
                                      principal, effective, versions);
            // Qualified because the captured callback named reply hides the function.
            answer = ca_service::reply(id);
            answer["certificate"] = base64_encode(certificate);
          } catch (const std::exception& e) {
            // Spent is fixed to true, as this callback runs only after a signature has been made.
            return fail(deps, id, e.what(), gw, true, reply);
          }
          // Outside the try, so an exception from the reply itself cannot lead to a second answer
          // through fail.
          reply(std::move(answer));
        });
  } catch (const std::exception& e) {
    // Errors thrown before signing arrive with spent false; those from the signing step, or from
    // handing over the record, arrive with it true.
    fail(deps, id, e.what(), gw, spent, reply);
  }
}

}  // namespace

// The order is what gives the guarantee: the id is reserved, then the signature is made, then the
// record is claimed. If the id is taken or sign throws, the exception goes to the caller and done
// is not called, so the caller has to answer. Later failures reach done as its error, with an
// empty certificate.
void sign_at_most_once(core::Ledger& ledger, std::string_view request_id,
                       const std::function<Bytes()>& sign, IssuedRecord issued,
                       std::function<void(const Bytes& certificate, std::exception_ptr error)> done) {
  std::optional<core::Ledger::Attempt> attempt = ledger.begin_attempt(request_id);
  if (!attempt) throw already_attempted(request_id);
  Bytes certificate = sign();
  ledger.claim_issued_then(
      std::move(*attempt), std::move(issued.payload), std::move(issued.actor_key_id),
      std::move(issued.v2_key_fps),
      [id = std::string(request_id), certificate = std::move(certificate), done = std::move(done)](
          std::optional<core::LedgerEntry> entry, std::exception_ptr error) {
        // No error and no entry means the claim was not granted. It is treated as a repeated
        // request, and the certificate just made is withheld.
        if (!error && !entry) error = std::make_exception_ptr(already_attempted(id));
        // The certificate leaves only with its durable record.
        done(error ? Bytes() : certificate, error);
      });
}

void sign_request(const Json& msg, const SignDeps& deps, PermSignGate* gate, SignReply reply) {
  if (gate == nullptr) return sign_locked(msg, deps, reply);
  // sign_locked copies its reply callback and a shared_lock cannot be copied, hence the shared
  // pointer. Because the lock is shared, several requests can hold it at once.
  auto hold = std::make_shared<std::shared_lock<chain::IntakeLock>>(gate->lock());
  // Asked with the lock already held, so that the answer and the signing it permits fall under one
  // hold. On a refusal the hold ends when this function returns.
  if (const std::string reason = gate->refusal_reason(); !reason.empty()) {
    const Json id = reply_id(msg);
    sign_pipeline_log()->warn("SSH signing refused for {}: {}", ledger_id(id), reason);
    return reply(error_reply(id, "permission chain is not ready: " + reason));
  }
  // The hold lasts until the answer is handed on, wherever that happens.
  sign_locked(msg, deps, [hold, reply = std::move(reply)](Json answer) {
    // This may run on a different thread from the one that took the lock. std::shared_mutex does
    // not allow that, so IntakeLock has to. The answer goes out first and the unlock follows.
    reply(std::move(answer));
    hold->unlock();
  });
}

// Relies on exactly one reply: a second set_value would throw, and a callback dropped without a
// reply would make get throw. It must not be called on a thread that the reply itself depends on,
// or it would wait for itself.
Json sign_blocking(const Json& msg, const SignDeps& deps, PermSignGate* gate) {
  auto answer = std::make_shared<std::promise<Json>>();
  std::future<Json> ready = answer->get_future();
  sign_request(msg, deps, gate, [answer](Json value) { answer->set_value(std::move(value)); });
  return ready.get();
}

// Missing members become null or empty text and are left for the validator to judge, so an
// incomplete message still gets an ordinary response.
Json answer_identity_cert_validate(const Json& msg, const core::PersistentRootStore& roots,
                                   const core::PersistentRevocationList& revoked) {
  const auto member = [&](const char* name, Json fallback) {
    return msg.is_object() && msg.contains(name) ? msg.at(name) : fallback;
  };
  const auto store = roots.store();
  const core::IdentityVerdict verdict = core::validate_identity_cert(
      member("cert", nullptr), member("signer_public_key", ""), member("signer_key_type", ""),
      member("signer_role", ""), *store, &revoked.list(), member("cert_pool", nullptr));
  // Used only in the log lines; "?" stands in when the id is missing or not text.
  const std::string signer = msg.is_object() && msg.contains("signer_id") && msg.at("signer_id").is_string()
                                 ? msg.at("signer_id").get<std::string>()
                                 : "?";
  if (!verdict.valid) {
    sign_pipeline_log()->warn("identity cert rejected for signer {} [{}]: {}", signer, verdict.reason_code, verdict.reason);
  } else if (!verdict.role_matches) {
    // A role mismatch is logged but does not make the certificate invalid; the response carries
    // the verdict's own members, and the asker decides.
    sign_pipeline_log()->warn("identity cert for signer {} is valid but role-mismatched [{}]: {}", signer,
                verdict.reason_code, verdict.reason);
  }
  Json out = Json::object();
  out["type"] = "identity_cert_validate_response";
  // A missing id is echoed as empty text here, unlike the "unknown" of sign replies.
  out["request_id"] = msg.is_object() && msg.contains("request_id") ? msg.at("request_id") : Json("");
  const Json members = verdict.to_json();
  // The verdict's members are merged at the top level, so to_json must not use the names type or
  // request_id, or it would overwrite the two set above.
  for (auto it = members.begin(); it != members.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace ca_service
