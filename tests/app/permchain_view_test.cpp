// The operator's view of the permission chain: the control API's three routes through the real
// binary, `--permchain-status` on stores in each state, and the views' independence from the
// intake lock.

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ca_service/app/perm_status.h"
#include "ca_service/app/perm_wiring.h"
#include "ca_service/chain/store/perm_store.h"
#include "control_api_fixture.h"
#include "support/chain/chain_pair.h"
#include "support/process.h"

namespace ca_service::testing {
namespace {

using chain::testing::pair_keys;
using ::testing::HasSubstr;

// The ASSERT macros return only from this helper, so a failure is recorded but the calling test
// goes on. The null cipher and passphrase arguments write the key unencrypted, and closing the
// file flushes it before a CA process reads it.
void write_key_pem(const fs::path& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(file);
}

// The chain's lines of ca_service.toml for the store at `db` with the active CA's record key.
std::string chain_toml(const fs::path& db, const fs::path& record_key) {
  // The paths go between plain quotes without escaping, and the text ends in a newline, so it can
  // be appended to a config that already has other lines.
  return "permchain_enabled = true\npermchain_db_path = \"" + db.string() +
         "\"\npermchain_root_fp = \"" + pair_keys().root.fp + "\"\npermchain_record_key = \"" +
         record_key.string() + "\"\n";
}

// A genesis and `commands` commands of every kind on the stores in `dir`.
void build_chain(const fs::path& dir, int commands) {
  // Genesis is record 1, so a chain of n commands ends at head n + 1: 12 commands give head 13,
  // and 2 give head 3. The pair is local and is gone on return, before the caller or a CA process
  // opens the stores.
  chain::testing::ChainPair pair(dir);
  pair.genesis();
  chain::testing::CommandSource source;
  // Each command names the head it builds on, so the head is read again on every pass, after the
  // previous commit has moved it.
  for (int i = 0; i < commands; ++i) pair.commit(source.next(pair.active().head()));
}

class PermchainView : public ControlApi {};

TEST_F(PermchainView, RoutesWithTheChainOffSayItIsOff) {
  // No chain lines are passed, which leaves the chain off. The status route must then still answer
  // normally with enabled false, while the table and records routes, having nothing to show,
  // answer 404.
  write_config("ws://127.0.0.1:1/v1/ca/ws");
  start();
  EXPECT_EQ(get("/api/permchain"), (Json{{"enabled", false}}));
  for (const char* path : {"/api/permchain/table", "/api/permchain/records?limit=5"}) {
    EXPECT_EQ(get(path, 404), (Json{{"error", "permission chain is not enabled"}})) << path;
  }
  // The existing routes are untouched.
  EXPECT_EQ(get("/api/health"), (Json{{"ok", true}}));
  // The generic error tells an unknown path apart from a known route whose chain is off, although
  // both answer 404.
  EXPECT_EQ(get("/api/permchain/other", 404), (Json{{"error", "not found"}}));
}

// An active CA on a store of 13 records, unable to reach its standby (no gateway): the restart
// lock stays set, the reconcile keeps failing, and every view agrees with the store read
// directly.
TEST_F(PermchainView, RunningActiveCaShowsItsLockTableAndRecords) {
  fs::create_directories(runtime());
  const fs::path chain_dir = runtime() / "chain";
  fs::create_directories(chain_dir);
  // The store and the record key must be on disk before start(), because the config written below
  // points the CA at both of them.
  build_chain(chain_dir, 12);
  write_key_pem(runtime() / "record_key.pem", pair_keys().active.pkey.get());
  write_config("ws://127.0.0.1:1/v1/ca/ws", true,
               chain_toml(chain_dir / "active.db", runtime() / "record_key.pem"));
  start();

  // The expected values come from a second, read-only handle on the same file, so the test needs
  // no fixed ids or hashes. Dereferencing state() relies on the genesis that build_chain
  // committed.
  chain::PermStore store(chain_dir / "active.db", chain::PermStore::ReadOnly{});
  const chain::StoreState state = *store.state();
  const chain::DecodedObject profile = store.profile();

  Json status = get("/api/permchain");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["live"], true);
  EXPECT_EQ(status["role"], "ACTIVE");
  // The stored state stays READY while the restart lock is set. The lock alone makes
  // signing_allowed false and supplies the refusal reason checked below.
  EXPECT_EQ(status["ca_state"], "READY");
  EXPECT_EQ(status["deployment_id"], state.deployment_id);
  EXPECT_EQ(status["ca_id"], state.ca_id);
  EXPECT_EQ(status["head_seq"], 13);
  EXPECT_EQ(status["head_hash"], state.head_hash);
  EXPECT_EQ(status["head_time"], store.record(13).get("received_at"));
  EXPECT_EQ(status["pair_generation"], profile.get("pair_generation"));
  EXPECT_EQ(status["epoch"], profile.get("epoch"));
  EXPECT_EQ(status["active_ca_id"], profile.get("active_ca_id"));
  EXPECT_EQ(status["standby_ca_id"], profile.get("standby_ca_id"));
  // A default Json is null, which is how the view shows that no command is waiting.
  EXPECT_EQ(status["pending"], Json());
  EXPECT_EQ(status["restart_lock"], true);
  EXPECT_EQ(status["signing_allowed"], false);
  EXPECT_EQ(status["refusal_reason"], "permission chain restart lock is set");
  // This ack was stored when the pair committed record 13, before the CA started. It is therefore
  // present even though the link is reported as down.
  EXPECT_EQ(status["standby_last_ack"]["seq"], 13);
  EXPECT_EQ(status["peer"]["link_connected"], false);
  EXPECT_EQ(status["store_error"], "");
  // The supervisor's first attempt fails on the absent link; the view names why.
  for (int i = 0; i < 200 && get("/api/permchain")["reconcile"].is_null(); ++i) {
    // The wait is bounded at 200 pauses of 100 ms, about 20 s plus the requests. If no reconcile
    // result appears by then, the checks below fail instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The earlier status may have been taken before the first reconcile attempt ended, so it has to
  // be fetched again.
  status = get("/api/permchain");
  EXPECT_EQ(status["reconcile"]["kind"], "STAY_CLOSED");
  EXPECT_NE(status["reconcile"]["reason"], "");

  // The table: every visible row of the store, groups with their members and servers.
  const chain::Table table = store.table();
  const Json view = get("/api/permchain/table");
  EXPECT_EQ(view["head_seq"], 13);
  EXPECT_EQ(view["state_hash"], state.state_hash);
  EXPECT_EQ(view["root_fp"], pair_keys().root.fp);
  // Both lambdas collect identities into sets, so the comparisons below do not depend on the order
  // in which the view or the store lists its rows.
  const auto ids = [](const Json& rows, const char* field) {
    std::set<std::string> out;
    for (const Json& row : rows) out.insert(row[field].get<std::string>());
    return out;
  };
  const auto stored_ids = [&](const char* tag, const char* field) {
    std::set<std::string> out;
    for (const chain::Row& row : table.all(tag)) out.insert(row.get(field));
    return out;
  };
  EXPECT_EQ(ids(view["phones"], "phone_fp"), stored_ids("row.phone", "phone_fp"));
  EXPECT_EQ(ids(view["groups"], "group_id"), stored_ids("row.group", "group_id"));
  EXPECT_EQ(ids(view["servers"], "hostname"), stored_ids("row.server", "hostname"));
  EXPECT_EQ(ids(view["devices"], "device_fp"), stored_ids("row.device", "device_fp"));
  // Without a group the loop below would check nothing and pass, so an empty list ends the test
  // here.
  ASSERT_FALSE(view["groups"].empty());
  std::size_t members = 0;
  for (const Json& group : view["groups"]) {
    const std::string id = group["group_id"];
    // An equal count, together with the lookup of each listed member in the store, ties the view's
    // members to this group. The sum after the loop then shows that no member row is left out
    // because its group is not listed.
    EXPECT_EQ(group["members"].size(), table.members_in_group(id).size()) << id;
    for (const Json& member : group["members"]) {
      EXPECT_TRUE(table.member(id, member["subject_fp"].get<std::string>())) << id;
    }
    members += group["members"].size();
  }
  EXPECT_EQ(members, table.all("row.member").size());
  EXPECT_GT(members, 0u);
  EXPECT_EQ(view["counts"]["rows"], table.size());

  // Records, newest first, in pages; each as the store holds it.
  const Json first = get("/api/permchain/records?limit=5");
  ASSERT_EQ(first["records"].size(), 5u);
  // The cursor is the last seq shown and is exclusive. From head 13 the first page holds 13 to 9
  // and gives 9, the second holds 8 to 4 and gives 4, and the third holds 3 to 1 and gives null,
  // which ends the loop.
  EXPECT_EQ(first["next_before"], 9);
  std::vector<std::int64_t> seqs;
  Json page = first;
  while (true) {
    for (const Json& record : page["records"]) {
      const std::int64_t seq = record["seq"];
      seqs.push_back(seq);
      const chain::StoredRecord stored = store.record(seq);
      EXPECT_EQ(record["cmd_id"], stored.get("cmd_id"));
      EXPECT_EQ(record["kind"], stored.get("cmd_kind"));
      EXPECT_EQ(record["time"], stored.get("received_at"));
      EXPECT_EQ(record["state_hash"], stored.get("state_hash"));
      EXPECT_EQ(record["hash"], stored.hash());
      EXPECT_NE(record["signer"], "");
    }
    if (page["next_before"].is_null()) break;
    page = get("/api/permchain/records?limit=5&before=" + dump_compact(page["next_before"]));
  }
  // Comparing the whole sequence catches a gap, a repeat or a wrong order at a page boundary,
  // which checking single records would miss.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // 500 is the largest limit accepted, as 501 is refused below. A cursor of 1 is valid but has
  // nothing older, so it gives an empty page with a null cursor, and a cursor of 2 leaves just the
  // genesis.
  EXPECT_EQ(get("/api/permchain/records?limit=500")["records"].size(), 13u);
  EXPECT_EQ(get("/api/permchain/records?before=1")["records"], Json::array());
  EXPECT_EQ(get("/api/permchain/records?before=1")["next_before"], Json());
  EXPECT_EQ(get("/api/permchain/records")["records"].front()["kind"], "permv1");
  EXPECT_EQ(get("/api/permchain/records?before=2")["records"].front()["kind"], "genesis");
  // The expected text is the part before the equals sign, so "limit=501" must give an error that
  // mentions "limit" and "before=-3" one that mentions "before".
  for (const char* bad : {"limit=0", "limit=501", "limit=abc", "before=0", "before=-3"}) {
    EXPECT_THAT(get(std::string("/api/permchain/records?") + bad, 400)["error"].get<std::string>(),
                HasSubstr(std::string(bad).substr(0, std::string(bad).find('='))))
        << bad;
  }

  // The headless status beside the running CA reads the same store and says the same.
  const CommandResult beside =
      run_command({CA_SERVICE_BINARY, "--permchain-status"}, {}, std::chrono::seconds(60), env());
  // Exit status 3 reports that signing is refused. The command is a separate process reading the
  // file, so it says live: false even while a CA runs on the same store.
  EXPECT_EQ(beside.exit_code, 3) << beside.output;
  EXPECT_THAT(beside.output, HasSubstr("refusal_reason: permission chain restart lock is set\n"));
  EXPECT_THAT(beside.output, HasSubstr("head_seq: 13\n"));
  EXPECT_THAT(beside.output, HasSubstr("live: false\n"));
}

// `--permchain-status` on stores in every state a CA goes through: the gate's own reason, the
// exit status, and nothing written.
TEST(PermchainStatusCommand, EachStoredStateGivesTheGatesAnswerAndExitStatus) {
  struct Case {
    std::string name;
    std::string toml;  // the chain's lines
    // Left empty by the cases that need no store on disk.
    std::function<void(const fs::path& dir)> prepare;
    // In the cases below 0 means the chain is off or signing is allowed, 3 means the gate refuses,
    // and 2 means the store could not be read.
    int exit_code;
    std::vector<std::string> lines;
  };
  // The change is captured by value because the returned closure runs later, after the argument it
  // was made from is gone. The store handle closes when the closure returns, before the status
  // command opens the file.
  const auto on_active = [](const std::function<void(chain::PermStore&)>& change) {
    return [change](const fs::path& dir) {
      build_chain(dir, 2);
      chain::PermStore store(dir / "active.db");
      change(store);
    };
  };
  // Neither the root fingerprint nor the record key is given, so the command has to answer from
  // the store alone. The file name is relative and has to lead to the runtime directory that
  // prepare fills.
  const auto chain_on = [](const char* db) {
    return std::string("permchain_enabled = true\npermchain_db_path = \"") + db + "\"\n";
  };
  // DEGRADED still allows signing and exits 0, while a standby exits 3 although nothing is wrong
  // with it. Expected lines that end right after the colon and space prove that the value is
  // empty.
  const std::vector<Case> cases = {
      {"chain off", "", {}, 0, {"enabled: false\n"}},
      {"no store yet", chain_on("none.db"), {}, 3,
       {"role: EMPTY\n", "ca_state: \n", "refusal_reason: permission chain has no genesis\n"}},
      {"ready", chain_on("active.db"), on_active([](chain::PermStore&) {}), 0,
       {"role: ACTIVE\n", "ca_state: READY\n", "signing_allowed: true\n", "head_seq: 3\n",
        "refusal_reason: \n"}},
      {"locked after restart", chain_on("active.db"),
       on_active([](chain::PermStore& s) { s.set_restart_lock(true); }), 3,
       {"restart_lock: true\n", "refusal_reason: permission chain restart lock is set\n"}},
      {"pending", chain_on("active.db"),
       on_active([](chain::PermStore& s) {
         // The waiting command and the CA state are stored by separate calls, and the expected
         // lines show both, so both are set.
         s.set_pending("cmd-waiting", std::string(64, 'a'), "2025-01-02T00:00:07Z");
         s.set_ca_state("PENDING");
       }),
       3,
       {"ca_state: PENDING\n", "pending_cmd_id: cmd-waiting\n",
        "pending_since: 2025-01-02T00:00:07Z\n",
        "refusal_reason: permission chain is PENDING\n"}},
      {"degraded", chain_on("active.db"),
       on_active([](chain::PermStore& s) { s.set_ca_state("DEGRADED"); }), 0,
       {"ca_state: DEGRADED\n", "signing_allowed: true\n"}},
      {"reconfiguring", chain_on("active.db"),
       on_active([](chain::PermStore& s) { s.set_ca_state("RECONFIGURING"); }), 3,
       {"role: ACTIVE\n", "refusal_reason: permission chain is RECONFIGURING\n"}},
      {"standby", chain_on("standby.db"), [](const fs::path& dir) { build_chain(dir, 1); }, 3,
       {"role: STANDBY\n", "refusal_reason: permission chain is STANDBY\n",
        "standby_last_ack_seq: 2\n"}},
      {"not a database", chain_on("junk.db"),
       [](const fs::path& dir) { std::ofstream(dir / "junk.db") << std::string(4096, 'x'); }, 2,
       {"store_error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, so a store or config from one case cannot affect the next.
    TempDir home;
    const fs::path runtime = home / "corvane";
    fs::create_directories(runtime);
    // Calling an empty std::function throws, so cases without a prepare step are skipped here.
    if (c.prepare) c.prepare(runtime);
    // The chain's lines follow the [ca] header and so belong to that table. The temporary stream
    // closes at the end of the statement, which puts the whole file on disk before the command
    // runs.
    std::ofstream(runtime / "ca_service.toml") << "[ca]\nkey_source = \"file\"\n" << c.toml;
    // Counted after the config and store are in place, so a new entry from the command, such as a
    // created database or a file beside it, would change the number.
    const auto files_before = std::distance(fs::directory_iterator(runtime), {});
    const CommandResult run = run_command(
        {CA_SERVICE_BINARY, "--permchain-status"}, {}, std::chrono::seconds(60),
        {{"XDG_CONFIG_HOME", home.path().string()}, {"HOME", home.path().string()}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    for (const std::string& line : c.lines) EXPECT_THAT(run.output, HasSubstr(line));
    // Read-only: no store created, nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime), {}), files_before);
  }
}

// The views never wait for the intake lock: a command that holds it while it waits for its ACK
// does not hold up the operator's status, table or records.
TEST(PermchainViewLocks, ViewsAnswerWhileTheIntakeLockIsHeld) {
  TempDir dir;
  build_chain(dir.path(), 6);
  CAConfig config;
  config.permchain_enabled = true;
  config.permchain_db_path = (dir / "active.db").string();
  config.permchain_root_fp = pair_keys().root.fp;
  const std::shared_ptr<PermWiring> wiring = PermWiring::create(
      config, std::make_unique<chain::SoftwareRecordSigner>(
                  chain::testing::signer_of(pair_keys().active)));
  ASSERT_TRUE(wiring);
  chain::IntakeLock& lock = wiring->sign_gate()->lock();
  // One promise tells the test that the lock is taken, and the other tells the holder to let go.
  // Waiting on the first ensures that the views start only while the lock is held.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    const std::lock_guard guard(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto views = std::async(std::launch::async, [&] {
    const Json status = permchain_status(running_status_inputs(*wiring, std::nullopt));
    const Json table = permchain_table(*wiring->store());
    const Json records = permchain_records(*wiring->store(), std::nullopt, 100);
    // Six commands on a genesis give head 7, and the limit of 100 lets all seven records fit on
    // one page.
    return status["head_seq"] == 7 && table["head_seq"] == 7 && records["records"].size() == 7;
  });
  const bool answered = views.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Releasing and joining come before the assertion. If it returned early with the thread still
  // joinable, the program would terminate, and a view blocked on the lock would keep the future's
  // destructor waiting.
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "a view waited for the intake lock";
  EXPECT_TRUE(views.get());
}

}  // namespace
}  // namespace ca_service::testing
