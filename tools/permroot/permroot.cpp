// The pieces every step of ca_permroot shares (see permroot.h).

#include "permroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <httplib.h>
#include <openssl/pem.h>

#include "ca_service/base/atomic_file.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::permroot {

namespace {

// Supplies what the steps share: loading the root key, keeping the deployment's state, printing
// results and talking to the relay. DeploymentFile reads its JSON once on construction, its
// setters change the copy in memory, and nothing reaches the disk until save. RelayClient accepts
// only loopback addresses and turns transport failures and unusable replies into ValueError, so
// callers receive a JSON object or an exception. Text lookups return an empty string for a missing
// or non-text value, which callers treat as "not known".
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Root load_root(const std::string& path) {
  const std::string pem = read_file(path);
  // The memory BIO reads straight from `pem` without copying it, so `pem` has to outlive the
  // parsing.
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A null pass phrase callback with no data: an encrypted key fails instead of prompting.
  ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw ValueError("not an unencrypted private key: " + path);
  const auto [type, raw] = chain::private_key_public(key.get());
  if (type != "p256") throw ValueError("the root key must be P-256: " + path);
  Root root;
  root.pub_hex = ca_service::hex_encode(raw);
  root.fp = chain::fingerprint_p256(raw);
  // root.key and root.signer each own a handle to the same key and each will free it. The extra
  // reference makes those two frees balance; without it the second would hit a key already
  // released.
  EVP_PKEY_up_ref(key.get());
  root.signer = std::make_unique<ca_service::chain::SoftwareRecordSigner>(ossl::EvpPkey(key.get()));
  root.key = std::move(key);
  return root;
}

void write_new_private_file(const std::string& path, const std::string& data) {
  // O_EXCL makes creation fail if the path exists, so an existing key is not overwritten, and the
  // mode applies from the moment the file appears.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw ValueError("cannot create " + path + " (it must not exist yet)");
  // A short write counts as a failure, as a truncated key file would be useless.
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || !synced) {
    // Removes the partial file; if it stayed, O_EXCL would refuse the next attempt at the same
    // path.
    std::filesystem::remove(path);
    throw ValueError("cannot write " + path);
  }
}

// Each byte becomes two hex digits, so random_hex(4) returns eight characters.
std::string random_hex(std::size_t bytes) { return ca_service::hex_encode(ossl::random_bytes(bytes)); }

std::string now_timestamp() { return chain::format_timestamp(std::chrono::system_clock::now()); }

// ---- the root's deployment file ----

DeploymentFile::DeploymentFile(std::filesystem::path path) : path_(std::move(path)) {
  // A missing file is not an error: the deployment starts without a profile, and the first save
  // creates the file.
  if (!std::filesystem::exists(path_)) return;
  data_ = ca_service::parse_json(read_file(path_));
  if (!data_.is_object()) throw ValueError(path_.string() + " is not a deployment file");
  // The profile is rebuilt from its canonical bytes alone; the profile_hash stored beside it is
  // not consulted.
  if (data_.contains("profile")) {
    profile_ = chain::decode(chain::wire_bytes(data_["profile"]));
  }
}

const chain::DecodedObject& DeploymentFile::require_profile() const {
  if (!profile_) {
    throw ValueError(path_.string() + " holds no pair profile yet: run genesis with --state");
  }
  return *profile_;
}

// Updates the decoded object and its JSON form together, so require_profile and a later save
// agree.
void DeploymentFile::set_profile(const chain::DecodedObject& profile) {
  profile_ = profile;
  data_["profile"] = chain::wire_text(profile.canonical());
  data_["profile_hash"] = profile.hash();
}

std::string DeploymentFile::replacement(const std::string& field) const {
  // The check has to come first: indexing a const JSON object with an absent key is undefined.
  if (!data_.contains("replacement")) return {};
  return text_of(data_["replacement"], field.c_str());
}

std::optional<DeploymentFile::SentStep> DeploymentFile::sent() const {
  const auto it = data_.find("sent");
  if (it == data_.end() || !it->is_object()) return std::nullopt;
  const auto taken = it->find("taken");
  // `taken` is true only for a JSON true; a missing or non-boolean value reads as false, and
  // missing text fields read as empty.
  return SentStep{text_of(*it, "kind"), text_of(*it, "to"), text_of(*it, "canonical"),
                  text_of(*it, "sig"), taken != it->end() && taken->is_boolean() && taken->get<bool>()};
}

void DeploymentFile::set_sent(const SentStep& step) {
  // Replaces the whole previous entry, so only one sent step is kept at a time.
  data_["sent"] = {{"kind", step.kind},
                   {"to", step.to},
                   {"canonical", step.canonical_b64},
                   {"sig", step.sig_b64},
                   {"taken", step.taken}};
}

void DeploymentFile::save() const {
  ca_service::write_file_atomically(path_, ca_service::dump_compact(data_) + "\n", 0600);
}

std::string DeploymentFile::text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  // find on a JSON value that is not an object returns end(), so a malformed section also reads as
  // empty.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- what a step prints ----

void Output::print() const {
  if (json_) {
    std::cout << ca_service::dump_compact(fields_) << std::endl;
    return;
  }
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    std::cout << it.key() << ": "
              << (it->is_string() ? it->get<std::string>() : ca_service::dump_compact(*it))
              << "\n";
  }
  std::cout.flush();
}

// ---- the relay ----

RelayClient::RelayClient(const std::string& url, int timeout_seconds) : timeout_(timeout_seconds) {
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) throw ValueError("--relay must be http://127.0.0.1:PORT");
  std::string authority = url.substr(prefix.size());
  if (const auto slash = authority.find('/'); slash != std::string::npos) {
    authority.resize(slash);
  }
  // The last colon is the one before the port, as an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) throw ValueError("--relay needs a port");
  host_ = authority.substr(0, colon);
  if (host_ != "127.0.0.1" && host_ != "localhost" && host_ != "[::1]") {
    throw ValueError("--relay must be a loopback address");
  }
  // Brackets belong to the URL notation; the socket layer expects the bare address.
  if (host_ == "[::1]") host_ = "::1";
  port_ = std::stoi(authority.substr(colon + 1));
}

Json RelayClient::send(const std::string& ca_id, const Json& request) const {
  httplib::Client client(host_, port_);
  client.set_connection_timeout(5, 0);
  // Only the wait for the reply follows --timeout; connecting and writing have fixed limits of 5
  // and 10 seconds.
  client.set_read_timeout(timeout_, 0);
  client.set_write_timeout(10, 0);
  const auto res =
      client.Post(("/send/" + ca_id).c_str(), ca_service::dump_compact(request), "application/json");
  if (!res) throw ValueError("the relay did not answer: " + httplib::to_string(res.error()));
  // Anything but 200 is an error of the relay itself, and its body goes into the message. A CA's
  // refusal has to arrive inside a 200 answer for callers to see its status.
  if (res->status != 200) {
    throw ValueError("the relay answered HTTP " + std::to_string(res->status) + ": " + res->body);
  }
  Json answer = ca_service::parse_json(res->body);
  if (!answer.is_object()) throw ValueError("the relay's answer is not a JSON object");
  return answer;
}

// ---- a CA's response ----

std::string text_of(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<chain::DecodedObject> carried_object(const Json& response) {
  const Bytes bytes = chain::wire_bytes(response.contains("canonical") ? response["canonical"] : Json());
  // No bytes means the reply carried no object, which is a normal outcome and not an error.
  if (bytes.empty()) return std::nullopt;
  return chain::decode(bytes);
}

}  // namespace ca_service::permroot
