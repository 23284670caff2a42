#pragma once

// The small signed objects of the control channel, built from their fields: a CA's reply to a
// control object (`ctlr1`), the new CA's readiness and commit acknowledgement (`ctlready1`,
// `ctlcack1`), the surviving CA's commit statement (`ctlcst1`), and the pair profile that a
// profile-making `ctl1` defines. The signer and every checker build them through these
// functions, so "equals the object built from these fields" means equal canonical bytes.
//
// Each function encodes the values in field order and decodes the result; a value that breaks
// a field rule throws FormatError. Pure and thread-safe.

#include <string_view>

#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

// `ctlr1`: the reply of the CA `responder_ca_id` to the control object `object_hash`.
DecodedObject make_control_reply(
    std::string_view deployment_id, std::string_view control_id, std::string_view kind,
    std::string_view object_hash, std::string_view nonce, std::string_view result,
    std::string_view code, std::string_view responder_ca_id, std::string_view responder_record_fp,
    std::string_view profile_hash, std::string_view seq, std::string_view hash);

// `ctlready1`: the new CA has imported the snapshot that `manifest_hash` fixed and holds the
// table of `state_hash`.
DecodedObject make_ctlready(std::string_view deployment_id,
                                       std::string_view replacement_id,
                                       std::string_view prepare_hash,
                                       std::string_view manifest_hash, std::string_view state_hash,
                                       std::string_view new_ca_id, std::string_view new_record_fp);

// `ctlcst1`: the surviving CA has stored the replacement commit `commit_hash`.
DecodedObject make_ctlcst(std::string_view deployment_id,
                                     std::string_view replacement_id, std::string_view commit_hash,
                                     std::string_view survivor_ca_id,
                                     std::string_view survivor_record_fp,
                                     std::string_view profile_hash);

// `ctlcack1`: the new CA has stored the replacement commit `commit_hash`.
DecodedObject make_ctlcack(std::string_view deployment_id,
                                      std::string_view replacement_id,
                                      std::string_view commit_hash, std::string_view new_ca_id,
                                      std::string_view new_record_fp,
                                      std::string_view profile_hash);

// The `pairprof1` that a `ctl1` of kind genesis, activate or replace.commit makes:
// `deployment_id`, then the object's pair_generation, epoch, the active and standby ids, keys
// and SSH fingerprints, and prev_profile_hash. std::out_of_range for an object without those
// fields.
DecodedObject profile_from_ctl1(const DecodedObject& ctl1,
                                           std::string_view deployment_id);

}  // namespace ca_service::chain
