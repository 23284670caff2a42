/*
 * Turns a certificate and a signer's claimed key, key type and role, all still JSON, into one
 * verdict. The checks stop at the first failure and run in a fixed order: presence, decoding, key
 * type, key bytes, revocation, then the chain walk over a pool of candidate issuers that is built
 * only at that point. The role is compared last and cannot make the verdict invalid; it only sets
 * the code and role_matches. The public entry point wraps the sequence so that a standard
 * exception also ends as a verdict.
 */
#include "ca_service/core/pki/identity_check.h"

#include <set>

#include <fmt/format.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/pki/json_fields.h"

namespace ca_service::core {
namespace {

using detail::decode_byte_field;
using detail::is_falsy;

std::shared_ptr<spdlog::logger> identity_check_log() {
  static const auto log = get_logger("ca_service.core.identity_check");
  return log;
}

IdentityVerdict invalid(std::string code, std::string reason) { return {false, std::move(code), std::move(reason), false}; }

// Untrusted candidate issuers: bounded in count and size, de-duplicated before decoding, and
// nothing in it can fail the check.
CertPool build_pool(const Json& pool) {
  CertPool out;
  if (!pool.is_array()) return out;
  std::size_t count = pool.size();
  // The cap counts elements read, not certificates accepted: of 3000 entries, indexes 0 to 2047
  // are looked at, and skipped ones use up the quota too.
  if (count > MAX_POOL_CERTS) {
    identity_check_log()->warn("cert_pool has {} entries; only the first {} are read (the rest are ignored)", count,
                   MAX_POOL_CERTS);
    count = MAX_POOL_CERTS;
  }
  std::set<Bytes> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = pool[i];
    Bytes raw;
    try {
      if (item.is_string()) {
        // The length is tested before decoding, so an oversized text costs no decoding work. The
        // limit is 16384 * 4 / 3 + 4 = 21849 characters.
        if (item.get_ref<const std::string&>().size() > MAX_POOL_ENTRY_CHARS) continue;
        raw = base64_decode_lenient(item.get_ref<const std::string&>());
      } else if (item.is_binary()) {
        if (item.get_binary().size() > MAX_POOL_ENTRY_BYTES) continue;
        raw.assign(item.get_binary().begin(), item.get_binary().end());
      } else {
        continue;
      }
    } catch (const ValueError&) {
      continue;
    }
    // Repeats are found on the decoded bytes, so one certificate sent both as base64 and as JSON
    // bytes counts once. Inserting before decoding means repeated garbage is also tried only once.
    if (!seen.insert(raw).second) continue;
    try {
      out.add(Cert::decode(raw));
    } catch (const ValueError&) {
    }
  }
  return out;
}

IdentityVerdict judge(const Json& cert_field, const Json& signer_public_key, const Json& signer_key_type,
                      const Json& signer_role, const RootStore& roots, const RevocationList* revoked,
                      const Json& pool) {
  // An empty text, 0, false or an empty object ends here as cert_required; a value such as 7
  // passes on and ends as decode_failed.
  if (is_falsy(cert_field)) return invalid("cert_required", "cert is required");
  Cert cert;
  try {
    cert = Cert::decode(decode_byte_field(cert_field));
  } catch (const std::exception& e) {
    return invalid("decode_failed", fmt::format("cert decode failed: {}", e.what()));
  }
  if (is_falsy(signer_public_key)) return invalid("missing_signer_key", "signer_public_key is required");
  if (is_falsy(signer_key_type)) return invalid("missing_signer_key_type", "signer_key_type is required");
  Bytes signer_key;
  try {
    // Thrown only to reach the handler below, so that a present value of the wrong type and
    // malformed hex share one code.
    if (!signer_public_key.is_string()) throw ValueError("not text");
    signer_key = hex_decode(signer_public_key.get_ref<const std::string&>());
  } catch (const std::exception&) {
    return invalid("key_not_hex", "signer_public_key is not hex");
  }
  if (!signer_key_type.is_string() || signer_key_type.get_ref<const std::string&>() != cert.subject_key_type) {
    return invalid("key_type_mismatch", fmt::format("cert key type {} != signer key type {}",
                                                    quote(cert.subject_key_type), quote_json(signer_key_type)));
  }
  if (cert.subject_public_key != signer_key) {
    return invalid("key_mismatch", "cert is for a different public key than this signer's");
  }
  // The signer's own revocation gets its own code here; whatever the chain walk throws is reported
  // as chain_invalid.
  if (revoked != nullptr && revoked->is_revoked(cert.subject_id)) return invalid("revoked", "cert is revoked");
  try {
    VerifyOptions options;
    options.roots = &roots;
    options.revoked = revoked;
    verify_chain(cert, build_pool(pool), options);
  } catch (const std::exception& e) {
    return invalid("chain_invalid", fmt::format("chain invalid: {}", e.what()));
  }
  // Past this point the certificate has been accepted, so both role outcomes below keep valid true
  // with role_matches false.
  if (is_falsy(signer_role)) return {true, "role_missing", "signer_role is missing — cert role not compared", false};
  if (!signer_role.is_string() || signer_role.get_ref<const std::string&>() != cert.role) {
    return {true, "role_mismatch", fmt::format("cert role {} != signer role {}", quote(cert.role), quote_json(signer_role)),
            false};
  }
  return {true, "ok", "", true};
}

}  // namespace

Json IdentityVerdict::to_json() const {
  Json out = Json::object();
  out["valid"] = valid;
  out["reason_code"] = reason_code;
  out["reason"] = reason;
  out["role_matches"] = role_matches;
  return out;
}

IdentityVerdict validate_identity_cert(const Json& cert, const Json& signer_public_key, const Json& signer_key_type,
                                       const Json& signer_role, const RootStore& roots,
                                       const RevocationList* revoked, const Json& pool) {
  try {
    return judge(cert, signer_public_key, signer_key_type, signer_role, roots, revoked, pool);
  } catch (const std::exception& e) {
    // Unreachable by design; a verdict is still owed to the gateway.
    return invalid("chain_invalid", fmt::format("chain invalid: {}", e.what()));
  }
}

}  // namespace ca_service::core
