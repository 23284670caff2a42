// Frames from the gateway through the real binary: numbers that a double cannot hold, signed by
// the gateway over their exact digits, and a frame built to be slow to read.

#include <chrono>

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/gateway_verifier.h"
#include "support/ca_process.h"
#include "support/sshd_fixture.h"

namespace ca_service::testing {
namespace {

using namespace std::chrono_literals;

class GatewayFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    CaProcessOptions options;
    options.binary = CA_SERVICE_BINARY;
    GatewayPeerOptions peer_options;
    peer_options.token = options.token;
    peer_ = std::make_unique<GatewayPeer>(peer_options);
    ca_ = std::make_unique<CaProcess>(*peer_, approvals_, gateway_, std::move(options));
    peer_->wait_hello(20s);
  }

  // The gateway's private key, read back from the file the signer was made from, to sign bytes
  // that only this test writes.
  ossl::EvpPkey gateway_key() const {
    ossl::Bio bio(BIO_new_file((keys_ / "gateway.pem").c_str(), "r"));
    return ossl::EvpPkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }

  std::string user_hex() {
    if (!user_) user_ = make_user_key(keys_.path());
    return hex_encode(user_->public_blob);
  }

  // A sign request as wire text with `extra_wire` appended as member "~n", signed over the
  // canonical form with `extra_canonical` for that member. "~" sorts after every other name, so
  // the canonical bytes are the request's own with the member added at the end.
  std::string signed_with_extra(const std::string& id, const std::string& extra_wire,
                                const std::string& extra_canonical) {
    const Json request = approvals_.sign_request(id, user_hex(), "deploy");
    std::string canonical = core::canonical_json(request);
    canonical.insert(canonical.size() - 1, R"(,"~n":)" + extra_canonical);
    const Bytes signature = ossl::ed25519_sign(gateway_key().get(), ossl::sha256(as_bytes(canonical)));
    std::string wire = dump_default(request);
    wire.pop_back();
    return wire + R"(, "~n": )" + extra_wire + R"(, "gateway_sig": {"signer_id": ")" + gateway_.signer_id() +
           R"(", "signature": ")" + base64_encode(signature) + "\"}}";
  }

  TempDir keys_;
  GatewaySigner gateway_ = GatewaySigner::load_or_create(keys_ / "gateway.pem");
  ApprovalFactory approvals_;
  std::unique_ptr<GatewayPeer> peer_;
  std::unique_ptr<CaProcess> ca_;
  std::optional<UserKey> user_;
};

TEST_F(GatewayFrames, SignatureCoversTheExactDigitsOfNumbersBeyondADouble) {
  const std::string wire = "[18446744073709551616, -18446744073709551617, 1e400, -0, 1E-7, NaN, -Infinity]";
  const std::string canonical = "[18446744073709551616,-18446744073709551617,Infinity,0,1e-07,NaN,-Infinity]";
  peer_->send_text(signed_with_extra("big-1", wire, canonical));
  const Json answer = peer_->wait_reply("big-1", 20s);
  EXPECT_TRUE(answer.contains("certificate")) << answer.dump() << ca_->log();

  // One more than 2^64 reads as the same double as 2^64; the signature still tells them apart.
  peer_->send_text(signed_with_extra("big-2", "18446744073709551617", "18446744073709551616"));
  EXPECT_EQ(peer_->wait_reply("big-2", 20s)["error"], "gateway signature verification failed");
}

TEST_F(GatewayFrames, ObjectWithHundredsOfThousandsOfMembersDoesNotDelayAPing) {
  // How long a ping sent behind an object of about `size` bytes of members waits for its pong.
  // The object itself is read whole and answered: it carries no gateway signature.
  const auto ping_delay = [&](const std::string& id, std::size_t size) {
    std::string frame = R"({"type": "ca_sign_request", "request_id": ")" + id + "\"";
    for (int i = 0; frame.size() < size; ++i) frame += ",\"k" + std::to_string(i) + "\":0";
    frame += "}";
    peer_->send_text(std::move(frame));
    peer_->send(Json{{"type", "ping"}});
    const auto sent = std::chrono::steady_clock::now();
    peer_->wait_message(
        [](const PeerMessage& m) { return m.json.is_object() && m.json.value("type", "") == "pong"; }, 30s);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_EQ(peer_->wait_reply(id, 30s)["error"], "gateway signature verification failed");
    return delay;
  };
  // Reading members must cost the same for each: four times the members, about four times the
  // delay, where finding each member among all the earlier ones would make it sixteen. Measured
  // against itself, so the machine's speed does not matter.
  const auto quarter = ping_delay("hostile-1", 1'000'000);
  const auto whole = ping_delay("hostile-4", 4'000'000);
  EXPECT_LT(whole, 8 * quarter + 200ms) << quarter.count() << " ms, then " << whole.count() << " ms";
}

}  // namespace
}  // namespace ca_service::testing
