// Control objects and the genesis (see control.h).

#include "control.h"

#include <string>
#include <vector>

#include "ca_service/base/errors.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/specs.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::permroot {

namespace {

// Builds root-signed ctl1 objects, delivers them to one CA or to two in turn, and uses that
// delivery to start a new deployment. The caller signs the object's canonical bytes, and the
// helper here wraps object and signature as wire text in a request that is reused for each CA
// asked. Replies gather in one printed report, and the exit code is 0 after sending only if each
// CA asked answered "stored". The genesis step tries the derivation locally before sending and
// saves the profile only afterwards.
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

}  // namespace

// Values are positional: five common ones, then the fields of the kind in the order CTL1_KINDS
// lists them. A missing field becomes an empty string, and a name the kind does not list is
// silently ignored, so callers must spell names exactly. Encoding and decoding again yields the
// object form whose canonical() the caller signs.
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

// Asks `to` first, then `also_to` if one is named, and may return to `to` with the second CA's
// acknowledgement. Without a relay it prints the request and returns a ControlSent that no reply
// has filled.
ControlSent send_control(const chain::DecodedObject& ctl1, const Bytes& sig,
                         const std::optional<RelayClient>& relay, const std::string& to,
                         bool json, Attachments attachments, const std::string& also_to,
                         const std::string& next) {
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
  // The request is captured by reference, so an attachment added between calls travels with the
  // next one. Each call takes a fresh request_id, which keeps its answer apart from earlier ones.
  // The prefix keeps the replies apart in the shared report: "also_" turns status into also_status
  // and result into also_result.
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
      // The keys below are read only from a ctlr1 reply; other tags are reported just by the
      // reply_ entries above.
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
  // The second CA never sees an object the first did not store, so a refusal by the first ends the
  // exchange there.
  if (stored && !also_to.empty()) {
    sent.also_to = ask(also_to, "also_");
    stored = sent.also_to.status == "stored";
    // The second CA's ctlcack1 goes back to the first as attachment "cack", beside any already
    // present. The root signature still fits, because it covers the canonical bytes and not the
    // attachments. With any other reply object, the second CA's "stored" is the final result.
    if (stored && sent.also_to.object && sent.also_to.object->tag() == "ctlcack1") {
      Json entry = Json::object();
      entry["canonical"] = sent.also_to.canonical_b64;
      entry["sig"] = sent.also_to.sig_b64;
      request["attachments"]["cack"] = entry;
      // This last reply decides the exit code but is not kept in the returned value; it shows only
      // in the report under "cack_".
      const ControlReply closed = ask(to, "cack_");
      stored = closed.status == "stored";
    }
  }
  if (stored && !next.empty()) out.set("next", next);
  out.print();
  sent.exit = stored ? 0 : kExitRefused;
  return sent;
}

int cmd_genesis(const Root& root, const std::string& deployment, const GenesisOptions& g,
                const std::optional<RelayClient>& relay, const std::string& to, bool json,
                DeploymentFile* file) {
  // A state file without a profile is accepted. The check comes before signing and sending, so an
  // existing deployment's profile is never replaced here.
  if (file && file->profile()) {
    throw ValueError("the state file already holds a deployment; a genesis starts a new one");
  }
  const std::string control_id = g.control_id.empty() ? "genesis-" + random_hex(8) : g.control_id;
  // No profile precedes a genesis, so 64 zeros fill the previous hash's slot, and generation and
  // epoch both start at 1.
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
  // A genesis the CA refuses leaves the file untouched, so the check at the top still lets the
  // step run again with it.
  if (file && sent.to.status == "stored") {
    file->set_profile(ca_service::chain::profile_from_ctl1(ctl1, deployment));
    file->save();
  }
  return sent.exit;
}

}  // namespace ca_service::permroot
