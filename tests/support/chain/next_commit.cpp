/*
 * Builds the pieces of one command commit in dependency order, from the active head through the
 * check, the signed record and the standby's ACK to the signed receipt, without calling a commit
 * on either store.
 */
#include "next_commit.h"

#include <stdexcept>

#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain::testing {

AckObject standby_ack(ChainPair& pair, const chain::DecodedObject& record) {
  return build_ack(record, "ca-standby", pair.standby_signer().fingerprint(), pair.standby_signer());
}

NextCommit next_commit(ChainPair& pair, CommandSource& source) {
  PermStore& active = pair.active();
  const chain::Head head = active.head();
  chain::Command command = source.next(head);
  const chain::CheckResult checked =
      chain::check_command(active.table(), command, head, RECEIVED);
  if (!checked.accepted()) throw std::runtime_error("check refused: " + checked.refusal);
  chain::DecodedObject record = make_record(active.profile(), head, command, *checked.table);
  Bytes record_sig = pair.active_signer().sign(record.canonical());
  AckObject ack = standby_ack(pair, record);
  chain::DecodedObject receipt = make_receipt(*active.state(), record);
  Bytes receipt_sig = pair.active_signer().sign(receipt.canonical());
  // `record` is moved only here because both the ACK and the receipt are built from it; the table
  // is copied, as `checked` is const.
  return NextCommit{std::move(command), *checked.table,      std::move(record),
                    std::move(record_sig), std::move(ack),  std::move(receipt),
                    std::move(receipt_sig)};
}

}  // namespace ca_service::chain::testing
