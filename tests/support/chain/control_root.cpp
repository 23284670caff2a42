/*
 * Builds what the root signs and asks, using the CAs' own stores as the source of the values, and
 * wires up the control side of a CA. The *_fields functions read a store's state, profile and
 * replacement row into a map, and make_ctl1 lays that map out in the order of the kind.
 * ControlNode joins a query responder and a control intake over shared nonce sets, so a nonce must
 * be answered through the node before a ctl1 that carries it is sent there. Its peer port can be
 * connected, changed or cut at any time.
 */
#include "support/chain/control_root.h"

#include <stdexcept>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/specs.h"
#include "support/chain/chain_pair.h"

namespace ca_service::chain::testing {

using chain::DecodedObject;
using chain::testing::Key;

namespace {

// The fields every ctl1 carries before those of its kind.
constexpr std::string_view COMMON_FIELDS[] = {"deployment_id", "control_id", "kind", "root_fp",
                                              "prev_profile_hash"};

// Takes decimal text only; std::stoull throws on an empty or non-numeric value, so a profile
// without the number stops here.
std::string plus_one(const std::string& decimal) {
  return chain::next_seq_text(std::stoull(decimal));
}

CtlFields head_fields(PermStore& store) {
  // The store must already have a state, as the optional is dereferenced without a test; the other
  // helpers here that call this one share that condition.
  const StoreState state = *store.state();
  return {{"seq", std::to_string(state.head_seq)}, {"hash", state.head_hash}};
}

}  // namespace

// Turns named fields into the positional list that encode needs: the five common ones, then those
// CTL1_KINDS lists for the kind. A field the kind does not list is dropped without notice, so a
// misspelt name shows up as an empty value. The result goes through encode and decode, so callers
// hold an object with its canonical bytes and hash.
DecodedObject make_ctl1(std::string_view kind, const CtlFields& fields, const Key* root) {
  CtlFields all = fields;
  // emplace keeps a value the caller gave, so a test can put in a wrong deployment or root
  // fingerprint. The kind is assigned instead, and the argument wins over the map.
  all.emplace("deployment_id", DEPLOYMENT);
  all.emplace("root_fp", (root ? *root : pair_keys().root).fp);
  all["kind"] = std::string(kind);
  std::vector<std::string> values;
  const auto value = [&](std::string_view name) {
    const auto found = all.find(name);
    values.push_back(found == all.end() ? std::string() : found->second);
  };
  for (const std::string_view name : COMMON_FIELDS) value(name);
  for (const auto& name : chain::CTL1_KINDS.at(kind)) value(name);
  return chain::decode(chain::encode("ctl1", values));
}

// The signing key is chosen apart from the fingerprint in make_ctl1, so a test that wants another
// root throughout passes it to both.
chain::Signatures root_sigs(const DecodedObject& object, const Key* root) {
  return {{"sig", root_sign(object, root)}};
}

// Made from the id alone, with no SSH key behind it: "ca-new" gives the hash of "ssh-ca-new", the
// same at each call.
std::string ssh_fp_of(std::string_view ca_id) {
  return ossl::sha256_hex(as_bytes("ssh-" + std::string(ca_id)));
}

// The standby's profile entries move into the active fields and the epoch goes up by one, while
// pair_generation stays. With a stored epoch of 1 the object carries expected_epoch 1 and epoch 2.
// No standby fields are set, so make_ctl1 would write them as empty.
CtlFields activate_fields(PermStore& standby, std::string_view nonce) {
  const DecodedObject profile = standby.profile();
  CtlFields fields = head_fields(standby);
  fields.insert({{"control_id", "activate-1"},
                 {"prev_profile_hash", profile.hash()},
                 {"expected_epoch", profile.get("epoch")},
                 {"nonce", std::string(nonce)},
                 {"isolation_confirmed", "1"},
                 {"pair_generation", profile.get("pair_generation")},
                 {"epoch", plus_one(profile.get("epoch"))},
                 {"active_ca_id", profile.get("standby_ca_id")},
                 {"active_record_pub", profile.get("standby_record_pub")},
                 {"active_ssh_fp", profile.get("standby_ssh_fp")}});
  return fields;
}

CtlFields begin_fields(PermStore& survivor, std::string_view replacement_id,
                       std::string_view nonce) {
  return {{"control_id", "begin-" + std::string(replacement_id)},
          {"prev_profile_hash", survivor.profile().hash()},
          {"replacement_id", std::string(replacement_id)},
          {"nonce", std::string(nonce)}};
}

// Here both counters go up: generation and epoch hold the current values, and the next_ fields
// hold each plus one. The profile's active CA is the survivor and its standby is the failed one,
// so this must be read before the commit changes the profile.
CtlFields prepare_fields(PermStore& survivor, std::string_view replacement_id,
                         std::string_view nonce, const Key& new_key, std::string_view new_ca_id) {
  const DecodedObject profile = survivor.profile();
  // With no command in flight both pending fields are empty text. Otherwise they name the waiting
  // command by hash and time of receipt.
  const std::optional<StoredPending> pending = survivor.pending();
  CtlFields fields = head_fields(survivor);
  fields.insert({{"control_id", "prepare-" + std::string(replacement_id)},
                 {"prev_profile_hash", profile.hash()},
                 {"replacement_id", std::string(replacement_id)},
                 {"nonce", std::string(nonce)},
                 {"generation", profile.get("pair_generation")},
                 {"next_generation", plus_one(profile.get("pair_generation"))},
                 {"epoch", profile.get("epoch")},
                 {"next_epoch", plus_one(profile.get("epoch"))},
                 {"survivor_ca_id", profile.get("active_ca_id")},
                 {"survivor_record_pub", profile.get("active_record_pub")},
                 {"survivor_ssh_fp", profile.get("active_ssh_fp")},
                 {"failed_ca_id", profile.get("standby_ca_id")},
                 {"failed_record_fp", profile_key_fp(profile, "standby_record_pub")},
                 {"new_ca_id", std::string(new_ca_id)},
                 {"new_record_pub", new_key.pub},
                 {"new_ssh_fp", ssh_fp_of(new_ca_id)},
                 {"manifest_hash", survivor.manifest_for(replacement_id).hash()},
                 {"pending_cmd_hash", pending ? pending->cmd_hash : ""},
                 {"pending_received_at", pending ? pending->received_at : ""},
                 {"isolation_confirmed", "1"}});
  return fields;
}

// Needs the replacement row with its prepare in place. Generation, epoch and the new standby come
// from that row and are not worked out again, so they agree with what was prepared; the active
// side is carried over from the profile.
CtlFields commit_fields(PermStore& survivor, std::string_view replacement_id,
                        std::string_view ready_hash) {
  const DecodedObject profile = survivor.profile();
  const ReplacementRow row = *survivor.replacement(replacement_id);
  CtlFields fields = head_fields(survivor);
  fields.insert({{"control_id", "commit-" + std::string(replacement_id)},
                 {"prev_profile_hash", profile.hash()},
                 {"replacement_id", std::string(replacement_id)},
                 {"prepare_hash", row.prepare_hash},
                 {"ready_hash", std::string(ready_hash)},
                 {"pair_generation", row.next_generation},
                 {"epoch", row.next_epoch},
                 {"active_ca_id", profile.get("active_ca_id")},
                 {"active_record_pub", profile.get("active_record_pub")},
                 {"active_ssh_fp", profile.get("active_ssh_fp")},
                 {"standby_ca_id", row.new_ca_id},
                 {"standby_record_pub", row.new_record_pub},
                 {"standby_ssh_fp", row.new_ssh_fp}});
  return fields;
}

CtlFields abort_fields(PermStore& survivor, std::string_view replacement_id) {
  return {{"control_id", "abort-" + std::string(replacement_id)},
          {"prev_profile_hash", survivor.profile().hash()},
          {"replacement_id", std::string(replacement_id)},
          {"new_isolated", "1"}};
}

// With the head at seq 7, asker_seq is "7" and from_seq is "8".
QueryFields restart_reconcile_fields(const StoreState& active) {
  QueryFields fields;
  fields.asker_pair_generation = active.pair_generation;
  fields.asker_epoch = active.epoch;
  fields.asker_seq = std::to_string(active.head_seq);
  fields.asker_hash = active.head_hash;
  fields.from_seq = std::to_string(active.head_seq + 1);
  return fields;
}

// The asker fields come from the store of the CA that will answer, so the root always claims the
// same head as that CA. The store must have a state.
Query root_query(std::string_view purpose, PermStore& store, std::string_view lookup_id) {
  const StoreState state = *store.state();
  QueryFields fields;
  fields.asker_pair_generation = state.pair_generation;
  fields.asker_epoch = state.epoch;
  fields.asker_seq = std::to_string(state.head_seq);
  fields.asker_hash = state.head_hash;
  fields.lookup_id = std::string(lookup_id);
  // Built at the first call and then shared by later ones.
  static const SoftwareRecordSigner root = signer_of(pair_keys().root);
  return make_query(purpose, root, DEPLOYMENT, fields);
}

chain::Command trust_attest(const chain::Head& head, std::string_view cmd_id) {
  const Key& root = pair_keys().root;
  // Positional values: the first seven have the same layout as in ControlLife::next_command, and
  // the rest belong to this kind of command.
  const std::vector<std::string> values = {DEPLOYMENT,
                                           std::string(cmd_id),
                                           root.fp,
                                           "server.trust_attest",
                                           std::to_string(head.seq),
                                           head.hash,
                                           "2025-01-01T00:00:00Z",
                                           "s1",
                                           chain::testing::CA_X,
                                           chain::testing::CA_X,
                                           "2025-01-01T00:00:00Z",
                                           "2025-01-02T00:00:00Z",
                                           "1"};
  return chain::make_command("permv1", values, {{"sig", root.pkey.get()}});
}

AckObject PeerPort::ack(const DecodedObject& record, ByteView record_sig,
                        ByteView command_canonical, const chain::Signatures& command_sigs) {
  // Tested at each call, so a connect made between two asks holds from the next one on.
  if (!peer_) throw std::runtime_error("the standby is unreachable");
  return peer_->ack(record, record_sig, command_canonical, command_sigs);
}

namespace {
MonotonicClock clock_of(const double& now) {
  // The lambda refers to the caller's variable and not to the parameter, so it remains valid after
  // the return for as long as that variable lives.
  return [&now] { return now; };
}
}  // namespace

// The three nonce sets go to both the responder and the control intake, which is how an answer
// given by one is known to the other. All the clocks read the member now, so a test moves them
// together by changing it, whereas chain_now is copied and stays fixed. The lock, peer and sets
// are declared before the two parts that use them and must stay so.
ControlNode::ControlNode(PermStore& store_, const RecordSigner& signer, SnapshotPort* snapshots,
                         std::string chain_now)
    : store(store_),
      floor_nonces(std::make_shared<FloorNonces>(clock_of(now))),
      begin_nonces(std::make_shared<FloorNonces>(clock_of(now))),
      prepare_nonces(std::make_shared<FloorNonces>(clock_of(now))),
      responder(store_, signer, clock_of(now), floor_nonces, begin_nonces, prepare_nonces),
      control(store_, signer, peer, [chain_now] { return chain_now; }, pair_keys().root.fp, lock,
              floor_nonces, begin_nonces, prepare_nonces, snapshots) {}

std::string ControlNode::answered_nonce(std::string_view purpose, std::string_view lookup_id) {
  const Query query = root_query(purpose, store, lookup_id);
  // The answer is thrown away; the call is made for its effect on the nonce sets, and without it
  // the returned nonce would be unanswered. If the responder refuses by throwing, no nonce is
  // returned.
  responder.answer(query);
  return query.object().get("nonce");
}

// Signs afresh with the default root at each call. A test that needs another signature, or one
// made earlier, goes to control.handle directly, as ControlLife::send does.
ControlResult ControlNode::send(const DecodedObject& ctl1, const ControlAttachments& attached) {
  return control.handle(ctl1.canonical(), root_sigs(ctl1), attached);
}

}  // namespace ca_service::chain::testing
