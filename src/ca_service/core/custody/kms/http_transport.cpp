/*
 * Carries out one HTTP exchange per call on a fresh libcurl handle and sorts failures by whether
 * request bytes may have left the machine. http_send keeps a Transfer on its stack and passes its
 * address to three callbacks, which curl_easy_perform runs on the calling thread, so they need no
 * lock. The flags they leave behind tell http_send afterwards why curl stopped. The kind string it
 * throws then decides in KmsClient::call whether a retry follows.
 */
#include "ca_service/core/custody/kms/http_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "ca_service/core/custody/kms/kms_errors.h"

namespace ca_service::core::kms {
namespace {

using Clock = std::chrono::steady_clock;
// A body of exactly 1,048,576 bytes is accepted and one byte more ends the transfer; the "exceeds
// 1 MiB" text in http_send has to follow this value.
constexpr std::size_t kMaxBody = 1 << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl wants its global set-up done before handles are used; call_once makes concurrent first
// callers wait until it is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  HttpResponse response;
  bool too_large = false;
  std::chrono::milliseconds read_timeout{};
  std::optional<Clock::time_point> last_progress;
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  bool read_timed_out = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checking before the append keeps the stored body within the limit. Returning 0 for a non-empty
  // chunk makes curl abort with a write error, so too_large records the real cause.
  if (t->response.body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a 100 Continue or a proxy's answer came first
    return n;
  }
  // curl delivers one header line per call. The blank line that ends the block has no colon and is
  // skipped, still returning n because any other count would abort the transfer.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Splitting at the first colon keeps later ones in the value: "Location: a:b\r\n" is stored as
  // "Location" and "a:b".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

// The read time-out: once the connection is up, any stretch without a byte moving in either
// direction longer than the limit ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Zero means name lookup, connect or TLS is still going on, which the connect time-out covers.
  if (pretransfer == 0) return 0;
  const auto now = Clock::now();
  if (!t->last_progress || down != t->last_down || up != t->last_up) {
    t->last_progress = now;
    t->last_down = down;
    t->last_up = up;
    return 0;
  }
  // curl calls this about once a second when idle, so the cut can come a little after the limit.
  // The flag is needed because a non-zero return shows up as an aborted callback, not as a
  // time-out.
  if (now - *t->last_progress > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const HttpHeader& h : headers) {
    if (lower(h.name) == wanted) return h.value;
  }
  return std::nullopt;
}

// With scheme https, the authority "Host:443" followed by "/a?b" gives "host"; with http the same
// authority gives "host:443", as port 80 is the default there.
std::string url_host_header(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    throw KmsRequestNotSent("InvalidEndpointError", "Invalid endpoint: " + url);
  }
  const std::size_t start = scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    throw KmsRequestNotSent("InvalidEndpointError", "Invalid endpoint: " + url);
  }
  // The default port is left out of Host, as HTTP clients send it.
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0 &&
      authority.back() != ']') {
    authority.resize(authority.size() - default_port.size());
  }
  return lower(authority);
}

HttpResponse http_send(const HttpRequest& request, const HttpSettings& settings) {
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw KmsRequestNotSent("HTTPClientError", "cannot create an HTTP client");
  Transfer t;
  t.curl = curl.get();
  t.read_timeout = settings.read_timeout;

  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the head of the list, after the first line the same pointer as
  // before, so ownership is released first; reset alone would free the list just extended. On null
  // the old list is still owned and gets freed.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw KmsRequestNotSent("HTTPClientError", "out of memory");
    (void)headers.release();
    headers.reset(next);
  };
  for (const HttpHeader& h : request.headers) append(h.name + ": " + h.value);
  append("Expect:");  // no 100-continue round trip

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // A 3xx answer is returned as it is, so a signed request is not repeated to another host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // With both settings at 5000 ms, the ceiling set next comes to 5000 + 4 * 5000 = 25000 ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // A hard ceiling in case a peer trickles bytes just fast enough to dodge the silence limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((settings.connect_timeout + 4 * settings.read_timeout).count()));
  // curl keeps the pointer without copying, as it does for the body below, so the list and the
  // request must live until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this libcurl skips the progress callback and the silence limit would not work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!settings.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS makes curl send the body; CUSTOMREQUEST just replaces the method word. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  // An HTTP error such as 403 or 500 also counts as CURLE_OK here, and the caller judges the
  // status.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
  }

  const std::string url_text = "\"" + request.url + "\"";
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Request bytes are written only after the pre-transfer stage; before it nothing was sent.
  if (pretransfer == 0 && !t.read_timed_out) {
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        throw KmsRequestNotSent("ConnectTimeoutError", "Connect timeout on endpoint URL: " + url_text);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw KmsRequestNotSent("InvalidEndpointError", "Invalid endpoint: " + request.url);
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw KmsRequestNotSent("ProxyConnectionError",
                                "Failed to connect to proxy URL for " + url_text);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
        throw KmsRequestNotSent("SSLError", "SSL validation failed for " + url_text + " " +
                                                curl_easy_strerror(rc));
      // Name lookup failures and refused connections land here. KmsClient::call retries this kind
      // and the connect time-out, but not the others in this switch.
      default:
        throw KmsRequestNotSent("EndpointConnectionError",
                                "Could not connect to the endpoint URL: " + url_text + " (" +
                                    curl_easy_strerror(rc) + ")");
    }
  }
  if (t.read_timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
    throw KmsNoAnswer("ReadTimeoutError", "Read timeout on endpoint URL: " + url_text);
  }
  if (t.too_large) {
    throw KmsNoAnswer("ResponseTooLargeError", "answer from " + url_text + " exceeds 1 MiB");
  }
  throw KmsNoAnswer("ConnectionClosedError",
                    "Connection was closed before we received a valid response from endpoint URL: " +
                        url_text + " (" + curl_easy_strerror(rc) + ")");
}

}  // namespace ca_service::core::kms
