// ca_permroot: the root key it creates, the genesis it signs as the CAs verify it, and its
// commands and queries through the relay to a CA whose answers the test controls.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_ca_link.h"
#include "ca_service/base/bytes.h"
#include "ca_service/base/json_text.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/wire/wire_codec.h"
#include "dev_relay.h"
#include "support/process.h"

namespace ca_service::devgateway {
namespace {

using namespace std::chrono_literals;
using testing::run_command;
using testing::TempDir;

// The arguments are taken by value, so putting the binary's path in front leaves the caller's
// vector unchanged and ready for another run.
testing::CommandResult permroot(std::vector<std::string> args) {
  args.insert(args.begin(), CA_PERMROOT_BINARY);
  return run_command(args, {}, 60s);
}

// The JSON object on the last line of the output.
Json last_json_line(const std::string& output) {
  // Trailing newlines are skipped first, then the newline before the last line is sought. For
  // "a\n{}\n" end is 3 and start is 1, so two characters are taken from index 2, giving "{}". With
  // a single line no earlier newline is found and the text is taken from index 0.
  const auto end = output.find_last_not_of('\n');
  const auto start = output.rfind('\n', end);
  return parse_json(output.substr(start == std::string::npos ? 0 : start + 1,
                                  end - (start == std::string::npos ? 0 : start + 1) + 1));
}

// Each call makes a new key pair and keeps just the public point, so a test that compares the
// value later must store it. The result is 130 hex digits: 04 and two 32-byte coordinates.
std::string record_pub_hex() {
  return hex_encode(ossl::p256_uncompressed_point(ossl::generate_p256().get()));
}

// The path is built from the directory, so dir has to be declared before pem. No key exists at
// that path until a test runs keygen.
struct RootFile {
  TempDir dir;
  std::string pem = (dir / "root.pem").string();
  // The key is read from the file on each call, so this works only after keygen has succeeded, and
  // it reflects what the tool really wrote.
  chain::SoftwareRecordSigner key() const {
    const std::string text = testing_read(pem);
    return chain::SoftwareRecordSigner::from_pem(as_bytes(text));
  }
  static std::string testing_read(const std::string& path) {
    // Binary mode keeps the bytes exact for the before-and-after comparison. A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(PermRoot, KeygenCreatesOnePrivateKeyAndGenesisIsSignedAsTheCasVerifyIt) {
  RootFile root;
  const testing::CommandResult made = permroot({"keygen", "--out", root.pem});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  struct stat st {};
  ASSERT_EQ(::stat(root.pem.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give the owner read
  // and write and nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const chain::SoftwareRecordSigner key = root.key();
  // Keygen prints the setting as a config line for the CAs, and the fingerprint in it must be that
  // of the key in the file.
  EXPECT_NE(made.output.find("permchain_root_fp = \"" + key.fingerprint() + "\""),
            std::string::npos)
      << made.output;

  // A second keygen never replaces the key.
  const std::string before = RootFile::testing_read(root.pem);
  // The exit status alone would not show that the file was left alone, so its bytes are compared
  // as well.
  EXPECT_EQ(permroot({"keygen", "--out", root.pem}).exit_code, 2);
  EXPECT_EQ(RootFile::testing_read(root.pem), before);

  const std::string active_pub = record_pub_hex();
  const std::vector<std::string> genesis = {
      "--json", "genesis", "--root", root.pem, "--deployment", "dep-1", "--control-id", "g-1",
      "--active-id", "ca-a", "--active-pub", active_pub, "--active-ssh-fp", std::string(64, 'a'),
      "--standby-id", "ca-b", "--standby-pub", record_pub_hex(), "--standby-ssh-fp",
      std::string(64, 'b')};
  const testing::CommandResult printed = permroot(genesis);
  ASSERT_EQ(printed.exit_code, 0) << printed.output;
  const Json request = last_json_line(printed.output)["request"];
  EXPECT_EQ(request["type"], "perm_control_request");
  // The signature is checked over the bytes as they were printed, not over a new encoding of the
  // decoded object, because those bytes are what the root signed.
  const Bytes canonical = chain::wire_bytes(request["canonical"]);
  const Bytes sig = chain::wire_bytes(request["signatures"]["sig"]);
  const chain::DecodedObject ctl1 = chain::decode(canonical);
  EXPECT_EQ(ctl1.kind(), "genesis");
  EXPECT_EQ(ctl1.get("control_id"), "g-1");
  EXPECT_TRUE(chain::verify_p256(key.public_key_raw(), canonical, sig));
  // What the CAs derive from it under the pinned root.
  const chain::GenesisParts parts =
      chain::build_genesis_parts(ctl1, sig, "2026-01-01T00:00:00Z", key.fingerprint());
  // The genesis is built from the active CA's side, so ca_id is the id passed as --active-id,
  // while the standby's id is found in the profile.
  EXPECT_EQ(parts.deployment_id, "dep-1");
  EXPECT_EQ(parts.ca_id, "ca-a");
  EXPECT_EQ(parts.profile.get("active_record_pub"), active_pub);
  EXPECT_EQ(parts.profile.get("standby_ca_id"), "ca-b");

  // A value the CAs would refuse is refused here, and nothing is printed as a request.
  std::vector<std::string> bad = genesis;
  // The value after the flag is replaced. The new one has the prefix and the 130 digits of an
  // uncompressed point, so a check of its form alone would let it pass.
  bad[std::find(bad.begin(), bad.end(), "--active-pub") - bad.begin() + 1] = "04" + std::string(128, '1');
  const testing::CommandResult refused = permroot(bad);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.output.find("perm_control_request"), std::string::npos);
}

// A CA whose query answers name head (7, kHeadHash) and whose command answer is set by the test.
constexpr const char* kHeadHash = "1111111111111111111111111111111111111111111111111111111111111111";

// The test thread waits inside permroot while answer() runs on another thread, so the mutex guards
// the script fields that both sides use. One key signs the replies, and its fingerprint is written
// into them as the CA's.
struct ScriptedCa {
  std::mutex mutex;
  // Only "accepted" brings a signed receipt and only "refused" adds a code. Other values are sent
  // as a bare status.
  std::string command_status = "accepted";
  bool wrong_nonce = false;
  // The answers to the next control objects, in order ("stored", "not_accepting", or a code
  // that becomes a signed rejection); "stored" once they are used up.
  std::vector<std::string> control_answers;
  chain::SoftwareRecordSigner ca_key{ossl::generate_p256()};

  Json answer(const std::string& kind, const Json& request) {
    std::lock_guard lock(mutex);
    Json reply = Json::object();
    if (kind == "query") {
      const chain::DecodedObject q = chain::decode(chain::wire_bytes(request["canonical"]));
      // The values are matched to fields by position, so their order must follow the ctla1 layout.
      // Most of the first ones repeat the query, which ties the answer to it. With wrong_nonce the
      // answer is still well formed and signed, so only a comparison of nonces can reject it.
      const std::vector<std::string> values = {
          q.get("deployment_id"), q.get("control_id"), q.get("purpose"),
          wrong_nonce ? std::string(64, 'e') : q.get("nonce"), q.get("asker_fp"), "ca-a",
          ca_key.fingerprint(), "active", std::string(64, '2'), "7", kHeadHash, "", "", "", "",
          "", ""};
      // Encoding and then decoding gives an object whose canonical bytes are both sent and signed,
      // so the signature matches what permroot receives.
      const chain::DecodedObject ctla1 = chain::decode(chain::encode("ctla1", values));
      reply["status"] = "answered";
      reply["canonical"] = chain::wire_text(ctla1.canonical());
      reply["sig"] = chain::wire_text(ca_key.sign(ctla1.canonical()));
      return reply;
    }
    if (kind == "control") {
      // Each control object takes one answer from the front of the list. For example, after
      // {"not_accepting", "nonce_unknown"} a third object gets "stored".
      std::string answer = "stored";
      if (!control_answers.empty()) {
        answer = control_answers.front();
        control_answers.erase(control_answers.begin());
      }
      if (answer == "stored" || answer == "not_accepting") {
        reply["status"] = answer;
        return reply;
      }
      const chain::DecodedObject ctl1 = chain::decode(chain::wire_bytes(request["canonical"]));
      // The rejection repeats the object's id, kind, hash and nonce, so it can be matched to
      // exactly the object it refuses. The scripted code goes into the signed fields, not into the
      // outer reply.
      const std::vector<std::string> values = {
          ctl1.get("deployment_id"), ctl1.get("control_id"), *ctl1.kind(), ctl1.hash(),
          ctl1.get("nonce"), "rejected", answer, "ca-a", ca_key.fingerprint(),
          std::string(64, '2'), "7", kHeadHash};
      const chain::DecodedObject ctlr1 = chain::decode(chain::encode("ctlr1", values));
      reply["status"] = "rejected";
      reply["canonical"] = chain::wire_text(ctlr1.canonical());
      reply["sig"] = chain::wire_text(ca_key.sign(ctlr1.canonical()));
      return reply;
    }
    reply["status"] = command_status;
    if (command_status == "accepted") {
      const chain::DecodedObject cmd = chain::decode(chain::wire_bytes(request["canonical"]));
      // The receipt carries the command's id and hash and gives seq 8, the one after the head 7
      // that the query answers name.
      const std::vector<std::string> values = {
          cmd.get("deployment_id"), "ca-a", ca_key.fingerprint(), "1", "1", cmd.get("cmd_id"),
          cmd.hash(), "8", std::string(64, '3'), "ca-a", ca_key.fingerprint(), "1", "1", "0"};
      const chain::DecodedObject receipt =
          chain::decode(chain::encode("permrcpt1", values));
      reply["canonical"] = chain::wire_text(receipt.canonical());
      reply["sig"] = chain::wire_text(ca_key.sign(receipt.canonical()));
    } else if (command_status == "refused") {
      reply["code"] = "stale_base";
    }
    return reply;
  }
};

// The CA "ca-a", answering as `script` says, connected to a relay that permroot reaches at
// `relay_url`.
struct RelayedCa {
  // The member order matters: the relay must exist before its URLs are read, and the script before
  // the CA that calls it. Destruction runs in reverse, so the CA goes first. The callback captures
  // this, so the object has to stay where it was built.
  DevRelay relay{RelayOptions{}};
  ScriptedCa script;
  FakeCa ca{relay.url(), "ca-a", "", [this](const std::string& kind, const Json& request) {
              return script.answer(kind, request);
            }};
  std::string relay_url = "http://127.0.0.1:" + std::to_string(relay.admin_port());

  // The CAs the relay lists, once it lists any (waits up to 10 s).
  std::vector<std::string> wait_connected() {
    // After 1000 pauses of 10 ms the list is returned even if it is empty, so callers compare it
    // with {"ca-a"} to fail on a CA that never connected.
    for (int i = 0; i < 1000 && relay.connected().empty(); ++i) std::this_thread::sleep_for(10ms);
    return relay.connected();
  }
};

TEST(PermRoot, CommandsAndQueriesGoThroughTheRelayAndExitByTheCasAnswer) {
  RootFile root;
  ASSERT_EQ(permroot({"keygen", "--out", root.pem}).exit_code, 0);
  const chain::SoftwareRecordSigner key = root.key();
  RelayedCa relayed;
  ASSERT_EQ(relayed.wait_connected(), std::vector<std::string>{"ca-a"});
  ScriptedCa& script = relayed.script;
  FakeCa& ca = relayed.ca;
  const std::string& relay_url = relayed.relay_url;
  const std::vector<std::string> to = {"--root", root.pem, "--deployment", "dep-1", "--relay",
                                       relay_url, "--to", "ca-a"};
  // The subcommand has to come before the shared options, and the options of the single call come
  // last, so the shared list goes in the middle.
  const auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), to.begin(), to.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  const testing::CommandResult queried = permroot(with({"--json", "query"}, {"--purpose", "head"}));
  ASSERT_EQ(queried.exit_code, 0) << queried.output;
  const Json answer = last_json_line(queried.output);
  EXPECT_EQ(answer["status"], "answered");
  EXPECT_EQ(answer["role"], "active");
  EXPECT_EQ(answer["seq"], "7");
  EXPECT_EQ(answer["hash"], kHeadHash);
  // The nonce is made anew for each query, so only its length can be checked here.
  EXPECT_EQ(answer["nonce"].get<std::string>().size(), 64u);

  const std::string phone = record_pub_hex();
  const std::vector<std::string> import = with(
      {"--json", "command"}, {"--action", "phone.import", "--field", "phone_pubkey_hex=" + phone});
  const testing::CommandResult accepted = permroot(import);
  ASSERT_EQ(accepted.exit_code, 0) << accepted.output;
  const Json receipt = last_json_line(accepted.output);
  EXPECT_EQ(receipt["status"], "accepted");
  EXPECT_EQ(receipt["seq"], "8");
  // The command the CA got: on the head the query named, signed by the root.
  const Json sent = ca.seen().back();
  // No seq or hash was given on the command line, so the base of 7 and kHeadHash can only come
  // from a query that the command step made itself before signing.
  const chain::Command command = chain::parse_command(
      chain::wire_bytes(sent["canonical"]), chain::wire_signatures(sent["signatures"]));
  EXPECT_EQ(command.kind(), "phone.import");
  EXPECT_EQ(command.base_seq(), "7");
  EXPECT_EQ(command.base_hash(), kHeadHash);
  EXPECT_EQ(command.signer_fp(), key.fingerprint());
  EXPECT_EQ(command.field("phone_pubkey_hex"), phone);
  EXPECT_TRUE(chain::verify_p256(key.public_key_raw(), command.canonical(),
                                     command.signatures().at("sig")));

  // Exit status 1 means the CA answered but did not accept, and 2 means permroot itself gave up.
  // In the last case the script would accept the command, so the 2 has to come from the query
  // answer with the wrong nonce.
  struct Case {
    std::string command_status;
    bool wrong_nonce;
    int exit_code;
  };
  for (const Case& c : {Case{"refused", false, 1}, Case{"pending", false, 1},
                        Case{"not_accepting", false, 1}, Case{"accepted", true, 2}}) {
    SCOPED_TRACE(c.command_status + (c.wrong_nonce ? " with an answer to another query" : ""));
    {
      // The inner block releases the mutex before permroot runs. answer() takes the same mutex, so
      // holding it longer would leave the CA unable to reply.
      std::lock_guard lock(script.mutex);
      script.command_status = c.command_status;
      script.wrong_nonce = c.wrong_nonce;
    }
    const testing::CommandResult result = permroot(import);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    if (c.exit_code == 1) {
      EXPECT_EQ(last_json_line(result.output)["status"], c.command_status);
    }
  }

  // An unknown action or a field the action lacks is refused before anything is sent.
  const std::size_t sent_before = ca.seen().size();
  EXPECT_EQ(permroot(with({"command"}, {"--action", "phone.teleport"})).exit_code, 2);
  EXPECT_EQ(permroot(with({"command"}, {"--action", "phone.import", "--field", "colour=red"}))
                .exit_code,
            2);
  // The count covers queries as well as commands, so the bad arguments must be refused before the
  // head is even asked for.
  EXPECT_EQ(ca.seen().size(), sent_before);
}

TEST(PermRoot, ControlStepsTakeNonceHeadAndProfileFromTheirQueryAndSignTheRest) {
  RootFile root;
  ASSERT_EQ(permroot({"keygen", "--out", root.pem}).exit_code, 0);
  const chain::SoftwareRecordSigner key = root.key();
  RelayedCa relayed;
  ASSERT_EQ(relayed.wait_connected(), std::vector<std::string>{"ca-a"});
  FakeCa& ca = relayed.ca;
  const std::string& relay_url = relayed.relay_url;
  const std::string pub = record_pub_hex();

  // The purpose is the one the step must put in its own query. The expected map holds both fields
  // passed on the command line and fields that the step has to fill in.
  struct Case {
    std::string step;
    std::string purpose;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // fields of the signed object
  };
  // For activate, expected_epoch=1 has to become epoch 2 in the signed object. The seq and hash
  // come from the query answer, and isolation_confirmed is set by the step without being passed.
  const std::vector<Case> cases = {
      {"activate",
       "activate_floor",
       {"--field", "expected_epoch=1", "--field", "pair_generation=1", "--field",
        "active_record_pub=" + pub, "--field", "active_ssh_fp=" + std::string(64, 'a')},
       {{"epoch", "2"}, {"seq", "7"}, {"hash", kHeadHash}, {"active_ca_id", "ca-a"},
        {"isolation_confirmed", "1"}, {"active_record_pub", pub}}},
      {"replace-begin", "begin_check", {"--field", "replacement_id=r-1"}, {{"replacement_id", "r-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<std::string> args = {"--json", c.step, "--root", root.pem, "--deployment",
                                     "dep-1", "--relay", relay_url, "--to", "ca-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The fake CA keeps the requests of earlier cases, so this count marks where the ones from
    // this step begin.
    const std::size_t before = ca.seen().size();
    const testing::CommandResult result = permroot(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(last_json_line(result.output)["status"], "stored");
    const std::vector<Json> seen = ca.seen();
    ASSERT_EQ(seen.size(), before + 2);  // the query, then the control object
    const chain::DecodedObject query = chain::decode(chain::wire_bytes(seen[before]["canonical"]));
    EXPECT_EQ(query.get("purpose"), c.purpose);
    const Bytes canonical = chain::wire_bytes(seen[before + 1]["canonical"]);
    const chain::DecodedObject ctl1 = chain::decode(canonical);
    EXPECT_TRUE(chain::verify_p256(key.public_key_raw(), canonical,
                                       chain::wire_bytes(seen[before + 1]["signatures"]["sig"])));
    EXPECT_EQ(ctl1.get("root_fp"), key.fingerprint());
    EXPECT_EQ(ctl1.get("nonce"), query.get("nonce"));
    // 64 times '2' is the profile hash that ScriptedCa puts in its query answers, so the step must
    // have copied it from there.
    EXPECT_EQ(ctl1.get("prev_profile_hash"), std::string(64, '2'));
    for (const auto& [name, value] : c.expected) EXPECT_EQ(ctl1.get(name), value) << name;
  }
}

// With a deployment file, a step that was not seen through is sent again as it was: the CA
// that holds it answers as it did the first time. Only a CA that does not hold it and no longer
// knows its nonce gets the step made afresh.
TEST(PermRoot, AStepNotSeenThroughIsSentAgainAsItWas) {
  RootFile root;
  ASSERT_EQ(permroot({"keygen", "--out", root.pem}).exit_code, 0);
  RelayedCa relayed;
  ASSERT_EQ(relayed.wait_connected(), std::vector<std::string>{"ca-a"});
  ScriptedCa& script = relayed.script;
  FakeCa& ca = relayed.ca;
  const std::string state = (root.dir / "deployment.json").string();
  // The runs share one state file, which is how a later process can know what an earlier one sent.
  // The file does not exist before the first step.
  const auto step = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"--json", name, "--root", root.pem, "--deployment",
                                     "dep-1", "--relay", relayed.relay_url, "--state", state,
                                     "--to", "ca-a"};
    argv.insert(argv.end(), args.begin(), args.end());
    return permroot(argv);
  };
  // This replaces what is left of the list, so each stage starts from a known script. The lock is
  // released on return, before the next permroot run needs an answer.
  const auto answers = [&](std::vector<std::string> next) {
    std::lock_guard lock(script.mutex);
    script.control_answers = std::move(next);
  };
  // The control objects the CA got, in order.
  const auto controls = [&] {
    std::vector<chain::DecodedObject> out;
    for (const Json& seen : ca.seen()) {
      const chain::DecodedObject object = chain::decode(chain::wire_bytes(seen["canonical"]));
      // Queries are recorded too and are left out here by their tag, so the indexes used below
      // count control objects alone.
      if (object.tag() == "ctl1") out.push_back(object);
    }
    return out;
  };
  const std::string pub = record_pub_hex();
  // The arguments are kept in one vector because the standby key is random. Building them again
  // for the second run would describe a different genesis.
  const std::vector<std::string> genesis = {
      "--active-id", "ca-a", "--active-pub", pub, "--active-ssh-fp", std::string(64, 'a'),
      "--standby-id", "ca-b", "--standby-pub", record_pub_hex(), "--standby-ssh-fp",
      std::string(64, 'b')};

  // A genesis whose answer is lost: the same genesis again, then it is stored.
  answers({"not_accepting"});
  // The one scripted answer is used up by this run, so the second run gets "stored" for the same
  // bytes.
  testing::CommandResult run = step("genesis", genesis);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(last_json_line(run.output)["status"], "not_accepting");
  run = step("genesis", genesis);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(last_json_line(run.output)["resent"], true);
  ASSERT_EQ(controls().size(), 2u);
  EXPECT_EQ(controls()[1].canonical(), controls()[0].canonical());

  // A begin the CA does not hold and whose nonce it forgot: made afresh on a new query.
  answers({"not_accepting", "nonce_unknown"});
  // This run sends object 2 and gets "not_accepting". The next sends the same bytes as object 3,
  // gets "nonce_unknown", then queries again and sends object 4, which is stored because the list
  // is empty. With the two genesis objects that makes five.
  EXPECT_EQ(step("replace-begin", {}).exit_code, 1);
  run = step("replace-begin", {});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<chain::DecodedObject> sent = controls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].canonical(), sent[2].canonical());
  EXPECT_NE(sent[4].get("nonce"), sent[2].get("nonce"));

  // Any other rejection of a resent object is the step's answer: nothing is made afresh.
  const std::vector<std::string> new_ca = {"--field", "new_ca_id=ca-n", "--field",
                                           "new_record_pub=" + record_pub_hex(), "--field",
                                           "new_ssh_fp=" + std::string(64, 'c'), "--field",
                                           "manifest_hash=" + std::string(64, 'd')};
  // Object 5 gets "not_accepting" and its resend, object 6, gets "head_moved". The total of seven
  // shows that no fresh object followed in the same run.
  answers({"not_accepting", "head_moved"});
  EXPECT_EQ(step("replace-prepare", new_ca).exit_code, 1);
  run = step("replace-prepare", new_ca);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(last_json_line(run.output)["code"], "head_moved");
  sent = controls();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[6].canonical(), sent[5].canonical());
  // It is not kept either: the next run makes the step afresh.
  answers({});
  ASSERT_EQ(step("replace-prepare", new_ca).exit_code, 0);
  sent = controls();
  ASSERT_EQ(sent.size(), 8u);
  // Just one object was added, and its nonce is new. Had the rejected step been kept, this run
  // would have sent object 5's bytes again and the nonces would match.
  EXPECT_NE(sent[7].get("nonce"), sent[5].get("nonce"));
}

}  // namespace
}  // namespace ca_service::devgateway
