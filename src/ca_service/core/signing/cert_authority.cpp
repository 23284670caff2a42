/*
 * Puts the reason given at construction into the ValueError that ends each signing call; the
 * arguments are ignored, so no input can yield a certificate.
 */
#include "ca_service/core/signing/cert_authority.h"

#include "ca_service/base/errors.h"

namespace ca_service::core {

NullCertAuthority::NullCertAuthority(std::string reason) : reason_(std::move(reason)) {}

Bytes NullCertAuthority::sign_cert(ByteView, std::string_view, const std::vector<std::string>&,
                                   std::int64_t) {
  throw ValueError("CA cannot sign — " + reason_ +
                   ". Check the key source in Settings, then restart the CA.");
}

}  // namespace ca_service::core
