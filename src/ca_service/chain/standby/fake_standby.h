#pragma once

// An in-process standby that checks and signs but stores nothing: for tests and benchmarks of
// the active side, and for tools that need a standby without a second store.

#include <functional>
#include <string>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// Not synchronised: one caller at a time. `signer` and whatever `current_table` reads must
// outlive the FakeStandby.
class FakeStandby final : public StandbyPort {
 public:
  using TableSource = std::function<Table()>;

  // ValueError "fake standby key does not match the profile standby key" unless `signer` holds
  // the profile's standby record key.
  FakeStandby(DecodedObject profile, TableSource current_table, const RecordSigner& signer);
  FakeStandby(DecodedObject profile, Table table, const RecordSigner& signer);

  // A genesis record is acknowledged without checks. Any other record gets the standby's
  // record check against the current table, taking the head from the record itself (its seq
  // less one and its prev_hash), and StandbyRefusal on the first rule it breaks.
  AckObject ack(const DecodedObject& record, ByteView record_sig, ByteView command_canonical,
                const Signatures& command_sigs) override;

 private:
  DecodedObject profile_;
  TableSource current_table_;
  const RecordSigner& signer_;
  std::string fingerprint_;
  std::string standby_ca_id_;
};

}  // namespace ca_service::chain
