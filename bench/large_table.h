#pragma once

// A chain whose head table is made up rather than earned: a command (or the next of a source), its
// checked table grown by `grow`, committed as the pair would (record, standby ACK and receipt,
// each signed) on both stores, so the pair stays whole and takes further commands. The stores
// check none of the rows against the command, so a table of any size is in place after one
// commit instead of after as many commands as it has rows.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "ca_service/base/ossl.h"

#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/store/perm_store.h"
#include "support/chain/chain_pair.h"

namespace ca_service::bench {

inline void commit_grown_table(chain::testing::ChainPair& pair, const chain::Command& command,
                               const std::function<void(chain::Table&)>& grow) {
  chain::PermStore& active = pair.active();
  const chain::Head head = active.head();
  chain::Table table =
      *chain::check_command(active.table(), command, head, chain::testing::RECEIVED).table;
  grow(table);
  const chain::DecodedObject record =
      chain::testing::make_record(active.profile(), head, command, table);
  const chain::AckObject ack = chain::build_ack(
      record, "ca-standby", pair.standby_signer().fingerprint(), pair.standby_signer());
  const chain::DecodedObject receipt = chain::testing::make_receipt(*active.state(), record);
  const Bytes record_sig = pair.active_signer().sign(record.canonical());
  pair.standby_store().commit_standby(record, record_sig, command.obj(), command.signatures(),
                                      ack.object(), ack.sig(), table);
  active.commit_command(record, record_sig, command.obj(), command.signatures(), ack.object(),
                        ack.sig(), receipt, pair.active_signer().sign(receipt.canonical()), table);
}

inline void commit_grown_table(chain::testing::ChainPair& pair,
                               chain::testing::CommandSource& source,
                               const std::function<void(chain::Table&)>& grow) {
  commit_grown_table(pair, source.next(pair.active().head()), grow);
}

// Copies of the command source's first cycle's rows with new keys: groups, then members,
// servers, phones and devices, until the table holds `rows` rows; one group per 100 rows, at
// most 100.
inline void fill_table(chain::Table& table, std::int64_t rows) {
  const chain::Row group = table.all("row.group").front();
  const chain::Row member = table.all("row.member").front();
  const chain::Row server = table.all("row.server").front();
  const chain::Row device = table.all("row.device").front();
  const auto fp = [](const std::string& seed) { return ossl::sha256_hex(as_bytes(seed)); };
  const int GROUPS = static_cast<int>(std::clamp<std::int64_t>(rows / 100, 1, 100));
  for (int g = 0; g < GROUPS; ++g) {
    table.put_row(group.with("group_id", group.get("group_id") + "-" + std::to_string(g)));
  }
  for (std::int64_t i = 0; static_cast<std::int64_t>(table.size()) < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string group_id = group.get("group_id") + "-" + std::to_string(i % GROUPS);
    switch (i % 5) {
      case 0:
      case 1:
        table.put_row(member.with("group_id", group_id).with("subject_fp", fp("member" + n)));
        break;
      case 2:
        table.put_row(server.with("server_id", server.get("server_id") + "-" + n)
                          .with("group_id", group_id)
                          .with("hostname", "host-" + n + ".prod.example"));
        break;
      case 3: {
        const chain::testing::Key key = chain::testing::p256_key_from_seed("phone" + n);
        table.put_row(chain::Row::make("row.phone", {key.fp, key.pub}));
        break;
      }
      default:
        table.put_row(device.with("device_fp", fp("device" + n)));
        break;
    }
  }
}

}  // namespace ca_service::bench
