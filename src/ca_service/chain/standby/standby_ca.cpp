/*
 * Runs the standby's side of the chain: it checks a record offered by the active CA, commits it
 * with a freshly signed ACK, and returns that ACK. ack takes the lock and sends a genesis to
 * apply_genesis; other records are placed against the stored head and then checked by
 * check_standby_record. A record already at the head is answered from the store, so a repeated
 * request creates no second ACK. Faults found in the request become StandbyRefusal before anything
 * is written, while the ACK is returned only after the store's commit call.
 */
#include "ca_service/chain/standby/standby_ca.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/standby/standby_check.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

// Being noreturn, this ends the caller's path, so the code after a refusal may dereference the
// optional that was just tested.
[[noreturn]] void refuse(std::string code, std::string message) {
  throw StandbyRefusal(std::move(code), std::move(message));
}

// The record's seq; absent when it does not fit 64 bits, which is beyond any stored head.
std::optional<std::uint64_t> record_seq(const DecodedObject& record) {
  const std::string& text = record.get("seq");
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seq;
}

// Leaves stored_record unset, since the ACK belongs to the very record that was offered.
AckObject stored_ack(const StoredAck& ack) { return AckObject(ack.object, ack.sig); }

}  // namespace

std::optional<AckObject> StandbyCA::same_genesis_stored(const StoreState& state,
                                                        ByteView command_canonical) {
  // Only while nothing follows the genesis: once the chain has moved on, the active CA has
  // committed a genesis and asks for no other.
  if (state.head_seq != 1 || state.ca_state != "STANDBY") return std::nullopt;
  // The comparison is on the ctl1 bytes and not on the record, because a resent genesis can differ
  // from the stored record in its intake time while its ctl1 is unchanged.
  const StoredCommand stored_ctl1 = store_.command(1);
  const Bytes& ctl1 = stored_ctl1.canonical();
  if (!std::equal(ctl1.begin(), ctl1.end(), command_canonical.begin(), command_canonical.end())) {
    return std::nullopt;
  }
  const std::optional<StoredAck> stored = store_.ack(1);
  if (!stored) return std::nullopt;
  StoredRecord first = store_.record(1);
  // The ACK's new_hash is that of the stored record, so the caller needs this record and its
  // signature to verify the ACK.
  return AckObject(stored->object, stored->sig,
                   SignedRecord{std::move(first.object), std::move(first.sig)});
}

StandbyCA::StandbyCA(PermStore& store, const RecordSigner& signer, std::string expected_root_fp,
                     std::mutex* lock)
    : store_(store),
      signer_(signer),
      expected_root_fp_(std::move(expected_root_fp)),
      lock_(lock != nullptr ? *lock : own_lock_) {}

AckObject StandbyCA::ack(const DecodedObject& record, ByteView record_sig,
                         ByteView command_canonical, const Signatures& command_sigs) {
  // Held until return, so two callers cannot both read head 7 and both try to commit a record 8.
  const std::lock_guard guard(lock_);
  if (record.tag() != "permrec1") refuse("not_accepting", "standby only accepts permrec1");
  if (record.get("cmd_kind") == "genesis") {
    return apply_genesis(record, record_sig, command_canonical, command_sigs);
  }
  const std::optional<StoreState> state = store_.state();
  if (!state) refuse("not_accepting", "standby has no genesis");
  if (state->ca_state != "STANDBY") refuse("not_accepting", "CA is not in the standby role");
  const std::string own_fp = signer_fingerprint(signer_);
  const DecodedObject profile = store_.profile();
  // verify_ack compares the ACK's fingerprint with the profile's standby key, so an ACK signed by
  // another key would be useless to the active CA.
  if (own_fp != profile_key_fp(profile, "standby_record_pub")) {
    refuse("not_accepting", "standby signer is not in the profile");
  }

  const auto head_seq = static_cast<std::uint64_t>(state->head_seq);
  const std::optional<std::uint64_t> seq = record_seq(record);
  // With the head at 7, seq 7 is answered from the store or refused as a conflict, 8 goes on to
  // the check, 9 and above is "behind", and 6 or less is a conflict. An absent seq equals no
  // number and falls through to the next test.
  if (seq == head_seq) {
    if (record.hash() != state->head_hash) refuse("conflict", "different record at our head");
    const std::optional<StoredAck> stored = store_.ack(state->head_seq);
    if (!stored) refuse("conflict", "our head has no stored ACK");
    return stored_ack(*stored);
  }
  // The absent case must be caught here, because the next line dereferences seq.
  if (!seq || *seq > head_seq + 1) refuse("behind", "standby is behind by more than one record");
  if (*seq < head_seq) refuse("conflict", "record is behind our head");

  // The result is the standby's own computation of the next table, and this is what gets stored.
  const Table table =
      check_standby_record(profile, store_.table(), Head{head_seq, state->head_hash},
                           record, record_sig, command_canonical, command_sigs);
  // The ACK is signed before the commit because it is stored in the same commit as the record. If
  // the commit throws, the ACK is never returned.
  AckObject ack = build_ack(record, profile.get("standby_ca_id"), own_fp, signer_);
  const DecodedObject command = decode(command_canonical);
  store_.commit_standby(record, record_sig, command, command_sigs, ack.object(), ack.sig(), table);
  return ack;
}

// Relies on ack to hold the lock, and on an empty store for a new genesis. With a chain already
// present it either repeats a stored answer or refuses.
AckObject StandbyCA::apply_genesis(const DecodedObject& record, ByteView record_sig,
                                   ByteView command_canonical, const Signatures& command_sigs) {
  if (const std::optional<StoreState> state = store_.state()) {
    if (state->head_seq == 1 && state->head_hash == record.hash() &&
        store_.record(1).canonical() == record.canonical()) {
      // If seq 1 has no stored ACK, control falls through. same_genesis_stored then finds none
      // either, and the request ends as a conflict.
      if (const std::optional<StoredAck> stored = store_.ack(1)) return stored_ack(*stored);
    }
    if (std::optional<AckObject> earlier = same_genesis_stored(*state, command_canonical)) {
      return std::move(*earlier);
    }
    refuse("conflict", "standby already has different genesis");
  }

  std::optional<DecodedObject> ctl1;
  try {
    // Decoding errors become a refusal, so the active CA gets a "not_accepting" code for a
    // malformed command.
    ctl1 = decode(command_canonical);
  } catch (const std::exception& e) {
    refuse("not_accepting", std::string("genesis command: ") + e.what());
  }
  const auto root_sig = command_sigs.find("sig");
  if (root_sig == command_sigs.end()) refuse("not_accepting", "genesis root signature missing");
  std::optional<GenesisParts> parts;
  try {
    // The intake time comes from the offered record, since the standby cannot derive it. The rest
    // comes from ctl1, its root signature and the pinned root, which is what makes the byte
    // comparison below meaningful.
    parts = build_genesis_parts(*ctl1, root_sig->second, record.get("received_at"),
                                expected_root_fp_);
  } catch (const GenesisError& e) {
    refuse("not_accepting", std::string("genesis: ") + e.what());
  }
  if (parts->record.canonical() != record.canonical()) {
    refuse("conflict", "genesis record bytes differ");
  }
  // No profile is stored yet, so the active key is taken from ctl1, after build_genesis_parts has
  // accepted it.
  if (const auto code = verify_with_identity(hex_decode(ctl1->get("active_record_pub")),
                                                        record.canonical(), record_sig,
                                                        parts->active_record_fp)) {
    refuse("not_accepting", "genesis record signature: " + *code);
  }
  const std::string own_fp = signer_fingerprint(signer_);
  if (own_fp != profile_key_fp(parts->profile, "standby_record_pub")) {
    refuse("not_accepting", "standby signer is not in the profile");
  }

  const std::string& standby_ca_id = parts->profile.get("standby_ca_id");
  AckObject ack = build_ack(record, standby_ca_id, own_fp, signer_);
  // The initialisers are positional. The 1 is head_seq, and the two flags are restart_lock, off,
  // and genesis_done, on.
  const StoreState state{parts->deployment_id, standby_ca_id,        own_fp,
                         parts->pair_generation, parts->epoch,       1,
                         record.hash(),          parts->table.state_hash(), "STANDBY",
                         false,                  true,               parts->profile.hash()};
  // Stores just the root signature; other entries in command_sigs are dropped.
  store_.commit_genesis(record, record_sig, *ctl1, Signatures{{"sig", root_sig->second}},
                        parts->profile, parts->table, state, ack.object(), ack.sig(),
                        std::nullopt);
  return ack;
}

}  // namespace ca_service::chain
