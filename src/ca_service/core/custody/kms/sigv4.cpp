/*
 * Turns an HTTP request into a SigV4 signature and the headers that carry it. sigv4_sign collects
 * the headers to sign, builds the canonical request, hashes that into the string to sign, and
 * signs it with a key derived from the secret, date, region and service. The canonical forms are
 * where signer and checker must agree, so path, query and headers each pass through a helper that
 * maps equivalent spellings to one text. The file keeps no changing state between calls.
 */
#include "ca_service/core/custody/kms/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"

namespace ca_service::core::kms {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// One-shot HMAC whose result must be exactly 32 bytes; an OpenSSL failure or a different length
// throws ValueError, so a partial result is not returned. Key derivation and the final signature
// both use it.
Bytes hmac_sha256(ByteView key, std::string_view data) {
  ossl::EvpMac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw ValueError(ossl::last_error("HMAC unavailable"));
  ossl::EvpMacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) throw ValueError(ossl::last_error("HMAC context"));
  char digest_name[] = "SHA256";
  // A length of 0 makes OpenSSL measure the name with strlen. The parameter holds a pointer to
  // digest_name, which must therefore stay alive until EVP_MAC_init has read it.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  Bytes out(32);
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw ValueError(ossl::last_error("HMAC-SHA256 failed"));
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Encodes byte by byte, so "/" (0x2F) becomes "%2F" and a two-byte UTF-8 character becomes two
// escapes. The digits must be uppercase because the text is hashed: "%2f" would give another
// signature. The loop variable is unsigned so that bytes above 0x7F index kHex correctly.
std::string uri_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component; a '%' not followed by two hex digits stays as is.
std::string uri_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the '%' is at index 1, 1 + 2 is not below 3,
    // and it is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Non-S3 services encode every path segment once more, so a '%' in the path becomes "%25".
std::string canonical_path(std::string_view path, bool normalize) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  // Resolves the path like a stack: "/a/./b/../c/" pushes a and b, pops b, pushes c, and ends as
  // "/a/c/" because the trailing slash is restored. A ".." with nothing to pop is dropped.
  if (normalize) {
    for (std::string_view segment : split(path, '/')) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
    std::string out;
    for (std::string_view segment : segments) out += "/" + uri_encode(segment);
    const bool trailing = path.back() == '/';
    // Paths such as "//" or "/.." leave no segments, yet the canonical path must still be "/".
    if (out.empty()) return "/";
    if (trailing) out += '/';
    return out;
  }
  // Without normalisation the separators survive exactly, so "/a//b" stays "/a//b"; just the
  // segments are encoded.
  std::string out;
  bool first = true;
  for (std::string_view segment : split(path, '/')) {
    if (!first) out += '/';
    first = false;
    out += uri_encode(segment);
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  for (std::string_view item : split(query, '&')) {
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // Decoding first keeps an already encoded query from being escaped twice: "%7E" and "~" both
    // end as "~". A key without '=' gets an empty value, so "acl" becomes "acl=". A '+' is not
    // treated as a space and becomes "%2B".
    params.emplace_back(uri_encode(uri_decode(key)), uri_encode(uri_decode(value)));
  }
  // Sorting follows encoding because the order is defined on the encoded bytes. Pairs compare by
  // key, then value: "b=2&a=2&a=1" becomes "a=1&a=2&b=2".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims the value and folds every run of whitespace (line breaks of folded headers included)
// into one space.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A space is just remembered here and written before the next visible character. Leading
      // whitespace is dropped because `out` is still empty, and trailing whitespace because
      // nothing follows: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::map<std::string, std::string> canonical_headers(const std::vector<HttpHeader>& headers) {
  std::map<std::string, std::string> merged;
  for (const HttpHeader& header : headers) {
    const std::string name = ascii_lower(canonical_header_value(header.name));
    const std::string value = canonical_header_value(header.value);
    // emplace leaves an existing entry untouched, so later duplicates are appended in request
    // order: "X: 1" and "x: 2" merge to "x" with "1,2". The map also supplies the sorted name
    // order that the signature needs.
    auto [it, inserted] = merged.emplace(name, value);
    if (!inserted) it->second += "," + value;
  }
  return merged;
}

}  // namespace

std::string amz_date(SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The trailing Z in the format promises UTC, so local time must not be used here.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view query, const std::vector<HttpHeader>& headers,
                              std::string_view payload_sha256_hex, bool normalize_path) {
  std::string out;
  out += method;
  out += '\n';
  out += canonical_path(path, normalize_path);
  out += '\n';
  out += canonical_query(query);
  out += '\n';
  // Each header line brings its own newline; the extra one below makes the blank line that
  // separates the headers from the list of signed names.
  for (const auto& [name, value] : canonical_headers(headers)) out += name + ":" + value + "\n";
  out += '\n';
  out += signed_header_names(headers);
  out += '\n';
  out += payload_sha256_hex;
  return out;
}

// Goes through the same merge as the canonical request, so the names listed here match the header
// lines that are hashed, in order and without duplicates.
std::string signed_header_names(const std::vector<HttpHeader>& headers) {
  std::string out;
  for (const auto& entry : canonical_headers(headers)) {
    if (!out.empty()) out += ';';
    out += entry.first;
  }
  return out;
}

std::string credential_scope(std::string_view yyyymmdd, std::string_view region,
                             std::string_view service) {
  return std::string(yyyymmdd) + "/" + std::string(region) + "/" + std::string(service) +
         "/aws4_request";
}

std::string string_to_sign(std::string_view amz_date_text, std::string_view scope,
                           std::string_view canonical) {
  return std::string(kAlgorithm) + "\n" + std::string(amz_date_text) + "\n" + std::string(scope) +
         "\n" + ossl::sha256_hex(as_bytes(canonical));
}

// Chains HMACs, each result keying the next: "AWS4" plus the secret signs the date, then region,
// service and "aws4_request" follow. These must equal the parts of the scope in `to_sign`, or a
// checker deriving the key from that scope gets another signature.
std::string sigv4_signature(const SecretString& secret_access_key, std::string_view yyyymmdd,
                            std::string_view region, std::string_view service,
                            std::string_view to_sign) {
  std::string seed = "AWS4";
  seed += secret_access_key.reveal();
  Bytes key = hmac_sha256(as_bytes(seed), yyyymmdd);
  OPENSSL_cleanse(seed.data(), seed.size());
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    // The next key is computed into its own buffer first, since the current key is still the HMAC
    // key; it is wiped before being replaced.
    Bytes next = hmac_sha256(key, part);
    OPENSSL_cleanse(key.data(), key.size());
    key = std::move(next);
  }
  const Bytes signature = hmac_sha256(key, to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  return hex_encode(signature);
}

SigV4Result sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                       const SigV4Options& options) {
  const std::string date_time = amz_date(options.time);
  // Taken from the same timestamp text, "20150830T123600Z" giving "20150830", so the scope date
  // and X-Amz-Date cannot fall on different days around midnight.
  const std::string date = date_time.substr(0, 8);
  // Goes into the canonical request even when the x-amz-content-sha256 header is not added, so the
  // signature covers the body either way.
  const std::string payload_hash = ossl::sha256_hex(as_bytes(request.body));

  SigV4Result result;
  std::vector<HttpHeader> signed_headers = request.headers;
  // Records a header for the caller to send and, if `sign` is set, also among those to be signed.
  // Headers that are to be signed must be added before the canonical request is built; the value
  // is copied there before being moved into the result.
  auto add = [&](std::string name, std::string value, bool sign) {
    if (sign) signed_headers.push_back({name, value});
    result.added_headers.push_back({std::move(name), std::move(value)});
  };
  add("X-Amz-Date", date_time, true);
  if (options.add_content_sha256) add("x-amz-content-sha256", payload_hash, true);
  const bool has_token = !credentials.session_token.empty();
  if (has_token && options.sign_session_token) {
    add("X-Amz-Security-Token", std::string(credentials.session_token.reveal()), true);
  }

  const std::string scope = credential_scope(date, options.region, options.service);
  result.canonical_request = canonical_request(request.method, request.path, request.query,
                                               signed_headers, payload_hash, options.normalize_path);
  result.string_to_sign = string_to_sign(date_time, scope, result.canonical_request);
  result.signature = sigv4_signature(credentials.secret_access_key, date, options.region,
                                     options.service, result.string_to_sign);
  // Here the token is sent but not covered by the signature, and its name does not appear in
  // SignedHeaders.
  if (has_token && !options.sign_session_token) {
    add("X-Amz-Security-Token", std::string(credentials.session_token.reveal()), false);
  }
  // Holds the signature itself, so it cannot be among the signed headers and has to come after the
  // signature is computed.
  add("Authorization",
      std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
          ", SignedHeaders=" + signed_header_names(signed_headers) +
          ", Signature=" + result.signature,
      false);
  return result;
}

}  // namespace ca_service::core::kms
