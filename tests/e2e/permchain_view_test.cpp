// The operator's view of the permission chain on a real pair behind the relay, driven by the
// root's tool: each state the pair goes through shows its role, state and the gate's refusal,
// and the table and records match what the root's commands built, read from the store itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/ca_pair.h"

namespace ca_service::testing {
namespace {

using chain::testing::pair_keys;

constexpr const char* A = "ca-a";
constexpr const char* B = "ca-b";
constexpr const char* N = "ca-n";

class PermchainView : public ::testing::Test {
 protected:
  // The status, or null while the CA's control API does not answer (it restarts).
  Json status(const std::string& ca_id) {
    const auto [code, body] = dep.control(ca_id, "/api/permchain");
    return code == 200 ? body : Json();
  }

  // Waits until `ca_id`'s status has `member` equal to `value` (bounded); the status then.
  Json status_when(const std::string& ca_id, const std::string& member, const Json& value) {
    Json last;
    eventually([&] {
      last = status(ca_id);
      return last.is_object() && last.value(member, Json()) == value;
    });
    EXPECT_EQ(last.value(member, Json()), value) << ca_id << " " << last.dump() << dep.logs();
    return last;
  }

  // Role, stored state, whether signing is allowed and the refusal reason.
  void expect_state(const std::string& ca_id, const std::string& role, const Json& ca_state,
                    const std::string& refusal) {
    SCOPED_TRACE(ca_id + " " + role);
    const Json s = status_when(ca_id, "refusal_reason", refusal);
    EXPECT_EQ(s["role"], role) << s.dump();
    EXPECT_EQ(s["ca_state"], ca_state) << s.dump();
    EXPECT_EQ(s["signing_allowed"], refusal.empty()) << s.dump();
    EXPECT_EQ(s["live"], true);
  }

  // The table and the newest records as the control API shows them, against the store.
  void expect_views_match_store(const std::string& ca_id) {
    SCOPED_TRACE(ca_id);
    chain::PermStore store = dep.store(ca_id);
    const chain::StoreState state = *store.state();
    const chain::Table table = store.table();
    const auto [table_code, view] = dep.control(ca_id, "/api/permchain/table");
    ASSERT_EQ(table_code, 200) << view.dump();
    EXPECT_EQ(view["head_seq"], state.head_seq);
    EXPECT_EQ(view["state_hash"], state.state_hash);
    EXPECT_EQ(view["root_fp"], pair_keys().root.fp);
    EXPECT_EQ(view["counts"]["rows"], table.size());
    std::vector<std::string> phones, stored_phones;
    for (const Json& phone : view["phones"]) phones.push_back(phone["phone_fp"]);
    for (const chain::Row& row : table.all("row.phone")) stored_phones.push_back(row.get("phone_fp"));
    EXPECT_EQ(phones, stored_phones);

    const auto [records_code, records] = dep.control(ca_id, "/api/permchain/records?limit=100");
    ASSERT_EQ(records_code, 200) << records.dump();
    ASSERT_EQ(records["records"].size(), static_cast<std::size_t>(state.head_seq));
    std::int64_t seq = state.head_seq;
    for (const Json& record : records["records"]) {
      const chain::StoredRecord stored = store.record(seq);
      EXPECT_EQ(record["seq"], seq);
      EXPECT_EQ(record["cmd_id"], stored.get("cmd_id"));
      EXPECT_EQ(record["kind"], stored.get("cmd_kind"));
      EXPECT_EQ(record["state_hash"], stored.get("state_hash"));
      EXPECT_EQ(record["signer"], pair_keys().root.fp);  // the root signed every command here
      --seq;
    }
  }

  FieldDeployment dep{CA_SERVICE_BINARY, CA_PERMROOT_BINARY};
};

TEST_F(PermchainView, EachStateOfAPairShowsItsRoleStateAndRefusal) {
  dep.start(A, pair_keys().active, true);
  dep.start(B, pair_keys().standby, true);
  dep.pair(A, B);

  // Empty: no genesis, nothing to list.
  expect_state(A, "EMPTY", Json(), "permission chain has no genesis");
  EXPECT_EQ(dep.control(A, "/api/permchain/table").first, 404);
  EXPECT_EQ(dep.control(A, "/api/permchain/records").first, 404);

  // READY and STANDBY after the genesis; the table and records follow the root's commands.
  ASSERT_EQ(dep.genesis(A, pair_keys().active, B, pair_keys().standby)["status"], "stored")
      << dep.logs();
  expect_state(A, "ACTIVE", "READY", "");
  expect_state(B, "STANDBY", "STANDBY", "permission chain is STANDBY");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dep.command(A)["status"], "accepted") << dep.logs();
  Json s = status(A);
  EXPECT_EQ(s["head_seq"], 4);
  EXPECT_EQ(s["active_ca_id"], A);
  EXPECT_EQ(s["standby_ca_id"], B);
  EXPECT_EQ(s["standby_last_ack"]["seq"], 4);
  EXPECT_NE(s["standby_last_ack"]["observed_at"], Json());
  EXPECT_EQ(s["peer"]["reached"], true);
  EXPECT_EQ(s["peer"]["link_connected"], true);
  expect_views_match_store(A);
  expect_views_match_store(B);

  // PENDING: the standby cannot be reached, so the next command waits for its ACK.
  dep.relay().set_route(A, "nowhere");
  EXPECT_EQ(dep.command(A, 1)["status"], "pending");
  s = status_when(A, "ca_state", "PENDING");
  EXPECT_EQ(s["refusal_reason"], "permission chain is PENDING");
  ASSERT_TRUE(s["pending"].is_object()) << s.dump();
  EXPECT_EQ(s["pending"]["cmd_id"], dep.store(A).pending()->cmd_id);
  EXPECT_EQ(s["peer"]["reached"], false);
  // The route back: the retry commits it and the CA signs again.
  dep.pair(A, B);
  expect_state(A, "ACTIVE", "READY", "");
  EXPECT_EQ(status(A)["pending"], Json());

  // Locked after a restart while the standby is out of reach; the reconcile clears it once the
  // standby answers.
  dep.relay().set_route(A, "nowhere");
  dep.restart(A);
  s = status_when(A, "refusal_reason", "permission chain restart lock is set");
  EXPECT_EQ(s["restart_lock"], true);
  eventually([&] { return status(A)["reconcile"].is_object(); });
  EXPECT_EQ(status(A)["reconcile"]["kind"], "STAY_CLOSED") << status(A).dump();
  dep.pair(A, B);
  expect_state(A, "ACTIVE", "READY", "");
  EXPECT_EQ(status(A)["restart_lock"], false);
  EXPECT_EQ(status(A)["reconcile"]["kind"], "CLEAR");

  // DEGRADED: A is lost and the root activates B in its place.
  dep.lose(A);
  ASSERT_EQ(dep.root_tool("activate", {"--to", B})["status"], "stored") << dep.logs();
  expect_state(B, "ACTIVE", "DEGRADED", "");
  EXPECT_EQ(status(B)["active_ca_id"], B);
  expect_views_match_store(B);

  // RECONFIGURING: a replacement begins on B with a new CA beside it.
  dep.start(N, pair_keys().other);
  dep.pair(B, N);
  ASSERT_EQ(dep.root_tool("replace-begin", {"--to", B, "--field", "replacement_id=r-1"})["status"],
            "stored")
      << dep.logs();
  expect_state(B, "ACTIVE", "RECONFIGURING", "permission chain is RECONFIGURING");
}

}  // namespace
}  // namespace ca_service::testing
