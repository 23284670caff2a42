// A gateway that asks a real CA for more than it reads: the surviving CA of a prepared
// replacement, with a chain of thousands of records, asked for snapshot pieces again and again
// by a gateway that has stopped reading. The CA's outbound queue must stay bounded: past the
// bound it drops the link, says so, and reconnects.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ca_service/chain/control/control_result.h"
#include "e2e/ca_pair.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"

namespace ca_service::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chain::testing::pair_keys;

constexpr const char* RID = "r-stalled";

// The active CA's store of a pair with `records` records, frozen for replacement RID and
// prepared for a new CA; returns the prepare's hash.
std::string prepared_survivor(const fs::path& dir, std::int64_t records) {
  chain::testing::ChainPair pair(dir);
  pair.genesis();
  chain::testing::CommandSource source;
  pair.grow_lean(source, records);
  chain::testing::ControlNode survivor(pair.active(), pair.active_signer());
  const std::string begin_nonce = survivor.answered_nonce("begin_check");
  if (survivor.send(chain::testing::make_ctl1(
                        "replace.begin",
                        chain::testing::begin_fields(pair.active(), RID, begin_nonce)))
          .status() != chain::ControlResult::STORED) {
    throw std::runtime_error("the survivor did not begin the replacement");
  }
  const std::string prepare_nonce = survivor.answered_nonce("prepare_floor", RID);
  const chain::DecodedObject prepare = chain::testing::make_ctl1(
      "replace.prepare", chain::testing::prepare_fields(pair.active(), RID, prepare_nonce,
                                                        pair_keys().other, "ca-new"));
  if (survivor.send(prepare).status() != chain::ControlResult::STORED) {
    throw std::runtime_error("the survivor did not prepare the replacement");
  }
  return prepare.hash();
}

TEST(StalledGateway, ASurvivorAskedForPiecesFasterThanTheGatewayReadsDropsTheLinkAndReconnects) {
  const TempDir seed;
  const std::string prepare_hash = prepared_survivor(seed.path(), 3000);

  GatewayPeerOptions peer_options;
  peer_options.token = "e2e-token";
  GatewayPeer peer(peer_options);
  ApprovalFactory approvals;
  const GatewaySigner gateway = GatewaySigner::generate();
  CaProcessOptions options;
  options.binary = CA_SERVICE_BINARY;
  options.extra_toml = "ca_id = \"ca-active\"\npermchain_enabled = true\npermchain_root_fp = \"" +
                       pair_keys().root.fp + "\"\npermchain_record_key = \"record_key.pem\"\n";
  options.prepare = [&](const fs::path& runtime) {
    write_private_pem(runtime / "record_key.pem", pair_keys().active.pkey.get());
    fs::copy_file(seed / "active.db", runtime / "perm_chain.db");
  };
  CaProcess ca(peer, approvals, gateway, options);
  peer.wait_hello(20s);
  const auto piece_request = [&](int n) {
    return Json{{"type", "perm_snapshot_request"},
                {"request_id", "snap-" + std::to_string(n)},
                {"replacement_id", RID},
                {"prepare_hash", prepare_hash},
                {"from", 0}};
  };
  ASSERT_EQ(peer.request(piece_request(0), 30s).value("status", ""), "ok") << ca.log();

  // Each answer is a piece of about 1.5 MB; the gateway asks for far more than the socket
  // buffers and the CA's queue hold, and reads none of it.
  peer.set_reading(false);
  peer.send(Json{{"type", "ping"}});  // its pong completes the peer's read in progress
  for (int n = 1; n <= 200; ++n) peer.send(piece_request(n));
  EXPECT_TRUE(ca.wait_log("Gateway link dropped: ", 120s)) << ca.log();
  EXPECT_TRUE(ca.wait_log("WS connection lost: outbound queue over 16777216 bytes", 20s));

  peer.set_reading(true);
  peer.wait_hello(60s, 2);
  EXPECT_EQ(peer.request(piece_request(1000), 30s).value("status", ""), "ok") << ca.log();
}

}  // namespace
}  // namespace ca_service::testing
