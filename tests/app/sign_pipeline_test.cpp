// The sign pipeline end to end in one process: real ledger, real trust store, real file CA,
// real approvals. Each case checks the answer and what the ledger kept.

#include "ca_service/app/sign_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/signing/file_ca.h"
#include "ca_service/core/ledger/ledger.h"
#include "ca_service/core/pki/trust_store.h"
#include "ca_service/app/sign_lifetime.h"
#include "support/approval_factory.h"
#include "support/process.h"

namespace ca_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ApprovalFactory;
using testing::TempDir;

// Each test gets fresh stores in its own temporary directory, and no root certificate is trusted
// until import_root is called. dir_ is declared before deps_, so the ledger and stores are
// released before their directory is removed.
class SignPipeline : public ::testing::Test {
 protected:
  SignPipeline() {
    CAConfig c;
    c.gateway_ws_url = "ws://gw.test/v1/ca/ws";
    deps_.config = std::make_shared<SharedConfig>(c);
    deps_.ca = std::make_shared<core::FileCertAuthority>(core::FileCertAuthority::generate());
    deps_.ledger = std::make_shared<core::Ledger>(dir_ / "ledger.db");
    deps_.root_store = std::make_shared<core::PersistentRootStore>(dir_ / "roots");
    deps_.revoked = std::make_shared<core::PersistentRevocationList>(dir_ / "revoked.json");
    deps_.gateway_fallback_id = "gw-fallback";
    // Only the raw public half is kept, since that is what the sign request carries; the private
    // key is dropped at once.
    user_hex_ = hex_encode(ossl::ed25519_raw_public(ossl::generate_ed25519().get()));
  }
  void import_root() { deps_.root_store->add(approvals_.root_cert()); }
  // The approvals are signed over these values, so a test that edits the returned message
  // afterwards can break their signatures.
  Json request(const std::string& id, std::int64_t valid_seconds = 300) {
    return approvals_.sign_request(id, user_hex_, "deploy", valid_seconds);
  }
  Json sign(const Json& msg) { return sign_blocking(msg, deps_); }
  std::vector<core::LedgerEntry> entries() {
    std::vector<core::LedgerEntry> out;
    // Sequence numbers start at 1 and run without gaps up to count(), so each lookup is expected
    // to find a row before it is dereferenced.
    for (std::int64_t s = 1; s <= deps_.ledger->count(); ++s) out.push_back(*deps_.ledger->get_by_sequence(s));
    return out;
  }

  TempDir dir_;
  SignDeps deps_;
  ApprovalFactory approvals_;
  std::string user_hex_;
};

TEST_F(SignPipeline, SignsOnceRecordsCreateAndRefusesTheSameIdAfterwards) {
  import_root();
  const Json first = sign(request("req-1"));
  ASSERT_TRUE(first.contains("certificate")) << first.dump();
  EXPECT_EQ(first["type"], "ca_sign_response");
  EXPECT_EQ(first["request_id"], "req-1");
  EXPECT_EQ(deps_.ledger->request_state("req-1"), "issued");

  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "CREATE");
  EXPECT_EQ(rows[0].resource_type, "session");
  EXPECT_EQ(rows[0].resource_id, "req-1");
  EXPECT_EQ(rows[0].actor_key_id, deps_.ca->fingerprint());
  const Json payload = Json::parse(*rows[0].payload);
  // The stored text is compared instead of the parsed object, which also pins the key order and
  // the absence of spaces. The gateway is the fallback id from deps_ and is marked as not
  // verified.
  EXPECT_THAT(*rows[0].payload, StartsWith("{\"principal\":\"deploy\",\"target_host\":\"host.example\",\"valid_seconds\":300,\"gateway\":\"gw-fallback\",\"gateway_url\":\"ws://gw.test/v1/ca/ws\",\"gateway_verified\":false,\"approvals\":[{"));
  EXPECT_EQ(payload["approvals"][0]["sig_version"], "2");
  const std::string key_fp = payload["approvals"][0]["key_fp"];
  // Issuing a certificate on a version 2 approval also leaves evidence in the ledger that this
  // approver's key has used version 2.
  EXPECT_TRUE(deps_.ledger->has_v2_evidence(key_fp));

  // The message is built anew, so the request id is what ties it to the first one. The refusal
  // issues no certificate but still adds a row, taking the ledger from one entry to two.
  const Json again = sign(request("req-1"));
  EXPECT_EQ(again["error"],
            "request req-1 was already signed or attempted — the CA signs a request at most once; "
            "ask for a new one");
  rows = entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, "FAILED");
  // Plain concatenation matches the stored JSON because the error text holds no character that
  // JSON has to escape.
  EXPECT_EQ(*rows[1].payload,
            "{\"error\":\"" + again["error"].get<std::string>() +
                "\",\"gateway\":\"gw-fallback\",\"gateway_url\":\"ws://gw.test/v1/ca/ws\"}");
}

TEST_F(SignPipeline, RefusalsBeforeTheClaimLeaveTheIdUnclaimedAndNothingRecorded) {
  // No roots yet.
  EXPECT_EQ(sign(request("req-2"))["error"],
            "CA has no root certs — cannot verify approval chain. Import a root cert first.");
  import_root();
  // An approval signed for another principal does not verify.
  Json forged = request("req-2");
  // The approval was signed for "deploy", so changing the principal afterwards leaves a
  // well-formed request whose signature no longer covers it.
  forged["principal"] = "root";
  const Json refused = sign(forged);
  EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("verification failed: approval[0]"));
  // Unlike malformed input, which the next test finds recorded as FAILED, a request that does not
  // verify leaves no row and no claim on its id.
  EXPECT_EQ(deps_.ledger->count(), 0);
  EXPECT_FALSE(deps_.ledger->request_state("req-2").has_value());
  // The same id is still signable once the request verifies.
  EXPECT_TRUE(sign(request("req-2")).contains("certificate"));
}

TEST_F(SignPipeline, BadInputFailsWithItsMessageAndLeavesFailedEntry) {
  import_root();
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  };
  // The message echoes the rejected value in its own form: a boolean as true, a string in single
  // quotes.
  const std::string lifetime = "valid_seconds must be a positive integer no greater than 9223372036854775807, got ";
  // The edits run after the approvals are signed, yet each answer names the bad field and not a
  // failed approval, so these checks come before verification.
  const Case cases[] = {
      {[](Json& m) { m["valid_seconds"] = 0; }, lifetime + "0"},
      {[](Json& m) { m["valid_seconds"] = true; }, lifetime + "true"},
      {[](Json& m) { m["valid_seconds"] = 60.5; }, lifetime + "60.5"},
      {[](Json& m) { m["valid_seconds"] = "60"; }, lifetime + "'60'"},
      {[](Json& m) { m.erase("principal"); }, "'principal'"},
      {[](Json& m) { m["public_key"] = "zz"; }, "hex text must be pairs of hex digits"},
      {[](Json& m) { m["request_id"] = ""; }, "sign request has no request_id"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, bad-0, bad-1 and so on, so that none is refused as a repeat of an
    // earlier one. The last case then blanks its id.
    Json msg = request("bad-" + std::to_string(n++));
    c.edit(msg);
    const Json answer = sign(msg);
    EXPECT_EQ(answer["error"], c.error) << msg.dump();
    // The head is the newest entry, so this checks the row written for the current case and that
    // it holds the same error as the answer.
    const auto head = deps_.ledger->head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->action, "FAILED");
    EXPECT_EQ(Json::parse(*head->payload)["error"], c.error);
  }
  // One row per case: a bad request is recorded exactly once.
  EXPECT_EQ(deps_.ledger->count(), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(SignPipeline, LifetimeIsClampedAfterVerification) {
  import_root();
  // The approval is signed for 900 seconds and must be verified with that figure; only then is the
  // lifetime cut to the configured 120, which is what the ledger records.
  deps_.config->update([](CAConfig& c) { c.cert_ttl = 120; });
  const Json answer = sign(request("req-ttl", 900));
  ASSERT_TRUE(answer.contains("certificate")) << answer.dump();
  EXPECT_EQ(Json::parse(*deps_.ledger->head()->payload)["valid_seconds"], 120);

  // cert_ttl holds a JSON value, so a wrong type can get this far. It is refused when signing,
  // even though the request brings its own lifetime of 60.
  deps_.config->update([](CAConfig& c) { c.cert_ttl = "abc"; });
  EXPECT_EQ(sign(request("req-ttl2", 60))["error"], "config cert_ttl must be a positive integer, got 'abc'");
}

TEST_F(SignPipeline, FailClosedCaBurnsTheIdWithItsOwnMessage) {
  import_root();
  // The CA is swapped after the root import, so the request passes verification and fails only at
  // the signing step.
  deps_.ca = std::make_shared<core::NullCertAuthority>("no key");
  const std::string msg = "CA cannot sign — no key. Check the key source in Settings, then restart the CA.";
  EXPECT_EQ(sign(request("req-nk"))["error"], msg);
  // The id was claimed before the CA was asked to sign, and the failure does not release it: it
  // stays "reserved", where a success would have made it "issued".
  EXPECT_EQ(deps_.ledger->request_state("req-nk"), "reserved");
  EXPECT_EQ(deps_.ledger->head()->action, "FAILED");
}

// A gate that never opens: it gives the reason it was built with on every call, and sign_blocking
// puts "permission chain is not ready: " in front of it. The lock is the gate's own, so the two
// gates below share no state.
class ClosedGate final : public PermSignGate {
 public:
  explicit ClosedGate(std::string reason) : reason_(std::move(reason)) {}
  chain::IntakeLock& lock() override { return mutex_; }
  std::string refusal_reason() override { return reason_; }

 private:
  const std::string reason_;
  chain::IntakeLock mutex_;
};

TEST_F(SignPipeline, ClosedPermissionGateRefusesWithoutTouchingTheLedger) {
  import_root();
  ClosedGate pending("state is PENDING");
  ClosedGate unavailable("permission chain store is unavailable");
  const std::pair<PermSignGate*, std::string> gates[] = {
      {&pending, "permission chain is not ready: state is PENDING"},
      {&unavailable, "permission chain is not ready: permission chain store is unavailable"},
  };
  // Both rounds use the same id, which works only because a closed gate turns the request away
  // before the id is claimed.
  for (const auto& [gate, error] : gates) {
    const Json answer = sign_blocking(request("req-g"), deps_, gate);
    EXPECT_EQ(answer,
              Json({{"type", "ca_sign_response"}, {"request_id", "req-g"}, {"error", error}}));
    EXPECT_EQ(deps_.ledger->count(), 0);
    EXPECT_FALSE(deps_.ledger->request_state("req-g").has_value());
  }
  // The id stayed unclaimed: once signing is not gated, it is signed.
  EXPECT_TRUE(sign(request("req-g")).contains("certificate"));
}

TEST(SignLifetime, RequestedAndEffectiveRules) {
  // A request without valid_seconds takes the configured value, here 120.
  EXPECT_EQ(requested_valid_seconds(Json::object(), Json(120)), 120);
  // The largest signed 64-bit value is accepted; one more, as below, must throw and not wrap round
  // to a negative lifetime.
  EXPECT_EQ(requested_valid_seconds(Json{{"valid_seconds", 9223372036854775807LL}}, Json(1)),
            9223372036854775807LL);
  EXPECT_THROW(requested_valid_seconds(Json::parse(R"({"valid_seconds": 9223372036854775808})"), Json(1)), ValueError);
  // 2.0 is refused although it is a whole number: the JSON type has to be an integer.
  EXPECT_THAT([] { requested_valid_seconds(Json::object(), Json(2.0)); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("config cert_ttl must be a positive integer no greater")));
  // The result is the smallest of the request, the configured value and a fixed ceiling of 300:
  // 900 against 1000 gives 300, while 60 against 300 stays 60. A configured 0 throws, so it can't
  // produce a certificate with no lifetime.
  EXPECT_EQ(effective_cert_ttl(900, Json(300)), 300);
  EXPECT_EQ(effective_cert_ttl(60, Json(300)), 60);
  EXPECT_EQ(effective_cert_ttl(900, Json(1000)), 300);
  EXPECT_THROW(effective_cert_ttl(60, Json(0)), ValueError);
}

}  // namespace
}  // namespace ca_service
