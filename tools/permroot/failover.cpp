// ca_permroot: the deployment root's tool for a development or test deployment. It keeps the
// root's P-256 key in a PEM file, builds and signs the root's control objects and commands, and
// sends them to a CA through the development gateway's relay (its admin endpoint on 127.0.0.1):
//
//   keygen  --out root.pem
//   genesis --root root.pem --deployment D --active-id A --active-pub HEX --active-ssh-fp FP
//           --standby-id B --standby-pub HEX --standby-ssh-fp FP [--control-id ID]
//           [--relay http://127.0.0.1:APORT --to A]
//   command --root root.pem --deployment D --relay URL --to CA --action ACTION
//           [--field name=value ...] [--cmd-id ID] [--base-seq N --base-hash H] [--ts T]
//   query   --root root.pem --deployment D --relay URL --to CA --purpose P [--lookup-id ID]
//   activate | replace-begin | replace-prepare | replace-commit | replace-abort
//           --root root.pem --deployment D [--relay URL --to CA] [--field name=value ...]
//           [--attach ready|cack=canonical_b64,sig_b64] [--also-to CA] [--control-id ID]
//
// activate, replace-begin and replace-prepare first ask --to the matching query (activate_floor,
// begin_check, prepare_floor) and take from its answer the nonce, the head, the profile hash and,
// for a prepare, the manifest and pending command; fields the answer cannot know (keys, SSH
// fingerprints, generation and epoch) are given with --field. Each control reply prints the
// CA's object in base64 (reply_canonical, reply_sig) so that a later step can --attach it.
//
// With --state FILE the tool keeps the deployment as the root knows it (the pair profile it last
// had stored and the replacement under way) and fills every field it can from it, so that a
// failover or a replacement is one command per step:
//
//   activate        --state F --to STANDBY
//   replace-begin   --state F --to SURVIVOR [--field replacement_id=ID]
//   replace-prepare --state F --to SURVIVOR --also-to NEW
//                   --field new_ca_id=NEW --field new_record_pub=HEX --field new_ssh_fp=FP
//   replace-commit  --state F --to SURVIVOR --also-to NEW   (then resends to SURVIVOR with cack)
//
// and each prints, as "next", what the operator does after it.
//
// Without --relay, genesis and command print the request they would send. Every command prints
// "key: value" lines, or one JSON object with --json. Exit status: 0 when the CA stored,
// accepted or answered; 1 when it answered otherwise; 2 for a local or transport error.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <openssl/pem.h>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/specs.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace {

namespace ossl = ca_service::ossl;
namespace chain = ca_service::chain;
using ca_service::Bytes;
using ca_service::Json;
using ca_service::ValueError;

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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Root load_root(const std::string& path) {
  const std::string pem = read_file(path);
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A null pass phrase callback with no data: an encrypted key fails instead of prompting.
  ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw ValueError("not an unencrypted private key: " + path);
  const auto [type, raw] = chain::private_key_public(key.get());
  if (type != "p256") throw ValueError("the root key must be P-256: " + path);
  Root root;
  root.pub_hex = ca_service::hex_encode(raw);
  root.fp = chain::fingerprint_p256(raw);
  EVP_PKEY_up_ref(key.get());
  root.signer = std::make_unique<ca_service::chain::SoftwareRecordSigner>(ossl::EvpPkey(key.get()));
  root.key = std::move(key);
  return root;
}

// Writes `data` to a new file of mode 0600; an existing file is never replaced.
void write_new_private_file(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw ValueError("cannot create " + path + " (it must not exist yet)");
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || !synced) {
    std::filesystem::remove(path);
    throw ValueError("cannot write " + path);
  }
}

std::string random_hex(std::size_t bytes) { return ca_service::hex_encode(ossl::random_bytes(bytes)); }

std::string now_timestamp() { return chain::format_timestamp(std::chrono::system_clock::now()); }

// ---- the root's deployment file ----

// What the root knows of its deployment between steps: the pair profile it last had stored (as
// the CAs derive it from the root's own object, so its hash is the one they hold) and the
// replacement under way. Written whole to a temporary file and renamed over the old one, mode
// 0600, after each stored step; a step that was not stored leaves it as it was.
class DeploymentFile {
 public:
  explicit DeploymentFile(std::filesystem::path path) : path_(std::move(path)) {
    if (!std::filesystem::exists(path_)) return;
    data_ = ca_service::parse_json(read_file(path_));
    if (!data_.is_object()) throw ValueError(path_.string() + " is not a deployment file");
    if (data_.contains("profile")) {
      profile_ = chain::decode(chain::wire_bytes(data_["profile"]));
    }
  }

  const std::optional<chain::DecodedObject>& profile() const { return profile_; }

  // The profile or, without one, a clear error for a step that needs it.
  const chain::DecodedObject& require_profile() const {
    if (!profile_) {
      throw ValueError(path_.string() + " holds no pair profile yet: run genesis with --state");
    }
    return *profile_;
  }

  void set_profile(const chain::DecodedObject& profile) {
    profile_ = profile;
    data_["profile"] = chain::wire_text(profile.canonical());
    data_["profile_hash"] = profile.hash();
    data_.erase("replacement");
  }

  // The replacement under way, by field name; the empty text where unknown.
  std::string replacement(const std::string& field) const {
    if (!data_.contains("replacement")) return {};
    return text_of(data_["replacement"], field.c_str());
  }
  void set_replacement(const std::string& field, const std::string& value) {
    data_["replacement"][field] = value;
  }
  void clear_replacement() { data_.erase("replacement"); }

  void save() const {
    const std::filesystem::path tmp = path_.string() + ".tmp";
    std::filesystem::remove(tmp);
    write_new_private_file(tmp.string(), ca_service::dump_compact(data_) + "\n");
    std::filesystem::rename(tmp, path_);
  }

 private:
  static std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  std::filesystem::path path_;
  Json data_ = Json::object();
  std::optional<chain::DecodedObject> profile_;
};

// What a command prints: ordered keys, as "key: value" lines or one JSON object.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  void set(const std::string& key, const Json& value) { fields_[key] = value; }
  void print() const {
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

 private:
  bool json_;
  Json fields_ = Json::object();
};

// The relay's admin endpoint. Only loopback addresses are accepted: it sends to every CA.
class RelayClient {
 public:
  RelayClient(const std::string& url, int timeout_seconds) : timeout_(timeout_seconds) {
    const std::string prefix = "http://";
    if (url.rfind(prefix, 0) != 0) throw ValueError("--relay must be http://127.0.0.1:PORT");
    std::string authority = url.substr(prefix.size());
    if (const auto slash = authority.find('/'); slash != std::string::npos) {
      authority.resize(slash);
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) throw ValueError("--relay needs a port");
    host_ = authority.substr(0, colon);
    if (host_ != "127.0.0.1" && host_ != "localhost" && host_ != "[::1]") {
      throw ValueError("--relay must be a loopback address");
    }
    if (host_ == "[::1]") host_ = "::1";
    port_ = std::stoi(authority.substr(colon + 1));
  }

  // The CA's answer to `request`; ValueError for anything but a 200 with a JSON object.
  Json send(const std::string& ca_id, const Json& request) const {
    httplib::Client client(host_, port_);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(timeout_, 0);
    client.set_write_timeout(10, 0);
    const auto res =
        client.Post(("/send/" + ca_id).c_str(), ca_service::dump_compact(request), "application/json");
    if (!res) throw ValueError("the relay did not answer: " + httplib::to_string(res.error()));
    if (res->status != 200) {
      throw ValueError("the relay answered HTTP " + std::to_string(res->status) + ": " + res->body);
    }
    Json answer = ca_service::parse_json(res->body);
    if (!answer.is_object()) throw ValueError("the relay's answer is not a JSON object");
    return answer;
  }

 private:
  std::string host_;
  int port_ = 0;
  int timeout_;
};

std::string text_of(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object a response carries as base64 `canonical`, decoded; absent when it has none.
std::optional<chain::DecodedObject> carried_object(const Json& response) {
  const Bytes bytes = chain::wire_bytes(response.contains("canonical") ? response["canonical"] : Json());
  if (bytes.empty()) return std::nullopt;
  return chain::decode(bytes);
}

Json signed_request(const char* type, const std::string& request_id,
                    const chain::DecodedObject& object, const Bytes& sig) {
  Json request = Json::object();
  request["type"] = type;
  request["request_id"] = request_id;
  request["canonical"] = chain::wire_text(object.canonical());
  Json signatures = Json::object();
  signatures["sig"] = chain::wire_text(sig);
  request["signatures"] = signatures;
  return request;
}

// ---- query ----

struct QueryOptions {
  std::string purpose;
  std::string lookup_id;
};

// What the root states about its own view of the chain in a query other than "head". The CA
// does not check a root's statement (it answers from its own store), but the query format
// requires one; without better knowledge the root states the first generation and epoch and no
// head of its own.
struct AskerView {
  std::string generation = "1";
  std::string epoch = "1";
  std::string seq = "0";
  std::string hash = std::string(64, '0');
};
AskerView g_asker;

struct QueryOutcome {
  std::string status;
  std::string nonce;
  std::optional<chain::DecodedObject> answer;  // the ctla1 when answered
};

QueryOutcome run_query(const Root& root, const std::string& deployment, const RelayClient& relay,
                       const std::string& to, const QueryOptions& q) {
  ca_service::chain::QueryFields fields;
  fields.lookup_id = q.lookup_id;
  if (q.purpose != "head") {
    fields.asker_pair_generation = g_asker.generation;
    fields.asker_epoch = g_asker.epoch;
    fields.asker_seq = g_asker.seq;
    fields.asker_hash = g_asker.hash;
  }
  const ca_service::chain::Query query =
      ca_service::chain::make_query(q.purpose, *root.signer, deployment, fields);
  Json request = Json::object();
  request["type"] = "perm_query_request";
  request["request_id"] = chain::fresh_request_id("query-");
  request["canonical"] = chain::wire_text(query.canonical());
  request["sig"] = chain::wire_text(query.sig());
  const Json response = relay.send(to, request);
  QueryOutcome out;
  out.status = text_of(response, "status");
  out.nonce = query.object().get("nonce");
  if (out.status != "answered") return out;
  out.answer = carried_object(response);
  if (!out.answer || out.answer->tag() != "ctla1") throw ValueError("the answer is not a ctla1");
  // An answer to another question is of no use, whatever else it says.
  if (out.answer->get("nonce") != out.nonce || out.answer->get("purpose") != q.purpose) {
    throw ValueError("the answer does not name this query's nonce and purpose");
  }
  return out;
}

int cmd_query(const Root& root, const std::string& deployment, const RelayClient& relay,
              const std::string& to, const QueryOptions& q, bool json) {
  const QueryOutcome outcome = run_query(root, deployment, relay, to, q);
  Output out(json);
  out.set("status", outcome.status);
  out.set("nonce", outcome.nonce);
  if (outcome.answer) {
    for (const char* key : {"role", "seq", "hash", "profile_hash", "responder_ca_id",
                            "responder_record_fp", "pending_cmd_hash", "pending_received_at",
                            "manifest_hash"}) {
      out.set(key, outcome.answer->get(key));
    }
  }
  out.print();
  return outcome.status == "answered" ? 0 : kExitRefused;
}

// ---- control objects ----

// A ctl1 of `kind` with the common fields first, then each field of the kind from `fields`
// (the empty text where absent).
chain::DecodedObject make_ctl1(const Root& root, const std::string& deployment,
                                   const std::string& control_id, const std::string& kind,
                                   const std::string& prev_profile_hash,
                                   const std::map<std::string, std::string>& fields) {
  std::vector<std::string> values = {deployment, control_id, kind, root.fp, prev_profile_hash};
  for (const auto& name : chain::CTL1_KINDS.at(kind)) {
    const auto it = fields.find(std::string(name));
    values.push_back(it == fields.end() ? std::string() : it->second);
  }
  return chain::decode(chain::encode("ctl1", values));
}

// Attachments by name ("ready", "cack"): the base64 canonical bytes and signature of a CA's
// object, as another CA's control reply printed them.
using Attachments = std::map<std::string, std::pair<std::string, std::string>>;

// A CA's reply to a control object: its status and the signed object it carried.
struct ControlReply {
  std::string status;
  std::optional<chain::DecodedObject> object;
  std::string canonical_b64;
  std::string sig_b64;
};

struct ControlSent {
  int exit = 0;
  ControlReply to;
  ControlReply also_to;
};

// Sends a signed ctl1 to `to` and, once that CA stored it, the same object to `also_to`; when
// `also_to` answers a replacement commit with its acknowledgement (ctlcack1), the object goes to
// `to` once more with that acknowledgement attached, which closes the replacement there.
// Without a relay prints the request. Prints each CA's status and reply, and `next`.
ControlSent send_control(const chain::DecodedObject& ctl1, const Bytes& sig,
                         const std::optional<RelayClient>& relay, const std::string& to,
                         bool json, Attachments attachments = {}, const std::string& also_to = "",
                         const std::string& next = "") {
  Json request = signed_request("perm_control_request", chain::fresh_request_id("ctl-"), ctl1, sig);
  if (!attachments.empty()) {
    Json attached = Json::object();
    for (const auto& [name, object] : attachments) {
      Json entry = Json::object();
      entry["canonical"] = object.first;
      entry["sig"] = object.second;
      attached[name] = entry;
    }
    request["attachments"] = attached;
  }
  Output out(json);
  out.set("control_id", ctl1.get("control_id"));
  out.set("kind", *ctl1.kind());
  out.set("object_hash", ctl1.hash());
  ControlSent sent;
  if (!relay) {
    out.set("request", request);
    out.print();
    return sent;
  }
  const auto ask = [&](const std::string& target, const std::string& prefix) {
    request["request_id"] = chain::fresh_request_id("ctl-");
    const Json response = relay->send(target, request);
    ControlReply reply{text_of(response, "status"), carried_object(response),
                       text_of(response, "canonical"), text_of(response, "sig")};
    out.set(prefix + "status", reply.status);
    if (reply.object) {
      // The reply object as it came, for a later step that attaches it (ready, cack).
      out.set(prefix + "reply_tag", reply.object->tag());
      out.set(prefix + "reply_hash", reply.object->hash());
      out.set(prefix + "reply_canonical", reply.canonical_b64);
      out.set(prefix + "reply_sig", reply.sig_b64);
      if (reply.object->tag() == "ctlr1") {
        for (const char* key : {"result", "code", "responder_ca_id", "profile_hash", "seq", "hash"}) {
          out.set(prefix + key, reply.object->get(key));
        }
      }
    }
    return reply;
  };
  sent.to = ask(to, "");
  bool stored = sent.to.status == "stored";
  if (stored && !also_to.empty()) {
    sent.also_to = ask(also_to, "also_");
    stored = sent.also_to.status == "stored";
    if (stored && sent.also_to.object && sent.also_to.object->tag() == "ctlcack1") {
      Json entry = Json::object();
      entry["canonical"] = sent.also_to.canonical_b64;
      entry["sig"] = sent.also_to.sig_b64;
      request["attachments"]["cack"] = entry;
      const ControlReply closed = ask(to, "cack_");
      stored = closed.status == "stored";
    }
  }
  if (stored && !next.empty()) out.set("next", next);
  out.print();
  sent.exit = stored ? 0 : kExitRefused;
  return sent;
}

struct GenesisOptions {
  std::string control_id;
  std::string active_id, active_pub, active_ssh_fp;
  std::string standby_id, standby_pub, standby_ssh_fp;
};

int cmd_genesis(const Root& root, const std::string& deployment, const GenesisOptions& g,
                const std::optional<RelayClient>& relay, const std::string& to, bool json,
                DeploymentFile* file) {
  if (file && file->profile()) {
    throw ValueError("the state file already holds a deployment; a genesis starts a new one");
  }
  const std::string control_id = g.control_id.empty() ? "genesis-" + random_hex(8) : g.control_id;
  const chain::DecodedObject ctl1 = make_ctl1(
      root, deployment, control_id, "genesis", std::string(64, '0'),
      {{"root_pubkey_hex", root.pub_hex},
       {"pair_generation", "1"},
       {"epoch", "1"},
       {"active_ca_id", g.active_id},
       {"active_record_pub", g.active_pub},
       {"active_ssh_fp", g.active_ssh_fp},
       {"standby_ca_id", g.standby_id},
       {"standby_record_pub", g.standby_pub},
       {"standby_ssh_fp", g.standby_ssh_fp}});
  const Bytes sig = chain::sign_with_key(root.key.get(), ctl1.canonical());
  // The CAs derive the same profile and first record from this object; deriving them here
  // first refuses, before anything is sent, an object they would refuse.
  ca_service::chain::build_genesis_parts(ctl1, sig, now_timestamp(), root.fp);
  const ControlSent sent = send_control(
      ctl1, sig, relay, to, json, {}, "",
      "commands go to " + g.active_id + "; if it is lost for good: ca_permroot activate --to " +
          g.standby_id);
  if (file && sent.to.status == "stored") {
    file->set_profile(ca_service::chain::profile_from_ctl1(ctl1, deployment));
    file->save();
  }
  return sent.exit;
}

// ---- activation and replacement ----

// A control step: its kind, and the query whose answer supplies the nonce, the head and the
// profile hash (none for commit and abort, whose object does not carry a nonce).
struct ControlStep {
  std::string kind;
  std::string purpose;
};

const std::map<std::string, ControlStep> kControlSteps = {
    {"activate", {"activate", "activate_floor"}},
    {"replace-begin", {"replace.begin", "begin_check"}},
    {"replace-prepare", {"replace.prepare", "prepare_floor"}},
    {"replace-commit", {"replace.commit", ""}},
    {"replace-abort", {"replace.abort", ""}}};

struct ControlOptions {
  std::string control_id;
  std::vector<std::string> fields;       // name=value, override what the query supplied
  std::vector<std::string> attachments;  // name=canonical_b64,sig_b64
  std::string also_to;
};

std::string plus_one(const std::string& decimal) {
  if (decimal.empty()) return decimal;
  return std::to_string(std::stoull(decimal) + 1);
}

// The fields of `kind` that the deployment file knows: the current profile's, and those of the
// replacement under way. Never overrides what the operator gave.
void fill_from_deployment(const std::string& kind, const DeploymentFile& file,
                          std::map<std::string, std::string>& fields, Attachments& attachments) {
  const chain::DecodedObject& p = file.require_profile();
  const auto fill = [&](const std::string& name, const std::string& value) {
    if (!fields.contains(name)) fields[name] = value;
  };
  // The three fields that name a CA of the pair: `to_role`'s, copied from the profile's `from`.
  const auto fill_member = [&](const std::string& to_role, const std::string& from) {
    for (const char* field : {"_ca_id", "_record_pub", "_ssh_fp"}) {
      fill(to_role + field, p.get(from + field));
    }
  };
  fill("prev_profile_hash", p.hash());
  if (kind == "activate") {
    fill("expected_epoch", p.get("epoch"));
    fill("pair_generation", p.get("pair_generation"));
    fill_member("active", "standby");
    return;
  }
  if (kind == "replace.begin") {
    fill("replacement_id", "replacement-" + random_hex(4));
    return;
  }
  const std::string replacement_id = file.replacement("id");
  if (replacement_id.empty()) throw ValueError("no replacement is under way: run replace-begin");
  fill("replacement_id", replacement_id);
  if (kind == "replace.prepare") {
    fill("generation", p.get("pair_generation"));
    fill("epoch", p.get("epoch"));
    fill_member("survivor", "active");
    fill("failed_ca_id", p.get("standby_ca_id"));
    fill("failed_record_fp", ca_service::chain::profile_key_fp(p, "standby_record_pub"));
    for (const char* name : {"new_ca_id", "new_record_pub", "new_ssh_fp"}) {
      if (!fields.contains(name)) {
        throw ValueError(std::string("replace-prepare needs --field ") + name +
                         "=<the new CA's value>");
      }
    }
  }
  if (kind == "replace.commit") {
    if (file.replacement("ready_canonical").empty()) {
      throw ValueError("the new CA's ready is not known: run replace-prepare with --also-to");
    }
    fill("prepare_hash", file.replacement("prepare_hash"));
    fill("seq", file.replacement("seq"));
    fill("hash", file.replacement("hash"));
    fill("pair_generation", file.replacement("next_generation"));
    fill("epoch", file.replacement("next_epoch"));
    fill_member("active", "active");
    for (const char* field : {"_ca_id", "_record_pub", "_ssh_fp"}) {
      fill(std::string("standby") + field, file.replacement(std::string("new") + field));
    }
    const std::string ready = file.replacement("ready_canonical");
    fill("ready_hash", chain::decode(chain::wire_bytes(Json(ready))).hash());
    if (!attachments.contains("ready")) {
      attachments["ready"] = {ready, file.replacement("ready_sig")};
    }
  }
}

// What the deployment file learns from a step that was stored.
void record_step(const std::string& kind, const chain::DecodedObject& ctl1,
                 const std::string& deployment, const ControlSent& sent, DeploymentFile& file) {
  if (sent.to.status != "stored") return;
  if (kind == "activate") {
    file.set_profile(ca_service::chain::profile_from_ctl1(ctl1, deployment));
  } else if (kind == "replace.begin") {
    file.clear_replacement();
    file.set_replacement("id", ctl1.get("replacement_id"));
  } else if (kind == "replace.prepare") {
    file.set_replacement("prepare_hash", ctl1.hash());
    for (const char* name : {"seq", "hash", "next_generation", "next_epoch", "new_ca_id",
                             "new_record_pub", "new_ssh_fp"}) {
      file.set_replacement(name, ctl1.get(name));
    }
    if (sent.also_to.status == "stored" && sent.also_to.object &&
        sent.also_to.object->tag() == "ctlready1") {
      file.set_replacement("ready_canonical", sent.also_to.canonical_b64);
      file.set_replacement("ready_sig", sent.also_to.sig_b64);
    }
  } else if (kind == "replace.commit") {
    // The survivor's profile changes with its commit; the new CA's acknowledgement is the
    // operator's to chase (the printed status says whether it came).
    file.set_profile(ca_service::chain::profile_from_ctl1(ctl1, deployment));
  } else if (kind == "replace.abort") {
    file.clear_replacement();
  }
  file.save();
}

// What the operator does after a stored step.
std::string next_step(const std::string& kind, const std::map<std::string, std::string>& f,
                      const std::string& to, const std::string& also_to) {
  if (kind == "activate") {
    return to + " is now the active CA, with no standby; bring in a new CA: start it with an "
           "empty store, route it and " + to + " to each other, then: ca_permroot replace-begin "
           "--to " + to;
  }
  if (kind == "replace.begin") {
    return to + " is RECONFIGURING and signs nothing; ca_permroot replace-prepare --to " + to +
           " --also-to <new ca_id> --field new_ca_id=<id> --field new_record_pub=<hex> "
           "--field new_ssh_fp=<hex>";
  }
  if (kind == "replace.prepare") {
    return also_to.empty() ? "send the same prepare to the new CA (--also-to), then replace-commit"
                           : "ca_permroot replace-commit --to " + to + " --also-to " + also_to;
  }
  if (kind == "replace.commit") {
    return "the pair is " + f.at("active_ca_id") + " (active) and " + f.at("standby_ca_id") +
           " (standby)";
  }
  if (kind == "replace.abort") return to + " is back to its previous profile";
  return {};
}

int cmd_control(const Root& root, const std::string& deployment, const ControlStep& step,
                const ControlOptions& c, const std::optional<RelayClient>& relay,
                const std::string& to, bool json, DeploymentFile* file) {
  std::map<std::string, std::string> fields;
  for (const auto& field : c.fields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) throw ValueError("--field must be name=value: " + field);
    fields[field.substr(0, eq)] = field.substr(eq + 1);
  }
  const auto& names = chain::CTL1_KINDS.at(step.kind);
  for (const auto& [name, value] : fields) {
    if (name != "prev_profile_hash" &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      throw ValueError(step.kind + " has no field " + name);
    }
  }
  Attachments attachments;
  for (const auto& a : c.attachments) {
    const auto eq = a.find('=');
    const auto comma = a.find(',', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || comma == std::string::npos) {
      throw ValueError("--attach must be name=canonical_b64,sig_b64: " + a);
    }
    attachments[a.substr(0, eq)] = {a.substr(eq + 1, comma - eq - 1), a.substr(comma + 1)};
  }

  if (file) fill_from_deployment(step.kind, *file, fields, attachments);

  // Derived values, each only where the operator gave none.
  const auto fill = [&](const std::string& name, const std::string& value) {
    if (!fields.contains(name)) fields[name] = value;
  };
  if (step.kind == "activate" || step.kind == "replace.prepare") fill("isolation_confirmed", "1");
  if (step.kind == "replace.abort") fill("new_isolated", "1");
  if (step.kind == "activate" && fields.contains("expected_epoch")) {
    fill("epoch", plus_one(fields["expected_epoch"]));
  }
  if (step.kind == "replace.prepare") {
    if (fields.contains("generation")) fill("next_generation", plus_one(fields["generation"]));
    if (fields.contains("epoch")) fill("next_epoch", plus_one(fields["epoch"]));
  }
  // The query is asked only for what the operator did not give: a nonce, and the head where the
  // kind names one (a nonce another CA answered, for instance, is sent as given).
  const bool names_head = std::find(names.begin(), names.end(), "seq") != names.end();
  const bool all_given = fields.contains("nonce") && fields.contains("prev_profile_hash") &&
                         (!names_head || (fields.contains("seq") && fields.contains("hash")));
  if (!step.purpose.empty() && !all_given) {
    if (!relay) throw ValueError("the nonce comes from a query: give --relay and --to");
    QueryOptions q{step.purpose, ""};
    if (step.purpose == "prepare_floor") q.lookup_id = fields["replacement_id"];
    const QueryOutcome asked = run_query(root, deployment, *relay, to, q);
    if (asked.status != "answered") {
      Output out(json);
      out.set("status", "query_not_answered");
      out.set("query_status", asked.status);
      out.print();
      return kExitRefused;
    }
    const chain::DecodedObject& answer = *asked.answer;
    fill("nonce", asked.nonce);  // an operator's own nonce is sent as given (and refused when stale)
    fill("prev_profile_hash", answer.get("profile_hash"));
    if (names_head) {
      fill("seq", answer.get("seq"));
      fill("hash", answer.get("hash"));
    }
    if (step.kind == "activate") fill("active_ca_id", answer.get("responder_ca_id"));
    if (step.kind == "replace.prepare") {
      fill("survivor_ca_id", answer.get("responder_ca_id"));
      fill("manifest_hash", answer.get("manifest_hash"));
      fill("pending_cmd_hash", answer.get("pending_cmd_hash"));
      fill("pending_received_at", answer.get("pending_received_at"));
    }
  }
  if (!fields.contains("prev_profile_hash")) {
    throw ValueError(step.kind + " needs --field prev_profile_hash=<the current profile's hash>");
  }
  const std::string control_id =
      c.control_id.empty() ? step.kind + "-" + random_hex(8) : c.control_id;
  const chain::DecodedObject ctl1 =
      make_ctl1(root, deployment, control_id, step.kind, fields["prev_profile_hash"], fields);
  const Bytes sig = chain::sign_with_key(root.key.get(), ctl1.canonical());
  const ControlSent sent = send_control(ctl1, sig, relay, to, json, attachments, c.also_to,
                                        next_step(step.kind, fields, to, c.also_to));
  if (file && relay) record_step(step.kind, ctl1, deployment, sent, *file);
  return sent.exit;
}

// ---- commands ----

struct CommandOptions {
  std::string action;
  std::vector<std::string> fields;  // name=value
  std::string cmd_id;
  std::string base_seq;
  std::string base_hash;
  std::string ts;
};

int cmd_command(const Root& root, const std::string& deployment, const CommandOptions& c,
                const std::optional<RelayClient>& relay, const std::string& to, bool json) {
  const auto spec = chain::PERMV1_ACTIONS.find(c.action);
  if (spec == chain::PERMV1_ACTIONS.end()) {
    std::string known;
    for (const auto& [name, fields] : chain::PERMV1_ACTIONS) known += " " + std::string(name);
    throw ValueError("unknown action " + c.action + "; one of:" + known);
  }
  std::map<std::string, std::string> given;
  for (const auto& field : c.fields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) throw ValueError("--field must be name=value: " + field);
    given[field.substr(0, eq)] = field.substr(eq + 1);
  }
  for (const auto& [name, value] : given) {
    if (std::find(spec->second.begin(), spec->second.end(), name) == spec->second.end()) {
      std::string wanted;
      for (const auto& f : spec->second) wanted += " " + std::string(f);
      throw ValueError(c.action + " has no field " + name + "; its fields:" + wanted);
    }
  }

  std::string base_seq = c.base_seq;
  std::string base_hash = c.base_hash;
  if (base_seq.empty() || base_hash.empty()) {
    if (!relay) throw ValueError("without --relay, give --base-seq and --base-hash");
    const QueryOutcome head = run_query(root, deployment, *relay, to, {"head", ""});
    if (head.status != "answered") {
      Output out(json);
      out.set("status", "head_not_answered");
      out.set("head_status", head.status);
      out.print();
      return kExitRefused;
    }
    base_seq = head.answer->get("seq");
    base_hash = head.answer->get("hash");
  }

  std::vector<std::string> values = {deployment,
                                     c.cmd_id.empty() ? "cmd-" + random_hex(8) : c.cmd_id,
                                     root.fp,
                                     c.action,
                                     base_seq,
                                     base_hash,
                                     c.ts.empty() ? now_timestamp() : c.ts};
  for (const auto& name : spec->second) {
    const auto it = given.find(std::string(name));
    values.push_back(it == given.end() ? std::string() : it->second);
  }
  const chain::Command command =
      chain::make_command("permv1", values, {{"sig", root.key.get()}});
  Json request = Json::object();
  request["type"] = "perm_command_request";
  request["request_id"] = chain::fresh_request_id("cmd-");
  request["canonical"] = chain::wire_text(command.canonical());
  request["signatures"] = chain::wire_signature_map(command.signatures());

  Output out(json);
  out.set("cmd_id", command.cmd_id());
  out.set("cmd_hash", command.hash());
  out.set("base_seq", base_seq);
  out.set("base_hash", base_hash);
  if (!relay) {
    out.set("request", request);
    out.print();
    return 0;
  }
  const Json response = relay->send(to, request);
  const std::string status = text_of(response, "status");
  out.set("status", status);
  if (status == "refused") out.set("code", text_of(response, "code"));
  if (const auto receipt = carried_object(response); receipt && receipt->tag() == "permrcpt1") {
    out.set("seq", receipt->get("seq"));
    out.set("hash", receipt->get("hash"));
  }
  out.print();
  return status == "accepted" ? 0 : kExitRefused;
}

int cmd_keygen(const std::string& path, bool json) {
  const ossl::EvpPkey key = ossl::generate_p256();
  ossl::Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    throw ValueError("cannot encode the key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(mem.get(), &data);
  write_new_private_file(path, std::string(data, static_cast<std::size_t>(size)));
  const Bytes raw = ossl::p256_uncompressed_point(key.get());
  if (json) {
    Json out = Json::object();
    out["root_fp"] = chain::fingerprint_p256(raw);
    out["root_pubkey_hex"] = ca_service::hex_encode(raw);
    std::cout << ca_service::dump_compact(out) << std::endl;
  } else {
    std::cout << "permchain_root_fp = \"" << chain::fingerprint_p256(raw) << "\"\n"
              << "root_pubkey_hex = \"" << ca_service::hex_encode(raw) << "\"" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ca_permroot: the deployment root's key, control objects and commands"};
  app.require_subcommand(1);
  bool json = false;
  app.add_flag("--json", json, "print one JSON object");

  std::string out_path;
  CLI::App* keygen = app.add_subcommand("keygen", "create the root's P-256 key (never overwrites)");
  keygen->add_option("--out", out_path, "PEM file to create (mode 0600)")->required();

  std::string root_path, deployment, relay_url, to, state_path;
  int timeout_seconds = 40;
  const auto common = [&](CLI::App* sub, bool needs_relay) {
    sub->add_option("--root", root_path, "the root's PEM key")->required();
    sub->add_option("--deployment", deployment, "deployment id")->required();
    auto* relay = sub->add_option("--relay", relay_url, "relay admin endpoint, http://127.0.0.1:PORT");
    auto* target = sub->add_option("--to", to, "the ca_id to send to");
    if (needs_relay) {
      relay->required();
      target->required();
    }
    relay->needs(target);
    sub->add_option("--state", state_path,
                    "the deployment file: the profile and replacement this tool last had stored");
    sub->add_option("--timeout", timeout_seconds, "seconds to wait for the relay's answer")
        ->capture_default_str();
    sub->add_option("--asker-generation", g_asker.generation, "queries: the root's generation")
        ->capture_default_str();
    sub->add_option("--asker-epoch", g_asker.epoch, "queries: the root's epoch")->capture_default_str();
    sub->add_option("--asker-seq", g_asker.seq, "queries: the root's head seq")->capture_default_str();
    sub->add_option("--asker-hash", g_asker.hash, "queries: the root's head hash");
  };

  GenesisOptions g;
  CLI::App* genesis = app.add_subcommand("genesis", "the first pair of the deployment");
  common(genesis, false);
  genesis->add_option("--control-id", g.control_id, "control id (default: random)");
  genesis->add_option("--active-id", g.active_id)->required();
  genesis->add_option("--active-pub", g.active_pub, "record public key, hex")->required();
  genesis->add_option("--active-ssh-fp", g.active_ssh_fp)->required();
  genesis->add_option("--standby-id", g.standby_id)->required();
  genesis->add_option("--standby-pub", g.standby_pub, "record public key, hex")->required();
  genesis->add_option("--standby-ssh-fp", g.standby_ssh_fp)->required();

  CommandOptions c;
  CLI::App* command = app.add_subcommand("command", "a root-signed permv1 command");
  common(command, false);
  command->add_option("--action", c.action, "phone.import, group.create, ...")->required();
  command->add_option("--field", c.fields, "name=value of the action's fields (repeatable)");
  command->add_option("--cmd-id", c.cmd_id, "command id (default: random)");
  command->add_option("--base-seq", c.base_seq, "default: the CA's head");
  command->add_option("--base-hash", c.base_hash, "default: the CA's head");
  command->add_option("--ts", c.ts, "command time (default: now)");

  QueryOptions q;
  CLI::App* query = app.add_subcommand("query", "ask a CA a signed control query");
  common(query, true);
  query->add_option("--purpose", q.purpose, "head, activate_floor, begin_check, ...")->required();
  query->add_option("--lookup-id", q.lookup_id);

  ControlOptions ctl;
  std::map<std::string, CLI::App*> control_apps;
  for (const auto& [name, step] : kControlSteps) {
    CLI::App* sub = app.add_subcommand(
        name, "a root-signed " + step.kind +
                  (step.purpose.empty() ? std::string()
                                        : " (nonce, head and profile hash from a " +
                                              step.purpose + " query to --to)"));
    common(sub, false);
    sub->add_option("--control-id", ctl.control_id, "control id (default: random)");
    sub->add_option("--field", ctl.fields, "name=value of the object's fields (repeatable)");
    sub->add_option("--attach", ctl.attachments,
                    "name=canonical_b64,sig_b64: attach another CA's object (ready, cack)");
    sub->add_option("--also-to", ctl.also_to,
                    "then send the same object to this CA (the new CA of a replacement)");
    control_apps[name] = sub;
  }

  CLI11_PARSE(app, argc, argv);

  try {
    if (keygen->parsed()) return cmd_keygen(out_path, json);
    const Root root = load_root(root_path);
    std::optional<RelayClient> relay;
    if (!relay_url.empty()) relay.emplace(relay_url, timeout_seconds);
    std::optional<DeploymentFile> file;
    if (!state_path.empty()) file.emplace(state_path);
    DeploymentFile* const state = file ? &*file : nullptr;
    if (genesis->parsed()) return cmd_genesis(root, deployment, g, relay, to, json, state);
    if (command->parsed()) return cmd_command(root, deployment, c, relay, to, json);
    if (query->parsed()) return cmd_query(root, deployment, *relay, to, q, json);
    for (const auto& [name, sub] : control_apps) {
      if (sub->parsed()) {
        return cmd_control(root, deployment, kControlSteps.at(name), ctl, relay, to, json, state);
      }
    }
    return kExitError;
  } catch (const std::exception& e) {
    std::cerr << "ca_permroot: " << e.what() << "\n";
    return kExitError;
  }
}
