// Chain-segment checks, the replay from genesis, the manifest and the whole snapshot
// verification. Every step refuses with its own ChainError message, in a fixed order.

#include "ca_service/chain/snapshot/snapshot.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain {

namespace {

const std::string ZERO_PROFILE_HASH(64, '0');

// (generation, epoch) compared as integers; the canonical decimal texts have no leading zeros,
// so the shorter text is the smaller number.
bool decimal_less(std::string_view a, std::string_view b) {
  // Example: "9" is below "10" by length, although a plain text comparison would put "10" first.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
// The epoch counts only between equal generations, so (1, 9) is below (2, 1).
bool key_less(const ProfileKey& a, const ProfileKey& b) {
  if (a.first != b.first) return decimal_less(a.first, b.first);
  return decimal_less(a.second, b.second);
}

// The fingerprint of the P-256 key a profile field holds, or empty text for none.
std::string key_fp(std::string_view pub_hex) {
  // A field that holds no usable key is an ordinary case, such as a profile without a standby. The
  // ValueError therefore becomes empty text, which callers must not mistake for a match.
  try {
    return fingerprint_hex(pub_hex);
  } catch (const ValueError&) {
    return {};
  }
}

// Folds both ways of failing into false: an error code from the verification and a ValueError from
// malformed input. Callers can then throw their own message.
bool signed_by(std::string_view pub_hex, std::string_view signer_fp, ByteView data, ByteView sig) {
  try {
    return !verify_with_identity(hex_decode(pub_hex), data, sig, signer_fp);
  } catch (const ValueError&) {
    return false;
  }
}

ProfileKey key_of(const DecodedObject& object) {
  return {object.get("pair_generation"), object.get("epoch")};
}

}  // namespace

// Digests are laid out in pairs: record 1, ACK 1, record 2, ACK 2, so two records give four
// digests. SnapshotVerifier::add_chain feeds its running hash in the same order, and the two must
// stay in step.
std::string evidence_hash(std::span<const StoredRecord> records, std::span<const StoredAck> acks) {
  if (records.size() != acks.size()) throw ChainError("evidence needs one ACK per record");
  std::vector<Bytes> digests;
  digests.reserve(records.size() * 2);
  for (std::size_t i = 0; i < records.size(); ++i) {
    digests.push_back(hex_decode(records[i].hash()));
    digests.push_back(hex_decode(acks[i].object.hash()));
  }
  return hash_concat(digests);
}

namespace {

// One chain entry against its historical profile and the record before it (absent for the
// first): the checks of verify_segment's loop, in its order.
void check_chain_entry(const StoredRecord& entry, const StoredCommand& command,
                       const StoredAck& ack, const DecodedObject* prev,
                       const ProfileLookupFn& profiles) {
  const DecodedObject& record = entry.object;
  // The tag is tested before any field is used, as the names read below belong to a permrec1.
  if (record.tag() != "permrec1") throw ChainError("record does not match its historical profile");
  const DecodedObject profile = profiles(record.get("pair_generation"), record.get("epoch"));
  for (const char* name : {"deployment_id", "pair_generation", "epoch", "active_ca_id"}) {
    if (record.get(name) != profile.get(name)) {
      throw ChainError("record does not match its historical profile");
    }
  }
  // The record names its signer only by fingerprint. This ties that name to the key in the
  // profile, which is the key used for the signature check below.
  if (record.get("active_record_fp") != key_fp(profile.get("active_record_pub"))) {
    throw ChainError("record does not match its historical profile");
  }
  // Without a predecessor no link is checked at all, so whoever passes null has to anchor the
  // first record in some other way.
  if (prev != nullptr) {
    // The hash fixes which record came before, and the seq must be exactly one higher: after "41"
    // only "42" is accepted.
    if (record.get("prev_hash") != prev->hash() ||
        record.get("seq") != next_seq_text(std::stoull(prev->get("seq")))) {
      throw ChainError("record does not link to the previous hash");
    }
    // Equal keys pass, since many records may share one profile. Only a step back is refused.
    if (key_less(key_of(record), key_of(*prev))) throw ChainError("generation/epoch decreased");
  }
  try {
    if (const auto code = verify_with_identity(hex_decode(profile.get("active_record_pub")),
                                               record.canonical(), entry.sig,
                                               record.get("active_record_fp"))) {
      throw ChainError("record signature: " + *code);
    }
  } catch (const ChainError&) {
    // The ChainError thrown inside the try leaves with its message unchanged. This handler stands
    // first so that the broader one below cannot replace it.
    throw;
  } catch (const ValueError&) {
    // A key or signature that cannot be decoded is reported in the same form as one that fails to
    // verify.
    throw ChainError("record signature: bad_signature");
  }
  // The signed record holds only the command's hash, so this comparison is what ties the full
  // command to it.
  if (command.object.hash() != record.get("cmd_hash")) {
    throw ChainError("command hash does not match the record");
  }
  try {
    // AckError is turned into a ChainError with a prefix, so callers of the chain checks see the
    // refusal in one exception type.
    verify_ack(profile, record, command.object, AckObject(ack.object, ack.sig));
  } catch (const AckError& e) {
    throw ChainError(std::string("ACK: ") + e.what());
  }
}

// The table replayed from genesis one record at a time: the first record must be the genesis
// the first command (its `ctl1`) yields under the pinned root, every later command must pass
// the command check on the table so far with its record's exact state hash.
class TableReplay {
 public:
  // The pinned root fingerprint is copied, so the replay does not depend on the caller's text
  // staying alive.
  explicit TableReplay(std::string pinned_root_fp) : pinned_root_fp_(std::move(pinned_root_fp)) {}

  // Records must arrive in chain order, because each command is judged on the table and head left
  // by the one before. An empty table_ marks the first call, which goes to start.
  void apply(const StoredRecord& record, const StoredCommand& command) {
    if (!table_) {
      start(record, command);
      return;
    }
    const std::string& seq = record.get("seq");
    std::map<std::string, SignatureInput, std::less<>> sigs;
    for (const auto& [name, bytes] : command.signatures) sigs.emplace(name, bytes);
    const Command parsed = parse_command(command.canonical(), sigs);
    // The check is given the record's received_at and not the present time, so the command is
    // judged by the time the record states.
    CheckResult result = check_command(*table_, parsed, head_, record.get("received_at"));
    if (!result.accepted()) throw ChainError("record " + seq + ": " + result.refusal);
    // Compared before anything is stored, so a mismatch leaves table_ and head_ at the previous
    // record.
    if (result.table->state_hash() != record.get("state_hash")) {
      throw ChainError("record " + seq + ": state_hash mismatch");
    }
    table_ = std::move(*result.table);
    // The head moves together with the table. The next check_command receives both and they must
    // describe the same point in the chain.
    head_ = Head{std::stoull(seq), record.hash()};
  }

  // Only after a first apply.
  const Table& table() const { return *table_; }
  // Call this last. It moves the table's contents out but leaves table_ engaged, so a later apply
  // would not start again from genesis.
  Table take() { return std::move(*table_); }

 private:
  // Rebuilds the whole genesis record from the ctl1 and compares hashes, so a difference in any
  // hashed field is caught by one test. received_at is taken from the stored record and handed to
  // the builder.
  void start(const StoredRecord& record, const StoredCommand& command) {
    const auto sig = command.signatures.find("sig");
    // A command without a "sig" entry passes empty bytes on, leaving the decision to
    // build_genesis_parts.
    const GenesisParts genesis = build_genesis_parts(
        command.object, sig != command.signatures.end() ? sig->second : Bytes{},
        record.get("received_at"), pinned_root_fp_);
    if (genesis.record.hash() != record.hash()) {
      throw ChainError("genesis record does not match the ctl1");
    }
    if (genesis.table.state_hash() != record.get("state_hash")) {
      throw ChainError("genesis state_hash mismatch");
    }
    table_ = genesis.table;
    // Genesis is record 1, so the next command is checked against a head at seq 1.
    head_ = Head{1, record.hash()};
  }

  const std::string pinned_root_fp_;
  // Empty until start succeeds; a genesis that is refused leaves it empty.
  std::optional<Table> table_;
  Head head_{0, ""};
};

}  // namespace

// Checks a run of entries against their profiles and each other. The first record's prev_hash is
// not tested, so the caller must compare it with a head it already knows. An empty run passes, and
// the commands are not replayed here.
void verify_segment(std::span<const StoredRecord> records, std::span<const StoredCommand> commands,
                    std::span<const StoredAck> acks, const ProfileLookupFn& profiles) {
  if (records.size() != commands.size() || records.size() != acks.size()) {
    throw ChainError("records, commands and acks must have equal length");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    check_chain_entry(records[i], commands[i], acks[i], i > 0 ? &records[i - 1].object : nullptr,
                      profiles);
  }
}

// Returns the final table and the state hash after each record, so element 0 belongs to genesis.
// ACKs and record signatures are not looked at here; verify_segment covers those.
std::pair<Table, std::vector<std::string>> replay_table(std::span<const StoredRecord> records,
                                                        std::span<const StoredCommand> commands,
                                                        std::string_view pinned_root_fp) {
  // The table can only be built from genesis, so an empty range has no result and is refused.
  if (records.empty() || commands.size() != records.size()) {
    throw ChainError("replay needs genesis and one command per record");
  }
  TableReplay replay{std::string(pinned_root_fp)};
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    replay.apply(records[i], commands[i]);
    hashes.push_back(replay.table().state_hash());
  }
  return {replay.take(), std::move(hashes)};
}

// All parameters are text views, so two swapped arguments would still compile. Check the order at
// each call.
DecodedObject manifest_object(std::string_view deployment_id, std::string_view replacement_id,
                              std::string_view seq, std::string_view hash,
                              std::string_view state_hash, std::string_view evidence_hash,
                              std::string_view control_log_hash, std::string_view pending_cmd_hash,
                              std::string_view pending_received_at) {
  // The position in this list decides which field a value lands in, so the order has to follow the
  // field order of manifest1.
  const std::vector<std::string> values = {
      std::string(deployment_id),    std::string(replacement_id), std::string(seq),
      std::string(hash),             std::string(state_hash),     std::string(evidence_hash),
      std::string(control_log_hash), std::string(pending_cmd_hash),
      std::string(pending_received_at)};
  // Encoding and then decoding gives an object whose fields and canonical bytes come from the same
  // path a receiver uses.
  return decode(encode("manifest1", values));
}

namespace {

// The prepare alone: its kind, the pinned root, this CA's key.
void check_prepare_names_this_ca(const DecodedObject& prepare, std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex) {
  // Tag and kind are tested first, because the fields read below belong to a replace.prepare.
  if (prepare.tag() != "ctl1" || prepare.kind() != "replace.prepare") {
    throw ChainError("prepare is not a replace.prepare");
  }
  // This compares only the fingerprint the prepare claims. That the root really signed it is shown
  // afterwards in authenticate_prepare.
  if (prepare.get("root_fp") != pinned_root_fp) {
    throw ChainError("prepare is not signed by the pinned root");
  }
  // The keys are compared as hex text, so both sides must use the same letter case.
  if (prepare.get("new_record_pub") != new_record_pub_hex) {
    throw ChainError("prepare does not name this CA's key");
  }
}

// The manifest belongs to the prepare's deployment and replacement, and the prepare names this
// manifest.
DecodedObject check_manifest_named_by_prepare(ByteView manifest_bytes, const DecodedObject& prepare) {
  DecodedObject manifest = decode(manifest_bytes);
  if (manifest.tag() != "manifest1") throw ChainError("manifest is not manifest1");
  if (manifest.get("deployment_id") != prepare.get("deployment_id")) {
    throw ChainError("manifest deployment mismatch");
  }
  if (manifest.get("replacement_id") != prepare.get("replacement_id")) {
    throw ChainError("manifest replacement mismatch");
  }
  // The prepare is signed by the root and holds this hash, so the match extends that signature to
  // every field of the manifest. The later checks rely on it when they take the manifest's values
  // as the reference.
  if (manifest.hash() != prepare.get("manifest_hash")) throw ChainError("manifest_hash mismatch");
  return manifest;
}

// The log starts with the genesis of the pinned root, whose key is the one that signed the
// prepare. Returns the genesis object.
DecodedObject check_genesis_of_pinned_root(const ControlLogExport& first,
                                           std::string_view root_pub,
                                           std::string_view pinned_root_fp) {
  // The entry's kind is a label beside the object, so the decoded object's own tag and kind are
  // tested as well.
  if (first.kind != "ctl1") throw ChainError("control log must start with the genesis ctl1");
  DecodedObject genesis = decode(first.canonical);
  if (genesis.tag() != "ctl1" || genesis.kind() != "genesis") {
    throw ChainError("first control object is not the genesis ctl1");
  }
  if (genesis.get("root_fp") != pinned_root_fp) throw ChainError("genesis root is not the pinned root");
  const std::string& genesis_root = genesis.get("root_pubkey_hex");
  // The fingerprint field alone is only a claim. Here the key carried in the genesis is itself
  // fingerprinted and compared with the pin.
  if (key_fp(genesis_root) != pinned_root_fp) {
    throw ChainError("genesis root key does not match its fingerprint");
  }
  // root_pub was recovered from the prepare's signature, so a difference is reported as a fault of
  // the prepare and not of the genesis.
  if (genesis_root != root_pub) throw ChainError("prepare root signature is bad");
  if (!signed_by(genesis_root, pinned_root_fp, genesis.canonical(), first.sig)) {
    throw ChainError("genesis root signature is bad");
  }
  return genesis;
}

// The walk of the control log: the profiles derived so far, the current one, and the digests
// that make up the log's hash.
struct ControlLogWalk {
  // A reference into the verifier's State, as are root_pub and the fingerprint view below. The
  // walk must therefore not outlive that State, and the State must stay at its address.
  VerifiedSnapshot& out;
  const std::string& root_pub;
  std::string_view pinned_root_fp;
  // The newest derived profile; the next activation or commit must name its hash as predecessor.
  DecodedObject current;
  // One digest for each log entry, in log order. end_control_log hashes them together, so leaving
  // one out or reordering them changes control_log_hash.
  std::vector<Bytes> digests;
  // Set by each ctl1 and left alone by nonces and replies, so several replies may answer the same
  // ctl1.
  std::string last_ctl1_hash;
  std::string last_ctl1_kind;
};

// The genesis profile is the first derived profile: generation 1, epoch 1, no predecessor.
DecodedObject genesis_profile(const DecodedObject& genesis, VerifiedSnapshot& out) {
  DecodedObject current = profile_from_ctl1(genesis, genesis.get("deployment_id"));
  // The values are tested on the derived profile and not on the ctl1, so the check covers exactly
  // what is stored as the start of the history.
  if (current.get("pair_generation") != "1" || current.get("epoch") != "1" ||
      current.get("prev_profile_hash") != ZERO_PROFILE_HASH) {
    throw ChainError("genesis profile is not generation 1 epoch 1");
  }
  out.profiles.emplace(key_of(current), current);
  // Kept under the same key as the profile, so the ctl1 that made a profile can be found from its
  // generation and epoch.
  out.profile_ctl1_hashes.emplace(key_of(current), genesis.hash());
  return current;
}

// A nonce entry holds the 32 bytes of a consumed nonce; the log hash covers their digest.
void walk_nonce(ControlLogWalk& walk, const ControlLogExport& entry) {
  Bytes nonce;
  // Text that is not hex leaves the nonce empty, and the length test below then refuses it with
  // the same message as a wrong length.
  try {
    nonce = hex_decode(entry.nonce);
  } catch (const ValueError&) {
  }
  if (nonce.size() != 32) throw ChainError("nonce entry is not 32 bytes");
  walk.digests.push_back(ossl::sha256(nonce));
}

// What a reply says about itself: the ctl1 it answers, the profile it speaks for, the key that
// signed it and the roles of that profile the signer may hold. A `ctlr1` answers any step and
// comes from either CA of its profile; a commit is answered by the survivor (`ctlcst1`, the
// active CA of the profile it made) or by the new CA (`ctlcack1`, its standby).
struct ReplyClaims {
  std::string answers;
  std::string profile_hash;
  std::string responder_fp;
  // The two flags say which keys walk_reply may try. Both start as false, so a role has to be
  // granted explicitly.
  bool by_active = false;
  bool by_standby = false;
};

ReplyClaims claims_of(const DecodedObject& reply, std::string_view last_ctl1_kind) {
  // The two commit answers count only while the latest ctl1 is a replace.commit. After any other
  // kind they fall through to the refusal at the end.
  const bool answers_commit = last_ctl1_kind == "replace.commit";
  if (reply.tag() == "ctlr1") {
    return {reply.get("object_hash"), reply.get("profile_hash"), reply.get("responder_record_fp"),
            true, true};
  }
  if (reply.tag() == "ctlcst1" && answers_commit) {
    return {reply.get("commit_hash"), reply.get("profile_hash"), reply.get("survivor_record_fp"),
            true, false};
  }
  if (reply.tag() == "ctlcack1" && answers_commit) {
    return {reply.get("commit_hash"), reply.get("profile_hash"), reply.get("new_record_fp"), false,
            true};
  }
  throw ChainError("reply does not name the preceding ctl1");
}

// A reply answers the ctl1 before it, names exactly one derived profile, and is signed by a CA
// of that profile in a role it may answer from.
void walk_reply(ControlLogWalk& walk, const ControlLogExport& entry) {
  const DecodedObject reply = decode(entry.canonical);
  const ReplyClaims claims = claims_of(reply, walk.last_ctl1_kind);
  if (claims.answers != walk.last_ctl1_hash) {
    throw ChainError("reply does not name the preceding ctl1");
  }
  // Points into the profiles map, which this function does not change, so it stays valid until the
  // end.
  const DecodedObject* named = nullptr;
  int matches = 0;
  for (const auto& [key, profile] : walk.out.profiles) {
    // The map is keyed by generation and epoch while the reply names a hash, so each derived
    // profile has to be compared.
    if (profile.hash() == claims.profile_hash) {
      named = &profile;
      ++matches;
    }
  }
  // Also guards the pointer: with no match `named` would still be null when it is used below.
  if (matches != 1) throw ChainError("reply names an unknown profile");
  const std::string& responder = claims.responder_fp;
  std::string pub;
  // The active key is tried first, but only for a reply allowed to come from the active side. A
  // ctlcack1 goes straight to the standby branch.
  if (claims.by_active && responder == key_fp(named->get("active_record_pub"))) {
    pub = named->get("active_record_pub");
  } else if (const std::string standby = key_fp(named->get("standby_record_pub"));
             claims.by_standby && !standby.empty() && responder == standby) {
    pub = named->get("standby_record_pub");
  } else {
    throw ChainError("reply responder is not in its profile");
  }
  // The key comes from the derived profile and not from the reply, so a reply cannot bring its own
  // key.
  if (!signed_by(pub, responder, reply.canonical(), entry.sig)) {
    throw ChainError("reply signature is bad");
  }
  // Added only after all checks have passed. The digest covers the reply object, not its
  // signature.
  walk.digests.push_back(hex_decode(reply.hash()));
}

// Every ctl1 after the genesis is signed by the root; an activation and a replacement's commit
// each make the next profile, which must follow the current one.
void walk_ctl1(ControlLogWalk& walk, const ControlLogExport& entry, bool is_genesis) {
  if (entry.kind != "ctl1") throw ChainError("bad control log kind");
  const DecodedObject object = decode(entry.canonical);
  if (object.tag() != "ctl1") throw ChainError("control object is not ctl1");
  // The genesis was already checked and its profile stored before the walk began, so for it only
  // the bookkeeping at the end is left to do.
  if (!is_genesis) {
    if (!signed_by(walk.root_pub, walk.pinned_root_fp, object.canonical(), entry.sig)) {
      throw ChainError("control object root signature is bad");
    }
    const std::string& kind = *object.kind();
    if (kind == "activate" || kind == "replace.commit") {
      DecodedObject made = profile_from_ctl1(object, object.get("deployment_id"));
      // Naming the current profile's hash keeps the history a single line: a commit built on an
      // older profile is refused even if the root signed it.
      if (made.get("prev_profile_hash") != walk.current.hash()) {
        throw ChainError("profile history does not follow prev_profile_hash");
      }
      const ProfileKey key = key_of(made);
      // A plain emplace would silently keep the old profile under an existing key, so the
      // duplicate is refused explicitly.
      if (walk.out.profiles.contains(key)) throw ChainError("duplicate profile in history");
      walk.out.profiles.emplace(key, made);
      walk.out.profile_ctl1_hashes.emplace(key, object.hash());
      // Done last, since `made` is copied into the map before it is moved here.
      walk.current = std::move(made);
    } else if (kind != "replace.begin" && kind != "replace.prepare" && kind != "replace.abort") {
      // Begin, prepare and abort leave the profile as it is; any other kind ends here, including a
      // second genesis in the log.
      throw ChainError("unsupported profile-making kind");
    }
  }
  walk.last_ctl1_hash = object.hash();
  walk.last_ctl1_kind = object.kind().value_or("");
  walk.digests.push_back(hex_decode(walk.last_ctl1_hash));
}

// The bundle's profile history is exactly the derived one, byte for byte.
void check_profile_history(std::span<const ProfileExport> history, const VerifiedSnapshot& out) {
  std::set<ProfileKey> history_keys;
  for (const ProfileExport& p : history) history_keys.insert(p.key);
  // A key listed twice shrinks the set, so the first comparison catches duplicates. The sizes are
  // compared before std::equal because it is given no end for the second range. The element
  // comparison relies on both containers iterating in the same key order.
  if (history_keys.size() != history.size() || history_keys.size() != out.profiles.size() ||
      !std::equal(history_keys.begin(), history_keys.end(), out.profiles.begin(),
                  [](const ProfileKey& k, const auto& entry) { return k == entry.first; })) {
    throw ChainError("profile history is not exactly the derived profiles");
  }
  for (const ProfileExport& p : history) {
    // at() finds every key here, as the key sets have just been shown to be equal.
    if (p.canonical != out.profiles.at(p.key).canonical()) {
      throw ChainError("history profile does not match its control object");
    }
  }
}

// The replayed state, the evidence and the head are the manifest's.
void check_head_is_manifests(const DecodedObject& manifest, const Table& table,
                             const DecodedObject& last, std::string_view evidence) {
  // The manifest's state hash is compared with the replayed table and then with the last record,
  // so a difference is reported for the side it was found on.
  if (table.state_hash() != manifest.get("state_hash")) throw ChainError("replayed state_hash mismatch");
  if (last.get("state_hash") != manifest.get("state_hash")) {
    throw ChainError("last record state_hash mismatch");
  }
  if (evidence != manifest.get("evidence_hash")) throw ChainError("evidence_hash mismatch");
  // The seq comparison also catches a chain that stops early: with a manifest head of 10, a last
  // record at 9 is refused.
  if (manifest.get("seq") != last.get("seq") || manifest.get("hash") != last.hash()) {
    throw ChainError("manifest head mismatch");
  }
}

// The command in flight is the manifest's, and its bytes are the command it names.
void check_pending_is_manifests(const std::optional<PendingExport>& pending,
                                const DecodedObject& manifest) {
  if (pending) {
    // The hash and the time of receipt are both compared, because the manifest fixes both.
    if (pending->cmd_hash != manifest.get("pending_cmd_hash") ||
        pending->received_at != manifest.get("pending_received_at")) {
      throw ChainError("pending fields mismatch");
    }
    // Matching the named hash does not yet cover the bytes, so they are hashed here as well.
    if (object_hash(pending->canonical) != pending->cmd_hash) {
      throw ChainError("pending command bytes do not match its cmd_hash");
    }
  } else if (!manifest.get("pending_cmd_hash").empty() ||
             !manifest.get("pending_received_at").empty()) {
    throw ChainError("manifest has pending fields but no P");
  }
}

// The manifest's head seq, which a canonical manifest holds as a decimal.
std::int64_t manifest_seq(const DecodedObject& manifest) {
  const std::string& text = manifest.get("seq");
  std::int64_t seq = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  // Rejects overflow, trailing characters and values below 1, since a chain holds at least its
  // genesis record.
  if (ec != std::errc() || end != text.data() + text.size() || seq < 1) {
    throw ChainError("manifest head mismatch");
  }
  return seq;
}

}  // namespace

// Returns the root's public key as hex. The caller holds only the root's fingerprint, so the key
// is recovered from the prepare's signature and then serves for the root signatures in the control
// log.
std::string authenticate_prepare(const DecodedObject& prepare, ByteView prepare_sig,
                                 std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex) {
  check_prepare_names_this_ca(prepare, pinned_root_fp, new_record_pub_hex);
  const std::optional<Bytes> root =
      recover_p256_signer(prepare.canonical(), prepare_sig, pinned_root_fp);
  // No value means that no key with the pinned fingerprint fits this signature.
  if (!root) throw ChainError("prepare root signature is bad");
  return hex_encode(*root);
}

struct SnapshotVerifier::State {
  // Members are initialised in the order they are declared, and the checks depend on it: the
  // prepare is authenticated first, then the manifest is compared with it, then chain_length is
  // read from that manifest. Reordering the declarations would change this. A failed check throws,
  // so no verifier comes into being.
  State(ByteView manifest_bytes, const DecodedObject& prepare, ByteView prepare_sig,
        std::string_view pinned_root_fp, std::string_view new_record_pub_hex)
      : pinned_root_fp(pinned_root_fp),
        root_pub(authenticate_prepare(prepare, prepare_sig, pinned_root_fp, new_record_pub_hex)),
        out{Table{}, check_manifest_named_by_prepare(manifest_bytes, prepare), {}, {}},
        chain_length(manifest_seq(out.manifest)),
        replay(std::string(pinned_root_fp)) {}

  // An owned copy, because the walk keeps a view of it across calls.
  const std::string pinned_root_fp;
  const std::string root_pub;
  // Filled step by step: the manifest at construction, the profiles during the log walk and the
  // table in finish.
  VerifiedSnapshot out;
  const std::int64_t chain_length;
  std::optional<ControlLogWalk> walk;  // from the genesis entry on
  // Separates the two phases: no log entry is accepted once it is set, and no chain record before.
  bool log_complete = false;
  TableReplay replay;
  // Running hash over record and ACK digests, so the chain can arrive in pieces without being
  // kept.
  ossl::Sha256 evidence;
  // A copy, since the spans passed to add_chain belong to the caller and may be gone by the next
  // call.
  std::optional<DecodedObject> last_record;
  std::int64_t records = 0;
};

SnapshotVerifier::SnapshotVerifier(ByteView manifest, const DecodedObject& prepare,
                                   ByteView prepare_sig, std::string_view pinned_root_fp,
                                   std::string_view new_record_pub_hex)
    : state_(std::make_unique<State>(manifest, prepare, prepare_sig, pinned_root_fp,
                                     new_record_pub_hex)) {}

// Defaulted here, where State is complete; destroying a unique_ptr needs the full type.
SnapshotVerifier::~SnapshotVerifier() = default;
// Moving hands over the pointer only. The State keeps its address, so the references held by its
// walk stay valid. The verifier moved from has no State and must not be queried.
SnapshotVerifier::SnapshotVerifier(SnapshotVerifier&&) noexcept = default;
SnapshotVerifier& SnapshotVerifier::operator=(SnapshotVerifier&&) noexcept = default;

const DecodedObject& SnapshotVerifier::manifest() const { return state_->out.manifest; }
std::int64_t SnapshotVerifier::chain_length() const { return state_->chain_length; }
std::int64_t SnapshotVerifier::records_verified() const { return state_->records; }

// May be called repeatedly with consecutive pieces of the log, as the walk carries on between
// calls. The first entry overall must be the genesis. If an entry is refused, the ones before it
// stay applied.
void SnapshotVerifier::add_control_log(std::span<const ControlLogExport> entries) {
  State& st = *state_;
  if (st.log_complete) throw ChainError("control log entry after the end of the log");
  for (const ControlLogExport& entry : entries) {
    if (!st.walk) {
      const DecodedObject genesis =
          check_genesis_of_pinned_root(entry, st.root_pub, st.pinned_root_fp);
      // genesis_profile also stores the first profile in st.out, so the history already has its
      // starting point when the walk begins.
      st.walk.emplace(ControlLogWalk{st.out, st.root_pub, st.pinned_root_fp,
                                     genesis_profile(genesis, st.out), {}, {}, {}});
      // The genesis goes through walk_ctl1 too, so that its hash enters the digests and the first
      // reply has a ctl1 to name.
      walk_ctl1(*st.walk, entry, true);
    } else if (entry.kind == "nonce") {
      walk_nonce(*st.walk, entry);
    } else if (entry.kind == "reply") {
      walk_reply(*st.walk, entry);
    } else {
      walk_ctl1(*st.walk, entry, false);
    }
  }
}

// Closes the log by comparing what was derived from it with the exported history, the manifest's
// log hash and the pending command.
void SnapshotVerifier::end_control_log(std::span<const ProfileExport> profiles,
                                       const std::optional<PendingExport>& pending) {
  State& st = *state_;
  if (!st.walk) throw ChainError("control log must start with the genesis ctl1");
  check_profile_history(profiles, st.out);
  if (hash_concat(st.walk->digests) != st.out.manifest.get("control_log_hash")) {
    throw ChainError("control_log_hash mismatch");
  }
  check_pending_is_manifests(pending, st.out.manifest);
  // Set only after every comparison has passed, so a refused log cannot open the way for chain
  // records.
  st.log_complete = true;
}

// May be called several times with consecutive segments. It needs the finished log, because the
// records are checked against the profiles derived from it.
void SnapshotVerifier::add_chain(std::span<const StoredRecord> records,
                                 std::span<const StoredCommand> commands,
                                 std::span<const StoredAck> acks) {
  State& st = *state_;
  if (!st.log_complete) throw ChainError("chain record before the end of the control log");
  if (records.size() != commands.size() || records.size() != acks.size()) {
    throw ChainError("snapshot segment length mismatch");
  }
  // Records past the manifest's head are refused before any of them is checked.
  if (static_cast<std::int64_t>(records.size()) > st.chain_length - st.records) {
    throw ChainError("manifest head mismatch");
  }
  // The lookup sees only the profiles derived from the root-signed log, so a record cannot refer
  // to a profile that merely came with the bundle.
  const ProfileLookupFn profiles = [&](std::string_view generation,
                                       std::string_view epoch) -> DecodedObject {
    const auto found = st.out.profiles.find(ProfileKey{std::string(generation), std::string(epoch)});
    if (found == st.out.profiles.end()) {
      throw ChainError("record names a profile outside the history");
    }
    return found->second;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    // last_record carries over between calls, so the first record of a later segment is still
    // linked to the end of the one before. It is empty only for the first record, which the replay
    // compares with the rebuilt genesis.
    check_chain_entry(records[i], commands[i], acks[i],
                      st.last_record ? &*st.last_record : nullptr, profiles);
    st.replay.apply(records[i], commands[i]);
    // Record first, then its ACK, the same order as in evidence_hash.
    st.evidence.feed(hex_decode(records[i].hash()));
    st.evidence.feed(hex_decode(acks[i].object.hash()));
    st.last_record = records[i].object;
    ++st.records;
  }
}

VerifiedSnapshot SnapshotVerifier::finish() {
  State& st = *state_;
  if (!st.log_complete) throw ChainError("control log must start with the genesis ctl1");
  // Refusing an empty chain here also ensures that the replay holds a table when it is read below.
  if (!st.last_record) throw ChainError("replay needs genesis and one command per record");
  // The table is read here and moved out only afterwards. The record count needs no test of its
  // own, since the head comparison refuses a chain that is too short.
  check_head_is_manifests(st.out.manifest, st.replay.table(), *st.last_record,
                          st.evidence.hex());
  st.out.table = st.replay.take();
  // The result is moved out of the State, so the verifier is spent after this call.
  return std::move(st.out);
}

// Runs the staged verifier over a bundle held in memory: the constructor checks prepare and
// manifest, then come the log, its end, the chain and the head. The verifier refuses log and chain
// calls made out of this order.
VerifiedSnapshot verify_snapshot(const SnapshotBundle& bundle, const DecodedObject& prepare,
                                 ByteView prepare_sig, std::string_view pinned_root_fp,
                                 std::string_view new_record_pub_hex) {
  SnapshotVerifier verifier(bundle.manifest, prepare, prepare_sig, pinned_root_fp,
                            new_record_pub_hex);
  verifier.add_control_log(bundle.control_log);
  verifier.end_control_log(bundle.profiles, bundle.pending);
  verifier.add_chain(bundle.records, bundle.commands, bundle.acks);
  return verifier.finish();
}

}  // namespace ca_service::chain
