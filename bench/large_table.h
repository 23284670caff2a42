#pragma once

// A chain whose head table is made up rather than earned: the next command of a source, its
// checked table grown by `grow`, committed as the active CA would (record, standby ACK and
// receipt, each signed). The store checks none of the rows against the command, so a table of
// any size is in place after one commit; each commit rewrites the whole table, so earning one
// command by command would take quadratic time.

#include <functional>

#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/store/perm_store.h"
#include "support/chain/chain_pair.h"

namespace ca_service::bench {

inline void commit_grown_table(chain::testing::ChainPair& pair,
                               chain::testing::CommandSource& source,
                               const std::function<void(chain::Table&)>& grow) {
  chain::PermStore& active = pair.active();
  const chain::Head head = active.head();
  const chain::Command command = source.next(head);
  chain::Table table =
      *chain::check_command(active.table(), command, head, chain::testing::RECEIVED).table;
  grow(table);
  const chain::DecodedObject record =
      chain::testing::make_record(active.profile(), head, command, table);
  const chain::AckObject ack = chain::build_ack(
      record, "ca-standby", pair.standby_signer().fingerprint(), pair.standby_signer());
  const chain::DecodedObject receipt = chain::testing::make_receipt(*active.state(), record);
  active.commit_command(record, pair.active_signer().sign(record.canonical()), command.obj(),
                        command.signatures(), ack.object(), ack.sig(), receipt,
                        pair.active_signer().sign(receipt.canonical()), table);
}

}  // namespace ca_service::bench
