// The command and keygen steps (see command.h).

#include "command.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "ca_service/base/errors.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/specs.h"
#include "ca_service/chain/wire/wire_codec.h"
#include "query.h"

namespace ca_service::permroot {

// Signs a permv1 command with the root key, then either sends it through the relay or prints the
// finished request; a separate step makes the key pair itself. A command goes from input checks to
// its base (the seq and hash it builds on), then to an ordered value list, the signature, the JSON
// request and a printed report. Unusable input throws ValueError before anything is signed,
// whereas a CA that does not accept gives a normal report and kExitRefused. The two steps share no
// state in memory.
int cmd_command(const Root& root, const std::string& deployment, const CommandOptions& c,
                const std::optional<RelayClient>& relay, const std::string& to, bool json) {
  const auto spec = chain::PERMV1_ACTIONS.find(c.action);
  if (spec == chain::PERMV1_ACTIONS.end()) {
    std::string known;
    for (const auto& [name, fields] : chain::PERMV1_ACTIONS) known += " " + std::string(name);
    throw ValueError("unknown action " + c.action + "; one of:" + known);
  }
  // Splitting at the first '=' lets a value contain more of them: "a=b=c" gives field a the value
  // "b=c". A name given twice keeps its last value.
  std::map<std::string, std::string> given;
  for (const auto& field : c.fields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) throw ValueError("--field must be name=value: " + field);
    given[field.substr(0, eq)] = field.substr(eq + 1);
  }
  // The value list below looks up only the names in the spec, so without this check a misspelt
  // field would be dropped and its slot signed as empty.
  for (const auto& [name, value] : given) {
    if (std::find(spec->second.begin(), spec->second.end(), name) == spec->second.end()) {
      std::string wanted;
      for (const auto& f : spec->second) wanted += " " + std::string(f);
      throw ValueError(c.action + " has no field " + name + "; its fields:" + wanted);
    }
  }

  // Seq and hash must describe the same record. If either is empty, both are taken from the head,
  // which also replaces the one that was given.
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

  // The values carry no names, so position alone gives them meaning: seven common ones, then the
  // action's fields in spec order. With fields a and b and only b given, the eighth value is empty
  // and b stays ninth.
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
  // The request_id is new on each run even when the caller fixes cmd_id, so a repeated command
  // keeps its identity while its answer is matched to this request.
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
  // Here exit code 0 means only that the request was built and signed; no CA has judged it.
  if (!relay) {
    out.set("request", request);
    out.print();
    return 0;
  }
  const Json response = relay->send(to, request);
  const std::string status = text_of(response, "status");
  out.set("status", status);
  if (status == "refused") out.set("code", text_of(response, "code"));
  // Another kind of carried object is left out of the report, and the exit code depends on the
  // status alone.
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
  // The BIO owns these bytes and they have no terminating zero, so they are copied by length while
  // mem is alive.
  const long size = BIO_get_mem_data(mem.get(), &data);
  // Writing comes before printing, so if it throws, no fingerprint appears for a key that was not
  // stored.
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

}  // namespace ca_service::permroot
