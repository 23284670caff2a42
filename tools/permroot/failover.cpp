// Failover and replacement steps (see failover.h).

#include "failover.h"

#include <algorithm>
#include <map>
#include <string>

#include "ca_service/base/errors.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/specs.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/wire/wire_codec.h"
#include "control.h"
#include "query.h"

namespace ca_service::permroot {

// Turns a named failover or replacement step into a signed control object, sends it and remembers
// what came of it. cmd_control collects the fields from the command line, the deployment file,
// derived values and a query's answer, in that order, and a later source fills only names that are
// still absent. The replacement steps depend on each other through the deployment file: begin
// stores the id, prepare stores its own hash, the head and the new CA's ready, and commit reads
// them back and installs the resulting profile. A step is recorded only after the CA addressed by
// `to` has stored it.
const std::map<std::string, ControlStep> kControlSteps = {
    {"activate", {"activate", "activate_floor"}},
    {"replace-begin", {"replace.begin", "begin_check"}},
    {"replace-prepare", {"replace.prepare", "prepare_floor"}},
    {"replace-commit", {"replace.commit", ""}},
    {"replace-abort", {"replace.abort", ""}}};

namespace {

// An empty value stays empty, so an unknown number does not become a made-up "1"; "4" gives "5".
// Text that does not start with a number makes std::stoull throw, which ends the step before
// anything is signed.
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
  // Ties the new object to the profile the file holds. Because this runs before the query, a CA's
  // own profile hash does not replace it.
  fill("prev_profile_hash", p.hash());
  if (kind == "activate") {
    fill("expected_epoch", p.get("epoch"));
    fill("pair_generation", p.get("pair_generation"));
    // A failover promotes the standby: active_ca_id, active_record_pub and active_ssh_fp take the
    // values of the profile's standby_ca_id, standby_record_pub and standby_ssh_fp.
    fill_member("active", "standby");
    return;
  }
  if (kind == "replace.begin") {
    // A fresh id for each begin, with eight hex digits after the dash. record_step saves it once
    // the object is stored, and the later steps read it from there.
    fill("replacement_id", "replacement-" + random_hex(4));
    return;
  }
  // Prepare, commit and abort all reach this point and must carry the id that begin recorded.
  // Abort needs nothing more from the file than this and the profile hash.
  const std::string replacement_id = file.replacement("id");
  if (replacement_id.empty()) throw ValueError("no replacement is under way: run replace-begin");
  fill("replacement_id", replacement_id);
  if (kind == "replace.prepare") {
    // The current generation and epoch go in unchanged; cmd_control derives next_generation and
    // next_epoch from them afterwards.
    fill("generation", p.get("pair_generation"));
    fill("epoch", p.get("epoch"));
    // The profile's active CA is the survivor and its standby is the one being replaced, so the
    // failed CA's key is named by the fingerprint of standby_record_pub.
    fill_member("survivor", "active");
    fill("failed_ca_id", p.get("standby_ca_id"));
    fill("failed_record_fp", ca_service::chain::profile_key_fp(p, "standby_record_pub"));
    // Neither the profile nor the query can supply the new CA's identity, so the operator has to;
    // stopping here keeps an incomplete prepare from being signed.
    for (const char* name : {"new_ca_id", "new_record_pub", "new_ssh_fp"}) {
      if (!fields.contains(name)) {
        throw ValueError(std::string("replace-prepare needs --field ") + name +
                         "=<the new CA's value>");
      }
    }
  }
  if (kind == "replace.commit") {
    // The ready is recorded only when the prepare also went to the new CA and that CA stored it
    // and replied with a ctlready1. Without it there is nothing to hash or attach.
    if (file.replacement("ready_canonical").empty()) {
      throw ValueError("the new CA's ready is not known: run replace-prepare with --also-to");
    }
    // The commit repeats what the stored prepare fixed instead of taking a newer head. A prepare
    // with generation 2 recorded next_generation 3, and that 3 becomes the commit's
    // pair_generation here.
    fill("prepare_hash", file.replacement("prepare_hash"));
    fill("seq", file.replacement("seq"));
    fill("hash", file.replacement("hash"));
    fill("pair_generation", file.replacement("next_generation"));
    fill("epoch", file.replacement("next_epoch"));
    fill_member("active", "active");
    // The new CA takes the standby place: new_ca_id becomes standby_ca_id, and likewise for the
    // key and the SSH fingerprint.
    for (const char* field : {"_ca_id", "_record_pub", "_ssh_fp"}) {
      fill(std::string("standby") + field, file.replacement(std::string("new") + field));
    }
    // The file keeps the ready as base64 text, so it is turned back into bytes and decoded to get
    // the object's hash. The same text and its signature travel as the attachment.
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
  // With any other status the file stays as it was, so the same step can be run again from the
  // same starting values.
  if (sent.to.status != "stored") return;
  if (kind == "activate") {
    file.set_profile(ca_service::chain::profile_from_ctl1(ctl1, deployment));
  } else if (kind == "replace.begin") {
    // Drops what an earlier replacement left behind, so that its prepare_hash or ready cannot end
    // up in a commit under the new id.
    file.clear_replacement();
    file.set_replacement("id", ctl1.get("replacement_id"));
  } else if (kind == "replace.prepare") {
    file.set_replacement("prepare_hash", ctl1.hash());
    for (const char* name : {"seq", "hash", "next_generation", "next_epoch", "new_ca_id",
                             "new_record_pub", "new_ssh_fp"}) {
      file.set_replacement(name, ctl1.get(name));
    }
    // The survivor's part above is saved even when the new CA did not answer with a ready;
    // replace-commit then stops until a prepare sent with --also-to brings one.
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
  // The setters change only the copy in memory; this writes the whole step to disk at once.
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

}  // namespace

int cmd_control(const Root& root, const std::string& deployment, const ControlStep& step,
                const ControlOptions& c, const std::optional<RelayClient>& relay,
                const std::string& to, bool json, DeploymentFile* file) {
  std::map<std::string, std::string> fields;
  for (const auto& field : c.fields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) throw ValueError("--field must be name=value: " + field);
    // Only the first "=" separates, so "a=b=c" sets a to "b=c". A repeated name keeps its last
    // value, and "name=" counts as given, so no later source fills it.
    fields[field.substr(0, eq)] = field.substr(eq + 1);
  }
  const auto& names = chain::CTL1_KINDS.at(step.kind);
  for (const auto& [name, value] : fields) {
    // prev_profile_hash is accepted for every kind because it is handed to make_ctl1 as a
    // parameter of its own. A misspelt name is rejected here, before any query or signature.
    if (name != "prev_profile_hash" &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      throw ValueError(step.kind + " has no field " + name);
    }
  }
  Attachments attachments;
  for (const auto& a : c.attachments) {
    const auto eq = a.find('=');
    // The comma is searched for after the first "=", and padding inside the base64 does no harm.
    // For "ready=QUJD,ZGVm" eq is 5 and comma is 10, giving "QUJD" and "ZGVm".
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
  // Must follow the deployment file, which may supply expected_epoch: a profile at epoch 4 gives
  // expected_epoch 4 and epoch 5.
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
  // Commit and abort have no purpose and skip the query. The deployment file does not supply a
  // nonce, so the other steps still ask even with --state, unless the operator gave one.
  if (!step.purpose.empty() && !all_given) {
    if (!relay) throw ValueError("the nonce comes from a query: give --relay and --to");
    QueryOptions q{step.purpose, ""};
    if (step.purpose == "prepare_floor") q.lookup_id = fields["replacement_id"];
    const QueryOutcome asked = run_query(root, deployment, *relay, to, q);
    // Without an answer there is no nonce, so the step ends here and no control object is built or
    // sent.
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
    // Takes effect only without a deployment file or a given value: the CA that answered is then
    // the one to be made active.
    if (step.kind == "activate") fill("active_ca_id", answer.get("responder_ca_id"));
    if (step.kind == "replace.prepare") {
      fill("survivor_ca_id", answer.get("responder_ca_id"));
      fill("manifest_hash", answer.get("manifest_hash"));
      fill("pending_cmd_hash", answer.get("pending_cmd_hash"));
      fill("pending_received_at", answer.get("pending_received_at"));
    }
  }
  // Commit and abort get here without a hash when there is neither a deployment file nor a --field
  // for it.
  if (!fields.contains("prev_profile_hash")) {
    throw ValueError(step.kind + " needs --field prev_profile_hash=<the current profile's hash>");
  }
  const std::string control_id =
      c.control_id.empty() ? step.kind + "-" + random_hex(8) : c.control_id;
  const chain::DecodedObject ctl1 =
      make_ctl1(root, deployment, control_id, step.kind, fields["prev_profile_hash"], fields);
  // One signature over the canonical bytes serves both CAs, since `also_to` receives the same
  // object.
  const Bytes sig = chain::sign_with_key(root.key.get(), ctl1.canonical());
  // The next-step text is built before the call, so a commit without active_ca_id or standby_ca_id
  // throws at f.at and is not sent.
  const ControlSent sent = send_control(ctl1, sig, relay, to, json, attachments, c.also_to,
                                        next_step(step.kind, fields, to, c.also_to));
  // Without a relay the request is only printed, so there is no outcome to record.
  if (file && relay) record_step(step.kind, ctl1, deployment, sent, *file);
  return sent.exit;
}

}  // namespace ca_service::permroot
