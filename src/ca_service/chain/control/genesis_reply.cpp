/*
 * Lists the values of a "stored" genesis `ctlr1` and returns their encoding, unsigned.
 */
#include "ca_service/chain/control/genesis_reply.h"

#include <string>
#include <vector>

#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {

Bytes genesis_reply_canonical(std::string_view deployment_id, std::string_view control_id,
                              std::string_view ctl1_hash, std::string_view profile_hash,
                              std::string_view ca_id, std::string_view ca_record_fp,
                              std::string_view seq, std::string_view record_hash) {
  // encode gets values without names, so position alone decides the field: swapping seq and
  // record_hash would still compile. The signed rejection in genesis_control.cpp uses this same
  // order.
  const std::vector<std::string> values = {
      std::string(deployment_id), std::string(control_id), "genesis",
      std::string(ctl1_hash),     "",                      "stored",
      "",                         std::string(ca_id),      std::string(ca_record_fp),
      std::string(profile_hash),  std::string(seq),        std::string(record_hash)};
  return encode("ctlr1", values);
}

}  // namespace ca_service::chain
