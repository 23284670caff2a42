#pragma once

// The two permission stores of a CA pair, compared from outside while both CAs run.
//
// What it holds the pair to, at every check:
//   - the standby's head is the active's head or one record beyond it, and one beyond only
//     while the active CA has a command pending (the standby commits before it ACKs, the
//     active commits after the ACK, so nothing else can put them apart);
//   - the records, commands and ACKs agree byte for byte up to the lower head;
//   - no cmd_id is stored twice in either store;
//   - every command the active CA answered "accepted" is in both stores, with the same hash.
// After the faults have stopped and the pair has settled it also wants equal heads, equal
// state and profile hashes, the active READY with no lock and nothing pending, the standby
// STANDBY.
//
// Each check reads only the rows that are new since the last one: records are append-only,
// so a row compared once stays compared. The stores are opened once and read through their own
// connections; reads that meet a busy database throw core::SqliteError, which the caller may
// treat as "not now". Not thread-safe: one driver thread uses it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ca_service/chain/store/perm_store.h"

namespace ca_service::testing::chaos {

// cmd_id -> command hash.
using CommandHashes = std::map<std::string, std::string>;

class ChainWatch {
 public:
  ChainWatch(const std::filesystem::path& active_store, const std::filesystem::path& standby_store);

  // One text per broken invariant; empty when the pair is sound. `accepted`: every command the
  // active CA answered "accepted" so far. `settled`: the faults have stopped and the pair had
  // time to settle.
  std::vector<std::string> check(const CommandHashes& accepted, bool settled);

  // Whether `cmd_id` has been seen in the active store (as of the last check).
  bool active_holds(const std::string& cmd_id) const { return active_.cmds.count(cmd_id) > 0; }

 private:
  struct Side {
    std::string name;
    std::unique_ptr<chain::PermStore> store;
    std::int64_t indexed = 1;  // seq 1 is the genesis, which carries no cmd_id
    std::map<std::string, std::int64_t> cmds;  // cmd_id -> seq
    std::map<std::string, std::string> hashes;  // cmd_id -> command hash
  };

  void check_heads(const chain::StoreState& active, bool active_pending,
                   const chain::StoreState& standby, bool settled, std::vector<std::string>& out);
  void compare_rows(std::int64_t upto, std::vector<std::string>& out);
  static void index(Side& side, std::int64_t head, std::vector<std::string>& out);
  void check_accepted(const CommandHashes& accepted, std::vector<std::string>& out);
  static void check_settled(const chain::StoreState& active, bool active_pending,
                            const chain::StoreState& standby, std::vector<std::string>& out);

  Side active_;
  Side standby_;
  std::int64_t compared_ = 0;          // rows 1..compared_ agree
  std::set<std::string> checked_;      // accepted commands looked for in both stores
};

}  // namespace ca_service::testing::chaos
