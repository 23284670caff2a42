// The control API's trust-anchor actions: import, remove, revoke and unrevoke.

#include "ca_service/base/bytes.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/pki/identity_cert.h"
#include "ca_service/core/pki/trust_store.h"

namespace ca_service::control {
namespace {

constexpr std::string_view ROOT_WARNING_MARKER = "RootCertStore is empty";

// The initialisation error without the root warning: cut at its first words, then trailing
// whitespace.
std::string without_root_warning(std::string text) {
  const auto at = text.find(ROOT_WARNING_MARKER);
  if (at == std::string::npos) return text;
  text.resize(at);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

Bytes subject_id_member(const Json& body) {
  return hex_decode(text_member(require_object(body), "subject_id"));
}

}  // namespace

Reply roots_import(ControlContext& ctx, const Json& body) {
  const Bytes der = base64_decode_lenient(text_member(require_object(body), "data_b64"));
  const core::Cert cert = core::Cert::decode(der);
  if (!cert.role.empty() && cert.role != "root") {
    throw bad_request("not a root cert (role=" + cert.role + ")");
  }
  // The store judges the certificate's signature when it reloads; one it refuses stays on disk
  // untrusted, and the answer is the same.
  const std::string filename = ctx.service.root_store->add(cert);
  if (ctx.service.root_store->size() > 0) {
    ctx.service.boot->update([](BootState& boot) {
      if (!boot.ca_init_error.empty()) boot.ca_init_error = without_root_warning(boot.ca_init_error);
    });
  }
  return {200, Json{{"ok", true}, {"filename", filename}}};
}

Reply roots_remove(ControlContext& ctx, const Json& body) {
  const bool removed = ctx.service.root_store->remove(text_member(require_object(body), "filename"));
  return {200, Json{{"ok", removed}}};
}

Reply roots_revoke(ControlContext& ctx, const Json& body) {
  ctx.service.revoked->revoke(subject_id_member(body));
  return {200, Json{{"ok", true}}};
}

Reply roots_unrevoke(ControlContext& ctx, const Json& body) {
  ctx.service.revoked->unrevoke(subject_id_member(body));
  return {200, Json{{"ok", true}}};
}

}  // namespace ca_service::control
