#pragma once

// The pieces every step of ca_permroot shares: the root's key, small file and text helpers, the
// root's deployment file, what a step prints, the relay's admin endpoint and the reading of a
// CA's response.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::permroot {

// The CA answered, but not with the status asked for.
constexpr int kExitRefused = 1;
constexpr int kExitError = 2;

// The root's signing key, its raw public key and its fingerprint.
struct Root {
  ossl::EvpPkey key;
  std::string pub_hex;
  std::string fp;
  std::unique_ptr<ca_service::chain::SoftwareRecordSigner> signer;  // for queries
};

// The root's key from an unencrypted PEM file; ValueError when it cannot be read, is
// encrypted or is not P-256.
Root load_root(const std::string& path);

// Writes `data` to a new file of mode 0600; an existing file is never replaced.
void write_new_private_file(const std::string& path, const std::string& data);

// `bytes` random bytes as hex.
std::string random_hex(std::size_t bytes);

// The current time as a chain timestamp.
std::string now_timestamp();

// ---- the root's deployment file ----

// What the root knows of its deployment between steps: the pair profile it last had stored (as
// the CAs derive it from the root's own object, so its hash is the one they hold), the
// replacement under way, and the control object of a step not seen through yet. Replaced whole
// (write_file_atomically: a unique temporary file, so two root tools or a crash never leave a
// half-written or foreign one behind), created with mode 0600, before a step's object is sent
// and after its answers.
class DeploymentFile {
 public:
  // A step's control object that this tool sent and has not seen through: its answer was lost,
  // or a CA of the step has not stored it yet. The same command run again sends this very
  // object, which a CA that holds it answers as it did the first time.
  struct SentStep {
    std::string kind;
    std::string to;  // the CA it goes to first
    std::string canonical_b64;
    std::string sig_b64;
    bool taken = false;  // `to` stored it
  };

  // Reads the file when it exists (an absent file is an empty deployment); ValueError when it
  // is not a deployment file.
  explicit DeploymentFile(std::filesystem::path path);

  const std::optional<chain::DecodedObject>& profile() const { return profile_; }

  // The profile or, without one, a clear error for a step that needs it.
  const chain::DecodedObject& require_profile() const;

  // Makes `profile` the current one.
  void set_profile(const chain::DecodedObject& profile);

  // The replacement under way, by field name; the empty text where unknown.
  std::string replacement(const std::string& field) const;
  void set_replacement(const std::string& field, const std::string& value) {
    data_["replacement"][field] = value;
  }
  void clear_replacement() { data_.erase("replacement"); }

  std::optional<SentStep> sent() const;
  void set_sent(const SentStep& step);
  void clear_sent() { data_.erase("sent"); }

  // Writes the whole file (see the class comment).
  void save() const;

 private:
  static std::string text_of(const Json& object, const char* key);

  std::filesystem::path path_;
  Json data_ = Json::object();
  std::optional<chain::DecodedObject> profile_;
};

// What a command prints: ordered keys, as "key: value" lines or one JSON object.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  void set(const std::string& key, const Json& value) { fields_[key] = value; }
  // Prints the fields in the order first set, then flushes standard output.
  void print() const;

 private:
  bool json_;
  Json fields_ = Json::object();
};

// The relay's admin endpoint. Only loopback addresses are accepted: it sends to every CA.
class RelayClient {
 public:
  // ValueError unless `url` is http:// on a loopback address, with a port.
  RelayClient(const std::string& url, int timeout_seconds);

  // The CA's answer to `request`; ValueError for anything but a 200 with a JSON object.
  Json send(const std::string& ca_id, const Json& request) const;

 private:
  std::string host_;
  int port_ = 0;
  int timeout_;
};

// The text member `key` of `message`; the empty text when it is absent or not text.
std::string text_of(const Json& message, const char* key);

// The object a response carries as base64 `canonical`, decoded; absent when it has none.
std::optional<chain::DecodedObject> carried_object(const Json& response);

}  // namespace ca_service::permroot
