// Snapshot verification, the wire bundle and the survivor's responder. The bundle under test
// comes from a survivor that took over by activation and holds a command in flight, so its
// control log carries an activation and its manifest a pending command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/snapshot/snapshot_fetch.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/replacement_world.h"
#include "support/chain/store_files.h"
#include "support/chain/store_invariants.h"
#include "support/process.h"

namespace ca_service::chain {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using chain::DecodedObject;
using testing::pair_keys;
using testing::Replacement;
using testing::ReplacementWorld;
using testing::Signed;
using testing::with_field;

// Has the length and alphabet of a SHA-256 digest in hex, so a field set to it stays well formed.
// The object still decodes and the refusal comes from the comparison under test, not from a format
// check.
const std::string H_A(64, 'a');

// Holds a good bundle and the prepare that matches it. The tests copy these, spoil one thing in
// the copy and look at the refusal, so bundle_ and r_ have to stay unchanged while a test runs.
class Snapshot : public ::testing::Test {
 protected:
  Snapshot() : w_(dir_.path(), 3) {
    // The steps depend on each other. The failover comes before the command, which the survivor
    // then signs for, and the command is left in flight before start() so that the manifest of r1
    // carries the pending fields. The export is last because it takes a replacement that is
    // already prepared.
    w_.fail_over();
    w_.command(w_.survivor(), w_.survivor_signer(), nullptr,
               w_.source.next(w_.survivor().head()));
    r_ = w_.start("r1");
    bundle_ = w_.survivor().export_snapshot("r1");
  }

  // The defaults are the two values a new CA brings itself: the root fingerprint it pins and its
  // own public key. A test that passes another value for either one gets a refusal although the
  // bundle and the prepare are good.
  VerifiedSnapshot verify(const SnapshotBundle& bundle, const Signed& prepare,
                          const std::string& root = pair_keys().root.fp,
                          const std::string& own = pair_keys().other.pub) {
    return verify_snapshot(bundle, prepare.object, prepare.sig, root, own);
  }

  // Declared before w_ because members are initialised in declaration order and w_ is built on
  // dir_.path(). Destruction runs in reverse, so the world and its stores go before the directory
  // they live in.
  ca_service::testing::TempDir dir_;
  ReplacementWorld w_;
  Replacement r_;
  SnapshotBundle bundle_;
};

TEST_F(Snapshot, VerifiesAndRebuildsTheSurvivorsChain) {
  PermStore& s = w_.survivor();
  const VerifiedSnapshot v = verify(bundle_, r_.prepare);
  // Equal state hashes show that replaying the exported records gives the state the survivor
  // holds, although verify() sees the bundle and not the store.
  EXPECT_EQ(v.table.state_hash(), s.state_hash());
  EXPECT_EQ(v.manifest.canonical(), r_.manifest->canonical());
  ASSERT_EQ(v.profiles.size(), 2u);
  // Profiles are keyed by a pair of numbers. Genesis made 1/1 and the activation raised the second
  // number alone, so the survivor's current profile is 1/2.
  EXPECT_EQ(v.profiles.at({"1", "2"}).canonical(), s.profile().canonical());
  // Each profile is tied to the hash of the control object that made it. For 1/1 that is the
  // genesis, which the first record names as its cmd_hash. For 1/2 it is the activation, third in
  // the log after the genesis and a nonce, hence index 2.
  EXPECT_EQ(v.profile_ctl1_hashes.at({"1", "1"}), s.record(1).get("cmd_hash"));
  EXPECT_EQ(v.profile_ctl1_hashes.at({"1", "2"}), s.entries()[2].hash);
  // Has to stop the test when it fails, since the next line dereferences the optional.
  ASSERT_TRUE(bundle_.pending);
  EXPECT_EQ(bundle_.pending->cmd_hash, s.inflight()->cmd_hash);
}

TEST_F(Snapshot, EvidenceHashOfOneRecordIsTheHashOfItsTwoHashes) {
  const StoredRecord& record = bundle_.records.front();
  const StoredAck& ack = bundle_.acks.front();
  // The digests are joined as raw bytes, not as hex text, with the record's hash first and the
  // ACK's after it. Joining the hex strings or changing the order would give another digest, and
  // the manifest's evidence_hash would no longer match.
  Bytes both = hex_decode(record.hash());
  const Bytes ack_hash = hex_decode(ack.object.hash());
  both.insert(both.end(), ack_hash.begin(), ack_hash.end());
  EXPECT_EQ(evidence_hash(std::span(&record, 1), std::span(&ack, 1)), ossl::sha256_hex(both));
}

// Each case spoils one thing in a fresh copy and expects the whole message. A change often breaks
// several rules at once, so the messages also pin the order of the checks in verify_snapshot.
// Moving a check there can make a case fail although the bundle is still refused.
TEST_F(Snapshot, EveryBrokenPartIsRefusedWithItsMessage) {
  // The survivor's log: genesis, the activation (nonce, ctl1, reply), the begin (nonce, ctl1,
  // reply).
  ASSERT_EQ(bundle_.control_log.size(), 7u);
  // The cases address log entries by position: 1 is the activation's nonce, 2 its ctl1, 3 its
  // reply and 6 the reply to the begin. These assertions stop the test if the layout moves, before
  // an index hits the wrong entry.
  ASSERT_EQ(bundle_.control_log[1].kind, "nonce");
  ASSERT_EQ(bundle_.control_log[3].kind, "reply");
  const DecodedObject activate = chain::decode(bundle_.control_log[2].canonical);
  const DecodedObject activate_reply = chain::decode(bundle_.control_log[3].canonical);
  // Makes a real signature over the right bytes with the wrong key. What fails is therefore the
  // check against the expected key, not the parsing of the signature.
  const auto other_sig = [](const Bytes& data) {
    return chain::sign_with_key(pair_keys().other.pkey.get(), data);
  };
  // Builds a log entry with its nonce left empty. Some cases also pass an empty signature, which
  // works because their refusal comes before the signature is looked at.
  const auto object_entry = [](std::string kind, const DecodedObject& object, Bytes sig) {
    return ControlLogExport{std::move(kind), "", object.canonical(), std::move(sig)};
  };
  // The four inputs of verify(), so that a case can change any of them through one function type.
  // The defaults for root and own are the good values.
  struct Inputs {
    SnapshotBundle bundle;
    Signed prepare;
    std::string root = pair_keys().root.fp;
    std::string own = pair_keys().other.pub;
  };
  // A manifest with one field changed, and a prepare that names it.
  const auto manifest_with = [&](std::string_view field, std::string value) {
    // field and value are captured by copy because the returned function runs long after
    // manifest_with has returned, when a reference to its parameters would dangle. field is a
    // view, so callers have to pass text that lives on, as the literals below do.
    return [&, field, value](Inputs& in) {
      const DecodedObject m = with_field(*r_.manifest, field, value);
      in.bundle.manifest = m.canonical();
      // The new prepare names the changed manifest, so the manifest_hash check passes and the
      // check of the field itself is reached. Without it, the evidence, state and head cases would
      // all stop at "manifest_hash mismatch".
      in.prepare = w_.prepare_ctl1("r1", m);
    };
  };
  // One spoiled input: the label is printed when the case fails, change edits the copy in place
  // and message is the full text expected.
  struct Case {
    std::string label;
    std::function<void(Inputs&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"manifest of another deployment",
       [&](Inputs& in) {
         // The prepare still names the old manifest, so manifest_hash would fail as well. The
         // expected message shows that the deployment is compared before the hash.
         in.bundle.manifest = with_field(*r_.manifest, "deployment_id", "dep2").canonical();
       },
       "manifest deployment mismatch"},
      {"manifest of another replacement",
       [&](Inputs& in) {
         in.bundle.manifest = with_field(*r_.manifest, "replacement_id", "r9").canonical();
       },
       "manifest replacement mismatch"},
      {"another pinned root", [](Inputs& in) { in.root = pair_keys().other.fp; },
       "prepare is not signed by the pinned root"},
      {"another own key", [](Inputs& in) { in.own = pair_keys().active.pub; },
       "prepare does not name this CA's key"},
      {"manifest not the prepare's",
       [&](Inputs& in) {
         // The same change as in the evidence case further down, but with the old prepare. Here it
         // is caught as a manifest the root did not approve, there as a manifest that does not fit
         // the records.
         in.bundle.manifest = with_field(*r_.manifest, "evidence_hash", H_A).canonical();
       },
       "manifest_hash mismatch"},
      {"log without its genesis",
       [](Inputs& in) { in.bundle.control_log.erase(in.bundle.control_log.begin()); },
       "control log must start with the genesis ctl1"},
      {"genesis signed by another key",
       [&](Inputs& in) {
         in.bundle.control_log[0].sig = other_sig(in.bundle.control_log[0].canonical);
       },
       "genesis root signature is bad"},
      {"prepare signed by another key",
       [&](Inputs& in) { in.prepare.sig = other_sig(in.prepare.object.canonical()); },
       "prepare root signature is bad"},
      {"short nonce", [](Inputs& in) { in.bundle.control_log[1].nonce = std::string(62, 'a'); },
       "nonce entry is not 32 bytes"},
      {"a nonce left out",
       [](Inputs& in) { in.bundle.control_log.erase(in.bundle.control_log.begin() + 1); },
       "control_log_hash mismatch"},
      {"unknown kind", [](Inputs& in) { in.bundle.control_log[3].kind = "ctl2"; },
       "bad control log kind"},
      {"reply to another object",
       [](Inputs& in) { in.bundle.control_log[3] = in.bundle.control_log[6]; },
       "reply does not name the preceding ctl1"},
      {"reply under an unknown profile",
       [&](Inputs& in) {
         // The profile named by the reply is looked up before its signature is checked, so the
         // altered reply can go unsigned and still give this message.
         in.bundle.control_log[3] =
             object_entry("reply", with_field(activate_reply, "profile_hash", H_A), {});
       },
       "reply names an unknown profile"},
      {"reply by a key outside its profile",
       [&](Inputs& in) {
         // The profile is the right one here, but the responder is not among its keys. This too is
         // refused before the signature, which is again left empty.
         in.bundle.control_log[3] =
             object_entry("reply", with_field(activate_reply, "responder_record_fp", H_A), {});
       },
       "reply responder is not in its profile"},
      {"reply signature",
       [&](Inputs& in) { in.bundle.control_log[3].sig = other_sig(activate_reply.canonical()); },
       "reply signature is bad"},
      {"control object not ctl1",
       [&](Inputs& in) { in.bundle.control_log[2].canonical = activate_reply.canonical(); },
       "control object is not ctl1"},
      {"control object signed by another key",
       [&](Inputs& in) { in.bundle.control_log[2].sig = other_sig(activate.canonical()); },
       "control object root signature is bad"},
      {"activation that does not follow",
       [&](Inputs& in) {
         const DecodedObject changed = with_field(activate, "prev_profile_hash", H_A);
         // Signed by the root again after the change. With the old signature the case would end at
         // the root signature check and never test the link between profiles.
         in.bundle.control_log[2] = object_entry("ctl1", changed, testing::root_sign(changed));
       },
       "profile history does not follow prev_profile_hash"},
      {"a second genesis",
       [&](Inputs& in) { in.bundle.control_log.insert(in.bundle.control_log.begin() + 4,
                                                      in.bundle.control_log.front()); },
       "unsupported profile-making kind"},
      {"activation profile left out", [](Inputs& in) { in.bundle.profiles.pop_back(); },
       "profile history is not exactly the derived profiles"},
      {"profile listed twice",
       [](Inputs& in) { in.bundle.profiles.push_back(in.bundle.profiles.back()); },
       "profile history is not exactly the derived profiles"},
      {"history profile altered",
       [](Inputs& in) {
         // The altered profile still decodes and its key in the list is untouched, so the set of
         // keys is right. The difference shows only when its content is compared with the profile
         // derived from the activation.
         in.bundle.profiles.back().canonical =
             with_field(chain::decode(in.bundle.profiles.back().canonical), "active_ssh_fp",
                        H_A)
                 .canonical();
       },
       "history profile does not match its control object"},
      {"an ACK short", [](Inputs& in) { in.bundle.acks.pop_back(); },
       "snapshot segment length mismatch"},
      {"last record altered",
       [](Inputs& in) {
         StoredRecord& last = in.bundle.records.back();
         // The signature is left as it was and covers the old time, so the record itself fails
         // before its hash is compared with anything else.
         last.object = with_field(last.object, "received_at", "2025-01-09T00:00:00Z");
       },
       "record signature: bad_signature"},
      {"records swapped",
       [](Inputs& in) { std::swap(in.bundle.records[1], in.bundle.records[2]); },
       "record does not link to the previous hash"},
      {"another command",
       [](Inputs& in) { in.bundle.commands.back() = in.bundle.commands[1]; },
       "command hash does not match the record"},
      {"evidence", manifest_with("evidence_hash", H_A), "evidence_hash mismatch"},
      {"state", manifest_with("state_hash", H_A), "replayed state_hash mismatch"},
      {"head", manifest_with("seq", "1"), "manifest head mismatch"},
      {"pending left out", [](Inputs& in) { in.bundle.pending.reset(); },
       "manifest has pending fields but no P"},
      {"pending of another time",
       [](Inputs& in) { in.bundle.pending->received_at = "2025-01-09T00:00:00Z"; },
       "pending fields mismatch"},
      {"pending bytes of another command",
       [](Inputs& in) { in.bundle.pending->canonical = in.bundle.commands[1].canonical(); },
       "pending command bytes do not match its cmd_hash"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change does not leak into the next.
    Inputs in{bundle_, r_.prepare};
    c.change(in);
    EXPECT_THAT([&] { verify(in.bundle, in.prepare, in.root, in.own); },
                ThrowsMessage<ChainError>(c.message))
        << c.label;
  }
  // An ACK of another record fails the ACK check, which names the field.
  Inputs in{bundle_, r_.prepare};
  // One ACK is replaced and none is removed, so the three lists keep equal lengths and the length
  // check passes. The mismatch is then found by the ACK check, whose message varies with the
  // field, hence the match on its start alone.
  in.bundle.acks[1] = in.bundle.acks[2];
  EXPECT_THAT([&] { verify(in.bundle, in.prepare); },
              ThrowsMessage<ChainError>(::testing::StartsWith("ACK: ")));
}

// Takes the bundle to JSON text and back, then spoils the JSON one place at a time. Shape errors
// are found while decoding, before any hash or signature is checked.
TEST_F(Snapshot, WireFormRoundTripsAndRefusesEveryOtherShape) {
  const Json wire = encode_bundle(bundle_);
  // Compares text with text. A field lost or rewritten in encoding, parsing or decoding would
  // change the second dump.
  EXPECT_EQ(dump_compact(encode_bundle(decode_bundle(parse_json(dump_compact(wire))))),
            dump_compact(wire));
  const SnapshotBundle back = decode_bundle(wire);
  // The number of a record is not sent; a "seq" key in a record is even refused below.
  // decode_bundle counts from the place in the list, so the last record's number equals the size
  // of the list.
  EXPECT_EQ(back.records.back().seq, static_cast<std::int64_t>(bundle_.records.size()));
  EXPECT_EQ(back.pending->signatures, bundle_.pending->signatures);
  // Re-encoding to the same text does not show that the objects and signatures are usable, so the
  // decoded bundle also goes through full verification.
  EXPECT_NO_THROW(verify(back, r_.prepare));

  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Key sets are exact in both directions and differ by kind: a nonce entry may not carry "sig",
  // nor an object entry "nonce", even with an empty value. The nonce cases part three rules: 64
  // times z has the right length but is not hex, 64 times A is hex but not lower case, and 62
  // digits are hex but make 31 bytes.
  const std::vector<Case> cases = {
      {"bundle not an object", [](Json& j) { j = Json::array(); }, "bundle is not an object"},
      {"bundle extra key", [](Json& j) { j["extra"] = 1; }, "bundle keys are not exact"},
      {"bundle key missing", [](Json& j) { j.erase("pending"); }, "bundle keys are not exact"},
      {"records not a list", [](Json& j) { j["records"] = Json::object(); },
       "bundle list field is not a list"},
      {"record not an object", [](Json& j) { j["records"][0] = 5; }, "record is not an object"},
      {"record extra key", [](Json& j) { j["records"][0]["seq"] = "1"; },
       "record keys are not exact"},
      {"command key missing", [](Json& j) { j["commands"][0].erase("signatures"); },
       "command keys are not exact"},
      {"command signatures a list", [](Json& j) { j["commands"][0]["signatures"] = Json::array(); },
       "command signatures is not an object"},
      {"ack key missing", [](Json& j) { j["acks"][0].erase("sig"); }, "ack keys are not exact"},
      {"control entry not an object", [](Json& j) { j["control_log"][0] = "ctl1"; },
       "control entry is not an object"},
      {"control entry extra key", [](Json& j) { j["control_log"][0]["nonce"] = ""; },
       "control entry keys are not exact"},
      {"nonce entry extra key", [](Json& j) { j["control_log"][1]["sig"] = ""; },
       "nonce entry keys are not exact"},
      {"nonce not hex", [](Json& j) { j["control_log"][1]["nonce"] = std::string(64, 'z'); },
       "nonce entry is not hex"},
      {"nonce in capitals", [](Json& j) { j["control_log"][1]["nonce"] = std::string(64, 'A'); },
       "nonce entry is not hex"},
      {"nonce of 31 bytes", [](Json& j) { j["control_log"][1]["nonce"] = std::string(62, 'a'); },
       "nonce entry is not 32 bytes"},
      {"profile key of one item", [](Json& j) { j["profiles"][0]["key"] = Json::array({"1"}); },
       "profile key is not a pair"},
      {"profile extra key", [](Json& j) { j["profiles"][0]["hash"] = ""; },
       "profile keys are not exact"},
      {"pending extra key", [](Json& j) { j["pending"]["cmd_id"] = ""; },
       "pending keys are not exact"},
      {"pending not an object", [](Json& j) { j["pending"] = "none"; },
       "pending is not an object"},
      {"pending signatures text", [](Json& j) { j["pending"]["signatures"] = "sig"; },
       "pending signatures is not an object"},
      {"base64 as a number", [](Json& j) { j["manifest"] = 5; }, "base64 field is not a string"},
      {"base64 with whitespace", [](Json& j) { j["acks"][0]["sig"] = "QUJD RA=="; },
       "bad base64 field"},
      {"signature not base64", [](Json& j) { j["commands"][1]["signatures"]["sig"] = "@@"; },
       "bad base64 field"},
  };
  for (const Case& c : cases) {
    // A copy for each case, because change edits the JSON in place.
    Json changed = wire;
    c.change(changed);
    EXPECT_THAT([&] { decode_bundle(changed); }, ThrowsMessage<SnapshotWireError>(c.message))
        << c.label;
  }
  Json garbage = wire;
  // Good base64 around bytes that are not a chain object. The wire shape is right, so the error
  // comes from the object decoder with its own type, and a caller of decode_bundle has to expect
  // FormatError beside SnapshotWireError.
  garbage["records"][0]["canonical"] = chain::b64encode(as_bytes("permrec1|x"));
  EXPECT_THROW(decode_bundle(garbage), chain::FormatError);
}

TEST_F(Snapshot, ResponderServesOnlyTheOpenPreparedReplacement) {
  SnapshotResponder responder(w_.survivor());
  const std::string prepare_hash = r_.prepare.object.hash();
  // from is a Json value and not an integer, so that a case can send a position as text.
  const auto request = [&](std::string rid, std::string hash, Json from = 0) {
    return Json{{"request_id", "q1"}, {"prepare_hash", std::move(hash)},
                {"replacement_id", std::move(rid)}, {"from", std::move(from)}};
  };
  // A request names the replacement and the hash of its prepare, and both have to match what the
  // survivor holds. The cases below change one of them at a time.
  const Json ok = responder.answer(request("r1", prepare_hash));
  EXPECT_EQ(ok.at("type"), SNAPSHOT_RESPONSE);
  EXPECT_EQ(ok.at("request_id"), "q1");
  EXPECT_EQ(ok.at("status"), "ok");
  // A short chain fits one piece: the whole bundle.
  const SnapshotPiece piece = decode_piece(ok.at("piece"));
  EXPECT_EQ(piece.from, 0);
  EXPECT_EQ(piece.control_log_size, static_cast<std::int64_t>(bundle_.control_log.size()));
  EXPECT_EQ(dump_compact(encode_bundle(piece.items)), dump_compact(encode_bundle(bundle_)));

  // request_id is the id expected in the answer. It is echoed when the request is an object with a
  // text id, and is empty when no such id can be read, so a refusal can always be built.
  struct Case {
    std::string label;
    Json request;
    std::string request_id;
  };
  Json extra = request("r1", prepare_hash);
  extra["type"] = "perm_snapshot_request";
  Json numeric_id = request("r1", prepare_hash);
  numeric_id["request_id"] = 7;
  Json no_from = request("r1", prepare_hash);
  no_from.erase("from");
  // Positions count the control log first and the records after it, from 0. The last valid one is
  // therefore end - 1, and end itself is refused instead of being answered with an empty piece.
  const auto end = static_cast<std::int64_t>(bundle_.control_log.size() + bundle_.records.size());
  const std::vector<Case> cases = {
      {"another prepare", request("r1", H_A), "q1"},
      {"unknown replacement", request("r9", prepare_hash), "q1"},
      {"no position", no_from, "q1"},
      {"position as text", request("r1", prepare_hash, "0"), "q1"},
      {"negative position", request("r1", prepare_hash, -1), "q1"},
      {"position past the end", request("r1", prepare_hash, end), "q1"},
      {"extra key", extra, "q1"},
      {"id not text", numeric_id, ""},
      {"not an object", Json::array({"r1"}), ""},
  };
  for (const Case& c : cases) {
    const Json answer = responder.answer(c.request);
    // The answer is compared as a whole, so every refusal looks the same: it gives no reason and
    // carries no other field that would tell a wrong hash from an unknown replacement.
    EXPECT_EQ(dump_compact(answer),
              dump_compact(Json{{"type", SNAPSHOT_RESPONSE},
                                {"request_id", c.request_id},
                                {"status", "not_accepting"}}))
        << c.label;
  }
  // A store that is not RECONFIGURING serves nothing, even for a known prepare.
  SnapshotResponder other(w_.pair.active());
  EXPECT_EQ(other.answer(request("r1", prepare_hash)).at("status"), "not_accepting");
}

// An in-process port that records the positions asked for and can change or withhold what
// the survivor serves.
class WatchedPort final : public SnapshotPort {
 public:
  // Keeps a reference, so the inner port has to outlive this one.
  explicit WatchedPort(SnapshotPort& inner) : inner_(inner) {}
  std::optional<SnapshotPiece> piece(std::string_view replacement_id,
                                     std::string_view prepare_hash,
                                     std::int64_t from) noexcept override {
    // Noted before the inner port is asked, so a request that gets no piece is counted too. The
    // method is noexcept, so an exception from change would end the process instead of failing the
    // test.
    asked.push_back(from);
    std::optional<SnapshotPiece> piece = inner_.piece(replacement_id, prepare_hash, from);
    // The piece is handed over by move and the result of change is returned in its place. A change
    // that returns nullopt makes the port look as if the survivor gave no answer.
    if (piece && change) return change(std::move(*piece));
    return piece;
  }
  std::vector<std::int64_t> asked;
  // May be left empty; pieces then pass through unchanged and the port just records.
  std::function<std::optional<SnapshotPiece>(SnapshotPiece)> change;

 private:
  SnapshotPort& inner_;
};

// Runs the same fetch with three size limits and expects the same result from each: the header in
// memory and the records, commands and ACKs staged in fetched.chain. A last fetch is imported into
// the new CA's store.
TEST_F(Snapshot, PiecesOfAnySizeCarryTheBundleVerifiedAsTheyArriveAndImportFromDisk) {
  const auto log_size = static_cast<std::int64_t>(bundle_.control_log.size());
  const auto records = static_cast<std::int64_t>(bundle_.records.size());
  // What a fetch should return as its header: the bundle without the three lists that grow with
  // the chain, which are read back through for_each instead.
  SnapshotBundle header = bundle_;
  header.records.clear();
  header.commands.clear();
  header.acks.clear();
  struct Case {
    std::size_t piece_bytes;
    // 0 means that the number of pieces is not checked, because it depends on the encoded size of
    // the items.
    std::size_t pieces;
  };
  // With a limit of one byte no item fits, yet a piece still carries one, otherwise the fetch
  // could not advance. There are then as many requests as there are log entries and records.
  const Case cases[] = {{1, static_cast<std::size_t>(log_size + records)},  // an item a piece
                        {2048, 0},
                        {SNAPSHOT_PIECE_BYTES, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece_bytes);
    SnapshotResponder responder(w_.survivor(), c.piece_bytes);
    LocalSnapshotPort local(responder);
    WatchedPort port(local);
    std::vector<std::int64_t> progress;
    const FetchedSnapshot fetched =
        fetch_snapshot(port, r_.prepare.object, r_.prepare.sig, pair_keys().root.fp,
                       pair_keys().other.pub,
                       [&](std::int64_t verified, std::int64_t) { progress.push_back(verified); });
    if (c.pieces != 0) {
      EXPECT_EQ(port.asked.size(), c.pieces);
    }
    // The first request is for position 0. Progress counts verified records, so it starts at 0
    // while the log is handled and ends at the number of records.
    EXPECT_EQ(port.asked.front(), 0);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), records);
    EXPECT_EQ(fetched.verified.table.state_hash(), w_.survivor().state_hash());
    EXPECT_EQ(dump_compact(encode_bundle(fetched.header)), dump_compact(encode_bundle(header)));
    std::vector<Bytes> staged;
    // staged.size() is the index of the triple being visited, because the record is pushed last.
    // Moving the push_back up would compare each command and ACK with the next one's. The records
    // are thereby also checked to come in chain order.
    fetched.chain->for_each([&](const StoredRecord& record, const StoredCommand& command,
                                const StoredAck& ack) {
      EXPECT_EQ(command.signatures, bundle_.commands[staged.size()].signatures);
      EXPECT_EQ(ack.sig, bundle_.acks[staged.size()].sig);
      staged.push_back(record.canonical());
    });
    // Has to stop the test on a wrong count, since back() on an empty list is undefined.
    ASSERT_EQ(staged.size(), bundle_.records.size());
    EXPECT_EQ(staged.back(), bundle_.records.back().canonical());
  }

  // The import reads the staged chain: the new CA holds the survivor's chain.
  SnapshotResponder responder(w_.survivor(), 2048);
  LocalSnapshotPort port(responder);
  const FetchedSnapshot fetched = fetch_snapshot(port, r_.prepare.object, r_.prepare.sig,
                                                 pair_keys().root.fp, pair_keys().other.pub);
  // The new CA's ready object ties together the prepare, the manifest and the state hash that its
  // own replay gave. The import below takes it with a signature by the new CA's key.
  const DecodedObject ready = make_ctlready(
      testing::DEPLOYMENT, "r1", r_.prepare.object.hash(), r_.manifest->hash(),
      fetched.verified.table.state_hash(), testing::NEW_CA, pair_keys().other.fp);
  w_.fresh().commit_snapshot_import(fetched.header, *fetched.chain, r_.prepare.object,
                                    r_.prepare.sig, ready, w_.new_signer.sign(ready.canonical()),
                                    fetched.verified.table, fetched.verified.profile_ctl1_hashes,
                                    pair_keys().root.fp, pair_keys().other.pub);
  EXPECT_EQ(w_.fresh().state()->ca_state, "PREPARED");
  // Compares the two stores themselves, so it also covers what the import wrote and not just what
  // the fetch verified.
  testing::expect_same_chain(w_.survivor(), w_.fresh());
}

// The prepare is checked before the first request goes out, so a bad one costs the survivor
// nothing and stages nothing.
TEST_F(Snapshot, APrepareTheRootDidNotSignAsksTheSurvivorForNothing) {
  SnapshotResponder responder(w_.survivor());
  LocalSnapshotPort local(responder);
  WatchedPort port(local);
  // Names the other key as its root and is signed by that key below, so it is consistent in
  // itself. It fails only because the new CA compares the root with the one it has pinned.
  const DecodedObject other_root = with_field(r_.prepare.object, "root_fp", pair_keys().other.fp);
  struct Case {
    std::string label;
    DecodedObject prepare;
    Bytes sig;
    std::string own;
    std::string message;
  };
  const Case cases[] = {
      {"signed by another key", r_.prepare.object,
       chain::sign_with_key(pair_keys().other.pkey.get(), r_.prepare.object.canonical()),
       pair_keys().other.pub, "prepare root signature is bad"},
      {"signature of another object", r_.prepare.object, w_.begin_ctl1("r1").sig,
       pair_keys().other.pub, "prepare root signature is bad"},
      {"another root", other_root,
       chain::sign_with_key(pair_keys().other.pkey.get(), other_root.canonical()),
       pair_keys().other.pub, "prepare is not signed by the pinned root"},
      {"for another CA", r_.prepare.object, r_.prepare.sig, pair_keys().standby.pub,
       "prepare does not name this CA's key"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] {
      fetch_snapshot(port, c.prepare, c.sig, pair_keys().root.fp, c.own);
    }, ThrowsMessage<ChainError>(c.message)) << c.label;
  }
  // One port serves all the cases, so an empty list here means that none of them sent a request.
  EXPECT_TRUE(port.asked.empty());
}

TEST_F(Snapshot, PiecesThatDoNotMakeTheManifestsSnapshotAreRefused) {
  // The bundle has to be split for this test: the changes act on pieces after the first and would
  // never run if everything came in one.
  SnapshotResponder responder(w_.survivor(), 2048);
  LocalSnapshotPort local(responder);
  // Wraps a change so that it skips the piece at position 0. The fetch then starts well and has to
  // notice the fault in the middle. change is captured by copy because the wrapper outlives this
  // call.
  const auto later = [](std::function<void(SnapshotBundle&)> change) {
    return [change](SnapshotPiece piece) -> std::optional<SnapshotPiece> {
      if (piece.from > 0) change(piece.items);
      return piece;
    };
  };
  const std::int64_t end =
      static_cast<std::int64_t>(bundle_.control_log.size() + bundle_.records.size());
  struct Case {
    std::string label;
    std::function<std::optional<SnapshotPiece>(SnapshotPiece)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another manifest in a later piece",
       later([&](SnapshotBundle& items) {
         // The first piece has already fixed the manifest that the prepare names; later pieces
         // have to repeat the same bytes.
         items.manifest = with_field(*r_.manifest, "evidence_hash", H_A).canonical();
       }),
       "snapshot pieces do not share one manifest"},
      {"a later piece that holds nothing",
       later([](SnapshotBundle& items) {
         // All four lists are emptied, so the piece would not move the position forward. Accepting
         // it would let a port keep the fetch asking for the same place.
         items.control_log.clear();
         items.records.clear();
         items.commands.clear();
         items.acks.clear();
       }),
       "snapshot piece holds nothing"},
      {"a record signed by another key",
       later([](SnapshotBundle& items) {
         // A later piece may still hold log entries alone, and back() on an empty list is
         // undefined.
         if (items.records.empty()) return;
         items.records.back().sig = chain::sign_with_key(pair_keys().other.pkey.get(),
                                                         items.records.back().canonical());
       }),
       "record signature: bad_signature"},
      {"more records than the manifest's head",
       [&](SnapshotPiece piece) -> std::optional<SnapshotPiece> {
         SnapshotBundle& items = piece.items;
         const auto held = static_cast<std::int64_t>(items.control_log.size() + items.records.size());
         // True for the last piece only. If the log had 7 entries and the chain 3 records, end
         // would be 10, and a piece from 8 that holds 2 items would reach it. The last record,
         // command and ACK are all repeated so that the three lists stay equal in length and the
         // surplus itself is what gets refused.
         if (piece.from + held == end) {
           items.records.push_back(items.records.back());
           items.commands.push_back(items.commands.back());
           items.acks.push_back(items.acks.back());
         }
         return piece;
       },
       "manifest head mismatch"},
  };
  for (const Case& c : cases) {
    // A new port for each case, while the local port and the responder behind it are shared.
    WatchedPort port(local);
    port.change = c.change;
    EXPECT_THAT([&] {
      fetch_snapshot(port, r_.prepare.object, r_.prepare.sig, pair_keys().root.fp,
                     pair_keys().other.pub);
    }, ThrowsMessage<ChainError>(c.message)) << c.label;
  }
  WatchedPort port(local);
  // The survivor answers once and then gives nothing. This ends in SnapshotUnavailable and not in
  // ChainError, so a caller can tell a snapshot that did not arrive from one that is wrong.
  port.change = [](SnapshotPiece piece) -> std::optional<SnapshotPiece> {
    if (piece.from > 0) return std::nullopt;
    return piece;
  };
  EXPECT_THROW(fetch_snapshot(port, r_.prepare.object, r_.prepare.sig, pair_keys().root.fp,
                              pair_keys().other.pub),
               SnapshotUnavailable);
}

TEST_F(Snapshot, PieceWireFormNumbersRecordsByPlaceAndRefusesItemsOutsideItsPosition) {
  const auto log_size = static_cast<std::int64_t>(bundle_.control_log.size());
  // Starts two places after the log, so its one item is the record at index 2. The manifest is set
  // as in any piece, while profiles and pending stay empty because they travel with position 0.
  SnapshotPiece tail{log_size + 2, log_size, {}};
  tail.items.manifest = bundle_.manifest;
  tail.items.records = {bundle_.records[2]};
  tail.items.commands = {bundle_.commands[2]};
  tail.items.acks = {bundle_.acks[2]};
  const SnapshotPiece back = decode_piece(parse_json(dump_compact(encode_piece(tail))));
  EXPECT_EQ(back.from, tail.from);
  // The number is worked out from the position: from - control_log_size + 1, here 2 + 1 = 3. A
  // piece decoded on its own thus gives its records their numbers in the whole chain.
  EXPECT_EQ(back.items.records.front().seq, 3);
  EXPECT_EQ(dump_compact(encode_piece(back)), dump_compact(encode_piece(tail)));

  const Json whole = encode_piece(SnapshotPiece{0, log_size, bundle_});
  EXPECT_EQ(decode_piece(whole).items.records.back().seq,
            static_cast<std::int64_t>(bundle_.records.size()));
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string message;
  };
  // The fit cases keep every item well formed and change just the position data. With
  // control_log_size one lower, for example, the entries from position 0 run one past the end of
  // the log.
  const std::vector<Case> cases = {
      {"extra key", [](Json& j) { j["to"] = 3; }, "piece keys are not exact"},
      {"position as text", [](Json& j) { j["from"] = "0"; }, "piece position is not a count"},
      {"negative size", [](Json& j) { j["control_log_size"] = -1; },
       "piece position is not a count"},
      {"log entries past the log", [&](Json& j) { j["control_log_size"] = log_size - 1; },
       "piece items do not fit its position"},
      {"records before the log ends", [](Json& j) { j["from"] = 1; },
       "piece items do not fit its position"},
      {"history in a later piece",
       [&](Json& j) {
         // The log entries are removed as well, so the records now stand at their right position.
         // What is left out of place is the history, which belongs to the piece at position 0.
         j["from"] = log_size;
         j["items"]["control_log"] = Json::array();
       },
       "piece items do not fit its position"},
      {"items of the wrong shape", [](Json& j) { j["items"] = Json::object(); },
       "bundle keys are not exact"},
  };
  for (const Case& c : cases) {
    Json changed = whole;
    c.change(changed);
    EXPECT_THAT([&] { decode_piece(changed); }, ThrowsMessage<SnapshotWireError>(c.message))
        << c.label;
  }
}

// Replacement after replacement: a survivor's log holds the replacements it completed, as the
// survivor (the commit with its own ctlcst1) or as the new CA (the commit with its ctlcack1),
// and the profiles they made. r1 brings in NEW_CA beside the active CA; r2 brings in n2 in
// place of NEW_CA; the active CA fails, n2 is activated, and r3 brings in n3 beside it.
class SnapshotAfterReplacements : public ::testing::Test {
 protected:
  // bring_in gives the world the store and key of the next CA and so comes before the replacement
  // that uses them. r3 is started and not completed, because the export takes an open, prepared
  // replacement.
  SnapshotAfterReplacements() : w_(dir_.path(), 2) {
    r1_ = complete("r1");
    w_.bring_in(dir_ / "n2.db", "ca-n2", n2_);
    r2_ = complete("r2");
    w_.fail_over_to_new();
    w_.bring_in(dir_ / "n3.db", "ca-n3", n3_);
    r3_ = w_.start("r3");
    bundle_ = w_.survivor().export_snapshot("r3");
  }

  // A whole replacement: begin, prepare, import, both commits and the acknowledgement.
  Replacement complete(const std::string& rid) {
    // The acknowledgement is delivered last, after both sides have committed. The object is
    // returned because the tests compare profile hashes with the hash of its commit.
    Replacement r = w_.start(rid);
    w_.import(r);
    w_.commit_both(r);
    w_.survivor().commit_replacement_cack(rid, r.cack.object, r.cack.sig, std::nullopt);
    return r;
  }

  // The index of the log's only object of `tag`.
  std::size_t entry_of(std::string_view tag) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < bundle_.control_log.size(); ++i) {
      const ControlLogExport& e = bundle_.control_log[i];
      // A nonce entry has no object to decode, so it is passed over first.
      if (e.kind != "nonce" && chain::decode(e.canonical).tag() == tag) {
        // A second match is reported as a failure but the search goes on. A missing one throws
        // below, because the ASSERT macros of GoogleTest cannot be used in a function that returns
        // a value.
        EXPECT_FALSE(found) << "two " << tag;
        found = i;
      }
    }
    if (!found) throw std::runtime_error("no " + std::string(tag) + " in the log");
    return *found;
  }

  // The new CA of r3 is n3, so its public key is the own key here, not the one the world starts
  // with.
  VerifiedSnapshot verify(const SnapshotBundle& bundle) {
    return verify_snapshot(bundle, r3_.prepare.object, r3_.prepare.sig, pair_keys().root.fp,
                           n3_.pub);
  }

  ca_service::testing::TempDir dir_;
  ReplacementWorld w_;
  const testing::Key n2_ = testing::p256_key();
  const testing::Key n3_ = testing::p256_key();
  Replacement r1_, r2_, r3_;
  SnapshotBundle bundle_;
};

TEST_F(SnapshotAfterReplacements, EveryCompletedReplacementIsPartOfTheVerifiedHistory) {
  // Imported by n2 from the active CA: r1 with its ctlcst1. Then n2's own commit of r2 with
  // its ctlcack1, and its activation.
  const VerifiedSnapshot v = verify(bundle_);
  EXPECT_EQ(v.table.state_hash(), w_.survivor().state_hash());
  // Genesis makes 1/1, the commits of r1 and r2 make 2/2 and 3/3, and the activation of n2 makes
  // 3/4. A replacement raises both numbers, an activation just the second.
  const std::vector<ProfileKey> keys = {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"3", "4"}};
  ASSERT_EQ(v.profiles.size(), keys.size());
  for (const ProfileKey& key : keys) {
    EXPECT_EQ(v.profiles.at(key).canonical(),
              w_.survivor().profile_for(key.first, key.second).canonical())
        << key.first << "/" << key.second;
  }
  // A profile made by a replacement is tied to the commit and not to the begin or the prepare that
  // came before it.
  EXPECT_EQ(v.profile_ctl1_hashes.at({"2", "2"}), r1_.commit.object.hash());
  EXPECT_EQ(v.profile_ctl1_hashes.at({"3", "3"}), r2_.commit.object.hash());

  // n3 imports it and holds the same history.
  ASSERT_NO_THROW(w_.import(r3_));
  for (const ProfileKey& key : keys) {
    EXPECT_EQ(w_.fresh().profile_for(key.first, key.second).canonical(),
              v.profiles.at(key).canonical());
  }
}

// ctlcst1 and ctlcack1 name their commit, profile and responder in fields of their own, so each
// rule is tried on them separately from the plain replies.
TEST_F(SnapshotAfterReplacements, RepliesToACommitAreCheckedLikeEveryReply) {
  const std::size_t cst = entry_of("ctlcst1");
  const std::size_t cack = entry_of("ctlcack1");
  const DecodedObject cst_object = chain::decode(bundle_.control_log[cst].canonical);
  const DecodedObject cack_object = chain::decode(bundle_.control_log[cack].canonical);
  // A reply stands directly after the ctl1 it answers, so the commit is the entry before its
  // ctlcack1.
  const DecodedObject commit = chain::decode(bundle_.control_log[cack - 1].canonical);
  // As in the cases for plain replies, an empty signature will do where the refusal comes before
  // the signature check.
  const auto entry = [](const DecodedObject& object, Bytes sig) {
    return ControlLogExport{"reply", "", object.canonical(), std::move(sig)};
  };
  struct Case {
    std::string label;
    std::function<void(SnapshotBundle&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a ctlcst1 of another commit",
       [&](SnapshotBundle& b) {
         b.control_log[cst] = entry(with_field(cst_object, "commit_hash", H_A), {});
       },
       "reply does not name the preceding ctl1"},
      {"a ctlcst1 under an unknown profile",
       [&](SnapshotBundle& b) {
         b.control_log[cst] = entry(with_field(cst_object, "profile_hash", H_A), {});
       },
       "reply names an unknown profile"},
      {"a ctlcack1 by the active key",
       [&](SnapshotBundle& b) {
         b.control_log[cack] = entry(
             with_field(cack_object, "new_record_fp", cst_object.get("survivor_record_fp")), {});
       },
       "reply responder is not in its profile"},
      {"a ctlcst1 by a key outside its profile",
       [&](SnapshotBundle& b) {
         b.control_log[cst] = entry(with_field(cst_object, "survivor_record_fp", H_A), {});
       },
       "reply responder is not in its profile"},
      {"a ctlcack1 signed by another key",
       [&](SnapshotBundle& b) {
         // The object is unchanged and just the signature is replaced, so the commit, profile and
         // responder checks pass and the signature check is reached.
         b.control_log[cack].sig =
             chain::sign_with_key(pair_keys().other.pkey.get(), cack_object.canonical());
       },
       "reply signature is bad"},
      {"a commit that does not follow",
       [&](SnapshotBundle& b) {
         // Signed by the root again below, so that the broken link to the previous profile is what
         // stops it and not the signature.
         const DecodedObject changed = with_field(commit, "prev_profile_hash", H_A);
         b.control_log[cack - 1] = ControlLogExport{"ctl1", "", changed.canonical(),
                                                    testing::root_sign(changed)};
       },
       "profile history does not follow prev_profile_hash"},
      {"the commit's profile left out",
       [](SnapshotBundle& b) {
         // 3/3 is in the middle of the history, with 3/4 after it, so this shows that a gap is
         // noticed and not just a missing last profile. erase needs a real match here, since
         // erasing end() is undefined.
         b.profiles.erase(std::find_if(b.profiles.begin(), b.profiles.end(),
                                       [](const ProfileExport& p) {
                                         return p.key == ProfileKey{"3", "3"};
                                       }));
       },
       "profile history is not exactly the derived profiles"},
  };
  for (const Case& c : cases) {
    SnapshotBundle bundle = bundle_;
    c.change(bundle);
    EXPECT_THAT([&] { verify(bundle); }, ThrowsMessage<ChainError>(c.message)) << c.label;
  }
}

// Takes one replacement through the states that cannot be exported: not known, begun but not
// prepared, and aborted. Each has its own message.
TEST(SnapshotExport, RefusesWhatIsNotAnOpenPreparedReplacement) {
  ca_service::testing::TempDir dir;
  ReplacementWorld w(dir.path(), 1);
  PermStore& s = w.survivor();
  const Signed begin = w.begin_ctl1("r1");
  const Signed reply = w.survivor_reply(begin.object, "replace.begin");
  // Commits the begin alone. No prepare follows, so r1 is known and open but has no manifest to
  // export.
  s.commit_replacement_begin(begin.object, begin.sig, reply.object, reply.sig);
  EXPECT_THAT([&] { s.export_snapshot("r9"); }, ThrowsMessage<ValueError>("unknown replacement"));
  EXPECT_THAT([&] { s.export_snapshot("r1"); },
              ThrowsMessage<ValueError>("replacement is not prepared"));
  SnapshotResponder responder(s);
  LocalSnapshotPort port(responder);
  // The port reports a refusal as an empty optional and not as an exception, in line with its
  // noexcept piece().
  EXPECT_FALSE(port.piece("r1", "", 0));
  const Signed abort = w.abort_ctl1("r1");
  const Signed abort_reply = w.survivor_reply(abort.object, "replace.abort");
  s.commit_replacement_abort(abort.object, abort.sig, abort_reply.object, abort_reply.sig);
  // The replacement is still known after the abort, so the message is not the one for an unknown
  // id.
  EXPECT_THAT([&] { s.export_snapshot("r1"); }, ThrowsMessage<ValueError>("replacement is closed"));
}

}  // namespace
}  // namespace ca_service::chain
