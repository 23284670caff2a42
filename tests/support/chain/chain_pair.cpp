/*
 * Drives an active CA and its standby through genesis and commits, and makes the signed commands
 * to feed them. CommandSource and set_bound build each command on a given head, and
 * ChainPair::commit takes it through the check, the write-ahead, the standby's ACK and the final
 * commit. Every command carries the head's sequence number and hash, so it must be built on the
 * current head and committed before the next one is made. Keys come from one process-wide set,
 * except the phones and devices that CommandSource generates as it goes.
 */
#include "chain_pair.h"

#include <chrono>
#include <stdexcept>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/intake/chain_objects.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/timestamp.h"

namespace ca_service::chain::testing {
namespace {

using chain::Command;
using chain::Head;

// One day before RECEIVED, the time at which commit() has commands checked.
const std::string TS = "2025-01-01T00:00:00Z";

// Turns a readable label into 64 hex digits, for fields that need the form of a hash but no real
// content.
std::string hex64_of(std::string_view text) { return ossl::sha256_hex(as_bytes(text)); }

}  // namespace

DecodedObject encode_decode(std::string_view tag, const std::vector<std::string>& values) {
  return chain::decode(chain::encode(tag, values));
}

// Built on first use and kept until the process ends, so references to its keys stay valid.
const PairKeys& pair_keys() {
  static const PairKeys keys;
  return keys;
}

SoftwareRecordSigner signer_of(const Key& key) {
  // The EvpPkey below takes ownership of a reference. Without this extra one, the signer and `key`
  // would both release the same reference.
  EVP_PKEY_up_ref(key.pkey.get());
  return SoftwareRecordSigner(ossl::EvpPkey(key.pkey.get()));
}

// A null `root` or `active` selects the key from pair_keys(); the standby always comes from there.
// The root's fingerprint and public key are taken from the same Key, so they match each other.
DecodedObject genesis_ctl1(std::string control_id, const Key* root, const Key* active) {
  const PairKeys& k = pair_keys();
  const Key& r = root ? *root : k.root;
  const Key& a = active ? *active : k.active;
  return encode_decode("ctl1", {DEPLOYMENT, std::move(control_id), "genesis", r.fp,
                                std::string(64, '0'), r.pub, "1", "1", "ca-active", a.pub,
                                hex64_of("ssh-active"), "ca-standby", k.standby.pub,
                                hex64_of("ssh-standby")});
}

// Signs the canonical bytes. A `root` other than the one named in the object gives a signature
// that does not belong to the named key.
Bytes root_sign(const DecodedObject& object, const Key* root) {
  return chain::sign_with_key((root ? *root : pair_keys().root).pkey.get(), object.canonical());
}

DecodedObject make_record(const DecodedObject& profile, const Head& head, const Command& command,
                          const chain::Table& next, std::string_view received_at) {
  // The signer's identity is read from the profile, not from pair_keys(), so the record also fits
  // a genesis that names another active key.
  const SignerIdentity active{profile.get("deployment_id"), profile.get("pair_generation"),
                              profile.get("epoch"), profile.get("active_ca_id"),
                              profile_key_fp(profile, "active_record_pub")};
  return build_record(active, head, command, next, received_at);
}

DecodedObject make_receipt(const StoreState& state, const DecodedObject& record) {
  return build_receipt(identity_of(state), record);
}

// Each call advances the cycle, even if the command is never committed, and later steps use the
// phone, group and server of earlier ones. From a fresh source, command 1 imports a phone, 2
// creates g2, 3 adds s3, 4 enrols a device, 5 enrols a phone and 6 binds s3; command 7 starts
// again with a new phone. Skipping a commit leaves the following steps pointing at things the
// table does not hold.
Command CommandSource::next(const Head& head) {
  const int n = ++step_;
  const std::string cmd_id = "cmd-" + std::to_string(n);
  const std::string base_seq = std::to_string(head.seq);
  const Key& root = pair_keys().root;
  // Writes the seven fields common to the permv1 commands here, then the action's own. The
  // fingerprint and the signing key come from the same Key, so the named signer is the one that
  // signs.
  const auto perm = [&](const Key& signer, const std::string& action,
                        std::vector<std::string> extra) {
    std::vector<std::string> v = {DEPLOYMENT, cmd_id, signer.fp, action, base_seq, head.hash, TS};
    v.insert(v.end(), extra.begin(), extra.end());
    last_kind_ = "permv1:" + action;
    return chain::make_command("permv1", v, {{"sig", signer.pkey.get()}});
  };
  // Step numbers start at 1: n = 1 gives case 0, n = 6 gives 5 and so the default, and n = 7 gives
  // case 0 again.
  switch ((n - 1) % 6) {
    case 0: {  // the root imports a phone that becomes the next group's super admin
      phones_.push_back(chain::testing::p256_key());
      return perm(root, "phone.import", {phones_.back().pub});
    }
    case 1: {
      groups_.push_back("g" + std::to_string(n));
      return perm(root, "group.create", {groups_.back(), phones_.back().fp});
    }
    case 2: {  // the group's super admin adds a server
      servers_.push_back("s" + std::to_string(n));
      return perm(phones_.back(), "server.add",
                  {groups_.back(), servers_.back(), "h" + std::to_string(n) + ".example", "", "",
                   "", "", ""});
    }
    case 3: {
      // Lives only for this call. The device is not added to phones_, so the phone stays the
      // signer for the next steps.
      const Key device = chain::testing::p256_key();
      const Key& owner = phones_.back();
      last_kind_ = "devenroll1";
      // Both sides sign: the owner and the device being enrolled. The nonce is derived from the
      // command id, so it differs for each command of this source.
      return chain::make_command(
          "devenroll1",
          std::vector<std::string>{DEPLOYMENT, cmd_id, owner.fp, device.type, device.pub,
                                   hex64_of("enroll" + cmd_id), base_seq, head.hash, TS},
          {{"owner_sig", owner.pkey.get()}, {"device_sig", device.pkey.get()}});
    }
    case 4: {  // the super admin invites a new user phone into the group
      // Not added to phones_ either: it joins as a plain user, and the next step must be signed by
      // the super admin at phones_.back().
      const Key phone = chain::testing::p256_key();
      const Key& inviter = phones_.back();
      last_kind_ = "phonenroll1";
      // The new phone signs the command, and the inviter signs the invitation inside it. The
      // invitation's dates come from window_, while the command itself is still dated TS.
      return chain::make_command(
          "phonenroll1",
          std::vector<std::string>{DEPLOYMENT, cmd_id, hex64_of("invite" + cmd_id), inviter.fp,
                                   groups_.back(), "user", window_.issued, window_.expires, phone.pub,
                                   base_seq, head.hash, TS},
          {{"sig", phone.pkey.get()}, {"phoneinv1_sig", inviter.pkey.get()}});
    }
    default:
      return perm(phones_.back(), "server.set_bound", {servers_.back(), "1"});
  }
}

CommandSource::InviteWindow CommandSource::current_invites() {
  const auto now = std::chrono::system_clock::now();
  return {chain::format_timestamp(now - std::chrono::hours(1)),
          chain::format_timestamp(now + std::chrono::hours(24))};
}

// "s3" exists only after the third command of a fresh CommandSource. Consecutive numbers flip the
// value: 7 sends "0" and 8 sends "1".
Command set_bound(const Head& head, int n) {
  const Key& root = pair_keys().root;
  const std::vector<std::string> v = {DEPLOYMENT, "bound-" + std::to_string(n), root.fp,
                                      "server.set_bound", std::to_string(head.seq), head.hash,
                                      TS, "s3", n % 2 == 0 ? "1" : "0"};
  return chain::make_command("permv1", v, {{"sig", root.pkey.get()}});
}

// The standby role is built from the store and signer before it, so the order of the members
// matters. It is also destroyed before them.
ChainPair::ChainPair(const std::filesystem::path& dir)
    : active_(std::make_unique<PermStore>(dir / "active.db")),
      standby_store_(std::make_unique<PermStore>(dir / "standby.db")),
      active_signer_(signer_of(pair_keys().active)),
      standby_signer_(signer_of(pair_keys().standby)),
      standby_(std::make_unique<StandbyCA>(*standby_store_, standby_signer_, pair_keys().root.fp)) {}

void ChainPair::genesis() {
  const DecodedObject ctl1 = genesis_ctl1();
  initialize_genesis(*active_, ctl1, root_sign(ctl1), active_signer_, *standby_, RECEIVED,
                     pair_keys().root.fp);
}

// Needs genesis() first, since the state is dereferenced directly. State and head are read before
// anything is written, so the record and the receipt both describe the chain as it was before this
// command.
StoredReceipt ChainPair::commit(const Command& command) {
  const StoreState state = *active_->state();
  const Head head = active_->head();
  const chain::CheckResult checked =
      chain::check_command(active_->table(), command, head, RECEIVED);
  // A refused command stops here, before anything is signed or stored.
  if (!checked.accepted()) throw std::runtime_error("active check refused: " + checked.refusal);
  const DecodedObject profile = active_->profile();
  const DecodedObject record = make_record(profile, head, command, *checked.table);
  const Bytes record_sig = active_signer_.sign(record.canonical());
  // Stored before the standby is asked, so the active side already holds the signed record when
  // the standby acknowledges it. If a later step throws, nothing here removes the entry.
  active_->begin_inflight(command.cmd_id(), command.hash(), static_cast<std::int64_t>(head.seq),
                          head.hash, record.canonical(), record_sig, command.canonical(),
                          command.signatures(), *checked.table, RECEIVED);
  const AckObject ack =
      standby_->ack(record, record_sig, command.canonical(), command.signatures());
  // The ACK is checked against this record and command before it is stored with them.
  verify_ack(profile, record, command.obj(), ack);
  const DecodedObject receipt = make_receipt(state, record);
  // The table from the check is the one used in the record, the write-ahead and this commit, so
  // all three describe the same result.
  return active_->commit_command(record, record_sig, command.obj(), command.signatures(),
                                 ack.object(), ack.sig(), receipt,
                                 active_signer_.sign(receipt.canonical()), *checked.table);
}

// Does nothing if the chain already holds `records` or more.
void ChainPair::grow_lean(CommandSource& source, std::int64_t records) {
  for (std::int64_t seq = static_cast<std::int64_t>(active_->head().seq); seq < records; ++seq) {
    // Read again on each pass, because the commit before it moved the head.
    const Head head = active_->head();
    // With the head at 1 after genesis, sequence numbers 1 to 6 take one full cycle from `source`,
    // and 7 onwards use set_bound. The source must be fresh, or its server would not be the s3
    // that set_bound names.
    commit(seq < 7 ? source.next(head) : set_bound(head, static_cast<int>(seq)));
  }
}

}  // namespace ca_service::chain::testing
