#pragma once

// Everything one command commit needs, built on the active store's head as the active CA
// would build it (checked, record signed, receipt signed), with an ACK signed by the standby's
// key but not stored anywhere: the pieces can be handed to either store's commit, or altered
// one at a time.

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/table.h"
#include "chain_pair.h"

namespace ca_service::chain::testing {

struct NextCommit {
  chain::Command command;
  chain::Table table;
  chain::DecodedObject record;
  Bytes record_sig;
  AckObject ack;
  chain::DecodedObject receipt;
  Bytes receipt_sig;
};

NextCommit next_commit(ChainPair& pair, CommandSource& source);

// The ACK the pair's standby would sign for `record`.
AckObject standby_ack(ChainPair& pair, const chain::DecodedObject& record);

}  // namespace ca_service::chain::testing
