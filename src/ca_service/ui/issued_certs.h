#pragma once

// The window's list of issued certificates: loaded from the ledger at start, extended by the
// sign pipeline's notices while the window runs. Pure functions of their inputs.

#include <cstdint>
#include <string>
#include <vector>

#include "ca_service/base/time.h"
#include "ca_service/app/sign_pipeline.h"

namespace ca_service::core {
class Ledger;
}

namespace ca_service::ui {

using IssuedCert = IssuedCertNotice;

// Every CREATE entry on a "session" in the ledger, oldest first. An unreadable payload counts as
// empty (principal and host empty, 300 s); an unreadable time leaves expires_at empty. Any other
// failure logs "Failed to load certs from ledger: {error}" and answers what was gathered.
std::vector<IssuedCert> load_issued_certs(core::Ledger& ledger);

// "expired" when expires_at reads and `now` is past it, else "active".
std::string cert_status(const IssuedCert& cert, SystemTime now);

// "{m}m {s}s" of the whole seconds left while active, "—" once expired, "?" without a readable
// expiry.
std::string remaining_text(const IssuedCert& cert, SystemTime now);

// Whether the record matches a filter text (case-insensitive, on request id, principal, host).
bool matches_filter(const IssuedCert& cert, const std::string& filter);

// The detail lines of one certificate, as the Certificates tab shows them.
std::string cert_detail(const IssuedCert& cert, SystemTime now);

// `text` cut to `n` bytes without splitting a UTF-8 sequence.
std::string head(const std::string& text, std::size_t n);

// ASCII lower case.
std::string lowercase(std::string text);

}  // namespace ca_service::ui
