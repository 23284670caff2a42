/*
 * Runs the port and the survivor's handler against each other in one process, with a fake link in
 * place of the network. A request leaves the port as Json, the link hands it to the handler, and
 * the answer comes back through the link, where a test can alter it or take the link down. The
 * tests cover a whole bundle, the port's result for each kind of failure, and the handler's own
 * refusals. The fixture must have started r1 first, because the requests name its prepare hash.
 */
#include "ca_service/chain/wire/snapshot_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/wire/wire_codec.h"
#include "support/chain/query_pair.h"
#include "support/chain/replacement_world.h"
#include "chain/wire/fake_link.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using chain::testing::pair_keys;
using testing::FakeLink;

// A survivor (the pair's active CA, its standby failed) that has begun and prepared replacement r1, serving snapshots through its handler
// over the fake link to the new CA's port.
class SnapshotTransportTest : public ::testing::Test {
 protected:
  SnapshotTransportTest() : w_(dir_.path(), 2), handler_(w_.survivor()) {
    r_ = w_.start("r1");
    // The link gets its snapshot answers by calling this fixture's handler, so the callback may
    // run only while the fixture lives. It is set before any test sends a request.
    link_->snapshot = [this](const Json& request) { return handler_.handle(request); };
    port_.bind(link_);
  }

  // Members are built in this order: the world needs the directory's path, and the handler needs
  // the world's survivor. Moving one of them up would hand its user an object that is not built
  // yet.
  ca_service::testing::TempDir dir_;
  chain::testing::ReplacementWorld w_;
  chain::testing::Replacement r_;
  chain::IntakeLock lock_;
  PermSnapshotHandler handler_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  WsSnapshotPort port_;
};

TEST_F(SnapshotTransportTest, PiecesCrossTheLinkAndVerify) {
  const std::optional<chain::SnapshotBundle> bundle =
      chain::testing::fetch_bundle(port_, "r1", r_.prepare.object.hash());
  ASSERT_TRUE(bundle.has_value());
  // Both bundles are encoded again and compared as text, which covers every encoded field at once.
  // The expected one is exported straight from the survivor and never crosses the link.
  EXPECT_EQ(dump_compact(chain::encode_bundle(*bundle)),
            dump_compact(chain::encode_bundle(w_.survivor().export_snapshot("r1"))));
  // Equality shows only that nothing changed on the way; this ties the bundle to the signed
  // prepare and to the pair's keys.
  EXPECT_NO_THROW(chain::verify_snapshot(*bundle, r_.prepare.object, r_.prepare.sig,
                                          pair_keys().root.fp, pair_keys().other.pub));

  // The match below depends on order, so it also fixes the order in which the port writes the
  // keys. It can pass only because Json keeps insertion order: sorted keys would put "from" first.
  const Json request = link_->requests().back();
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "request_id", "replacement_id", "prepare_hash",
                                           "from"));
  const std::string id = request["request_id"].get<std::string>();
  // The prefix test comes first, so substr(5) is reached only when the id has at least the five
  // characters of "snap-".
  EXPECT_TRUE(id.starts_with("snap-") && is_lower_hex(id.substr(5), 24)) << id;
  EXPECT_DOUBLE_EQ(link_->last_timeout(), 30.0);
}

// However often a piece is asked for, the survivor answers from its store alone: the intake
// lock, which commands, control and the signing gate share, is never waited for.
TEST_F(SnapshotTransportTest, APieceIsServedWhileAnotherThreadHoldsTheIntakeLock) {
  const Json request = {{"type", "perm_snapshot_request"},
                        {"request_id", "snap-1"},
                        {"replacement_id", "r1"},
                        {"prepare_hash", r_.prepare.object.hash()},
                        {"from", 0}};
  const std::lock_guard held(lock_);
  // The async policy forces a second thread. A deferred call would not start here, and wait_for
  // would report deferred instead of ready. The 20 seconds are only an upper limit, as the wait
  // ends once the answer is there.
  std::future<Json> answer = std::async(std::launch::async, [&] { return handler_.handle(request); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get()["status"], "ok");
}

// Every failure is the same absent result; refusals and answers that are not ours are silent,
// broken transports and bundles leave a warning.
TEST_F(SnapshotTransportTest, EveryFailureIsAbsent) {
  const std::string prepare_hash = r_.prepare.object.hash();
  // Changes one manifest field and encodes the piece again, so its shape stays right. Only a
  // comparison with the replacement asked for, r1 against r2, can turn it down.
  auto other_manifest = [](Json answer) {
    chain::SnapshotPiece piece = chain::decode_piece(answer["piece"]);
    piece.items.manifest = chain::testing::with_field(chain::decode(piece.items.manifest),
                                                      "replacement_id", "r2")
                               .canonical();
    answer["piece"] = chain::encode_piece(piece);
    return answer;
  };
  // The returned function captures key and value by copy, since the link calls it long after these
  // parameters are gone.
  auto set = [](std::string key, Json value) {
    return [key, value](Json answer) {
      answer[key] = value;
      return answer;
    };
  };
  struct Case {
    std::string name;
    std::string replacement_id;
    std::string prepare_hash;
    std::function<Json(Json)> tamper;
    std::string warning;  // empty: no warning
  };
  // The first two cases leave the answer alone: the survivor itself refuses them. In the others it
  // is asked for its real snapshot, and the tamper function spoils the answer on its way back.
  const std::vector<Case> cases = {
      {"another prepare", "r1", std::string(64, 'a'), nullptr, ""},
      {"unknown replacement", "r9", prepare_hash, nullptr, ""},
      {"other request id", "r1", prepare_hash, set("request_id", "snap-0"), ""},
      {"other type", "r1", prepare_hash, set("type", "perm_query_response"), ""},
      {"manifest of another replacement", "r1", prepare_hash, other_manifest, ""},
      {"ok without piece", "r1", prepare_hash,
       [](Json answer) {
         answer.erase("piece");
         return answer;
       },
       "snapshot fetch failed: snapshot response has no piece"},
      {"piece of the wrong shape", "r1", prepare_hash, set("piece", Json::object()),
       "snapshot fetch failed: "},
      {"piece not an object", "r1", prepare_hash, set("piece", "AAAA"), "snapshot fetch failed: "},
      {"piece from elsewhere", "r1", prepare_hash,
       [](Json answer) {
         // The answer now says it starts at 1 although the port asked for 0. The items are altered
         // as well, so the exact warning expected below shows that the start is what the port
         // objects to.
         answer["piece"]["from"] = 1;
         Json& items = answer["piece"]["items"];
         items["control_log"].erase(0);
         items["profiles"] = Json::array();
         items["pending"] = nullptr;
         return answer;
       },
       "snapshot fetch failed: snapshot piece does not start where asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->set_tamper(c.tamper);
    // A new capture for each case keeps the warning of an earlier case from counting for this one.
    ca_service::testing::LogLines log;
    EXPECT_FALSE(port_.piece(c.replacement_id, c.prepare_hash, 0).has_value());
    // Checks both directions: a case with a warning must log one, and a silent case must not log a
    // fetch failure at all.
    EXPECT_EQ(log.contains("snapshot fetch failed"), !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
  // Removes the last case's tamper function, so that the failures below come from the link or the
  // missing binding alone.
  link_->set_tamper(nullptr);
  {
    ca_service::testing::LogLines log;
    link_->set_down(true);
    EXPECT_FALSE(port_.piece("r1", prepare_hash, 0).has_value());
    EXPECT_TRUE(log.contains("snapshot fetch failed: no response within the time-out"));
    // This port was never given a link. Asking it still yields an absent result and a warning, not
    // an exception that reaches the caller.
    WsSnapshotPort unbound;
    EXPECT_FALSE(unbound.piece("r1", prepare_hash, 0).has_value());
    EXPECT_TRUE(log.contains("snapshot fetch failed: permission snapshot transport is not bound"));
  }
  link_->set_down(false);
  // The same request now succeeds with no new bind, so the port recovers once the link is up, and
  // the absent results above were due to the faults set.
  EXPECT_TRUE(port_.piece("r1", prepare_hash, 0).has_value());
}

TEST_F(SnapshotTransportTest, HandlerRefusesAnythingButTheExactRequest) {
  const Json valid = {{"type", "perm_snapshot_request"},
                      {"request_id", "snap-1"},
                      {"replacement_id", "r1"},
                      {"prepare_hash", r_.prepare.object.hash()},
                      {"from", 0}};
  Json extra = valid;
  extra["note"] = "x";
  Json missing = valid;
  missing.erase("prepare_hash");
  // One key too many and one too few are both refused, still with the id echoed. A valid request
  // wrapped in an array is not unwrapped, so its id comes back empty.
  const std::vector<std::pair<Json, std::string>> cases = {
      {extra, "snap-1"}, {missing, "snap-1"}, {Json::array({valid}), ""}, {Json("r1"), ""}};
  for (const auto& [request, id] : cases) {
    // Comparing the whole object also shows that a refusal carries nothing else, neither a piece
    // nor a reason.
    EXPECT_EQ(handler_.handle(request), (Json{{"type", "perm_snapshot_response"},
                                              {"request_id", id},
                                              {"status", "not_accepting"}}))
        << request.dump();
  }
  const Json ok = handler_.handle(valid);
  EXPECT_EQ(ok["type"], "perm_snapshot_response");
  EXPECT_EQ(ok["request_id"], "snap-1");
  EXPECT_EQ(ok["status"], "ok");
  // Only an open replacement is served: a CA that is not RECONFIGURING answers not_accepting.
  PermSnapshotHandler standby(w_.pair.standby_store());
  // The survivor has just answered this very request with ok, so the refusal comes from the
  // standby's store and not from the request.
  EXPECT_EQ(standby.handle(valid)["status"], "not_accepting");
}

}  // namespace
}  // namespace ca_service::chain
