/*
 * Turns a root-signed ctl1 command into the first record of a chain and commits it, but only after
 * the standby has answered. build_genesis_parts checks the command and derives the profile, table
 * and record from it, build_genesis signs that record, and acked_genesis settles which record
 * stands if the standby already holds one. The commit step then checks the ACK, signs a reply and
 * hands everything to the store in one call. The derivation is repeatable: the same ctl1 and
 * received_at give the same record bytes, which the comparison with the standby's copy depends on.
 */
#include "ca_service/chain/control/genesis.h"

#include <exception>
#include <optional>
#include <vector>

#include "ca_service/chain/control/genesis_reply.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/format_error.h"
#include "ca_service/chain/objects/timestamp.h"

namespace ca_service::chain {
namespace {


const std::string ZERO_HASH(64, '0');

// Tests the shape of an uncompressed point: the 0x04 prefix plus 32 bytes each for X and Y, 1 + 32
// + 32 = 65. A 33-byte compressed key is refused.
bool is_p256_point(ByteView raw) { return raw.size() == 65 && raw[0] == 0x04; }

// Values are copied in PAIRPROF_FIELDS order because encode receives them without names. Decoding
// the result yields an object that can be hashed like a received one.
DecodedObject genesis_profile(const DecodedObject& ctl1) {
  std::vector<std::string> values;
  for (const std::string_view name : PAIRPROF_FIELDS) values.push_back(ctl1.get(name));
  return decode(encode("pairprof1", values));
}

// The list is positional, so its order must match the permrec1 layout. Apart from fixed values,
// received_at is the sole input that does not come from ctl1.
DecodedObject first_record(const DecodedObject& ctl1, const Table& table,
                           std::string_view received_at, const std::string& active_fp) {
  const std::vector<std::string> values = {
      ctl1.get("deployment_id"), ctl1.get("pair_generation"), ctl1.get("epoch"),
      "1",                       ZERO_HASH,                   ctl1.get("control_id"),
      "genesis",                 ctl1.hash(),                 table.state_hash(),
      std::string(received_at),  ctl1.get("active_ca_id"),    active_fp};
  return decode(encode("permrec1", values));
}

}  // namespace

// Needs no signer, so it serves both a fresh genesis and the rebuilding of one the standby has
// stored.
GenesisParts build_genesis_parts(const DecodedObject& ctl1, const SignatureInput& ctl1_sig,
                                 std::string_view received_at, std::string_view expected_root_fp) {
  if (ctl1.tag() != "ctl1" || ctl1.kind() != "genesis") {
    throw GenesisError("bad_format", "genesis requires ctl1 kind=genesis");
  }
  // Translated to GenesisError because acked_genesis passes in the standby's received_at and
  // catches just that type around the rebuild.
  try {
    parse_timestamp(received_at);
  } catch (const FormatError& e) {
    throw GenesisError("bad_format", e.what());
  }
  Bytes sig;
  try {
    sig = coerce_signature(ctl1_sig);
  } catch (const ValueError& e) {
    throw GenesisError("bad_format", std::string("genesis signature: ") + e.what());
  }
  const std::string& root_fp = ctl1.get("root_fp");
  // The signature below is checked with a key carried inside ctl1 itself, so it proves nothing
  // about which root signed. This comparison ties the command to the expected root.
  if (root_fp != expected_root_fp) {
    throw GenesisError("identity_mismatch", "genesis root is not the pinned root");
  }
  // An empty result means the signature was accepted; a value is the error code, passed on
  // unchanged.
  if (const auto code = verify_with_identity(hex_decode(ctl1.get("root_pubkey_hex")),
                                                        ctl1.canonical(), sig, root_fp)) {
    throw GenesisError(*code, "genesis root signature: " + *code);
  }
  const Bytes active_pub = hex_decode(ctl1.get("active_record_pub"));
  if (!is_p256_point(active_pub)) {
    throw GenesisError("bad_signature", "profile active key is not a P-256 point");
  }
  std::string active_fp = fingerprint_raw(active_pub);

  DecodedObject profile = genesis_profile(ctl1);
  // The table must exist before the record, which embeds its state hash.
  Table table = Table::for_genesis(
      root_fp, ctl1.get("root_pubkey_hex"), ctl1.get("control_id"), ctl1.hash());
  DecodedObject record = first_record(ctl1, table, received_at, active_fp);
  return GenesisParts{ctl1,
                      std::move(sig),
                      std::move(profile),
                      std::move(table),
                      std::move(record),
                      ctl1.get("deployment_id"),
                      ctl1.get("pair_generation"),
                      ctl1.get("epoch"),
                      ctl1.get("active_ca_id"),
                      std::move(active_fp)};
}

GenesisResult build_genesis(const DecodedObject& ctl1, const SignatureInput& ctl1_sig,
                            const RecordSigner& signer, std::string_view received_at,
                            std::string_view expected_root_fp) {
  GenesisParts parts = build_genesis_parts(ctl1, ctl1_sig, received_at, expected_root_fp);
  const Bytes own_pub = signer.public_key_raw();
  if (!is_p256_point(own_pub)) {
    throw GenesisError("bad_signature", "the CA record key is not a P-256 point");
  }
  // The record is checked later against the active key named in ctl1, so a signer holding another
  // key is stopped before it signs.
  if (fingerprint_raw(own_pub) != parts.active_record_fp) {
    throw GenesisError("identity_mismatch", "profile active key fingerprint mismatch");
  }
  Bytes record_sig = signer.sign(parts.record.canonical());
  // A signer that answers with a signature its own key does not accept must never reach the
  // standby or the store.
  if (const auto code = verify_with_identity(own_pub, parts.record.canonical(),
                                                        record_sig, parts.active_record_fp)) {
    throw GenesisError(*code, "genesis record signature: " + *code);
  }
  return GenesisResult{std::move(parts), std::move(record_sig)};
}

// The reply carries the record hash, so after an ACK it must be built from the result of
// acked_genesis, not from the original offer.
std::pair<DecodedObject, Bytes> build_genesis_reply(const GenesisResult& result,
                                                    const RecordSigner& signer) {
  DecodedObject reply = decode(genesis_reply_canonical(
      result.deployment_id, result.ctl1.get("control_id"), result.ctl1.hash(),
      result.profile.hash(), result.ca_id, result.active_record_fp, "1", result.record_hash()));
  Bytes sig = signer.sign(reply.canonical());
  return {std::move(reply), std::move(sig)};
}

// Covers a repeated genesis. If the standby stored a record received at T1 and this offer was made
// at T2, the two differ although the command is the same; rebuilding with T1 shows whether the
// stored record belongs to this ctl1, and if so it replaces the offer. With no stored record the
// offer is returned as it came.
GenesisResult acked_genesis(GenesisResult offered, const AckObject& ack,
                            std::string_view expected_root_fp) {
  if (!ack.stored_record()) return offered;
  const SignedRecord& stored = *ack.stored_record();
  if (stored.record.tag() != "permrec1" || stored.record.get("cmd_kind") != "genesis") {
    throw AckError("record", "the standby's stored genesis record is not a genesis permrec1");
  }
  std::optional<GenesisParts> rebuilt;
  try {
    rebuilt = build_genesis_parts(offered.ctl1, offered.ctl1_sig,
                                  stored.record.get("received_at"), expected_root_fp);
  } catch (const GenesisError& e) {
    throw AckError("record", std::string("the standby's stored genesis record: ") + e.what());
  }
  // Comparing whole canonical bytes covers every field at once, so a genesis made from a different
  // command fails here.
  if (rebuilt->record.canonical() != stored.record.canonical()) {
    throw AckError("record", "the standby's stored genesis record is not this genesis");
  }
  // Equal bytes say nothing about the stored signature, so it is verified separately, against the
  // active key from ctl1.
  if (const auto code =
          verify_with_identity(hex_decode(offered.ctl1.get("active_record_pub")),
                               stored.record.canonical(), stored.sig, offered.active_record_fp)) {
    throw AckError("record", "the standby's stored genesis record signature: " + *code);
  }
  // Record and signature are replaced as a pair. The profile and table stay, since neither depends
  // on received_at.
  offered.record = std::move(rebuilt->record);
  offered.record_sig = stored.sig;
  return offered;
}

namespace detail {

std::pair<DecodedObject, Bytes> commit_active_genesis(PermStore& store, const GenesisResult& result,
                                                      const RecordSigner& signer,
                                                      const AckObject& ack) {
  // The ACK is checked against the settled record before the reply is signed or the store is
  // touched.
  verify_ack(result.profile, result.record, result.ctl1, ack);
  const StoreState state{result.deployment_id,  result.ca_id,         result.active_record_fp,
                         result.pair_generation, result.epoch,        1,
                         result.record_hash(),  result.state_hash(),  "READY",
                         false,                 true,                 result.profile.hash()};
  auto reply = build_genesis_reply(result, signer);
  store.commit_genesis(result.record, result.record_sig, result.ctl1,
                       Signatures{{"sig", result.ctl1_sig}}, result.profile, result.table, state,
                       ack.object(), ack.sig(), SignedObject{reply.first, reply.second});
  return reply;
}

}  // namespace detail

GenesisResult initialize_genesis(PermStore& store, const DecodedObject& ctl1,
                                 const SignatureInput& ctl1_sig,
                                 const RecordSigner& signer, StandbyPort& standby,
                                 std::string_view received_at, std::string_view expected_root_fp) {
  const GenesisResult offered =
      build_genesis(ctl1, ctl1_sig, signer, received_at, expected_root_fp);
  std::optional<AckObject> ack;
  // Any standby failure becomes an AckError while the store is still unwritten.
  try {
    ack = standby.ack(offered.record, offered.record_sig, ctl1.canonical(),
                      Signatures{{"sig", offered.ctl1_sig}});
  } catch (const std::exception& e) {
    throw AckError("standby", std::string("genesis ACK failed: ") + e.what());
  }
  // From here on use result, not offered: its received_at may be the standby's earlier one rather
  // than the argument.
  GenesisResult result = acked_genesis(offered, *ack, expected_root_fp);
  detail::commit_active_genesis(store, result, signer, *ack);
  return result;
}

}  // namespace ca_service::chain
