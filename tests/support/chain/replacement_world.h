#pragma once

// A CA pair whose standby has failed and a new CA that replaces it: the root-signed control
// objects of a replacement, the replies each CA signs, and each step run against the real
// store commits (the survivor is the pair's active store, the new CA has a store of its own).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "chain_pair.h"

namespace ca_service::chain::testing {

inline constexpr const char* NEW_CA = "ca-new";

// An object that stands in a Signed until a step fills it.
DecodedObject placeholder_object();

struct Signed {
  DecodedObject object = placeholder_object();
  Bytes sig;
};

// 64 hex characters derived from `seed`.
std::string hex64(std::string_view seed);

// Everything one replacement produced so far.
struct Replacement {
  std::string id;
  Signed begin, prepare, ready, commit, cst, cack;
  std::optional<DecodedObject> manifest;
  std::optional<SnapshotBundle> bundle;
  std::optional<VerifiedSnapshot> verified;
  std::optional<DecodedObject> new_profile;
};

// The whole bundle of a replacement gathered piece by piece through `port`, or absent when a
// piece does not come: the in-process new CA's view of what the survivor serves.
std::optional<SnapshotBundle> fetch_bundle(SnapshotPort& port, std::string_view replacement_id,
                                           std::string_view prepare_hash);

class ReplacementWorld {
 public:
  // A pair after genesis and `commands` commands, and an empty store for the new CA.
  ReplacementWorld(const std::filesystem::path& dir, int commands);

  PermStore& survivor() { return *survivor_; }
  const SoftwareRecordSigner& survivor_signer() const { return *survivor_signer_; }
  // The active CA fails: the standby is activated (epoch 2, no standby) and becomes the
  // survivor of the replacements that follow; the failed CA is the old active one.
  void fail_over();
  // The new CA of the replacements that follow: `ca_id` with `key` and an empty store at `db`
  // (the constructor brings in NEW_CA with pair_keys().other). The previous new CA's store
  // stays open, as the standby it became.
  void bring_in(const std::filesystem::path& db, std::string ca_id, const Key& key);
  // The survivor fails: the current new CA, its standby since the last replacement, is
  // activated on the next epoch and survives the replacements that follow.
  void fail_over_to_new();
  PermStore& fresh() { return *fresh_; }
  const std::string& new_ca_id() const { return new_ca_id_; }

  // Root-signed control objects.
  // `nonce` defaults to one derived from the replacement id.
  Signed begin_ctl1(const std::string& rid, std::string nonce = "");
  Signed prepare_ctl1(const std::string& rid, const DecodedObject& manifest);
  Signed abort_ctl1(const std::string& rid);
  Signed commit_ctl1(const std::string& rid, const DecodedObject& prepare, const DecodedObject& ready);
  // The `ctlr1` the survivor signs for `ctl1` in its current state and profile.
  Signed survivor_reply(const DecodedObject& ctl1, std::string_view kind);

  // begin and prepare on the survivor.
  Replacement start(const std::string& rid);
  // Export through the wire form, verify, sign the ready and import on the new CA.
  void import(Replacement& r);
  // replace.commit on the survivor (with its ctlcst1), then on the new CA (with its ctlcack1).
  void commit_both(Replacement& r);

  // An `activate` ctl1 that makes `store`'s CA active on epoch `epoch` with no standby, and the
  // reply that CA signs for it.
  std::pair<Signed, Signed> activation(PermStore& store, const SoftwareRecordSigner& signer,
                                       const Key& key, std::string_view ca_id,
                                       std::string_view epoch);

  // The active side of one command commit: check, sign, write ahead, ACK from `standby`,
  // receipt, commit. Without `standby` the command stays in flight (PENDING).
  void command(PermStore& active, const SoftwareRecordSigner& signer, StandbyPort* standby,
               const chain::Command& cmd);

  ChainPair pair;
  CommandSource source;
  SoftwareRecordSigner new_signer;

 private:
  std::unique_ptr<PermStore> fresh_;
  std::string new_ca_id_ = NEW_CA;
  Key new_key_;
  // New CAs of earlier replacements, and the signers of new CAs that became survivors.
  std::vector<std::unique_ptr<PermStore>> earlier_new_;
  std::vector<std::unique_ptr<SoftwareRecordSigner>> survivor_signers_;
  PermStore* survivor_;
  const SoftwareRecordSigner* survivor_signer_;
};

}  // namespace ca_service::chain::testing
