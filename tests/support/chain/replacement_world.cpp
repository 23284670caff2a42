/*
 * Drives CA replacement and failover against permanent stores, building and signing the control
 * object and reply that each step needs. A replacement runs start(), import() and commit_both() in
 * that order, and its Replacement carries the output of one step into the next. The survivor
 * pointers and the fresh store with its id, key and signer are shared state. Control objects are
 * built from whatever these hold at the time, so failing over or bringing in a new CA between the
 * steps of one replacement would mix identities.
 */
#include "replacement_world.h"

#include <iterator>

#include <stdexcept>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain::testing {
namespace {

Signed root_signed(DecodedObject object) {
  // The signature is taken before `object` is moved into the result; in a single braced return the
  // move would come first and leave nothing to sign.
  Bytes sig = root_sign(object);
  return Signed{std::move(object), std::move(sig)};
}

Signed signed_by(const SoftwareRecordSigner& signer, DecodedObject object) {
  Bytes sig = signer.sign(object.canonical());
  return Signed{std::move(object), std::move(sig)};
}

}  // namespace

DecodedObject placeholder_object() {
  static const DecodedObject object =
      encode_decode("row.cmd", {"placeholder", std::string(64, '0'), "1"});
  return object;
}

std::string hex64(std::string_view seed) { return ossl::sha256_hex(as_bytes(seed)); }

// `survivor_` and `survivor_signer_` point into `pair`, so the original active CA starts as the
// survivor and `pair` must be built first. Genesis comes before the commands, and each command is
// made on the head the previous one left: with `commands` 3 the head ends at 4.
ReplacementWorld::ReplacementWorld(const std::filesystem::path& dir, int commands)
    : pair(dir),
      new_signer(signer_of(pair_keys().other)),
      fresh_(std::make_unique<PermStore>(dir / "new.db")),
      new_key_(pair_keys().other),
      survivor_(&pair.active()),
      survivor_signer_(&pair.active_signer()) {
  pair.genesis();
  for (int i = 0; i < commands; ++i) pair.commit(source.next(pair.active().head()));
}

Signed ReplacementWorld::begin_ctl1(const std::string& rid, std::string nonce) {
  // The derived nonce is the same for the same `rid`, so two begins that need different nonces
  // must pass one.
  if (nonce.empty()) nonce = hex64("begin" + rid);
  return root_signed(encode_decode("ctl1", {DEPLOYMENT, "begin-" + rid, "replace.begin",
                                            pair_keys().root.fp, survivor().profile().hash(),
                                            rid, std::move(nonce)}));
}

std::pair<Signed, Signed> ReplacementWorld::activation(PermStore& store,
                                                       const SoftwareRecordSigner& signer,
                                                       const Key& key, std::string_view ca_id,
                                                       std::string_view epoch) {
  const StoreState s = *store.state();
  const DecodedObject profile = store.profile();
  // The object names the epoch it replaces as well as the new one: "2" gives expected "1". `epoch`
  // must be a decimal number of at least 1, since the subtraction is unsigned.
  const std::string expected = std::to_string(std::stoull(std::string(epoch)) - 1);
  Signed ctl1 = root_signed(encode_decode(
      "ctl1", {DEPLOYMENT, "activate-" + std::string(epoch), "activate", pair_keys().root.fp,
               profile.hash(), expected, std::to_string(s.head_seq), s.head_hash,
               hex64("activate" + std::string(epoch)), "1", s.pair_generation,
               std::string(epoch), std::string(ca_id), key.pub, profile.get("standby_ssh_fp"),
               "", "", ""}));
  // The reply names the hash of the profile this ctl1 brings about, which the store does not hold
  // yet, next to the head as it stands now.
  const DecodedObject made = profile_from_ctl1(ctl1.object, DEPLOYMENT);
  Signed reply = signed_by(
      signer, make_control_reply(DEPLOYMENT, ctl1.object.get("control_id"), "activate",
                                 ctl1.object.hash(), ctl1.object.get("nonce"), "stored", "",
                                 s.ca_id, s.ca_record_fp, made.hash(),
                                 std::to_string(s.head_seq), s.head_hash));
  return {std::move(ctl1), std::move(reply)};
}

// The activation is committed before the survivor pointers move, so later control objects are
// built from the activated profile and later replies are signed with the standby's key. Both
// pointer targets belong to `pair`.
void ReplacementWorld::fail_over() {
  PermStore& standby = pair.standby_store();
  const auto [ctl1, reply] =
      activation(standby, pair.standby_signer(), pair_keys().standby, "ca-standby", "2");
  standby.commit_activation(ctl1.object, ctl1.sig, reply.object, reply.sig);
  survivor_ = &standby;
  survivor_signer_ = &pair.standby_signer();
}

void ReplacementWorld::bring_in(const std::filesystem::path& db, std::string ca_id,
                                const Key& key) {
  // The old store is kept, not destroyed, because `survivor_` may point at it after
  // fail_over_to_new(). Moving the unique_ptr leaves the store at the same address.
  earlier_new_.push_back(std::move(fresh_));
  fresh_ = std::make_unique<PermStore>(db);
  new_ca_id_ = std::move(ca_id);
  new_key_ = key;
  new_signer = signer_of(key);
}

void ReplacementWorld::fail_over_to_new() {
  const std::string epoch = std::to_string(std::stoull(fresh().state()->epoch) + 1);
  // `new_signer` is overwritten by the next bring_in(), so the survivor gets its own copy. Holding
  // it by unique_ptr keeps `survivor_signer_` valid when the vector grows.
  survivor_signers_.push_back(std::make_unique<SoftwareRecordSigner>(new_signer));
  const auto [ctl1, reply] =
      activation(fresh(), *survivor_signers_.back(), new_key_, new_ca_id_, epoch);
  fresh().commit_activation(ctl1.object, ctl1.sig, reply.object, reply.sig);
  survivor_ = &fresh();
  survivor_signer_ = survivor_signers_.back().get();
}

Signed ReplacementWorld::prepare_ctl1(const std::string& rid, const DecodedObject& manifest) {
  const PairKeys& k = pair_keys();
  const StoreState s = *survivor().state();
  const DecodedObject profile = survivor().profile();
  // Generation and epoch both step by one, so a survivor at generation 1, epoch 2 prepares
  // generation 2, epoch 3. The head and the pending command come from `manifest`, not from the
  // live state, so the prepare describes the same point as the manifest whose hash it names.
  return root_signed(encode_decode(
      "ctl1",
      {DEPLOYMENT, "prepare-" + rid, "replace.prepare", k.root.fp, survivor().profile().hash(),
       rid, hex64("prepare" + rid), s.pair_generation,
       std::to_string(std::stoi(s.pair_generation) + 1), s.epoch,
       std::to_string(std::stoi(s.epoch) + 1), s.ca_id,
       profile.get("active_record_pub"), profile.get("active_ssh_fp"),
       profile.get("standby_ca_id"), profile_key_fp(profile, "standby_record_pub"), new_ca_id_,
       new_key_.pub, hex64("ssh-" + new_ca_id_),
       manifest.get("seq"), manifest.get("hash"), manifest.hash(),
       manifest.get("pending_cmd_hash"), manifest.get("pending_received_at"), "1"}));
}

Signed ReplacementWorld::abort_ctl1(const std::string& rid) {
  return root_signed(encode_decode("ctl1", {DEPLOYMENT, "abort-" + rid, "replace.abort",
                                            pair_keys().root.fp, survivor().profile().hash(),
                                            rid, "1"}));
}

Signed ReplacementWorld::commit_ctl1(const std::string& rid, const DecodedObject& prepare,
                                     const DecodedObject& ready) {
  const PairKeys& k = pair_keys();
  const DecodedObject profile = survivor().profile();
  // The position, next generation and next epoch are copied from `prepare` rather than worked out
  // again, so the commit cannot drift from what was prepared. The `ssh-` hash uses the same seed
  // as prepare_ctl1(), which matches only while `new_ca_id_` is unchanged.
  return root_signed(encode_decode(
      "ctl1", {DEPLOYMENT, "commit-" + rid, "replace.commit", k.root.fp, profile.hash(), rid,
               prepare.hash(), ready.hash(), prepare.get("seq"), prepare.get("hash"),
               prepare.get("next_generation"), prepare.get("next_epoch"),
               profile.get("active_ca_id"), profile.get("active_record_pub"),
               profile.get("active_ssh_fp"), new_ca_id_, new_key_.pub,
               hex64("ssh-" + new_ca_id_)}));
}

// Call it before `ctl1` is committed: the head and profile hash in the reply are read from the
// survivor's state at the time of the call.
Signed ReplacementWorld::survivor_reply(const DecodedObject& ctl1, std::string_view kind) {
  const StoreState s = *survivor().state();
  // abort_ctl1() puts no nonce in its object, so the reply carries an empty one instead of asking
  // for the field.
  const std::string nonce = kind == "replace.abort" ? "" : ctl1.get("nonce");
  return signed_by(survivor_signer(),
                   make_control_reply(DEPLOYMENT, ctl1.get("control_id"), kind, ctl1.hash(), nonce,
                                      "stored", "", s.ca_id, s.ca_record_fp, s.profile_hash,
                                      std::to_string(s.head_seq), s.head_hash));
}

Replacement ReplacementWorld::start(const std::string& rid) {
  Replacement r;
  r.id = rid;
  r.begin = begin_ctl1(rid);
  const Signed begin_reply = survivor_reply(r.begin.object, "replace.begin");
  // The manifest comes out of the begin commit, and prepare_ctl1() reads the head and pending
  // command from it, so the two steps cannot be swapped.
  r.manifest = survivor().commit_replacement_begin(r.begin.object, r.begin.sig,
                                                   begin_reply.object, begin_reply.sig);
  r.prepare = prepare_ctl1(rid, *r.manifest);
  const Signed prepare_reply = survivor_reply(r.prepare.object, "replace.prepare");
  survivor().commit_replacement_prepare(r.prepare.object, r.prepare.sig, prepare_reply.object,
                                        prepare_reply.sig);
  return r;
}

std::optional<SnapshotBundle> fetch_bundle(SnapshotPort& port, std::string_view replacement_id,
                                           std::string_view prepare_hash) {
  std::optional<SnapshotPiece> piece = port.piece(replacement_id, prepare_hash, 0);
  if (!piece) return std::nullopt;
  SnapshotBundle bundle = std::move(piece->items);
  // The position counts control log entries and records together; commands and ACKs travel along
  // uncounted. With a log of 3 and manifest seq 4 the end is 7, so a first piece of 3 entries and
  // 2 records makes the next request start at 5. `control_log_size` belongs to the piece itself,
  // so it is still readable after `items` was moved out.
  const std::int64_t end =
      piece->control_log_size + std::stoll(decode(bundle.manifest).get("seq"));
  std::int64_t at = static_cast<std::int64_t>(bundle.control_log.size() + bundle.records.size());
  while (at < end) {
    piece = port.piece(replacement_id, prepare_hash, at);
    if (!piece) return std::nullopt;
    SnapshotBundle& items = piece->items;
    at += static_cast<std::int64_t>(items.control_log.size() + items.records.size());
    std::move(items.control_log.begin(), items.control_log.end(),
              std::back_inserter(bundle.control_log));
    std::move(items.records.begin(), items.records.end(), std::back_inserter(bundle.records));
    std::move(items.commands.begin(), items.commands.end(), std::back_inserter(bundle.commands));
    std::move(items.acks.begin(), items.acks.end(), std::back_inserter(bundle.acks));
  }
  return bundle;
}

// Needs the Replacement that start() returned. The ready object names the manifest and state hash
// found by verification, so fetching and verifying come before signing. The new CA's id, key and
// signer must still be those the prepare was built with.
void ReplacementWorld::import(Replacement& r) {
  SnapshotResponder responder(survivor());
  LocalSnapshotPort port(responder);
  r.bundle = fetch_bundle(port, r.id, r.prepare.object.hash());
  if (!r.bundle) throw std::runtime_error("the survivor served no snapshot");
  r.verified = verify_snapshot(*r.bundle, r.prepare.object, r.prepare.sig, pair_keys().root.fp,
                               new_key_.pub);
  r.ready = signed_by(new_signer, make_ctlready(DEPLOYMENT, r.id, r.prepare.object.hash(),
                                                r.verified->manifest.hash(),
                                                r.verified->table.state_hash(), new_ca_id_,
                                                new_key_.fp));
  fresh().commit_snapshot_import(*r.bundle, r.prepare.object, r.prepare.sig, r.ready.object,
                                 r.ready.sig, r.verified->table, r.verified->profile_ctl1_hashes,
                                 pair_keys().root.fp, new_key_.pub);
}

void ReplacementWorld::commit_both(Replacement& r) {
  r.commit = commit_ctl1(r.id, r.prepare.object, r.ready.object);
  // Both CAs confirm the hash of this one profile, derived from the commit object, and both stores
  // are handed the same profile.
  r.new_profile = profile_from_ctl1(r.commit.object, DEPLOYMENT);
  const StoreState s = *survivor().state();
  r.cst = signed_by(survivor_signer(),
                    make_ctlcst(DEPLOYMENT, r.id, r.commit.object.hash(), s.ca_id, s.ca_record_fp,
                                r.new_profile->hash()));
  survivor().commit_replacement_commit(r.commit.object, r.commit.sig, r.ready.object, r.ready.sig,
                                       r.cst.object, r.cst.sig, *r.new_profile);
  r.cack = signed_by(new_signer, make_ctlcack(DEPLOYMENT, r.id, r.commit.object.hash(),
                                              new_ca_id_, new_key_.fp, r.new_profile->hash()));
  fresh().commit_replacement_commit_new(r.commit.object, r.commit.sig, r.cack.object, r.cack.sig,
                                        *r.new_profile);
}

void ReplacementWorld::command(PermStore& active, const SoftwareRecordSigner& signer,
                               StandbyPort* standby, const chain::Command& cmd) {
  const StoreState state = *active.state();
  const chain::Head head = active.head();
  const chain::CheckResult checked =
      chain::check_command(active.table(), cmd, head, RECEIVED);
  if (!checked.accepted()) throw std::runtime_error("active check refused: " + checked.refusal);
  const DecodedObject profile = active.profile();
  const DecodedObject record = make_record(profile, head, cmd, *checked.table);
  const Bytes record_sig = signer.sign(record.canonical());
  // The write-ahead comes before the standby is asked, so the standby does not ACK a record that
  // the active store has no trace of.
  active.begin_inflight(cmd.cmd_id(), cmd.hash(), static_cast<std::int64_t>(head.seq), head.hash,
                        record.canonical(), record_sig, cmd.canonical(), cmd.signatures(),
                        *checked.table, RECEIVED);
  if (standby == nullptr) return;
  const AckObject ack = standby->ack(record, record_sig, cmd.canonical(), cmd.signatures());
  verify_ack(profile, record, cmd.obj(), ack);
  const DecodedObject receipt = make_receipt(state, record);
  active.commit_command(record, record_sig, cmd.obj(), cmd.signatures(), ack.object(), ack.sig(),
                        receipt, signer.sign(receipt.canonical()), *checked.table);
}

}  // namespace ca_service::chain::testing
