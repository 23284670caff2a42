#pragma once

// Genesis: the root-signed `ctl1` of kind "genesis" that starts a permission chain. From it
// both CAs of the first pair derive, independently and byte for byte, the same pair profile,
// the same two-row table and the same first record; the active CA signs that record, obtains
// the standby's ACK and stores everything in one commit.
//
// Trust comes only from the root fingerprint the caller pins; nothing in the object supplies
// it. The functions here read no clock: the intake time is passed in.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

class PermStore;

// The fields of a pair profile, in order. A genesis profile takes the like-named fields of
// its `ctl1`.
inline constexpr std::array<std::string_view, 10> PAIRPROF_FIELDS = {
    "deployment_id", "pair_generation", "epoch",          "active_ca_id",
    "active_record_pub", "active_ssh_fp", "standby_ca_id", "standby_record_pub",
    "standby_ssh_fp", "prev_profile_hash"};

// A genesis that cannot be used. `code` is "bad_format", "identity_mismatch" or
// "bad_signature"; the message is the code when none is given.
class GenesisError : public ValueError {
 public:
  explicit GenesisError(std::string code, std::string message = {})
      : ValueError(message.empty() ? code : message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Everything a verified genesis determines. Immutable.
struct GenesisParts {
  DecodedObject ctl1;
  Bytes ctl1_sig;  // the root's signature
  DecodedObject profile;  // pairprof1
  Table table;            // row.root and the genesis row.cmd
  DecodedObject record;   // the first permrec1, unsigned
  std::string deployment_id;
  std::string pair_generation;
  std::string epoch;
  std::string ca_id;  // the active CA's id
  std::string active_record_fp;
};

// A genesis with the active CA's record signature.
struct GenesisResult : GenesisParts {
  Bytes record_sig;
  std::string record_hash() const { return record.hash(); }
  std::string state_hash() const { return table.state_hash(); }
};

// Verifies `ctl1` against the pinned root and derives profile, table and first record with
// `received_at` as the intake time. Throws GenesisError; needs no private key, so the standby
// rebuilds the active CA's record with it.
GenesisParts build_genesis_parts(const DecodedObject& ctl1,
                                 const SignatureInput& ctl1_sig,
                                 std::string_view received_at, std::string_view expected_root_fp);

// build_genesis_parts, then signs the record with `signer`, which must hold the profile's
// active record key, and verifies the fresh signature. Throws GenesisError; a signer failure
// propagates.
GenesisResult build_genesis(const DecodedObject& ctl1,
                            const SignatureInput& ctl1_sig, const RecordSigner& signer,
                            std::string_view received_at, std::string_view expected_root_fp);

// The signed `ctlr1` that answers a stored genesis.
std::pair<DecodedObject, Bytes> build_genesis_reply(const GenesisResult& result,
                                                               const RecordSigner& signer);

// The whole active-side genesis for a caller that holds the store and the standby port:
// build_genesis, the standby's ACK (any failure of the port becomes AckError field "standby"),
// verify_ack, the signed reply, and one commit that moves the empty store to READY. The
// caller serialises it with every other writer of the store. Nothing is stored on failure.
GenesisResult initialize_genesis(PermStore& store, const DecodedObject& ctl1,
                                 const SignatureInput& ctl1_sig,
                                 const RecordSigner& signer, StandbyPort& standby,
                                 std::string_view received_at, std::string_view expected_root_fp);

// The genesis the standby's ACK acknowledges: `offered` itself, or, when the standby answered
// with the genesis record it had stored for this same `ctl1` earlier (AckObject::stored_record),
// `offered` with that record and its signature in its place. The stored record must be this
// genesis rebuilt with its own intake time and carry a valid signature of the profile's
// active key, so the active CA only ever takes over a record it signed itself. Throws
// AckError (field "record") otherwise. The ACK itself is verified by the commit that follows.
GenesisResult acked_genesis(GenesisResult offered, const AckObject& ack,
                            std::string_view expected_root_fp);

namespace detail {
// After a verified ACK: the reply, the READY state and the genesis commit. Returns the reply.
std::pair<DecodedObject, Bytes> commit_active_genesis(PermStore& store,
                                                                 const GenesisResult& result,
                                                                 const RecordSigner& signer,
                                                                 const AckObject& ack);
}  // namespace detail

}  // namespace ca_service::chain
