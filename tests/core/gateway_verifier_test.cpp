/*
 * Tests the canonical JSON text that a gateway signs and the check of that signature against one
 * configured public key. A message is written in canonical form without its top-level gateway_sig,
 * hashed with SHA-256, and the digest is signed. verify_payload repeats these steps and throws
 * ValueError when something does not match, while maybe_verify turns the outcome into a bool and a
 * log line. GatewayKey plays the gateway with a fresh key in each test. The last test covers the
 * identity strings derived from a signer id, a key or a URL.
 */
#include "ca_service/core/pki/gateway_verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/base/ossl.h"
#include "log_capture.h"

namespace ca_service::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// A key pair for the signing side. raw is what a verifier is configured with, and type selects
// both the form of raw and the signature algorithm.
struct GatewayKey {
  ossl::EvpPkey key;
  Bytes raw;  // the configured form: Ed25519 32 bytes, P-256 compressed 33 bytes
  std::string type;

  static GatewayKey make(std::string_view type) {
    GatewayKey g;
    g.type = type;
    if (type == "p256") {
      g.key = ossl::generate_p256();
      const Bytes full = ossl::p256_uncompressed_point(g.key.get());
      // The uncompressed point is 0x04, then X in bytes 1 to 32 and Y in bytes 33 to 64. The
      // compressed form keeps X and only the parity of Y, so an odd last byte gives prefix 0x03
      // and an even one 0x02.
      g.raw.push_back(static_cast<std::uint8_t>(0x02 | (full[64] & 1)));
      g.raw.insert(g.raw.end(), full.begin() + 1, full.begin() + 33);
    } else {
      g.key = ossl::generate_ed25519();
      g.raw = ossl::ed25519_raw_public(g.key.get());
    }
    return g;
  }

  // Signs `msg` the way the gateway does and puts the envelope in.
  Json sign(Json msg) const {
    // Both algorithms are given the 32-byte digest as their message, not the canonical text. msg
    // is taken by value, so the caller's message gets no envelope.
    const Bytes d = canonical_hash(msg);
    const Bytes sig = type == "p256" ? ossl::ecdsa_sha256_sign(key.get(), d) : ossl::ed25519_sign(key.get(), d);
    // The signer id is the hash of the configured form, so for P-256 it covers the 33 compressed
    // bytes, not the 65-byte point.
    msg["gateway_sig"] = {{"signature", base64_encode(sig)}, {"signer_id", ossl::sha256_hex(raw)}};
    return msg;
  }
};

// The nested gateway_sig is ordinary content and must stay in the hash. The note mixes a raw UTF-8
// letter, a control character and a slash, which need different treatment when written.
const char* kMessage = R"({"type": "ca_sign_request", "request_id": "r-1", "valid_seconds": 5,
  "approval_chain": [{"tier": 1, "gateway_sig": {"nested": true}}], "note": "é\u0001/"})";

TEST(CanonicalJson, FixedFormAndEnvelopeNeverHashed) {
  const Json msg = parse_json(kMessage);
  // Members are sorted at each level with no spaces; the letter stays UTF-8, the control character
  // stays escaped, and the slash is not escaped.
  const std::string expected =
      "{\"approval_chain\":[{\"gateway_sig\":{\"nested\":true},\"tier\":1}],\"note\":\"é\\u0001/\","
      "\"request_id\":\"r-1\",\"type\":\"ca_sign_request\",\"valid_seconds\":5}";
  EXPECT_EQ(canonical_json(msg), expected);
  // Member order and spacing of the sender do not matter; the top-level envelope never counts.
  const Json reordered = parse_json(R"({"valid_seconds":5,"note":"é\u0001/","type":"ca_sign_request",
      "gateway_sig": {"signature": "x", "extra": 1}, "request_id":"r-1",
      "approval_chain":[{"gateway_sig":{"nested":true},"tier":1}]})");
  EXPECT_EQ(canonical_json(reordered), expected);
  // The envelope is left out by its name, whatever its value, so an empty object, null and a
  // string all give the same text.
  for (const char* env : {R"({})", R"(null)", R"("")"}) {
    Json m = msg;
    m["gateway_sig"] = parse_json(env);
    EXPECT_EQ(canonical_json(m), expected);
  }
  // 5 and 5.0 are different messages.
  Json f = msg;
  f["valid_seconds"] = 5.0;
  EXPECT_NE(canonical_json(f), expected);
  // Non-object top levels are written as they are.
  EXPECT_EQ(canonical_json(parse_json(R"([{"gateway_sig":1,"b":2.50}])")), R"([{"b":2.5,"gateway_sig":1}])");
  EXPECT_EQ(canonical_hash(msg), ossl::sha256(as_bytes(expected)));
}

TEST(CanonicalJson, NumbersAndTextEdgeCases) {
  // A plain -0 is read as the integer 0. 1E2 is a floating-point number and keeps its ".0", and
  // small exponents are written with two digits, as in 1e-07.
  EXPECT_EQ(canonical_json(parse_json(R"({"a":-0,"b":1E2,"d":-1e-7,"e":123456789012345678})")),
            R"({"a":0,"b":100.0,"d":-1e-07,"e":123456789012345678})");
  Json bad = Json::object();
  // Set directly as bytes so that canonical_json itself has to refuse the invalid UTF-8.
  bad["t"] = std::string("\xed\xa0\x80");  // an encoded lone surrogate
  EXPECT_THROW(canonical_json(bad), ValueError);
}

// A gateway with integers of any size signs their exact digits; a double cannot hold them.
TEST(CanonicalJson, MessageReadFromTextKeepsTheDigitsTheGatewaySigned) {
  // Left without its closing brace so the same text can end with "}" or with an envelope. The
  // large number is 2^64 + 1, one of the values a double rounds.
  const std::string body =
      R"({"type": "ca_sign_request", "n": 18446744073709551617, "m": [-18446744073709551617, 1e400, NaN])";
  // 1e400 is beyond the range of a double and is written as Infinity; the integers keep each
  // digit.
  const std::string expected =
      R"({"m":[-18446744073709551617,Infinity,NaN],"n":18446744073709551617,"type":"ca_sign_request"})";
  const JsonDocument unsigned_doc = JsonDocument::parse(body + "}");
  EXPECT_EQ(canonical_json(unsigned_doc), expected);
  EXPECT_EQ(canonical_hash(unsigned_doc), ossl::sha256(as_bytes(expected)));

  const GatewayKey g = GatewayKey::make("ed25519");
  const auto v = GatewayVerifier::from_raw(g.raw, "ed25519");
  // Signs the expected text written above, not the output of canonical_hash, so the check does not
  // lean on the code under test for both sides.
  const Bytes sig = ossl::ed25519_sign(g.key.get(), ossl::sha256(as_bytes(expected)));
  const std::string text = body + R"(, "gateway_sig": {"signer_id": ")" + v.signer_id() + R"(", "signature": ")" +
                           base64_encode(sig) + "\"}}";
  EXPECT_NO_THROW(verify_payload(v, JsonDocument::parse(text)));
  // Read into a plain value, 2^64 + 1 has become 2^64 and the signature no longer matches.
  EXPECT_THAT([&] { verify_payload(v, parse_json(text)); }, ThrowsMessage<ValueError>("signature verification failed"));
}

TEST(GatewayVerifier, FromRawComputesSignerIdAndChecksKeys) {
  const GatewayKey ed = GatewayKey::make("ed25519");
  // The spaces and newline around the base64 text are ignored, as they may come with a configured
  // value.
  const auto v = GatewayVerifier::from_b64(" " + base64_encode(ed.raw) + "\n", "ed25519");
  EXPECT_EQ(v.signer_id(), ossl::sha256_hex(ed.raw));
  EXPECT_EQ(v.key_type(), "ed25519");

  const GatewayKey p = GatewayKey::make("p256");
  EXPECT_EQ(GatewayVerifier::from_raw(p.raw, "p256").signer_id(), ossl::sha256_hex(p.raw));
  EXPECT_THAT([&] { GatewayVerifier::from_raw(ossl::p256_uncompressed_point(p.key.get()), "p256"); },
              ThrowsMessage<ValueError>("P-256 compressed key must be 33 bytes, got 65"));
  EXPECT_THAT([&] { GatewayVerifier::from_raw(Bytes(31), "ed25519"); },
              ThrowsMessage<ValueError>("Ed25519 key must be 32 bytes, got 31"));
  // 32 bytes would suit Ed25519, so the type name alone causes this refusal.
  EXPECT_THAT([&] { GatewayVerifier::from_raw(Bytes(32), "rsa"); }, ThrowsMessage<ValueError>("Unknown key type 'rsa'"));
  Bytes bad_prefix = p.raw;
  // The length is still 33, so this gets past the length check and fails because 0x05 is no
  // compressed-point prefix.
  bad_prefix[0] = 0x05;
  EXPECT_THROW(GatewayVerifier::from_raw(bad_prefix, "p256"), ValueError);
}

TEST(GatewayVerifier, VerifiesBothKeyTypesAndLeavesTheMessageUntouched) {
  for (const char* type : {"ed25519", "p256"}) {
    const GatewayKey g = GatewayKey::make(type);
    const auto v = GatewayVerifier::from_raw(g.raw, type);
    const Json signed_msg = g.sign(parse_json(kMessage));
    const std::string before = dump_compact(signed_msg);
    EXPECT_NO_THROW(verify_payload(v, signed_msg)) << type;
    EXPECT_EQ(dump_compact(signed_msg), before);
    // Re-serialised by someone else: still verifies.
    EXPECT_NO_THROW(verify_payload(v, parse_json(signed_msg.dump(4)))) << type;
    Json changed = signed_msg;
    // Only the top-level envelope is outside the signature; changing a nested one must break it.
    changed["approval_chain"][0]["gateway_sig"]["nested"] = false;
    EXPECT_THAT([&] { verify_payload(v, changed); }, ThrowsMessage<ValueError>("signature verification failed"));
  }
}

TEST(GatewayVerifier, EnvelopeRefusalsInOrder) {
  const GatewayKey g = GatewayKey::make("ed25519");
  const auto v = GatewayVerifier::from_raw(g.raw, "ed25519");
  const Json good = g.sign(parse_json(kMessage));
  const std::string sid = v.signer_id();
  // Swaps only the envelope and keeps the signed content, so a refusal comes from the envelope
  // alone.
  auto with_env = [&](const Json& env) {
    Json m = good;
    m["gateway_sig"] = env;
    return m;
  };
  std::string upper = sid;
  // toupper is undefined for negative char values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Json message;
    std::string error;
  };
  // A null or empty signature counts as a missing envelope, and signer ids are compared
  // case-sensitively. The last row uses 64 bytes, the right length for Ed25519, so it decodes and
  // fails only in the signature check. Where the decoder's own wording follows, the expected text
  // stops at the colon.
  const std::vector<Case> cases = {
      {"no envelope", parse_json(kMessage), "missing gateway_sig in payload"},
      {"envelope not an object", with_env("sig"), "missing gateway_sig in payload"},
      {"empty signature", with_env({{"signature", ""}, {"signer_id", sid}}), "missing gateway_sig in payload"},
      {"null signature", with_env({{"signature", nullptr}, {"signer_id", sid}}), "missing gateway_sig in payload"},
      {"no signer id", with_env({{"signature", good["gateway_sig"]["signature"]}}),
       "signer_id mismatch: payload has '', verifier is '" + sid + "'"},
      {"uppercase signer id", with_env({{"signature", good["gateway_sig"]["signature"]}, {"signer_id", upper}}),
       "signer_id mismatch: payload has '" + upper + "', verifier is '" + sid + "'"},
      {"bad base64", with_env({{"signature", "abc"}, {"signer_id", sid}}), "signature not base64: Incorrect padding"},
      {"signature not text", with_env({{"signature", 5}, {"signer_id", sid}}), "signature not base64: "},
      {"wrong signature", with_env({{"signature", base64_encode(Bytes(64, 1))}, {"signer_id", sid}}),
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { verify_payload(v, c.message); }, ThrowsMessage<ValueError>(StartsWith(c.error))) << c.name;
  }
}

TEST(GatewayVerifier, MaybeVerifyLogsEachOutcome) {
  const GatewayKey g = GatewayKey::make("ed25519");
  const auto v = GatewayVerifier::from_raw(g.raw, "ed25519");
  ca_service::testing::LogCapture log;
  Json bad = parse_json(kMessage);
  bad["gateway_sig"] = {{"signature", "abc"}, {"signer_id", v.signer_id()}};
  EXPECT_TRUE(maybe_verify(&v, g.sign(parse_json(kMessage)), "ca-sign:r-1"));
  EXPECT_FALSE(maybe_verify(&v, bad, "ca-sign:r-1"));
  // With no verifier configured nothing is checked: even the malformed signature gives true, with
  // a warning, and an unsigned message gives true silently.
  EXPECT_TRUE(maybe_verify(nullptr, bad, "ca-cert:r-2"));
  EXPECT_TRUE(maybe_verify(nullptr, parse_json(kMessage), "ca-cert:r-3"));
  // Four calls must give exactly these three lines in this order. The signer id is cut to 16
  // characters.
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(
      "info [ca-sign:r-1] gateway sig verified (signer_id=" + v.signer_id().substr(0, 16) + ")",
      "error [ca-sign:r-1] gateway sig verify FAILED: signature not base64: Incorrect padding",
      "warning [ca-cert:r-2] received signed payload but no gateway verifier configured — accepting unverified"));
}

TEST(GatewayIdentity, SignerIdOfRequestAndSlug) {
  // The id is returned as sent, with its case kept. A value that is not text, or a message without
  // the expected objects, gives an empty string instead of an exception.
  EXPECT_EQ(request_gateway_signer_id(parse_json(R"({"gateway_sig": {"signer_id": "AbC"}})")), "AbC");
  EXPECT_EQ(request_gateway_signer_id(parse_json(R"({"gateway_sig": {"signer_id": 5}})")), "");
  EXPECT_EQ(request_gateway_signer_id(parse_json(R"({"gateway_sig": "x"})")), "");
  EXPECT_EQ(request_gateway_signer_id(parse_json(R"([1])")), "");

  // Trimmed, lowercased and cut to 16 characters.
  EXPECT_EQ(gateway_identity_slug(" 0F1E2D3C4B5A6978FFFF "), "gw-0f1e2d3c4b5a6978");
  const Bytes key(32, 7);
  // Without a signer id the key is decoded and hashed, which gives the same slug as that key's
  // signer id would.
  EXPECT_EQ(gateway_identity_slug("", base64_encode(key)), "gw-" + ossl::sha256_hex(key).substr(0, 16));
  const std::string url = "ws://127.0.0.1:8443/v1/ca/ws";
  EXPECT_EQ(gateway_identity_slug("", "", " " + url + " "), "url-" + ossl::sha256_hex(as_bytes(url)).substr(0, 16));
  // A key that is not valid base64 is passed over and the URL is used instead.
  EXPECT_EQ(gateway_identity_slug("", "abc", url), "url-" + ossl::sha256_hex(as_bytes(url)).substr(0, 16));
  EXPECT_EQ(gateway_identity_slug(), "url-" + ossl::sha256_hex({}).substr(0, 16));
}

}  // namespace
}  // namespace ca_service::core
