#pragma once

// The deployment's root as the control channel sees it: root-signed control objects (`ctl1`)
// built from a CA's stored state, so each is valid unless a test changes one field, and the
// root's queries.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/objects/record_signer.h"

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "support/chain/chain_pair.h"
#include "support/chain/chain_world.h"

namespace ca_service::chain::testing {

using CtlFields = std::map<std::string, std::string, std::less<>>;

// A ctl1 of `kind` for the test deployment naming pair_keys().root (or `root`): each field of the
// kind from `fields`, the empty text where absent; deployment_id and root_fp default to the test
// deployment and the root's fingerprint.
chain::DecodedObject make_ctl1(std::string_view kind, const CtlFields& fields,
                                   const chain::testing::Key* root = nullptr);
// {"sig": the root's signature of `object`}.
chain::Signatures root_sigs(const chain::DecodedObject& object,
                                const chain::testing::Key* root = nullptr);

// Valid field sets for `store`'s current state (a standby for activate, the surviving CA for the
// replacement steps).
CtlFields activate_fields(PermStore& standby, std::string_view nonce);
CtlFields begin_fields(PermStore& survivor, std::string_view replacement_id,
                       std::string_view nonce);
CtlFields prepare_fields(PermStore& survivor, std::string_view replacement_id,
                         std::string_view nonce, const chain::testing::Key& new_key,
                         std::string_view new_ca_id);
CtlFields commit_fields(PermStore& survivor, std::string_view replacement_id,
                        std::string_view ready_hash);
CtlFields abort_fields(PermStore& survivor, std::string_view replacement_id);

// The SSH fingerprint the fixtures give the CA `ca_id`.
std::string ssh_fp_of(std::string_view ca_id);

// The fields of the active CA's restart_reconcile query: its own head, asking from the next seq.
QueryFields restart_reconcile_fields(const StoreState& active);

// A query of the root about `store`'s chain (asker fields from the store's state).
Query root_query(std::string_view purpose, PermStore& store, std::string_view lookup_id = "");

// A `server.trust_attest` by the root on `head` (not valid against any table: it is for paths
// that refuse before the command check).
chain::Command trust_attest(const chain::Head& head, std::string_view cmd_id);

// A standby port that forwards to another CA's standby role, or fails as a lost peer does.
class PeerPort final : public StandbyPort {
 public:
  void connect(StandbyPort* peer) { peer_ = peer; }
  AckObject ack(const chain::DecodedObject& record, ByteView record_sig,
                ByteView command_canonical, const chain::Signatures& command_sigs) override;

 private:
  StandbyPort* peer_ = nullptr;
};

// The control side of one CA: its intake lock, the answered-nonce sets on an injected clock
// (`now`), its query responder and control intake over `store`, whose chain clock reads
// `chain_now`. The store and signer must outlive it.
class ControlNode {
 public:
  ControlNode(PermStore& store, const RecordSigner& signer, SnapshotPort* snapshots = nullptr,
              std::string chain_now = RECEIVED);

  // The root asks `purpose` and this CA answers; returns the query's nonce, now answered.
  std::string answered_nonce(std::string_view purpose, std::string_view lookup_id = "");
  // The root-signed `ctl1` through the control intake's dispatch.
  ControlResult send(const chain::DecodedObject& ctl1, const ControlAttachments& attached = {});

  PermStore& store;
  double now = 1000;
  IntakeLock lock;
  PeerPort peer;  // the standby this CA asks for a genesis ACK
  std::shared_ptr<FloorNonces> floor_nonces;
  std::shared_ptr<FloorNonces> begin_nonces;
  std::shared_ptr<FloorNonces> prepare_nonces;
  QueryResponder responder;
  ControlIntake control;
};

}  // namespace ca_service::chain::testing
