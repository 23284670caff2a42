#pragma once

// The standby's re-check of one chain record: the record must come from the profile's active
// key and pair, extend the given head, carry the command it names, and that command must pass
// the command check on the given table with exactly the record's resulting state hash. Shared
// by the standby role and the in-process fake standby, so both refuse the same records with
// the same codes.

#include "ca_service/base/bytes.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// The new table after `record`, or a StandbyRefusal naming the first rule it breaks. Reads
// nothing but its arguments; pure and thread-safe.
Table check_standby_record(const DecodedObject& profile, const Table& table,
                                      const Head& head, const DecodedObject& record,
                                      ByteView record_sig, ByteView command_canonical,
                                      const Signatures& command_sigs);

}  // namespace ca_service::chain
