// The wire form of a snapshot bundle. Every object must have exactly its key set and every
// byte string is standard padded base64, so a bundle has one wire form and anything else is
// refused with a SnapshotWireError naming the part at fault.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "ca_service/chain/snapshot/snapshot.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {


namespace {

// Wraps the base64 text as a JSON string, the form bytes_of() reads back.
Json b64(ByteView bytes) { return b64encode(bytes); }

// Signer names become the keys of the object and are written as they stand; signatures_of() is the
// inverse.
Json signatures_json(const Signatures& signatures) {
  Json out = Json::object();
  for (const auto& [name, sig] : signatures) out[name] = b64encode(sig);
  return out;
}

// Refuses anything but an object with exactly `keys`.
void require_exact(const Json& value, std::string_view label,
                   std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) throw SnapshotWireError(std::string(label) + " is not an object");
  // Equal sizes plus every expected key present proves the key sets equal, as the keys of a JSON
  // object are unique. With keys canonical and sig, an object holding sig and extra passes the
  // size test and fails on canonical; one holding all three fails on the size.
  bool exact = value.size() == keys.size();
  for (const std::string_view key : keys) exact = exact && value.contains(key);
  if (!exact) throw SnapshotWireError(std::string(label) + " keys are not exact");
}

Bytes bytes_of(const Json& value) {
  // The type is tested first because get_ref on a value that is not a string throws the JSON
  // library's own error, which the catch below does not cover.
  if (!value.is_string()) throw SnapshotWireError("base64 field is not a string");
  try {
    return b64decode(value.get_ref<const std::string&>());
  } catch (const ValueError&) {
    // Turns the decoder's ValueError into the wire error, so that callers see one type for a badly
    // shaped bundle.
    throw SnapshotWireError("bad base64 field");
  }
}

// Checks the shape only: an empty object gives an empty set and signer names are taken as they
// come. Unlike the labels elsewhere, `not_object` is the whole message.
Signatures signatures_of(const Json& value, const char* not_object) {
  if (!value.is_object()) throw SnapshotWireError(not_object);
  Signatures out;
  for (const auto& [name, sig] : value.items()) out.emplace(name, bytes_of(sig));
  return out;
}

std::string text_of(const Json& value, std::string_view label) {
  if (!value.is_string()) throw SnapshotWireError(std::string(label) + " is not a string");
  return value.get<std::string>();
}

}  // namespace

// Sequence numbers are not written. The order of each list carries them, and decode_bundle()
// counts them again from its `first_seq`, so the lists must be in seq order here.
Json encode_bundle(const SnapshotBundle& bundle) {
  Json records = Json::array();
  for (const StoredRecord& r : bundle.records) {
    records.push_back(Json{{"canonical", b64(r.canonical())}, {"sig", b64(r.sig)}});
  }
  Json commands = Json::array();
  for (const StoredCommand& c : bundle.commands) {
    commands.push_back(
        Json{{"canonical", b64(c.canonical())}, {"signatures", signatures_json(c.signatures)}});
  }
  Json acks = Json::array();
  for (const StoredAck& a : bundle.acks) {
    acks.push_back(Json{{"canonical", b64(a.canonical())}, {"sig", b64(a.sig)}});
  }
  Json control_log = Json::array();
  for (const ControlLogExport& e : bundle.control_log) {
    // A nonce entry has no signed object, so it travels as its hex text under its own key set.
    // decode_bundle() picks the matching key set by the same test on `kind`.
    if (e.kind == "nonce") {
      control_log.push_back(Json{{"kind", "nonce"}, {"nonce", e.nonce}});
    } else {
      control_log.push_back(
          Json{{"kind", e.kind}, {"canonical", b64(e.canonical)}, {"sig", b64(e.sig)}});
    }
  }
  Json profiles = Json::array();
  for (const ProfileExport& p : bundle.profiles) {
    profiles.push_back(
        Json{{"key", Json::array({p.key.first, p.key.second})}, {"canonical", b64(p.canonical)}});
  }
  // The key is written even when no command is in flight, as null, because decode_bundle() demands
  // the full key set.
  Json pending = nullptr;
  if (bundle.pending) {
    pending = Json{{"cmd_hash", bundle.pending->cmd_hash},
                   {"received_at", bundle.pending->received_at},
                   {"canonical", b64(bundle.pending->canonical)},
                   {"signatures", signatures_json(bundle.pending->signatures)}};
  }
  Json out = Json::object();
  out["manifest"] = b64(bundle.manifest);
  out["records"] = std::move(records);
  out["commands"] = std::move(commands);
  out["acks"] = std::move(acks);
  out["control_log"] = std::move(control_log);
  out["profiles"] = std::move(profiles);
  out["pending"] = std::move(pending);
  return out;
}

SnapshotBundle decode_bundle(const Json& wire, std::int64_t first_seq) {
  require_exact(wire, "bundle",
                {"manifest", "records", "commands", "acks", "control_log", "profiles", "pending"});
  // Checked before the loops because iterating other JSON types would not fail: null would read as
  // an empty list, and an object would yield its values.
  for (const char* list : {"records", "commands", "acks", "control_log", "profiles"}) {
    if (!wire.at(list).is_array()) throw SnapshotWireError("bundle list field is not a list");
  }
  SnapshotBundle bundle;
  bundle.manifest = bytes_of(wire.at("manifest"));

  // Starts one below the first number because each push increments before use: with `first_seq` 1
  // the records become 1, 2, 3.
  std::int64_t seq = first_seq - 1;
  for (const Json& r : wire.at("records")) {
    require_exact(r, "record", {"canonical", "sig"});
    // A canonical text that does not decode leaves here as FormatError, not as SnapshotWireError.
    DecodedObject object = decode(bytes_of(r.at("canonical")));
    bundle.records.push_back(StoredRecord{++seq, std::move(object), bytes_of(r.at("sig"))});
  }
  // The count restarts for each list, so that the nth command and the nth ACK get the number of
  // the nth record, the pairing the verifier works by.
  seq = first_seq - 1;
  for (const Json& c : wire.at("commands")) {
    require_exact(c, "command", {"canonical", "signatures"});
    Signatures sigs = signatures_of(c.at("signatures"), "command signatures is not an object");
    DecodedObject object = decode(bytes_of(c.at("canonical")));
    bundle.commands.push_back(StoredCommand{++seq, std::move(object), std::move(sigs)});
  }
  seq = first_seq - 1;
  for (const Json& a : wire.at("acks")) {
    require_exact(a, "ack", {"canonical", "sig"});
    DecodedObject object = decode(bytes_of(a.at("canonical")));
    bundle.acks.push_back(StoredAck{++seq, std::move(object), bytes_of(a.at("sig"))});
  }
  for (const Json& e : wire.at("control_log")) {
    if (!e.is_object()) throw SnapshotWireError("control entry is not an object");
    const auto kind = e.find("kind");
    // An entry without `kind`, or with one that is not text, fails this test without throwing and
    // goes to the other branch, where require_exact() or text_of() refuses it.
    if (kind != e.end() && *kind == "nonce") {
      require_exact(e, "nonce entry", {"kind", "nonce"});
      const std::string nonce = text_of(e.at("nonce"), "nonce entry");
      Bytes raw;
      try {
        raw = hex_decode(nonce);
      } catch (const ValueError&) {
        throw SnapshotWireError("nonce entry is not hex");
      }
      // Stored nonces are lowercase; any other spelling would not be the nonce the log hashed.
      if (hex_encode(raw) != nonce) throw SnapshotWireError("nonce entry is not hex");
      // Measured on the decoded bytes, so the text is exactly 64 hex digits.
      if (raw.size() != 32) throw SnapshotWireError("nonce entry is not 32 bytes");
      bundle.control_log.push_back(ControlLogExport{"nonce", nonce, {}, {}});
    } else {
      // Any kind of text other than nonce is accepted at this point; the entry's meaning is left
      // to the verifier.
      require_exact(e, "control entry", {"kind", "canonical", "sig"});
      bundle.control_log.push_back(ControlLogExport{text_of(e.at("kind"), "control entry kind"),
                                                    "", bytes_of(e.at("canonical")),
                                                    bytes_of(e.at("sig"))});
    }
  }
  for (const Json& p : wire.at("profiles")) {
    require_exact(p, "profile", {"key", "canonical"});
    const Json& key = p.at("key");
    // The order of the tests matters: key[0] and key[1] may be read only once the value is known
    // to be an array of two. The pair keeps the order encode_bundle() wrote it in.
    if (!key.is_array() || key.size() != 2 || !key[0].is_string() || !key[1].is_string()) {
      throw SnapshotWireError("profile key is not a pair");
    }
    bundle.profiles.push_back(ProfileExport{{key[0].get<std::string>(), key[1].get<std::string>()},
                                            bytes_of(p.at("canonical"))});
  }
  const Json& pending = wire.at("pending");
  // Only null stands for no command in flight; an empty object is refused by the key check. The
  // hash and the time are checked here for being text and no further.
  if (!pending.is_null()) {
    require_exact(pending, "pending", {"cmd_hash", "received_at", "canonical", "signatures"});
    Signatures sigs = signatures_of(pending.at("signatures"), "pending signatures is not an object");
    bundle.pending = PendingExport{text_of(pending.at("cmd_hash"), "pending cmd_hash"),
                                   text_of(pending.at("received_at"), "pending received_at"),
                                   bytes_of(pending.at("canonical")), std::move(sigs)};
  }
  return bundle;
}

Json encode_piece(const SnapshotPiece& piece) {
  Json out = Json::object();
  out["from"] = piece.from;
  out["control_log_size"] = piece.control_log_size;
  out["items"] = encode_bundle(piece.items);
  return out;
}

SnapshotPiece decode_piece(const Json& wire) {
  require_exact(wire, "piece", {"from", "control_log_size", "items"});
  for (const char* count : {"from", "control_log_size"}) {
    // Refuses fractions and numbers written as floating point, such as 1.0, which get() would
    // otherwise convert silently.
    if (!wire.at(count).is_number_integer()) {
      throw SnapshotWireError("piece position is not a count");
    }
  }
  SnapshotPiece piece;
  // An unsigned value too large for int64 turns negative in this conversion, so the range check
  // below refuses it too.
  piece.from = wire.at("from").get<std::int64_t>();
  piece.control_log_size = wire.at("control_log_size").get<std::int64_t>();
  // Counts of JSON's exact integers only, so that no position arithmetic below can overflow.
  constexpr std::int64_t MAX_COUNT = std::int64_t{1} << 53;
  if (piece.from < 0 || piece.control_log_size < 0 || piece.from > MAX_COUNT ||
      piece.control_log_size > MAX_COUNT) {
    throw SnapshotWireError("piece position is not a count");
  }
  // The first record of the piece is the chain record at its position past the control log.
  const std::int64_t first_seq = std::max(piece.from, piece.control_log_size) -
                                 piece.control_log_size + 1;
  // Decoded only after the counts are checked, since the numbering of the records depends on them.
  piece.items = decode_bundle(wire.at("items"), first_seq);
  const SnapshotBundle& items = piece.items;
  const auto log_count = static_cast<std::int64_t>(items.control_log.size());
  // With a log of 5 and a piece from 3, at most 5 - 3 = 2 log entries fit. Testing `from` against
  // the log size first keeps that difference from being negative.
  const std::int64_t log_size = piece.control_log_size;
  // Control log entries lie within the log; chain records start where the log ends; the
  // history and the command in flight travel with the first piece only.
  const bool log_fits =
      log_count == 0 || (piece.from <= log_size && log_count <= log_size - piece.from);
  // Records may share a piece with log entries only if those entries reach the end of the log.
  // With a log of 5 and a piece from 3, two entries may be followed by records, while one entry
  // would leave a gap. Without log entries the piece must start at 5 or later.
  const bool chain_follows_log =
      items.records.empty() ||
      (log_count == 0 ? piece.from >= log_size : log_size - piece.from == log_count);
  const bool history_first = piece.from == 0 || (items.profiles.empty() && !items.pending);
  const bool fits = log_fits && chain_follows_log && history_first;
  // A piece with no log entries and no records can pass these tests; fetch_snapshot() refuses it.
  if (!fits) throw SnapshotWireError("piece items do not fit its position");
  return piece;
}

}  // namespace ca_service::chain
