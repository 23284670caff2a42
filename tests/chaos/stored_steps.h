#pragma once

// "A root tool step that printed stored is in the store": each leg of a step that the root tool
// reported as stored names what the CA it reached must now hold, and the CA's store is asked.

#include <optional>
#include <string>

#include "ca_service/chain/store/perm_store.h"

namespace ca_service::testing::chaos {

// What one CA said it stored for one step.
struct StoredClaim {
  enum class What {
    CONTROL_OBJECT,    // the ctl1 is in the control log under its control_id and hash
    PREPARE_IMPORTED,  // a new CA imported the snapshot for the prepare: its replacement row
                       // holds this prepare and its ready is signed
    ACKNOWLEDGEMENT,   // the survivor applied the new CA's commit acknowledgement
  };
  std::string step;  // the root tool step, for the message
  std::string ca_id;
  What what = What::CONTROL_OBJECT;
  std::string control_id;
  std::string object_hash;
  std::string replacement_id;
};

// Empty when `store` (the store of claim.ca_id) holds what the claim says; else the violation.
// Store read failures propagate.
std::optional<std::string> check_stored(chain::PermStore& store, const StoredClaim& claim);

}  // namespace ca_service::testing::chaos
