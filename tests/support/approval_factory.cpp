/*
 * Issues a two-level Ed25519 certificate chain and signs approval requests with the lower key. The
 * constructor makes a self-signed root, then an admin certificate that names the root as issuer.
 * sign_request signs a payload with the admin key and puts the signature, the admin certificate
 * and the request fields in one JSON message. The payload and the message repeat the same values,
 * so a field changed in one must change in the other.
 */
#include "support/approval_factory.h"

#include "ca_service/base/time.h"
#include "ca_service/core/pki/approval_payload.h"

namespace ca_service::testing {
namespace {

// Only the public half of `subject` enters the certificate, while `issuer` signs it. The same key
// in both places gives a self-signed certificate, which is issued without an issuer id.
core::Cert issue(const EVP_PKEY* issuer, const EVP_PKEY* subject, const std::string& name,
                 const std::string& role, std::optional<Bytes> issuer_id) {
  core::CertRequest req;
  auto [type, pub] = core::public_key_bytes(subject);
  req.subject_public_key = pub;
  req.subject_key_type = type;
  req.subject_name = name;
  req.role = role;
  req.issuer_id = std::move(issuer_id);
  return core::issue_cert(issuer, req);
}

std::string now_rfc3339() {
  // Cutting after 19 characters drops the fraction and the offset. The result names the same
  // second only as long as the offset is zero.
  std::string ts = ca_timestamp(system_now());
  // "2026-01-02T03:04:05.123456+00:00" -> "2026-01-02T03:04:05Z"
  return ts.substr(0, 19) + "Z";
}

}  // namespace

ApprovalFactory::ApprovalFactory()
    : root_key_(ossl::generate_ed25519()), admin_key_(ossl::generate_ed25519()) {
  // The root comes first because the admin certificate needs its subject id.
  root_cert_ = issue(root_key_.get(), root_key_.get(), "dev-root", std::string(core::ROLE_ROOT), std::nullopt);
  admin_cert_ = issue(root_key_.get(), admin_key_.get(), "dev-admin", std::string(core::ROLE_ADMIN),
                      root_cert_.subject_id);
}

Json ApprovalFactory::sign_request(const std::string& request_id, const std::string& user_key_hex,
                                   const std::string& principal, std::int64_t valid_seconds,
                                   const std::string& target_host) const {
  // Read once, so that the signed payload and the proof carry the same second.
  const std::string timestamp = now_rfc3339();
  const std::string approver_key_id = "admin-" + core::short_cert_id(admin_cert_.subject_id);
  // Hashes the decoded bytes, not the hex text: a 32-byte key is hashed as 32 bytes, not as 64
  // characters.
  const std::string public_key_fp = ossl::sha256_hex(hex_decode(user_key_hex));
  const Bytes payload = core::build_approval_payload_v2(
      request_id, "approve", timestamp, principal, target_host, approver_key_id, Json(1),
      public_key_fp, Json(valid_seconds));
  Json proof = Json::object();
  proof["tier"] = 1;
  proof["sig_version"] = "2";
  proof["approver_cert"] = base64_encode(admin_cert_.encode());
  proof["approver_key_id"] = approver_key_id;
  proof["timestamp"] = timestamp;
  proof["signature"] = base64_encode(core::sign_ed25519(admin_key_.get(), payload));

  Json msg = Json::object();
  msg["type"] = "ca_sign_request";
  msg["request_id"] = request_id;
  msg["public_key"] = user_key_hex;
  msg["principal"] = principal;
  msg["target_host"] = target_host;
  msg["valid_seconds"] = valid_seconds;
  msg["approval_chain"] = Json::array({proof});
  return msg;
}

}  // namespace ca_service::testing
