// A replacement in the field while its parties restart, and replacement after replacement: real
// ca_service processes behind the development relay, driven by the root tool with its
// deployment file. Whatever was restarted, the operator's ordinary steps (the same tool
// command again, or the next one) finish the replacement, every "stored" the tool prints is in
// the CA's store, and the pair ends with the survivor READY and the new CA as its STANDBY.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "e2e/ca_pair.h"
#include "support/chain/store_invariants.h"

namespace ca_service::testing {
namespace {

using chain::testing::Key;
using chain::testing::pair_keys;

constexpr const char* A = "ca-a";
constexpr const char* B = "ca-b";
constexpr const char* N = "ca-n";

// The survivor holds the new CA as its standby, both hold one chain, and the pair works: a
// command commits on both and the survivor signs.
void expect_whole_pair(FieldDeployment& d, const std::string& survivor,
                       const std::string& standby) {
  ASSERT_TRUE(eventually([&] { return d.state_of(survivor) == "READY"; })) << d.logs();
  EXPECT_EQ(d.state_of(standby), "STANDBY");
  EXPECT_EQ(d.command(survivor)["status"], "accepted");
  chain::PermStore s = d.store(survivor);
  chain::PermStore n = d.store(standby);
  chain::testing::expect_same_chain(s, n);
  chain::testing::expect_store_sound(s);
  EXPECT_TRUE(d.sign(survivor, "after-" + standby).contains("certificate")) << d.logs();
}

// A (active) and B (standby) start a pair by the root tool's genesis, and take a command.
void start_pair(FieldDeployment& d) {
  d.start(A, pair_keys().active);
  d.start(B, pair_keys().standby);
  d.pair(A, B);
  ASSERT_EQ(d.genesis(A, pair_keys().active, B, pair_keys().standby)["status"], "stored");
  ASSERT_TRUE(eventually([&] { return d.state_of(B) == "STANDBY"; })) << d.logs();
  ASSERT_EQ(d.command(A)["status"], "accepted");
}

// A and B started a pair; B is lost for good and N, empty, is routed to A in its place.
void pair_that_lost_its_standby(FieldDeployment& d) {
  ASSERT_NO_FATAL_FAILURE(start_pair(d));
  d.lose(B);
  d.start(N, pair_keys().other);
  d.pair(A, N);
}

struct Restart {
  std::string label;
  // The tool's steps before the restart, after it, and who restarts in between.
  std::vector<std::vector<std::string>> before;
  std::string restarted;
  std::vector<std::vector<std::string>> after;
};

// The tool's steps before the restart, the restart, the steps after it: each stored.
void restart_in_the_middle(const Restart& row) {
  FieldDeployment d(CA_SERVICE_BINARY, CA_PERMROOT_BINARY);
  ASSERT_NO_FATAL_FAILURE(pair_that_lost_its_standby(d));
  const auto stored = [&](const std::vector<std::string>& argv) {
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const Json answer = d.root_tool(argv.front(), args);
    return answer.is_object() && answer.value("status", "") == "stored";
  };
  for (const auto& argv : row.before) ASSERT_TRUE(stored(argv)) << argv.front();
  d.restart(row.restarted);
  for (const auto& argv : row.after) ASSERT_TRUE(stored(argv)) << argv.front();
  expect_whole_pair(d, A, N);
}

TEST(ReplacementRestarts, AReplacementFinishesWhoeverRestartsAtWhateverStep) {
  const std::vector<std::string> new_ca = FieldDeployment::new_ca_fields(N, pair_keys().other);
  const auto step = [&](std::string name, std::vector<std::string> args, bool with_new_ca = false) {
    std::vector<std::string> argv = {std::move(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (with_new_ca) argv.insert(argv.end(), new_ca.begin(), new_ca.end());
    return argv;
  };
  const auto begin = step("replace-begin", {"--to", A});
  const auto prepare_a = step("replace-prepare", {"--to", A}, true);
  const auto prepare_both = step("replace-prepare", {"--to", A, "--also-to", N}, true);
  const auto commit_a = step("replace-commit", {"--to", A});
  const auto commit_all = step("replace-commit", {"--to", A, "--also-to", N});
  const std::vector<Restart> rows = {
      // Locked, with no standby left to reconcile with: the replacement is its way out.
      {"the active CA before begin, its standby lost", {}, A, {begin, prepare_both, commit_all}},
      {"the survivor after begin", {begin}, A, {prepare_both, commit_all}},
      // The same prepare again: stored on the survivor, then on to the new CA.
      {"the survivor after prepare", {begin, prepare_a}, A, {prepare_both, commit_all}},
      // The same commit again: the survivor's stored answer, the new CA's, the acknowledgement.
      {"the survivor after commit", {begin, prepare_both, commit_a}, A, {commit_all}},
      {"the new CA after its import", {begin, prepare_both}, N, {commit_all}},
  };
  for (const Restart& row : rows) {
    SCOPED_TRACE(row.label);
    restart_in_the_middle(row);
  }
}

TEST(ReplacementRestarts, ARestartedSurvivorCanAbortAndSignsAgain) {
  FieldDeployment d(CA_SERVICE_BINARY, CA_PERMROOT_BINARY);
  ASSERT_NO_FATAL_FAILURE(pair_that_lost_its_standby(d));
  ASSERT_EQ(d.root_tool("replace-begin", {"--to", A})["status"], "stored");
  d.restart(A);
  EXPECT_EQ(d.state_of(A), "RECONFIGURING");
  ASSERT_EQ(d.root_tool("replace-abort", {"--to", A})["status"], "stored") << d.logs();
  EXPECT_EQ(d.state_of(A), "READY");
  EXPECT_TRUE(d.sign(A, "after-abort").contains("certificate")) << d.logs();
}

TEST(ReplacementRestarts, TheToolPrintsStoredOnlyForWhatTheSurvivorTook) {
  FieldDeployment d(CA_SERVICE_BINARY, CA_PERMROOT_BINARY);
  ASSERT_NO_FATAL_FAILURE(pair_that_lost_its_standby(d));
  const std::vector<std::string> new_ca = FieldDeployment::new_ca_fields(N, pair_keys().other);
  std::vector<std::string> prepare = {"--to", A, "--also-to", N};
  prepare.insert(prepare.end(), new_ca.begin(), new_ca.end());
  ASSERT_EQ(d.root_tool("replace-begin", {"--to", A})["status"], "stored");
  const Json prepared = d.root_tool("replace-prepare", prepare);
  ASSERT_EQ(prepared["also_status"], "stored") << prepared.dump();
  ASSERT_EQ(d.root_tool("replace-commit", {"--to", A})["status"], "stored");

  // The new CA's ready where its acknowledgement belongs: the survivor does not take it, and
  // the tool says so.
  const std::string ready = prepared["also_reply_canonical"].get<std::string>() + "," +
                            prepared["also_reply_sig"].get<std::string>();
  const Json refused = d.root_tool("replace-commit", {"--to", A, "--attach", "cack=" + ready}, 1);
  EXPECT_EQ(refused["status"], "rejected") << refused.dump();
  EXPECT_EQ(refused["code"], "identity_mismatch") << refused.dump();
  EXPECT_EQ(d.state_of(A), "RECONFIGURING");

  ASSERT_EQ(d.root_tool("replace-commit", {"--to", A, "--also-to", N})["status"], "stored");
  expect_whole_pair(d, A, N);
}

// Replacement after replacement: the standby is replaced, then the active CA is lost and the
// standby that replaced its peer survives it, then that survivor's new standby is replaced. Each
// new CA imports a chain whose control log holds every replacement before it.
TEST(ReplacementAgain, APairIsReplacedThreeTimesInARow) {
  FieldDeployment d(CA_SERVICE_BINARY, CA_PERMROOT_BINARY);
  const Key n2 = chain::testing::p256_key();
  const Key n3 = chain::testing::p256_key();
  const auto replace = [&](const std::string& survivor, const std::string& new_ca,
                           const Key& key) {
    d.start(new_ca, key);
    d.pair(survivor, new_ca);
    ASSERT_EQ(d.root_tool("replace-begin", {"--to", survivor})["status"], "stored");
    std::vector<std::string> prepare = {"--to", survivor, "--also-to", new_ca};
    const std::vector<std::string> fields = FieldDeployment::new_ca_fields(new_ca, key);
    prepare.insert(prepare.end(), fields.begin(), fields.end());
    const Json prepared = d.root_tool("replace-prepare", prepare);
    ASSERT_EQ(prepared["status"], "stored") << prepared.dump() << d.logs();
    const Json committed = d.root_tool("replace-commit", {"--to", survivor, "--also-to", new_ca});
    ASSERT_EQ(committed["status"], "stored") << committed.dump() << d.logs();
    expect_whole_pair(d, survivor, new_ca);
  };

  ASSERT_NO_FATAL_FAILURE(start_pair(d));

  // 1: B is lost; N replaces it beside A.
  d.lose(B);
  replace(A, N, pair_keys().other);
  // 2: A is lost; N is activated and n2 replaces A beside it.
  d.lose(A);
  ASSERT_EQ(d.root_tool("activate", {"--to", N})["status"], "stored") << d.logs();
  replace(N, "ca-n2", n2);
  // 3: n2 is lost; n3 replaces it beside N.
  d.lose("ca-n2");
  replace(N, "ca-n3", n3);
}

}  // namespace
}  // namespace ca_service::testing
