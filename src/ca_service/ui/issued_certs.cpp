/*
 * Turns ledger entries into certificate records and derives the texts shown for them.
 * load_issued_certs() rebuilds the records from the stored payloads, and cert_status(),
 * remaining_text() and cert_detail() then judge a record against a time given by the caller.
 * Expiry is kept as text in the record and parsed again through expiry() whenever it is needed.
 */
#include "ca_service/ui/issued_certs.h"

#include <cctype>

#include "ca_service/base/json_text.h"
#include "ca_service/base/logging.h"
#include "ca_service/core/ledger/ledger.h"

namespace ca_service::ui {
namespace {

// A payload that is no object, a missing member and a member that is no string all give an empty
// text, so callers need no checks of their own.
std::string text_member(const Json& payload, const char* name) {
  if (!payload.is_object()) return {};
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t seconds_member(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("valid_seconds");
    if (it != payload.end() && it->is_number()) return it->get<std::int64_t>();
  }
  return 300;
}

}  // namespace

std::string head(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back. For "aé" (bytes 61 C3 A9) and n = 2, A9 moves the cut to
  // 1, and the result is "a".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string lowercase(std::string text) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<IssuedCert> load_issued_certs(core::Ledger& ledger) {
  std::vector<IssuedCert> certs;
  try {
    const std::int64_t count = ledger.count();
    // Ledger sequences start at 1, so count itself is included.
    for (std::int64_t seq = 1; seq <= count; ++seq) {
      const auto entry = ledger.get_by_sequence(seq);
      if (!entry || entry->action != "CREATE" || entry->resource_type != "session") continue;
      Json payload = Json::object();
      try {
        if (entry->payload) payload = parse_json(*entry->payload);
      } catch (const std::exception&) {
        // One bad payload must not end the load, so the entry is still listed with the defaults.
        payload = Json::object();
      }
      IssuedCert cert;
      cert.request_id = entry->resource_id;
      cert.principal = text_member(payload, "principal");
      cert.target_host = text_member(payload, "target_host");
      cert.issued_at = entry->ca_timestamp;
      cert.valid_seconds = seconds_member(payload);
      try {
        // An entry issued at 12:00:00 with 300 seconds gets 12:05:00. The inner try keeps an
        // unreadable time from ending the whole load.
        cert.expires_at = ca_timestamp(parse_ca_timestamp(cert.issued_at) +
                                       std::chrono::seconds(cert.valid_seconds));
      } catch (const std::exception&) {
        cert.expires_at.clear();
      }
      certs.push_back(std::move(cert));
    }
  } catch (const std::exception& e) {
    get_logger("ca_service.ui.ca_app")->error("Failed to load certs from ledger: {}", e.what());
  }
  return certs;
}

namespace {
// Folds an empty and an unparsable expiry into nullopt, so the callers have one case to handle.
std::optional<SystemTime> expiry(const IssuedCert& cert) {
  if (cert.expires_at.empty()) return std::nullopt;
  try {
    return parse_ca_timestamp(cert.expires_at);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::string cert_status(const IssuedCert& cert, SystemTime now) {
  const auto expires = expiry(cert);
  // The comparison is strict: at the exact moment of expiry the certificate still counts as
  // active, and remaining_text() agrees with "0m 0s".
  return expires && now > *expires ? "expired" : "active";
}

std::string remaining_text(const IssuedCert& cert, SystemTime now) {
  const auto expires = expiry(cert);
  if (!expires) return "?";
  if (now > *expires) return "—";
  // Fractions of a second are dropped: 125.9 seconds left become 125 and read "2m 5s".
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires - now).count();
  return std::to_string(left / 60) + "m " + std::to_string(left % 60) + "s";
}

bool matches_filter(const IssuedCert& cert, const std::string& filter) {
  if (filter.empty()) return true;
  const std::string haystack = lowercase(cert.request_id + cert.principal + cert.target_host);
  return haystack.find(lowercase(filter)) != std::string::npos;
}

// Status and remaining time use the same now, so they cannot contradict each other within one
// text.
std::string cert_detail(const IssuedCert& cert, SystemTime now) {
  return "Request ID:    " + cert.request_id + "\nPrincipal:     " + cert.principal +
         "\nTarget Host:   " + cert.target_host + "\nIssued At:     " + cert.issued_at +
         "\nExpires At:    " + cert.expires_at + "\nValid Seconds: " +
         std::to_string(cert.valid_seconds) + "\nStatus:        " + cert_status(cert, now) +
         "\nRemaining:     " + remaining_text(cert, now);
}

}  // namespace ca_service::ui
