/*
 * Answers KMS calls from a local HTTP server with real P-256 keys held in memory. Each request
 * goes through one handler: it picks the operation, checks the framing and JSON, then under the
 * mutex checks the signature, counts the request, finds the key, takes a fault if one is set, and
 * builds the answer. Test calls that create keys, set faults or read counters share that state and
 * take the same mutex. A key must be created before a request can name it.
 */
#include "support/fake_kms.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/base/secret.h"
#include "ca_service/core/custody/kms/sigv4.h"
#include "support/local_http_server.h"

namespace ca_service::testing {
namespace {

using core::kms::HttpHeader;

// The region is kept beside the key so that the signature check can compare it with the region in
// the credential scope.
struct Key {
  std::string region;
  ossl::EvpPkey private_key;
};

HttpReply json_reply(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
  reply.body = dump_compact(body);
  return reply;
}

// The error code travels in the body's "__type" field, which is where an AWS JSON client looks for
// it.
HttpReply error_reply(int status, const std::string& code, const std::string& message) {
  Json body = Json::object();
  body["__type"] = code;
  body["message"] = message;
  return json_reply(status, body);
}

// Parses "AWS4-HMAC-SHA256 Credential=AK/date/region/service/aws4_request,
// SignedHeaders=a;b, Signature=hex" into its three parts.
bool parse_authorization(const std::string& text, std::string& credential, std::string& signed_headers,
                         std::string& signature) {
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (text.rfind(prefix, 0) != 0) return false;
  std::string rest = text.substr(prefix.size());
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find(',', pos);
    if (end == std::string::npos) end = rest.size();
    std::string item = rest.substr(pos, end - pos);
    item.erase(0, item.find_first_not_of(' '));
    // Cuts at the first '=', so a value may itself contain '='. For "
    // SignedHeaders=host;x-amz-date" the leading space is already gone, leaving the name
    // "SignedHeaders" and the value "host;x-amz-date".
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string name = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      if (name == "Credential") credential = value;
      if (name == "SignedHeaders") signed_headers = value;
      if (name == "Signature") signature = value;
    }
    // After the last item end is rest.size(), so pos passes the end and the loop stops.
    pos = end + 1;
  }
  return !credential.empty() && !signed_headers.empty() && !signature.empty();
}

// Empty pieces are kept: "a;;b" gives three parts and an empty text gives one empty part. The
// exact count of five in the scope check relies on this.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct FakeKms::Impl {
  // Taken by the request handler and by the public methods that touch keys, faults or counters.
  mutable std::mutex mutex;
  std::map<std::string, Key> keys;
  std::map<Operation, std::deque<Fault>> queued;
  std::map<Operation, Fault> persistent;
  std::map<Operation, int> counts;
  int rejected = 0;
  // Belongs to no ARN. It supplies the wrong public key or the wrong signer when a fault asks for
  // one.
  ossl::EvpPkey other_key = ossl::generate_p256();
  int next_key = 1;
  std::unique_ptr<LocalHttpServer> server;

  // The SigV4 check a real endpoint makes: known access key, scope for this service and the
  // key's region, and a signature over exactly the headers the client said it signed.
  bool signature_ok(const HttpExchange& exchange, const std::string& region) {
    std::string credential, signed_headers, signature;
    if (!parse_authorization(exchange.header("Authorization"), credential, signed_headers, signature)) return false;
    const std::vector<std::string> scope = split(credential, '/');
    if (scope.size() != 5 || scope[0] != ACCESS_KEY_ID || scope[3] != "kms" || scope[4] != "aws4_request") return false;
    // An empty region means the ARN is unknown. The region test is then skipped, so a well-signed
    // request for a missing key gets NotFoundException and not a signature error.
    if (!region.empty() && scope[2] != region) return false;
    const std::string date = exchange.header("X-Amz-Date");
    // The timestamp has 16 characters, and its first eight, the day, must equal the day in the
    // credential scope.
    if (date.size() != 16 || date.substr(0, 8) != scope[1]) return false;
    std::vector<HttpHeader> headers;
    const std::vector<std::string> names = split(signed_headers, ';');
    // These three must be among the signed headers; without one of them even a matching signature
    // is refused.
    for (const std::string& name : {std::string("host"), std::string("x-amz-date"), std::string("x-amz-target")}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    }
    for (const std::string& name : names) {
      bool found = false;
      // Received names are lowered before the comparison, but the signed list is taken as sent, so
      // its names must be lower case. A header that occurs twice is added twice.
      for (const auto& [key, value] : exchange.headers) {
        if (lower(key) == name) {
          headers.push_back({key, value});
          found = true;
        }
      }
      if (!found) return false;
    }
    // The signature is worked out again from the request as received, body hash included, so a
    // body changed after signing no longer matches.
    const std::string canonical = core::kms::canonical_request(
        exchange.method, exchange.target, "", headers, ossl::sha256_hex(as_bytes(exchange.body)), true);
    const std::string to_sign =
        core::kms::string_to_sign(date, core::kms::credential_scope(scope[1], scope[2], scope[3]), canonical);
    const std::string expected = core::kms::sigv4_signature(SecretString(SECRET_ACCESS_KEY), scope[1],
                                                            scope[2], scope[3], to_sign);
    return constant_time_equal(expected, signature);
  }

  // Queued faults go first, then the persistent one. With two Drops queued and a persistent
  // ServiceError, the calls get Drop, Drop, then ServiceError each time. The caller must hold the
  // mutex, as the queue is changed here.
  std::optional<Fault> take_fault(Operation op) {
    auto& queue = queued[op];
    if (!queue.empty()) {
      Fault fault = queue.front();
      queue.pop_front();
      return fault;
    }
    if (auto it = persistent.find(op); it != persistent.end()) return it->second;
    return std::nullopt;
  }

  HttpReply handle(const HttpExchange& exchange) {
    const std::string target = exchange.header("X-Amz-Target");
    Operation op;
    if (target == "TrentService.GetPublicKey") {
      op = Operation::GetPublicKey;
    } else if (target == "TrentService.Sign") {
      op = Operation::Sign;
    } else {
      // Refusals from here down to the JSON check come before the signature check, so they change
      // neither counter and use up no fault.
      return error_reply(400, "UnknownOperationException", "");
    }
    if (exchange.method != "POST" || exchange.target != "/" ||
        exchange.header("Content-Type") != "application/x-amz-json-1.1") {
      return error_reply(400, "SerializationException", "bad request framing");
    }
    Json body;
    try {
      body = parse_json(exchange.body);
    } catch (const std::exception&) {
      return error_reply(400, "SerializationException", "body is not JSON");
    }
    const std::string arn = body.value("KeyId", std::string());

    // Held until the reply is built, so requests are handled one at a time and take queued faults
    // in that order.
    std::lock_guard lock(mutex);
    const auto key = keys.find(arn);
    if (!signature_ok(exchange, key != keys.end() ? key->second.region : std::string())) {
      ++rejected;
      return error_reply(400, "InvalidSignatureException",
                         "The request signature we calculated does not match the signature you provided.");
    }
    // Counted before the key lookup and the faults. A signed request for an unknown ARN therefore
    // counts, yet leaves queued faults in place.
    ++counts[op];
    if (key == keys.end()) return error_reply(400, "NotFoundException", "Key '" + arn + "' does not exist");

    const std::optional<Fault> fault = take_fault(op);
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::ServiceError:
          return error_reply(fault->status, fault->code, fault->message);
        case Fault::Kind::Drop: {
          HttpReply reply;
          reply.action = HttpReply::Action::Drop;
          return reply;
        }
        case Fault::Kind::Stall: {
          HttpReply reply;
          reply.action = HttpReply::Action::Stall;
          reply.stall = fault->stall;
          return reply;
        }
        // The other kinds don't replace the reply; they change one part of a normal answer further
        // down. A kind that doesn't fit the operation, such as OtherKeyId on Sign, is used up
        // without effect.
        default:
          break;
      }
    }
    // The fallback kind is a filler for the case without a fault; each test below checks fault
    // first.
    const auto kind = fault ? fault->kind : Fault::Kind::ServiceError;
    if (op == Operation::GetPublicKey) {
      Json answer = Json::object();
      // Cuts the ARN after its last '/', so region and account stay the same and the key id alone
      // differs.
      answer["KeyId"] = fault && kind == Fault::Kind::OtherKeyId
                            ? arn.substr(0, arn.rfind('/') + 1) + "00000000-0000-4000-8000-000000000000"
                            : arn;
      answer["KeySpec"] = fault && kind == Fault::Kind::OtherKeySpec ? "RSA_2048" : "ECC_NIST_P256";
      answer["KeyUsage"] = "SIGN_VERIFY";
      const EVP_PKEY* public_key =
          fault && kind == Fault::Kind::ChangedPublicKey ? other_key.get() : key->second.private_key.get();
      answer["PublicKey"] = base64_encode(ossl::public_key_spki_der(public_key));
      answer["SigningAlgorithms"] = Json::array({"ECDSA_SHA_256"});
      return json_reply(200, answer);
    }
    if (body.value("MessageType", std::string()) != "DIGEST" ||
        body.value("SigningAlgorithm", std::string()) != "ECDSA_SHA_256") {
      return error_reply(400, "ValidationException", "unsupported signing request");
    }
    Bytes digest;
    try {
      digest = base64_decode_strict(body.value("Message", std::string()));
    } catch (const std::exception&) {
      return error_reply(400, "ValidationException", "Message is not base64");
    }
    // ECDSA_SHA_256 in DIGEST mode signs a ready-made SHA-256 hash, which is 32 bytes long.
    if (digest.size() != 32) return error_reply(400, "ValidationException", "Digest is invalid length");
    // With ForeignSignature the answer still names the requested ARN and is well formed; it shows
    // up as wrong only when verified against that key's public key.
    const EVP_PKEY* signer =
        fault && kind == Fault::Kind::ForeignSignature ? other_key.get() : key->second.private_key.get();
    Json answer = Json::object();
    answer["KeyId"] = arn;
    answer["Signature"] = base64_encode(ossl::ecdsa_sign_digest(signer, digest));
    answer["SigningAlgorithm"] = "ECDSA_SHA_256";
    return json_reply(200, answer);
  }
};

FakeKms::FakeKms() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<LocalHttpServer>(
      [impl = impl_.get()](const HttpExchange& exchange) { return impl->handle(exchange); }, true);
}

// The handler reaches the keys and counters through a raw pointer to Impl, so the server goes
// before them.
FakeKms::~FakeKms() { impl_->server.reset(); }

std::string FakeKms::endpoint() const { return impl_->server->url(); }

std::filesystem::path FakeKms::ca_bundle() const { return impl_->server->ca_bundle(); }

std::string FakeKms::create_key(const std::string& region) {
  std::lock_guard lock(impl_->mutex);
  char id[40];
  // The counter keeps ARNs distinct: the first id ends in 000000000001, the next in 000000000002.
  // An id has 36 characters, which fits the buffer with its terminator.
  std::snprintf(id, sizeof id, "1234abcd-12ab-34cd-56ef-%012d", impl_->next_key++);
  const std::string arn = "arn:aws:kms:" + region + ":111122223333:key/" + id;
  impl_->keys[arn] = Key{region, ossl::generate_p256()};
  return arn;
}

Bytes FakeKms::public_key_spki_der(const std::string& arn) const {
  std::lock_guard lock(impl_->mutex);
  // An ARN that create_key did not return makes at() throw std::out_of_range.
  return ossl::public_key_spki_der(impl_->keys.at(arn).private_key.get());
}

void FakeKms::inject(Operation op, Fault fault, int times) {
  std::lock_guard lock(impl_->mutex);
  // A negative count replaces the operation's earlier persistent fault, a positive one appends
  // that many copies to its queue, and zero does nothing.
  if (times < 0) {
    impl_->persistent[op] = std::move(fault);
    return;
  }
  for (int i = 0; i < times; ++i) impl_->queued[op].push_back(fault);
}

void FakeKms::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.clear();
  impl_->persistent.clear();
}

int FakeKms::requests(Operation op) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->counts.find(op);
  // Looks up without inserting, so an operation not yet called reads as 0.
  return it == impl_->counts.end() ? 0 : it->second;
}

int FakeKms::rejected_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

}  // namespace ca_service::testing
