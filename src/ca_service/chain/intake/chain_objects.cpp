/*
 * Builds the record, receipt and refusal by listing their values in field order and passing them
 * through one encode-and-decode helper. The receipt is derived from a finished record, so the
 * record comes first.
 */
#include "ca_service/chain/intake/chain_objects.h"

#include <vector>

namespace ca_service::chain {
namespace {

// The round trip gives callers an object with canonical bytes and a hash, and a bad value throws
// here, before a caller can sign it.
DecodedObject encode_decode(std::string_view tag, const std::vector<std::string>& values) {
  return decode(encode(tag, values));
}

}  // namespace

SignerIdentity identity_of(const StoreState& state) {
  return SignerIdentity{state.deployment_id, state.pair_generation, state.epoch, state.ca_id,
                        state.ca_record_fp};
}

DecodedObject build_record(const SignerIdentity& signer, const Head& head,
                                      const Command& command,
                                      const Table& next, std::string_view received_at) {
  // The head supplies the link: on a head with seq 7 the record gets seq 8 and the head's hash as
  // its predecessor.
  return encode_decode(
      "permrec1", {signer.deployment_id, signer.pair_generation, signer.epoch,
                   next_seq_text(head.seq), head.hash, command.cmd_id(), command.tag(),
                   command.hash(), next.state_hash(), std::string(received_at), signer.ca_id,
                   signer.ca_record_fp});
}

DecodedObject build_receipt(const SignerIdentity& signer,
                                       const DecodedObject& record) {
  // The signer's identity appears twice because the committing and the issuing CA are the same
  // here, which the closing "0" states.
  return encode_decode(
      "permrcpt1", {signer.deployment_id, signer.ca_id, signer.ca_record_fp,
                    signer.pair_generation, signer.epoch, record.get("cmd_id"),
                    record.get("cmd_hash"), record.get("seq"), record.hash(), signer.ca_id,
                    signer.ca_record_fp, signer.pair_generation, signer.epoch, "0"});
}

DecodedObject build_refusal(const SignerIdentity& signer, std::string_view cmd_id,
                                       std::string_view cmd_hash, std::string_view code,
                                       std::string_view refused_at) {
  return encode_decode(
      "permref1", {signer.deployment_id, std::string(cmd_id), std::string(cmd_hash),
                   std::string(code), signer.ca_id, signer.ca_record_fp, signer.pair_generation,
                   signer.epoch, std::string(refused_at)});
}

}  // namespace ca_service::chain
