/*
 * Checks whole sign requests, and single identity certificates, against certificates and
 * signatures made afresh for each test. The first fixture builds a request that passes; tests then
 * change a field, an option or the revocation list, verify again and compare the refusal text,
 * which pins the order of the checks as well as their outcome. Options and revocation list are
 * fixture state that each call reads as it stands. A field covered by a signature cannot be
 * changed alone without that signature failing, so some cases also drop the proof that would
 * refuse first. The second fixture calls the identity check directly and compares its reason
 * codes.
 */
#include "ca_service/core/pki/approval.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/pki/approval_payload.h"
#include "ca_service/core/pki/identity_check.h"
#include "log_capture.h"
#include "pki_fixtures.h"

namespace ca_service::core {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ca_service::core::testing;

// The fixed verification time. The fixture's two proofs are dated 11:50:00Z and 11:55:00Z, so here
// they are 600 s and 300 s old. The timestamp cases are written relative to it: 12:02:01Z, for
// example, lies 121 s in the future.
const char* kApprovalNow = "2024-05-01T12:00:00Z";

// The parsed value counts microseconds, so it has to be wrapped in that unit before it becomes a
// SystemTime; read as seconds it would be a million times too large.
SystemTime approval_time(std::string_view utc) {
  return SystemTime(std::chrono::microseconds(parse_approval_timestamp(utc).utc_micros));
}

std::string b64(const Bytes& b) { return base64_encode(b); }

// Chooses the scheme by the signer's key type, with Ed25519 for anything that is not P-256. The
// admin signs with P-256, the super_admin and the device with Ed25519, and the expected messages
// name the scheme that failed.
Bytes sign_with(const Identity& id, const Bytes& msg) {
  return id.key_type == KEY_TYPE_P256 ? sign_p256(id.key.get(), msg) : sign_ed25519(id.key.get(), msg);
}

// A root, a super_admin and an admin approver (P-256), a user device, and a request that passes
// every check: device proof, rule proof, tier 1 approved with a version-2 signature by the admin
// and tier 2 with a version-1 signature by the super_admin.
class SignRequestTest : public ::testing::Test {
 protected:
  // Each identity is issued by the one before it, giving the chain device, admin, super_admin,
  // root. Only the root goes into the trust store; the two middle certificates travel in the
  // request's cert_pool, and without them no chain can be completed.
  SignRequestTest()
      : root(make_root()),
        super_admin(issue_child(root, "super_admin", "sa")),
        admin(issue_child(super_admin, "admin", "ad", KEY_TYPE_P256)),
        device(issue_child(admin, "user_device", "dev")) {
    roots.add(root.cert);
    options.now = approval_time(kApprovalNow);
    options.required_tiers = {1, 2};
    request = {{"type", "ca_sign_request"},
               {"request_id", "r1"},
               {"principal", "deploy"},
               {"target_host", "db-1"},
               {"public_key", "0a0b0c"},
               {"valid_seconds", 300},
               {"cert_pool", {b64(super_admin.cert.encode()), b64(admin.cert.encode())}}};
    request["device_cert"] = b64(device.cert.encode());
    // The device signs the request as it stands at this point, so the fields it covers must be set
    // before this line. The rule and approval fields are added afterwards and the request still
    // verifies, so their values are not part of what the device signs.
    request["device_signature"] = b64(sign_with(device, device_signed_bytes(request)));
    const Bytes rule = to_bytes("allow deploy@db-1");
    request["rule_cert"] = b64(admin.cert.encode());
    request["rule_bytes"] = b64(rule);
    request["rule_signature"] = b64(sign_with(admin, rule));
    // Tier 2 is dated with an offset on purpose: 13:55:00+02:00 is 11:55:00Z, 300 s before
    // options.now. Read without the offset it would lie almost two hours in the future and be
    // refused.
    request["approval_chain"] = {v2_proof(admin, 1, "2024-05-01T11:50:00Z"),
                                 v1_proof(super_admin, 2, "2024-05-01T13:55:00+02:00")};
  }

  // The signed payload repeats the request's values as literals instead of reading them from the
  // request. The key is hashed as the three bytes that the hex text 0a0b0c stands for, not as
  // text. A change to the host, principal, key or valid_seconds in the constructor must be made
  // here too, or tier 1 stops verifying.
  Json v2_proof(const Identity& who, int tier, const std::string& ts, const std::string& key_id = "admin-key-1") {
    const Bytes payload = build_approval_payload_v2("r1", "approve", ts, "deploy", "db-1", key_id, Json(tier),
                                                    ossl::sha256_hex(Bytes{0x0a, 0x0b, 0x0c}), Json(300));
    return {{"tier", tier},
            {"sig_version", "2"},
            {"approver_cert", b64(who.cert.encode())},
            {"approver_key_id", key_id},
            {"timestamp", ts},
            {"signature", b64(sign_with(who, payload))}};
  }

  // A version-1 signature covers only the request id, the action and the timestamp, so the tier
  // and the key id can be altered without breaking it. The proof carries no sig_version field:
  // absence is what marks version 1, and an explicit "1" is refused as unknown.
  Json v1_proof(const Identity& who, int tier, const std::string& ts, const std::string& key_id = "sa-key") {
    return {{"tier", tier},
            {"approver_cert", b64(who.cert.encode())},
            {"approver_key_id", key_id},
            {"timestamp", ts},
            {"signature", b64(sign_with(who, build_approval_payload("r1", "approve", ts)))}};
  }

  // Passes the fixture's own revocation list and options, so a test changes the outcome by editing
  // those members before the call.
  PkiVerdict verify(const Json& req) { return verify_pki_sign_request(req, roots, &revoked, options); }
  PkiVerdict verify() { return verify(request); }

  // Declaration order is construction order, whatever the initializer list says. Each issuer has
  // to stand before the identity it signs, or its key would be used before it exists.
  Identity root, super_admin, admin, device;
  RootStore roots;
  RevocationList revoked;
  PkiVerifyOptions options;
  Json request;
};

TEST_F(SignRequestTest, FullRequestIsAcceptedAndRecordsEachCountedProof) {
  Json records = Json::array();
  // The verifier writes through this pointer, so the array must outlive the call.
  options.approval_records = &records;
  const PkiVerdict v = verify();
  EXPECT_TRUE(v.accepted) << v.reason;
  EXPECT_EQ(v.reason, "");
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(records.size(), 2u);
  // Comparing the whole text also pins the key order and shows that no further key is present. The
  // fingerprint is the SHA-256 of the approver's public key in hex.
  EXPECT_EQ(dump_compact(records[0]),
            R"({"tier":1,"approver_key_id":"admin-key-1","key_id_signed":true,"sig_version":"2","identity_cert":true,)"
            R"("signature_checked":true,"timestamp":"2024-05-01T11:50:00Z","key_fp":")" +
                ossl::sha256_hex(admin.public_key) + R"("})");
  EXPECT_EQ(records[1]["sig_version"], "1");
  // A version-1 payload does not contain the key id, so the record marks it as unsigned. The
  // timestamp below is kept as the approver wrote it, offset included, not converted to UTC.
  EXPECT_EQ(records[1]["key_id_signed"], false);
  EXPECT_EQ(records[1]["timestamp"], "2024-05-01T13:55:00+02:00");
}

// Each case breaks one check of a request that otherwise passes; the table follows the order in
// which the checks run, and each case also keeps every later check broken-free.
TEST_F(SignRequestTest, RefusalsInCheckOrder) {
  // This root is never added to the trust store, so certificates below it are well signed but have
  // no trusted end.
  const Identity stranger_root = make_root("stranger");
  const Identity stranger = issue_child(stranger_root, "admin", "x");
  // Properly issued by the super_admin, but its validity ends in 2017, long before options.now, so
  // expiry is the one thing wrong with it.
  const Identity expired = issue_child(super_admin, "admin", "old", KEY_TYPE_ED25519, kNotBefore, 1'500'000'000);
  const std::string dev_id = short_cert_id(device.cert.subject_id);
  // The mutation gets a copy of the request and the live options. A reason that ends in a space is
  // compared as a prefix, for messages whose tail comes from a lower layer.
  struct Case {
    std::string name;
    std::function<void(Json&, PkiVerifyOptions&)> mutate;
    std::string reason;
  };
  // The explicit return type is needed: with plain deduction the lambda would return a copy, and
  // the edits to the proof would be lost.
  auto proof0 = [](Json& r) -> Json& { return r["approval_chain"][0]; };
  // The byte cases rely on length: four base64 characters without padding give three bytes, one
  // short of the four a uint32 needs, hence "truncated uint32". Proof checks come after the device
  // and rule checks, so a case meant for them must leave those proofs valid or remove them.
  // Changing target_host leaves the device proof valid and is caught by the version-2 approval
  // signature.
  const std::vector<Case> cases = {
      {"policy", [](Json&, PkiVerifyOptions& o) { o.approval_sig_policy = "strict"; },
       "unknown approval_sig_policy 'strict'"},
      {"pool element", [](Json& r, PkiVerifyOptions&) { r["cert_pool"].push_back("AAAA"); },
       "cert_pool[2] decode failed: truncated uint32"},
      {"device cert bytes", [](Json& r, PkiVerifyOptions&) { r["device_cert"] = "AAAAAQ=="; },
       "device_cert decode failed: truncated string"},
      {"device chain", [&](Json& r, PkiVerifyOptions&) { r["cert_pool"] = Json::array(); },
       "device cert chain invalid: issuer " + short_cert_id(admin.cert.subject_id) +
           " not found (not in roots, not in pool)"},
      {"device role", [&](Json& r, PkiVerifyOptions&) { r["device_cert"] = b64(admin.cert.encode()); },
       "device cert role is 'admin', expected user_device"},
      {"device signature", [](Json& r, PkiVerifyOptions&) { r["principal"] = "root"; },
       "device signature invalid: ed25519 signature invalid"},
      {"rule cert bytes", [](Json& r, PkiVerifyOptions&) { r["rule_cert"] = "////"; },
       "rule_cert decode failed: truncated uint32"},
      {"rule chain", [&](Json& r, PkiVerifyOptions&) { r["rule_cert"] = b64(stranger.cert.encode()); },
       "rule cert chain invalid: issuer " + short_cert_id(stranger_root.cert.subject_id) +
           " not found (not in roots, not in pool)"},
      {"rule role", [&](Json& r, PkiVerifyOptions&) { r["rule_cert"] = b64(device.cert.encode()); },
       "rule cert role is 'user_device', must be admin or super_admin"},
      {"rule signature", [](Json& r, PkiVerifyOptions&) { r["rule_bytes"] = b64(to_bytes("allow all")); },
       "rule signature invalid: p256 signature invalid"},
      {"no approvals", [](Json& r, PkiVerifyOptions&) { r["approval_chain"] = Json::array(); },
       "approval_chain is empty"},
      {"tier as text", [&](Json& r, PkiVerifyOptions&) { proof0(r)["tier"] = "1"; },
       "approval[0] tier must be an integer, got '1'"},
      {"tier as float", [&](Json& r, PkiVerifyOptions&) { proof0(r)["tier"] = 1.0; },
       "approval[0] tier must be an integer, got 1.0"},
      {"tier as bool", [&](Json& r, PkiVerifyOptions&) { proof0(r)["tier"] = true; },
       "approval[0] tier must be an integer, got true"},
      {"tier absent", [&](Json& r, PkiVerifyOptions&) { proof0(r).erase("tier"); },
       "approval[0] tier must be an integer, got null"},
      {"repeated tier", [&](Json& r, PkiVerifyOptions&) { r["approval_chain"][1]["tier"] = 1; },
       "approval[1] repeats tier 1"},
      {"sig_version 1", [&](Json& r, PkiVerifyOptions&) { proof0(r)["sig_version"] = "1"; },
       "approval[0] unknown sig_version '1'"},
      {"sig_version 2 as number", [&](Json& r, PkiVerifyOptions&) { proof0(r)["sig_version"] = 2; },
       "approval[0] unknown sig_version 2"},
      {"no approver cert", [&](Json& r, PkiVerifyOptions&) { proof0(r)["approver_cert"] = nullptr;
                                                              // The key id has 19 characters and the message shows
                                                              // the first 16, which pins the cut. A null
                                                              // certificate counts as absent.
                                                              proof0(r)["approver_key_id"] = "0123456789abcdefXYZ"; },
       "approval[0] approver 0123456789abcdef… has no identity cert — rejected (require_approver_identity)"},
      {"no approver cert, no key id", [&](Json& r, PkiVerifyOptions&) { proof0(r).erase("approver_cert");
                                                                         // With no key id either, the message falls back to a
                                                                         // question mark.
                                                                         proof0(r).erase("approver_key_id"); },
       "approval[0] approver ?… has no identity cert — rejected (require_approver_identity)"},
      {"no approver cert under v2_only", [&](Json& r, PkiVerifyOptions& o) {
         // The v2_only policy demands an identity certificate even with require_approver_identity
         // switched off, and the message still names that option.
         proof0(r).erase("approver_cert"); o.require_approver_identity = false; o.approval_sig_policy = "v2_only"; },
       "approval[0] approver admin-key-1… has no identity cert — rejected (require_approver_identity)"},
      {"timestamp shape", [&](Json& r, PkiVerifyOptions&) { proof0(r)["timestamp"] = "2024-05-01 11:50:00"; },
       "approval[0] timestamp is not RFC 3339: '2024-05-01 11:50:00'"},
      {"timestamp range", [&](Json& r, PkiVerifyOptions&) { proof0(r)["timestamp"] = "2024-02-30T11:50:00Z"; },
       "approval[0] timestamp out of range: '2024-02-30T11:50:00Z'"},
      {"timestamp future", [&](Json& r, PkiVerifyOptions&) { proof0(r)["timestamp"] = "2024-05-01T12:02:01Z"; },
       "approval[0] timestamp 2024-05-01T12:02:01Z is in the future"},
      {"v2 without valid_seconds", [](Json& r, PkiVerifyOptions&) { r.erase("valid_seconds"); },
       "device signature invalid: ed25519 signature invalid"},  // the device binds it first
      {"v2 without valid_seconds (no device)", [](Json& r, PkiVerifyOptions&) { r.erase("valid_seconds");
                                                                             // Dropping device_cert skips the device proof, which
                                                                             // covers valid_seconds and would otherwise refuse
                                                                             // first, as in the case above.
                                                                             r.erase("device_cert"); },
       "approval[0] v2 signature but the request names no valid_seconds"},
      {"v2 key not hex", [](Json& r, PkiVerifyOptions&) { r["public_key"] = "xyz"; r.erase("device_cert"); },
       "approval[0] v2 payload: "},
      {"v2 valid_seconds not integer", [](Json& r, PkiVerifyOptions&) { r["valid_seconds"] = "300";
                                                                     // The type matters, not the value: the text "300" is
                                                                     // refused although the approver signed the number
                                                                     // 300. The message prints it without quotes.
                                                                     r.erase("device_cert"); },
       "approval[0] v2 payload: valid_seconds must be an integer, got 300"},
      {"approver cert bytes", [&](Json& r, PkiVerifyOptions&) { proof0(r)["approver_cert"] = "AAAA"; },
       "approval[0] decode failed: truncated uint32"},
      {"approver chain", [&](Json& r, PkiVerifyOptions&) { proof0(r)["approver_cert"] = b64(expired.cert.encode()); },
       "approval[0] chain invalid: cert " + short_cert_id(expired.cert.subject_id) + " expired (not_after=1500000000)"},
      {"approver revoked", [&](Json&, PkiVerifyOptions&) { revoked.revoke(super_admin.cert.subject_id); },
       "device cert chain invalid: no valid chain from " + dev_id + ": no valid chain from " +
           short_cert_id(admin.cert.subject_id) + ": cert " + short_cert_id(super_admin.cert.subject_id) +
           " is revoked"},
      {"approver is a device", [&](Json& r, PkiVerifyOptions&) { proof0(r)["approver_cert"] = b64(device.cert.encode()); },
       "approval[0] role 'user_device' cannot approve (enrolled devices are targets, not approvers)"},
      {"v2 binds target host", [](Json& r, PkiVerifyOptions&) { r["target_host"] = "db-2"; },
       "approval[0] signature invalid: p256 signature invalid"},
      {"v2 binds key id", [&](Json& r, PkiVerifyOptions&) { proof0(r)["approver_key_id"] = "other"; },
       "approval[0] signature invalid: p256 signature invalid"},
      {"v1 binds timestamp", [](Json& r, PkiVerifyOptions&) { r["approval_chain"][1]["timestamp"] = "2024-05-01T11:55:00Z"; },
       "approval[1] signature invalid: ed25519 signature invalid"},
      {"too old for one step", [&](Json& r, PkiVerifyOptions& o) { r["approval_chain"].erase(1); o.required_tiers = {1};
                                                                    // One proof is left, so the limit is the one for a
                                                                    // single step. From 11:50:00 to 12:25:01 is 35 min 1
                                                                    // s, that is 2101 s, one more than the 2100 s
                                                                    // allowed.
                                                                    o.now = approval_time("2024-05-01T12:25:01Z"); },
       "approval[0] timestamp 2024-05-01T11:50:00Z is 2101 s old (limit 2100 s for 1 signed step(s))"},
      {"missing tier", [](Json&, PkiVerifyOptions& o) { o.required_tiers = {1, 3, 2}; }, "missing approval for tier 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = request;
    PkiVerifyOptions saved = options;
    // Needed for the "approver revoked" case, which edits the fixture's list directly. It revokes
    // the super_admin, who also stands above the device, so the device chain fails before the
    // approvals are looked at.
    RevocationList saved_revoked = revoked;
    c.mutate(req, options);
    const PkiVerdict v = verify(req);
    EXPECT_FALSE(v.accepted);
    // back() needs a non-empty string; this holds because each case in this table expects a
    // refusal text.
    if (c.reason.back() == ' ') {
      EXPECT_THAT(v.reason, ::testing::StartsWith(c.reason));
    } else {
      EXPECT_EQ(v.reason, c.reason);
    }
    // Restoring both keeps cases independent; a leftover policy or revocation would make the next
    // case fail at an earlier check.
    options = saved;
    revoked = saved_revoked;
  }
}

// With two signed steps the limit is 3900 s instead of 2100 s, 1800 s more for the second step.
// Tier 1 at 11:50:00 is exactly 3900 s old at 12:55:00, which passes, and one second later it is
// refused, so the bound is inclusive.
TEST_F(SignRequestTest, TwoSignedStepsWidenTheAgeWindowForBoth) {
  options.now = approval_time("2024-05-01T12:55:00Z");  // tier 1 signed 3900 s before
  EXPECT_TRUE(verify().accepted) << verify().reason;
  options.now = approval_time("2024-05-01T12:55:01Z");
  EXPECT_EQ(verify().reason, "approval[0] timestamp 2024-05-01T11:50:00Z is 3901 s old (limit 3900 s for 2 signed step(s))");
}

// Under accept a version-1 proof counts and at most draws a warning; under floor it counts until
// its key is known to have signed version 2; under v2_only it does not count at all. An uncounted
// proof is not a refusal in itself: the request fails because a required tier is left without
// approval.
TEST_F(SignRequestTest, PoliciesDecideWhichVersionOneProofsCount) {
  struct Case {
    std::string policy;
    // What the v2_seen callback answers for the approver's key.
    bool seen;
    std::string reason;           // empty: accepted
    std::string warning;          // expected warning fragment, or empty
  };
  // Log lines carry the first 16 hex digits of the fingerprint, while the callback receives the
  // full 64.
  const std::string fp16 = ossl::sha256_hex(super_admin.public_key).substr(0, 16);
  const std::vector<Case> cases = {
      {"accept", false, "", ""},
      {"accept", true, "", "warning approval[1] would_refuse_v1 key " + fp16 + "… has signed v2 (approval_sig_policy=accept)"},
      {"floor", false, "", ""},
      {"floor", true, "missing approval for tier 2: its v1 signature is not accepted (approval_sig_policy=floor)",
       "warning approval[1] v1 signature not counted: key " + fp16 + "… (approval_sig_policy=floor)"},
      {"v2_only", false, "missing approval for tier 2: its v1 signature is not accepted (approval_sig_policy=v2_only)",
       "warning approval[1] v1 signature not counted: key " + fp16 + "… (approval_sig_policy=v2_only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + (c.seen ? " seen" : " unseen"));
    std::vector<std::string> asked;
    options.approval_sig_policy = c.policy;
    // The callback holds references to this iteration's asked and c, so it is valid only until the
    // iteration ends. It is cleared after the loop, before verify runs again.
    options.v2_seen = [&](const std::string& fp) {
      asked.push_back(fp);
      return c.seen;
    };
    ca_service::testing::LogCapture log;
    const PkiVerdict v = verify();
    EXPECT_EQ(v.reason, c.reason);
    // Exact equality shows that the callback is asked once, with the full fingerprint of the
    // super_admin, and not for the admin's version-2 proof. It is asked even under v2_only, where
    // the answer changes nothing.
    EXPECT_EQ(asked, std::vector<std::string>{ossl::sha256_hex(super_admin.public_key)});  // v1 proofs only
    if (!c.warning.empty()) {
      EXPECT_THAT(log.lines(), Contains(c.warning));
    }
  }
  // An uncounted proof for a tier that is not required refuses nothing.
  options.v2_seen = nullptr;
  // Tier 2 is now dropped by policy but no longer required, and tier 1 has its version-2
  // signature, so the request passes.
  options.approval_sig_policy = "v2_only";
  options.required_tiers = {1};
  EXPECT_TRUE(verify().accepted);
}

TEST_F(SignRequestTest, ProofsWithoutIdentityCanBeCountedUncheckedWhenAllowed) {
  options.require_approver_identity = false;
  // This proof has neither certificate nor timestamp, and its signature is not valid base64. It is
  // still counted, because without a certificate there is no key to check against and the
  // signature is not decoded.
  request["approval_chain"][1] = {{"tier", 2}, {"approver_key_id", "legacy"}, {"signature", "not even base64!"}};
  Json records = Json::array();
  options.approval_records = &records;
  ca_service::testing::LogCapture log;
  EXPECT_TRUE(verify().accepted) << verify().reason;
  ASSERT_EQ(records.size(), 2u);
  // The record says plainly that nothing was checked. It has no timestamp, fingerprint or
  // key_id_signed entry, since the proof offers no source for them.
  EXPECT_EQ(dump_compact(records[1]),
            R"({"tier":2,"approver_key_id":"legacy","sig_version":"1","identity_cert":false,"signature_checked":false})");
  EXPECT_THAT(log.lines(),
              Contains("warning approval[1] approver legacy… has no identity cert — accepting without chain "
                       "verification (Phase B)"));
}

TEST_F(SignRequestTest, MissingDeviceAndRuleProofsAreSkippedWithWarnings) {
  // One field is removed from each group while the certificates stay. A group is skipped as a
  // whole when one of its parts is missing, so a certificate without its signature is not
  // examined.
  for (const char* k : {"device_signature", "rule_bytes"}) request.erase(k);
  ca_service::testing::LogCapture log;
  EXPECT_TRUE(verify().accepted);
  EXPECT_THAT(log.lines(), Contains("warning request r1: device_cert or device_signature missing — skipping device "
                                    "identity verification (Phase B)"));
  EXPECT_THAT(log.lines(), Contains("warning request r1: rule_cert/bytes/signature missing — skipping rule chain "
                                    "verification (Phase B)"));
}

// A field of the wrong JSON type raises ValueError instead of returning a refusal, so a caller has
// to handle both ways of failing.
TEST_F(SignRequestTest, WrongJsonShapesAreErrorsNotCrashes) {
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"pool not a list", [](Json& r) { r["cert_pool"] = "abc"; }},
      {"chain not a list", [](Json& r) { r["approval_chain"] = {{"tier", 1}}; }},
      {"proof not an object", [](Json& r) { r["approval_chain"][0] = 5; }},
      {"key id not text", [](Json& r) { r["approval_chain"][0]["approver_key_id"] = 7; }},
      {"principal not text", [](Json& r) { r["principal"] = Json::array(); r.erase("device_cert"); }},
      {"target host not text", [](Json& r) { r["target_host"] = 1; }},
      {"signature not base64", [](Json& r) { r["approval_chain"][0]["signature"] = "abc"; }},
      {"signature not text", [](Json& r) { r["approval_chain"][0]["signature"] = 12345; }},
  };
  // Each mutation works on a new copy. The principal case also drops device_cert, because the
  // changed principal would otherwise meet the device proof first.
  for (const auto& [name, mutate] : cases) {
    Json req = request;
    mutate(req);
    EXPECT_THROW(verify(req), ValueError) << name;
  }
  EXPECT_THROW(verify(Json::array()), ValueError);
  // A byte field holding a number is undecodable, never taken for its value.
  Json req = request;
  // In contrast to the signature field, a certificate that cannot be decoded yields an ordinary
  // refusal, not an exception.
  req["approval_chain"][0]["approver_cert"] = 1234;
  EXPECT_THAT(verify(req).reason, HasSubstr("approval[0] decode failed: "));
}

// Uses a shorter chain, with the root issuing the admin directly, and Ed25519 keys throughout, so
// the key type case can claim p256 as the mismatch.
class IdentityCheckTest : public ::testing::Test {
 protected:
  IdentityCheckTest()
      : root(make_root()), admin(issue_child(root, "admin", "ad")), device(issue_child(admin, "user_device", "dev")) {
    roots.add(root.cert);
  }
  // No verification time is passed, so validity is judged at a moment the tests do not set. The
  // expired certificate ends in 2017 and is past either way.
  IdentityVerdict check(const Json& cert, const Json& key, const Json& type, const Json& role, const Json& pool) {
    return validate_identity_cert(cert, key, type, role, roots, &revoked, pool);
  }
  // Holds the admin only: the leaf is passed separately and the root comes from the store.
  Json pool() const { return Json::array({b64(admin.cert.encode())}); }

  Identity root, admin, device;
  RootStore roots;
  RevocationList revoked;
};

TEST_F(IdentityCheckTest, EachReasonCode) {
  const std::string cert = b64(device.cert.encode());
  const std::string key = hex_encode(device.public_key);
  // Signed correctly by the admin, so its validity period alone breaks the chain.
  const Identity expired = issue_child(admin, "user_device", "old", KEY_TYPE_ED25519, kNotBefore, 1'500'000'000);
  struct Case {
    std::string name;
    Json cert, key, type, role, pool;
    std::string code;
    std::string reason;
  };
  // Inputs are judged before the chain: presence and decoding first, then the key's form, type and
  // value, then the chain, and the role last. A pool given as a bare string is treated as offering
  // no issuer, even though that string is the right certificate.
  const std::vector<Case> cases = {
      {"ok", cert, key, "ed25519", "user_device", pool(), "ok", ""},
      {"raw bytes", Json::binary(device.cert.encode()), key, "ed25519", "user_device", pool(), "ok", ""},
      {"no cert", "", key, "ed25519", "user_device", pool(), "cert_required", "cert is required"},
      {"undecodable", "AAAA", key, "ed25519", "", pool(), "decode_failed", "cert decode failed: truncated uint32"},
      {"cert of another type", 42, key, "ed25519", "", pool(), "decode_failed", "cert decode failed: "},
      {"no key", cert, nullptr, "ed25519", "", pool(), "missing_signer_key", "signer_public_key is required"},
      {"no key type", cert, key, "", "", pool(), "missing_signer_key_type", "signer_key_type is required"},
      {"key not hex", cert, "xyz", "ed25519", "", pool(), "key_not_hex", "signer_public_key is not hex"},
      {"key not text", cert, 17, "ed25519", "", pool(), "key_not_hex", "signer_public_key is not hex"},
      {"key type", cert, key, "p256", "", pool(), "key_type_mismatch",
       "cert key type 'ed25519' != signer key type 'p256'"},
      {"key", cert, hex_encode(admin.public_key), "ed25519", "", pool(), "key_mismatch",
       "cert is for a different public key than this signer's"},
      {"expired", b64(expired.cert.encode()), hex_encode(expired.public_key), "ed25519", "", pool(), "chain_invalid",
       "chain invalid: cert " + short_cert_id(expired.cert.subject_id) + " expired (not_after=1500000000)"},
      {"pool not a list", cert, key, "ed25519", "user_device", b64(admin.cert.encode()), "chain_invalid",
       "chain invalid: issuer " + short_cert_id(admin.cert.subject_id) + " not found (not in roots, not in pool)"},
      {"role missing", cert, key, "ed25519", nullptr, pool(), "role_missing",
       "signer_role is missing — cert role not compared"},
      {"role mismatch", cert, key, "ed25519", "admin", pool(), "role_mismatch",
       "cert role 'user_device' != signer role 'admin'"},
  };
  for (const auto& c : cases) {
    const IdentityVerdict v = check(c.cert, c.key, c.type, c.role, c.pool);
    EXPECT_EQ(v.reason_code, c.code) << c.name;
    // The accepted cases have an empty reason, on which back() would be undefined, so the size is
    // tested first.
    if (c.reason.size() > 0 && c.reason.back() == ' ') {
      EXPECT_THAT(v.reason, ::testing::StartsWith(c.reason)) << c.name;
    } else {
      EXPECT_EQ(v.reason, c.reason) << c.name;
    }
    // The role does not decide validity: with a missing or different role the certificate is still
    // valid, and only role_matches turns false. Callers that care about the role must read both
    // fields.
    const bool valid = c.code == "ok" || c.code == "role_missing" || c.code == "role_mismatch";
    EXPECT_EQ(v.valid, valid) << c.name;
    EXPECT_EQ(v.role_matches, c.code == "ok") << c.name;
  }
  EXPECT_EQ(dump_compact(check(cert, key, "ed25519", "user_device", pool()).to_json()),
            R"({"valid":true,"reason_code":"ok","reason":"","role_matches":true})");
}

TEST_F(IdentityCheckTest, RevokedLeafIsCheckedBeforeTheChainRevokedIssuerIsAChainFailure) {
  const std::string cert = b64(device.cert.encode());
  const std::string key = hex_encode(device.public_key);
  revoked.revoke(device.cert.subject_id);
  // The issuer is revoked as well, and the first call gets an empty pool. Either would fail the
  // chain, so the code "revoked" proves that the leaf is looked up before the chain is walked.
  revoked.revoke(admin.cert.subject_id);
  EXPECT_EQ(check(cert, key, "ed25519", "user_device", Json::array()).reason_code, "revoked");
  revoked.unrevoke(device.cert.subject_id);
  const IdentityVerdict v = check(cert, key, "ed25519", "user_device", pool());
  EXPECT_EQ(v.reason_code, "chain_invalid");
  EXPECT_THAT(v.reason, HasSubstr("cert " + short_cert_id(admin.cert.subject_id) + " is revoked"));
  // Neither roots nor a revocation list: a null list is accepted, and the refusal is about the
  // missing roots.
  RootStore empty;
  EXPECT_EQ(validate_identity_cert(cert, key, "ed25519", "", empty, nullptr, pool()).reason,
            "chain invalid: no roots configured");
}

TEST_F(IdentityCheckTest, PoolIsBoundedAndDeduplicated) {
  Json big = Json::array();
  // Repeats one issuer 3000 times. The bound counts entries as given, repeats included, and going
  // over it costs a warning, not a refusal.
  for (int i = 0; i < 3000; ++i) big.push_back(b64(admin.cert.encode()));
  ca_service::testing::LogCapture log;
  const std::string cert = b64(device.cert.encode());
  const std::string key = hex_encode(device.public_key);
  EXPECT_EQ(check(cert, key, "ed25519", "user_device", big).reason_code, "ok");
  EXPECT_THAT(log.lines(),
              Contains("warning cert_pool has 3000 entries; only the first 2048 are read (the rest are ignored)"));

  // The issuer beyond the first 2048 entries, or oversized, is never read.
  Json late = Json::array();
  // The numbers cannot be decoded as certificates but still take up the 2048 slots, so the real
  // issuer at index 2048 is cut off. Unlike in a sign request, a bad pool entry is passed over
  // here, and the failure is the missing issuer.
  for (int i = 0; i < 2048; ++i) late.push_back(i);
  late.push_back(b64(admin.cert.encode()));
  EXPECT_EQ(check(cert, key, "ed25519", "user_device", late).reason_code, "chain_invalid");
  Cert padded = admin.cert;
  // The scope alone is as long as the entry limit, so the other fields push the encoding past it.
  // Signing again with the root's key keeps the certificate valid, leaving size as the reason it
  // is not used.
  padded.scope = std::string(MAX_POOL_ENTRY_BYTES, 's');
  padded = resign(padded, root.key.get());
  // An EvpPkey owns its key, so the admin's key is duplicated for the second Identity; sharing the
  // raw pointer would free it twice.
  const Identity dev2 = issue_child(Identity{ossl::EvpPkey(EVP_PKEY_dup(admin.key.get())), admin.key_type,
                                             admin.public_key, padded},
                                    "user_device", "dev2");
  EXPECT_EQ(check(b64(dev2.cert.encode()), hex_encode(dev2.public_key), "ed25519", "", Json::array({b64(padded.encode())}))
                .reason_code,
            "chain_invalid");
  // The same certificate as raw bytes: the size limit holds for both forms of entry.
  EXPECT_EQ(check(b64(dev2.cert.encode()), hex_encode(dev2.public_key), "ed25519", "",
                  Json::array({Json::binary(padded.encode())}))
                .reason_code,
            "chain_invalid");
}

}  // namespace
}  // namespace ca_service::core
