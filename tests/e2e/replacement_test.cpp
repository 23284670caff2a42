// Failover and CA replacement in the field: real ca_service processes behind the development
// relay, driven step by step by the root tool with its deployment file, as an operator would.
// Every control answer is checked against the key of the CA that the profile names.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/core/sqlite.h"
#include "e2e/ca_pair.h"
#include "support/chain/control_root.h"
#include "support/chain/store_invariants.h"

namespace ca_service::testing {
namespace {

namespace fs = std::filesystem;
using chain::testing::pair_keys;
using chain::testing::Key;

constexpr const char* A = "ca-a";
constexpr const char* B = "ca-b";
constexpr const char* N = "ca-n";
constexpr const char* DEPLOYMENT = "dep-field";

Bytes bytes_of(const Json& base64) { return base64_decode_strict(base64.get<std::string>()); }

std::string ssh_fp(const std::string& ca_id) { return ossl::sha256_hex(as_bytes("ssh-" + ca_id)); }

std::string phone_hex() {
  return hex_encode(ossl::p256_uncompressed_point(ossl::generate_p256().get()));
}

// The JSON object on the last line of the tool's output.
Json last_json_line(const std::string& output) {
  const auto end = output.find_last_not_of('\n');
  const auto start = output.rfind('\n', end);
  const auto from = start == std::string::npos ? 0 : start + 1;
  return parse_json(output.substr(from, end - from + 1));
}

// CAs behind the development relay, started as the test needs them, and the root tool as an
// operator runs it.
class Field : public ::testing::Test {
 protected:
  Field() {
    devgateway::RelayOptions options;
    options.token = "e2e-token";
    relay = std::make_unique<devgateway::DevRelay>(options);
    write_private_pem(root_pem, pair_keys().root.pkey.get());
  }

  // A CA with `key` as its record key; with `seed_store`, that permission store is its own.
  std::unique_ptr<CaProcess> start(const std::string& ca_id, const Key& key,
                                   const fs::path& seed_store = {}) {
    CaProcessOptions options;
    options.binary = CA_SERVICE_BINARY;
    options.extra_toml = "ca_id = \"" + ca_id + "\"\npermchain_enabled = true\n" +
                         "permchain_root_fp = \"" + pair_keys().root.fp + "\"\n" +
                         "permchain_record_key = \"record_key.pem\"\n";
    options.prepare = [&key, seed_store](const fs::path& runtime) {
      write_private_pem(runtime / "record_key.pem", key.pkey.get());
      if (!seed_store.empty()) fs::copy_file(seed_store, runtime / "perm_chain.db");
    };
    return std::make_unique<CaProcess>(relay->url(), approvals, gateway, options);
  }

  void route(const std::string& a, const std::string& b) {
    relay->set_route(a, b);
    relay->set_route(b, a);
  }

  // ca_permroot with the root key, the deployment file and the relay; its JSON answer, after
  // checking its exit status.
  Json root_tool(const std::string& step, std::vector<std::string> args, int expected_exit = 0) {
    std::vector<std::string> argv = {CA_PERMROOT_BINARY, "--json", step, "--root",
                                     root_pem.string(), "--deployment", deployment,
                                     "--relay", "http://127.0.0.1:" + std::to_string(relay->admin_port()),
                                     "--state", state_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run_command(argv, {}, std::chrono::seconds(90));
    EXPECT_EQ(result.exit_code, expected_exit) << step << "\n" << result.output;
    return last_json_line(result.output);
  }

  Json command(const std::string& to, int expected_exit = 0) {
    return root_tool("command",
                     {"--to", to, "--action", "phone.import", "--field",
                      "phone_pubkey_hex=" + phone_hex()},
                     expected_exit);
  }

  // The reply object a tool answer carries under `prefix`, verified with `key`'s public key.
  chain::DecodedObject verified_reply(const Json& answer, const std::string& prefix,
                                          const Key& key) {
    const Bytes canonical = bytes_of(answer[prefix + "reply_canonical"]);
    const Bytes sig = bytes_of(answer[prefix + "reply_sig"]);
    EXPECT_TRUE(chain::verify_p256(hex_decode(key.pub), canonical, sig))
        << prefix << "reply is not signed by the CA the profile names";
    return chain::decode(canonical);
  }

  Json sign(const std::string& ca_id, const std::string& request_id) {
    if (!user) user = make_user_key(keys.path());
    return relay->send(ca_id,
                       gateway.signed_copy(approvals.sign_request(
                           request_id, hex_encode(user->public_blob), CaPair::login_name())),
                       std::chrono::seconds(30));
  }
  std::string refusal(const std::string& ca_id, const std::string& request_id) {
    return sign(ca_id, request_id).value("error", std::string("(a certificate)"));
  }

  // The request the tool would send for `step`, printed instead of sent (no relay).
  Json printed_request(const std::string& step, std::vector<std::string> args) {
    std::vector<std::string> argv = {CA_PERMROOT_BINARY, "--json", step, "--root",
                                     root_pem.string(), "--deployment", DEPLOYMENT, "--state",
                                     state_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult printed = run_command(argv);
    EXPECT_EQ(printed.exit_code, 0) << printed.output;
    return last_json_line(printed.output)["request"];
  }

  // Genesis of A (active) and B (standby) by the root tool, and one command on the pair.
  void start_pair() {
    const Key& ka = pair_keys().active;
    const Key& kb = pair_keys().standby;
    const Json answer = root_tool(
        "genesis", {"--to", A, "--active-id", A, "--active-pub", ka.pub, "--active-ssh-fp",
                    ssh_fp(A), "--standby-id", B, "--standby-pub", kb.pub, "--standby-ssh-fp",
                    ssh_fp(B)});
    ASSERT_EQ(answer["status"], "stored") << logs();
    ASSERT_TRUE(eventually([&] { return state_of(B) == "STANDBY"; })) << logs();
    ASSERT_EQ(command(A)["status"], "accepted") << logs();
  }

  // Kills the CA and starts it again on its runtime directory; returns once the new process
  // answers on its link.
  void restart(const std::string& ca_id) {
    cas.at(ca_id)->kill_and_restart();
    const Json probe = {{"type", "perm_query_request"}, {"canonical", ""}, {"sig", ""}};
    ASSERT_TRUE(eventually([&] {
      try {
        relay->send(ca_id, probe, std::chrono::seconds(2));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    })) << logs();
  }

  chain::PermStore store(const std::string& ca_id) {
    return chain::PermStore(cas.at(ca_id)->runtime_dir() / "perm_chain.db");
  }
  std::string state_of(const std::string& ca_id) {
    const std::optional<chain::StoreState> state = store(ca_id).state();
    if (!state) return "EMPTY";
    return state->ca_state + (state->restart_lock ? "+locked" : "");
  }
  std::string logs() {
    std::string all;
    for (const auto& [id, ca] : cas) all += "---- " + id + "\n" + ca->log();
    return all;
  }

  ApprovalFactory approvals;
  GatewaySigner gateway = GatewaySigner::generate();
  std::unique_ptr<devgateway::DevRelay> relay;
  std::map<std::string, std::unique_ptr<CaProcess>> cas;
  TempDir keys;
  fs::path root_pem = keys / "root.pem";
  fs::path state_file = keys / "deployment.json";
  std::string deployment = DEPLOYMENT;
  std::optional<UserKey> user;
};

// A pair started empty, ready for its genesis.
class Replacement : public Field {
 protected:
  Replacement() {
    route(A, B);
    cas[A] = start(A, pair_keys().active);
    cas[B] = start(B, pair_keys().standby);
    if (!eventually([&] { return relay->connected().size() == 2; })) {
      throw std::runtime_error("the pair did not connect");
    }
  }
};

TEST_F(Replacement, FailoverThenReplacementThenCommandsOnTheNewPair) {
  const Key& ka = pair_keys().active;
  const Key& kb = pair_keys().standby;
  const Key& kn = pair_keys().other;

  // Genesis and one command on the first pair.
  Json answer = root_tool("genesis", {"--to", A, "--active-id", A, "--active-pub", ka.pub,
                                      "--active-ssh-fp", ssh_fp(A), "--standby-id", B,
                                      "--standby-pub", kb.pub, "--standby-ssh-fp", ssh_fp(B)});
  ASSERT_EQ(answer["status"], "stored") << logs();
  verified_reply(answer, "", ka);
  ASSERT_TRUE(eventually([&] { return state_of(B) == "STANDBY"; })) << logs();
  ASSERT_EQ(command(A)["status"], "accepted") << logs();

  // An activation sent to the CA that is active (with a nonce and head its standby gave) is
  // refused, signed.
  const Json floor = root_tool("query", {"--to", B, "--purpose", "activate_floor"});
  answer = root_tool("activate", {"--to", A, "--field", "nonce=" + floor["nonce"].get<std::string>(),
                                  "--field", "seq=" + floor["seq"].get<std::string>(), "--field",
                                  "hash=" + floor["hash"].get<std::string>()},
                     1);
  EXPECT_EQ(answer["code"], "wrong_state") << answer.dump();
  EXPECT_EQ(verified_reply(answer, "", ka).get("result"), "rejected");

  // A is lost for good: B becomes the active CA of the next epoch, with no standby.
  cas.at(A)->signal(SIGKILL);
  cas.erase(A);
  answer = root_tool("activate", {"--to", B});
  ASSERT_EQ(answer["status"], "stored") << logs();
  const std::string activate_nonce = verified_reply(answer, "", kb).get("nonce");
  EXPECT_EQ(state_of(B), "DEGRADED");
  EXPECT_TRUE(sign(B, "after-failover").contains("certificate")) << logs();

  // With no standby to acknowledge it, the next command waits.
  EXPECT_EQ(command(B, 1)["status"], "pending");
  EXPECT_EQ(refusal(B, "while-pending"), "permission chain is not ready: permission chain is PENDING");
  const std::int64_t head_before = store(B).head().seq;

  // A new CA with an empty store; the gateway routes B and N to each other.
  cas[N] = start(N, kn);
  relay->set_route(B, N);
  relay->set_route(N, B);
  ASSERT_TRUE(eventually([&] { return relay->connected().size() == 2; }));

  answer = root_tool("replace-begin", {"--to", B, "--field", "replacement_id=r-1"});
  ASSERT_EQ(answer["status"], "stored") << logs();
  verified_reply(answer, "", kb);
  EXPECT_EQ(refusal(B, "reconfiguring"),
            "permission chain is not ready: permission chain is RECONFIGURING");

  // Refusals an operator meets at this stage.
  answer = root_tool("replace-prepare",
                     {"--to", B, "--field", "new_ca_id=" + std::string(N), "--field",
                      "new_record_pub=" + kn.pub, "--field", "new_ssh_fp=" + ssh_fp(N),
                      "--field", "seq=0"},
                     1);
  EXPECT_EQ(answer["code"], "head_moved");
  const Json other_snapshot = relay->send(
      B, {{"type", "perm_snapshot_request"}, {"replacement_id", "r-other"},
          {"prepare_hash", std::string(64, '0')}},
      std::chrono::seconds(30));
  EXPECT_EQ(other_snapshot.value("status", ""), "not_accepting") << other_snapshot.dump();

  // Prepare: B freezes, N fetches B's snapshot through the relay, verifies and imports it.
  answer = root_tool("replace-prepare",
                     {"--to", B, "--also-to", N, "--field", "new_ca_id=" + std::string(N),
                      "--field", "new_record_pub=" + kn.pub, "--field", "new_ssh_fp=" + ssh_fp(N)});
  ASSERT_EQ(answer["status"], "stored") << logs();
  ASSERT_EQ(answer["also_status"], "stored") << answer.dump() << logs();
  verified_reply(answer, "", kb);
  EXPECT_EQ(verified_reply(answer, "also_", kn).tag(), "ctlready1");

  // A commit without N's ready is refused.
  {
    std::vector<std::string> argv = {CA_PERMROOT_BINARY, "--json", "replace-commit", "--root",
                                     root_pem.string(), "--deployment", deployment, "--state",
                                     state_file.string(), "--to", B};
    const CommandResult printed = run_command(argv);
    ASSERT_EQ(printed.exit_code, 0) << printed.output;
    Json request = last_json_line(printed.output)["request"];
    request.erase("attachments");
    const Json refused = relay->send(B, request, std::chrono::seconds(30));
    const chain::DecodedObject reply =
        chain::decode(bytes_of(refused["canonical"]));
    EXPECT_EQ(reply.get("code"), "identity_mismatch") << refused.dump();
  }

  // Commit on B (its ctlcst1), on N (its ctlcack1), and B again with the acknowledgement.
  answer = root_tool("replace-commit", {"--to", B, "--also-to", N});
  ASSERT_EQ(answer["status"], "stored") << logs();
  EXPECT_EQ(verified_reply(answer, "", kb).tag(), "ctlcst1");
  EXPECT_EQ(verified_reply(answer, "also_", kn).tag(), "ctlcack1");
  EXPECT_EQ(answer["cack_status"], "stored");

  // The command in flight is recommitted on the new profile and the retry commits it on both.
  ASSERT_TRUE(eventually([&] { return state_of(B) == "READY"; })) << logs();
  EXPECT_EQ(state_of(N), "STANDBY");
  EXPECT_EQ(store(B).head().seq, head_before + 1);
  chain::PermStore b = store(B);
  chain::PermStore n = store(N);
  chain::testing::expect_same_chain(b, n);
  EXPECT_TRUE(sign(B, "after-replacement").contains("certificate")) << logs();
  EXPECT_EQ(refusal(N, "on-new-standby"),
            "permission chain is not ready: permission chain is STANDBY");

  // The new pair takes commands; an old activation's nonce is spent on N too.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(command(B)["status"], "accepted") << logs();
  chain::PermStore b2 = store(B);
  chain::PermStore n2 = store(N);
  chain::testing::expect_same_chain(b2, n2);
  answer = root_tool("activate", {"--to", N, "--field", "nonce=" + activate_nonce}, 1);
  EXPECT_EQ(answer["code"], "nonce_used") << answer.dump();
}

// A chain far beyond what one gateway message holds (a few thousand records make more than
// 4 MiB) moves to the new CA in pieces. The pair's two stores are built in process, then real
// CAs run on them; the standby is lost and the root replaces it.
TEST_F(Field, AChainOfThousandsOfRecordsMovesToTheNewCaInPieces) {
  constexpr std::int64_t kRecords = 6000;
  const std::string SA = "ca-active";  // the names the in-process pair gives its CAs
  const std::string SB = "ca-standby";
  const TempDir seed;
  {
    chain::testing::ChainPair pair(seed.path());
    pair.genesis();
    chain::testing::CommandSource source;
    pair.grow_lean(source, kRecords);
    const chain::DecodedObject profile = pair.active().profile();
    Json file = Json::object();
    file["profile"] = base64_encode(profile.canonical());
    file["profile_hash"] = profile.hash();
    std::ofstream(state_file) << dump_compact(file) << "\n";
  }  // both stores closed: whole files to copy
  deployment = chain::testing::DEPLOYMENT;
  route(SA, SB);
  cas[SA] = start(SA, pair_keys().active, seed / "active.db");
  cas[SB] = start(SB, pair_keys().standby, seed / "standby.db");
  // The active CA's restart reconcile with its standby clears its lock.
  ASSERT_TRUE(eventually([&] { return state_of(SA) == "READY"; })) << logs();

  // The standby is lost for good; a new CA with an empty store takes its place.
  cas.at(SB)->signal(SIGKILL);
  cas.erase(SB);
  cas[N] = start(N, pair_keys().other);
  route(SA, N);
  ASSERT_TRUE(eventually([&] { return relay->connected().size() == 2; }));
  Json answer = root_tool("replace-begin", {"--to", SA, "--field", "replacement_id=r-long"});
  ASSERT_EQ(answer["status"], "stored") << logs();

  // A prepare the root did not sign gets nothing out of the survivor: the new CA refuses it
  // before it asks for any of the snapshot.
  {
    chain::PermStore survivor = store(SA);
    const chain::DecodedObject forged = chain::testing::make_ctl1(
        "replace.prepare",
        chain::testing::prepare_fields(survivor, "r-long", std::string(64, 'a'),
                                       pair_keys().other, N));
    const Json request = {
        {"type", "perm_control_request"},
        {"canonical", base64_encode(forged.canonical())},
        {"signatures",
         {{"sig", base64_encode(chain::sign_with_key(pair_keys().other.pkey.get(),
                                                     forged.canonical()))}}}};
    const std::uint64_t relayed = relay->stats().relayed;
    EXPECT_EQ(relay->send(N, request, std::chrono::seconds(30)).value("status", ""),
              "not_accepting");
    EXPECT_EQ(relay->stats().relayed, relayed);
    EXPECT_TRUE(cas.at(N)->wait_log("new CA prepare not accepted: prepare root signature is bad"));
  }

  answer = root_tool("replace-prepare",
                     {"--to", SA, "--also-to", N, "--field", "new_ca_id=" + std::string(N),
                      "--field", "new_record_pub=" + pair_keys().other.pub, "--field",
                      "new_ssh_fp=" + ssh_fp(N)});
  ASSERT_EQ(answer["status"], "stored") << logs();
  ASSERT_EQ(answer["also_status"], "stored") << answer.dump() << logs();
  EXPECT_TRUE(cas.at(N)->wait_log("fetching the snapshot of replacement r-long: " +
                                  std::to_string(kRecords) + " records to verify"));
  EXPECT_TRUE(cas.at(N)->wait_log("snapshot of replacement r-long verified and imported: " +
                                  std::to_string(kRecords) + " records"));
  // Progress on the way: a line after the first 5,000 records and one at the end.
  const std::string log = cas.at(N)->log();
  const std::string progress = " of " + std::to_string(kRecords) + " records verified";
  std::size_t lines = 0;
  for (auto at = log.find(progress); at != std::string::npos; at = log.find(progress, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;

  answer = root_tool("replace-commit", {"--to", SA, "--also-to", N});
  ASSERT_EQ(answer["status"], "stored") << logs();
  EXPECT_EQ(answer["cack_status"], "stored");
  ASSERT_TRUE(eventually([&] { return state_of(SA) == "READY"; })) << logs();
  EXPECT_EQ(state_of(N), "STANDBY");
  ASSERT_EQ(command(SA)["status"], "accepted") << logs();
  chain::PermStore s = store(SA);
  chain::PermStore n = store(N);
  EXPECT_EQ(s.head().seq, kRecords + 1);
  chain::testing::expect_same_chain(s, n);
}

// The old active CA comes back after its standby was activated in its place. Whatever keeps
// its active role from starting (its record key unreadable, its restart lock unwritable), it
// must not sign on the strength of the READY its store still holds; with everything intact it
// waits, locked, for a standby that no longer answers as one.
TEST_F(Replacement, AnOldActiveCaThatComesBackAfterAFailoverNeverSigns) {
  start_pair();
  cas.at(A)->signal(SIGSTOP);
  ASSERT_EQ(root_tool("activate", {"--to", B})["status"], "stored") << logs();
  EXPECT_TRUE(sign(B, "b-after-failover").contains("certificate")) << logs();

  const fs::path runtime = cas.at(A)->runtime_dir();
  const fs::path key = runtime / "record_key.pem";
  const fs::path db = runtime / "perm_chain.db";
  const std::string not_ready = "permission chain is not ready: ";
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string refusal;  // what the sign refusal holds
  };
  const std::vector<Case> cases = {
      {"record key unreadable", [&] { fs::remove(key); },
       [&] { write_private_pem(key, pair_keys().active.pkey.get()); },
       not_ready + "permission chain active CA did not start: the CA record key cannot be used: "},
      {"restart lock unwritable",
       [&] {
         core::Connection(db.string())
             .exec("CREATE TRIGGER lock_refused BEFORE UPDATE OF restart_lock ON perm_state "
                   "BEGIN SELECT RAISE(ABORT, 'the disk refuses the lock'); END");
       },
       [&] { core::Connection(db.string()).exec("DROP TRIGGER lock_refused"); },
       not_ready + "permission chain active CA did not start: "},
      {"nothing broken", [] {}, [] {}, not_ready + "permission chain restart lock is set"},
  };
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    restart(A);
    std::string answer;
    EXPECT_TRUE(eventually([&] {
      answer = refusal(A, "a-back-" + std::to_string(++attempt));
      return answer.starts_with(c.refusal);
    })) << answer << "\n" << logs();
    c.mend_it();
  }
  EXPECT_EQ(state_of(B), "DEGRADED");
}

// After a failover the activated CA is the only one: no standby exists to reconcile with, so
// a restart, also one while a command waits, must leave it signing (or waiting on that
// command) unlocked, and the replacement that brings it a standby can begin.
TEST_F(Replacement, TheLastCaStandingSignsAgainAfterARestartAndCanBeRepaired) {
  start_pair();
  cas.at(A)->signal(SIGKILL);
  cas.erase(A);
  ASSERT_EQ(root_tool("activate", {"--to", B})["status"], "stored") << logs();

  restart(B);
  EXPECT_EQ(state_of(B), "DEGRADED");
  EXPECT_TRUE(sign(B, "b-restarted").contains("certificate")) << logs();

  EXPECT_EQ(command(B, 1)["status"], "pending");
  restart(B);
  EXPECT_EQ(state_of(B), "PENDING");
  const Json begun = root_tool("replace-begin", {"--to", B, "--field", "replacement_id=r-1"});
  EXPECT_EQ(begun["status"], "stored") << begun.dump() << logs();
  EXPECT_EQ(state_of(B), "RECONFIGURING");
}

// The root's activate_floor query and the activation built on its answer, captured on the
// gateway path: the activation is held back, the standby restarts, the query is delivered
// again. The query arms nothing the second time, so the late activation is refused and the
// live active CA stays the only one.
TEST_F(Replacement, AHeldBackActivationStaysDeadWhenItsQueryIsReplayedAfterARestart) {
  start_pair();
  const chain::SoftwareRecordSigner root = chain::testing::signer_of(pair_keys().root);
  chain::QueryFields fields;
  fields.asker_pair_generation = "1";
  fields.asker_epoch = "1";
  fields.asker_seq = "0";
  fields.asker_hash = std::string(64, '0');
  const chain::Query query = chain::make_query("activate_floor", root, DEPLOYMENT, fields);
  const Json query_request = {{"type", "perm_query_request"},
                              {"canonical", base64_encode(query.canonical())},
                              {"sig", base64_encode(query.sig())}};
  const Json answered = relay->send(B, query_request, std::chrono::seconds(30));
  ASSERT_EQ(answered.value("status", ""), "answered") << answered.dump() << logs();
  const chain::DecodedObject floor = chain::decode(bytes_of(answered["canonical"]));
  const Json held = printed_request(
      "activate", {"--to", B, "--field", "nonce=" + query.object().get("nonce"), "--field",
                   "seq=" + floor.get("seq"), "--field", "hash=" + floor.get("hash")});

  restart(B);
  const Json again = relay->send(B, query_request, std::chrono::seconds(30));
  EXPECT_EQ(again.value("status", ""), "not_accepting") << again.dump();
  EXPECT_TRUE(cas.at(B)->wait_log("query nonce was already answered")) << logs();

  const Json late = relay->send(B, held, std::chrono::seconds(30));
  ASSERT_EQ(late.value("status", ""), "rejected") << late.dump() << logs();
  EXPECT_EQ(chain::decode(bytes_of(late["canonical"])).get("code"), "nonce_unknown");
  EXPECT_EQ(state_of(B), "STANDBY");
  EXPECT_TRUE(sign(A, "a-still-active").contains("certificate")) << logs();
}

}  // namespace
}  // namespace ca_service::testing
