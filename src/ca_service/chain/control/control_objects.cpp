/*
 * Turns field values into decoded control objects by encoding them under a tag and decoding the
 * bytes again. The field order is fixed here once, so that a checker can rebuild an object from
 * its own data and compare bytes, as replace_commit does for the ready and apply_cack for the
 * acknowledgement. Nothing is signed here; the callers sign the canonical bytes.
 */
#include "ca_service/chain/control/control_objects.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "ca_service/chain/control/genesis.h"

namespace ca_service::chain {
namespace {


// Decoding the fresh encoding gives callers an object that has passed the same rules as one
// received from outside. The values are copied into strings first, so the views need to live only
// for this call.
DecodedObject build(std::string_view tag, std::initializer_list<std::string_view> values) {
  const std::vector<std::string> texts(values.begin(), values.end());
  return decode(encode(tag, texts));
}

}  // namespace

DecodedObject make_control_reply(std::string_view deployment_id, std::string_view control_id,
                                 std::string_view kind, std::string_view object_hash,
                                 std::string_view nonce, std::string_view result,
                                 std::string_view code, std::string_view responder_ca_id,
                                 std::string_view responder_record_fp,
                                 std::string_view profile_hash, std::string_view seq,
                                 std::string_view hash) {
  // The order in this list is the order of the encoded fields. The parameters share one type, so
  // two swapped arguments would still compile and would change the signed bytes.
  return build("ctlr1", {deployment_id, control_id, kind, object_hash, nonce, result, code,
                         responder_ca_id, responder_record_fp, profile_hash, seq, hash});
}

DecodedObject make_ctlready(std::string_view deployment_id, std::string_view replacement_id,
                            std::string_view prepare_hash, std::string_view manifest_hash,
                            std::string_view state_hash, std::string_view new_ca_id,
                            std::string_view new_record_fp) {
  return build("ctlready1", {deployment_id, replacement_id, prepare_hash, manifest_hash,
                             state_hash, new_ca_id, new_record_fp});
}

DecodedObject make_ctlcst(std::string_view deployment_id, std::string_view replacement_id,
                          std::string_view commit_hash, std::string_view survivor_ca_id,
                          std::string_view survivor_record_fp, std::string_view profile_hash) {
  return build("ctlcst1", {deployment_id, replacement_id, commit_hash, survivor_ca_id,
                           survivor_record_fp, profile_hash});
}

DecodedObject make_ctlcack(std::string_view deployment_id, std::string_view replacement_id,
                           std::string_view commit_hash, std::string_view new_ca_id,
                           std::string_view new_record_fp, std::string_view profile_hash) {
  return build("ctlcack1", {deployment_id, replacement_id, commit_hash, new_ca_id, new_record_fp,
                            profile_hash});
}

// Field 0 is the deployment_id, which the caller supplies, so the loop starts at 1 and copies the
// rest by name. Because the field names are shared with the ctl1, a new profile field must also
// exist in each profile-making ctl1 kind, or get throws.
DecodedObject profile_from_ctl1(const DecodedObject& ctl1, std::string_view deployment_id) {
  std::vector<std::string> values{std::string(deployment_id)};
  for (std::size_t i = 1; i < PAIRPROF_FIELDS.size(); ++i) values.push_back(ctl1.get(PAIRPROF_FIELDS[i]));
  return decode(encode("pairprof1", values));
}

}  // namespace ca_service::chain
