// The asker's checks of an answer and of the suffix it carries. They run in a fixed order and
// the first failure wins, so the same faulty answer always gets the same message.

#include <charconv>
#include <string>

#include "ca_service/chain/query/query_checks.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain::detail {
namespace {


// Each refusal raised directly here carries the fixed code "bad_answer"; only the message tells
// which check failed.
[[noreturn]] void bad_answer(std::string message) {
  throw QueryError("bad_answer", std::move(message));
}

// The message argument is built before the call even when the check passes, so it must not depend
// on the condition having failed.
void require(bool ok, std::string message) {
  if (!ok) bad_answer(std::move(message));
}

// Whom the asker expects to answer.
struct Expected {
  std::string role;
  std::string ca_id;
  // check_answer refuses an empty value here before comparing, so a profile without that key
  // cannot be matched by an answer whose fingerprint field is empty too.
  std::string record_fp;
  std::string key_field;  // the profile field holding that CA's record key
};

// Besides choosing the responder, this checks the query's own fields against the profile. It runs
// before the role comparison, so those messages win over a role or key mismatch.
Expected expected_responder(const Query& query, const QueryAnswer& answer,
                            const DecodedObject& profile) {
  const DecodedObject& q = query.object();
  if (q.get("purpose") == "head") {
    // Both sides are checked: the query must not ask for a suffix and the answer must not bring
    // one.
    require(q.get("from_seq").empty() && answer.suffix().empty(), "head must not carry a suffix");
    return {"active", profile.get("active_ca_id"), profile_key_fp(profile, "active_record_pub"),
            "active_record_pub"};
  }
  // Every other purpose the asker side verifies is the active CA asking its own standby.
  require(q.get("asker_fp") == profile_key_fp(profile, "active_record_pub"),
          "asker is not the active record key");
  require(q.get("lookup_id").empty(), "lookup_id is not supported in this slice");
  // Generation and epoch are compared as text, so a query made under an earlier profile is refused
  // here even if the asker's key has stayed the same.
  require(q.get("asker_pair_generation") == profile.get("pair_generation"), "generation mismatch");
  require(q.get("asker_epoch") == profile.get("epoch"), "epoch mismatch");
  return {"standby", profile.get("standby_ca_id"), profile_key_fp(profile, "standby_record_pub"),
          "standby_record_pub"};
}

// `previous` is null for the first entry only. That entry's link is tested in check_suffix against
// the asker's own head.
void check_suffix_entry(const SuffixEntry& entry, std::int64_t seq, const SuffixEntry* previous,
                        const ProfileLookupFn& profiles) {
  const DecodedObject& record = entry.record.object;
  const DecodedObject& command = entry.command.object;
  const std::string seq_text = std::to_string(seq);
  // The position is held as a number beside the objects and as text inside the record and the ACK.
  // All of them must equal the expected seq, so an entry cannot be filed under another number.
  require(entry.record.seq == seq && record.get("seq") == seq_text && entry.command.seq == seq &&
              entry.ack.seq == seq && entry.ack.object.get("new_seq") == seq_text,
          "suffix seq mismatch");
  if (previous) {
    require(record.get("prev_hash") == previous->record.hash(), "suffix prev_hash mismatch");
  }

  // The profile is looked up by the record's own generation and epoch, because a suffix may cross
  // a profile change. The fields are then compared one by one, so the lookup result is not taken
  // on its word.
  const DecodedObject profile = profiles(record.get("pair_generation"), record.get("epoch"));
  require(record.get("deployment_id") == profile.get("deployment_id"),
          "suffix deployment mismatch");
  require(record.get("pair_generation") == profile.get("pair_generation"),
          "suffix generation mismatch");
  require(record.get("epoch") == profile.get("epoch"), "suffix epoch mismatch");
  require(record.get("active_ca_id") == profile.get("active_ca_id"), "suffix active ca mismatch");
  const std::string active_fp = profile_key_fp(profile, "active_record_pub");
  // The emptiness test comes first, since two empty fingerprints would otherwise compare as equal.
  require(!active_fp.empty() && record.get("active_record_fp") == active_fp,
          "suffix active key mismatch");

  // A genesis record names its kind as "genesis", while its command object carries the tag "ctl1".
  // For the other kinds, the tag and the kind are the same text.
  if (record.get("cmd_kind") == "genesis") {
    require(command.tag() == "ctl1", "suffix genesis command mismatch");
  } else {
    require(command.tag() == record.get("cmd_kind"), "suffix cmd_kind mismatch");
  }
  // The record signature checked next covers cmd_hash, so this match extends that signature to the
  // command's content.
  require(command.hash() == record.get("cmd_hash"), "suffix command hash mismatch");

  // verify_with_identity returns an error code on failure and nothing on success, so entering the
  // branch means refusal.
  if (const auto code =
          verify_with_identity(hex_decode(profile.get("active_record_pub")),
                                          record.canonical(), entry.record.sig, active_fp)) {
    bad_answer("suffix record signature: " + *code);
  }
  // The ACK comes last, when the record and command it is checked against have already passed.
  verify_ack(profile, record, command, AckObject(entry.ack.object, entry.ack.sig));
}

// Shows that the suffix leads without a gap from the asker's head to the answered head. The caller
// must already have ensured 1 <= from_seq <= answer_seq.
void check_suffix(const DecodedObject& a, std::int64_t answer_seq, std::int64_t from_seq,
                  std::span<const SuffixEntry> suffix, std::string_view asker_hash,
                  const ProfileLookupFn& profiles) {
  require(!suffix.empty(), "empty suffix");
  require(suffix.front().record.get("seq") == std::to_string(from_seq),
          "first suffix seq mismatch");
  // Both ends are included: from_seq 5 with an answer at seq 8 needs 8 - 5 + 1 = 4 entries.
  require(static_cast<std::int64_t>(suffix.size()) == answer_seq - from_seq + 1,
          "suffix length mismatch");
  // This anchors the chain in the asker's own history. Without it, a suffix could be consistent in
  // itself yet continue a different chain.
  require(suffix.front().record.get("prev_hash") == asker_hash,
          "first suffix prev_hash is not the asker head");
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    check_suffix_entry(suffix[i], from_seq + static_cast<std::int64_t>(i),
                       i > 0 ? &suffix[i - 1] : nullptr, profiles);
  }
  // The far end must be the very head the answer reports, by hash and then by seq.
  require(suffix.back().record.hash() == a.get("hash"), "last suffix hash mismatch");
  require(suffix.back().record.get("seq") == a.get("seq"), "answer seq mismatch");
  require(suffix_hash(suffix) == a.get("suffix_hash"), "suffix_hash mismatch");
}

// True when the decimal text `text` (no sign, no leading zero, any length) is above `value`.
bool decimal_above(std::string_view text, std::int64_t value) {
  // For value 11, text "12" gives true and "11" gives false.
  const std::optional<std::int64_t> n = seq_value(text);
  return n ? *n > value : true;  // well-formed digits beyond 63 bits are above any seq
}

}  // namespace

// Parses a canonical decimal from 0 to the largest signed 64-bit number. "0" is accepted, while
// "", "007", "+5", "5x" and "-5" give no value.
std::optional<std::int64_t> seq_value(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so `end` must be compared with the end
  // of the text to catch trailing characters.
  if (ec != std::errc() || end != text.data() + text.size() || out < 0) return std::nullopt;
  return out;
}

// Returns the answered head, plus the asker's head for restart_reconcile and from_seq when a
// suffix was accepted. Nothing is returned before the signature check at the end has passed.
CheckedAnswer check_answer(const Query& query, const QueryAnswer& answer,
                           const DecodedObject& profile, const ProfileLookupFn& profiles) {
  const DecodedObject& q = query.object();
  const DecodedObject& a = answer.object();
  // 1-3: the answer belongs to this query.
  require(q.tag() == "ctlq1" && a.tag() == "ctla1", "wrong object tags");
  const std::string& purpose = q.get("purpose");
  require(is_query_purpose(purpose) && a.get("purpose") == purpose, "purpose mismatch");
  // The nonce and control_id tie the answer to this one query, so an answer to an earlier query
  // with another nonce fails here.
  for (const char* name : {"deployment_id", "control_id", "nonce", "asker_fp"}) {
    require(a.get(name) == q.get(name), std::string(name) + " mismatch");
  }
  // 4: under the profile the asker holds.
  require(a.get("profile_hash") == profile.hash(), "profile_hash mismatch");
  require(a.get("deployment_id") == profile.get("deployment_id"), "deployment mismatch");

  // 5: the head the asker named.
  const bool reconcile = purpose == "restart_reconcile";
  std::optional<Head> asker_head;
  if (reconcile) {
    // Seq 0 passes here, unlike the answer's own seq further down, which must be above 0.
    const std::optional<std::int64_t> asker_seq = seq_value(q.get("asker_seq"));
    require(asker_seq.has_value(), "invalid asker_seq");
    asker_head = Head{static_cast<std::uint64_t>(*asker_seq), q.get("asker_hash")};
  }

  // 6-8: from whom, in which role, with nothing attached.
  const Expected expected = expected_responder(query, answer, profile);
  require(a.get("role") == expected.role, "role mismatch");
  require(a.get("responder_ca_id") == expected.ca_id, "responder ca mismatch");
  require(!expected.record_fp.empty() && a.get("responder_record_fp") == expected.record_fp,
          "responder key mismatch");
  // Objects that travel beside the answer without its hash are refused too: nothing the
  // signature does not cover is handed on.
  require(a.get("manifest_hash").empty() && a.get("attached_hash").empty() &&
              answer.attached().empty() && !answer.manifest().has_value(),
          "unexpected attached object");

  // 9-11: the field pairs and the head.
  require(a.get("pending_cmd_hash").empty() == a.get("pending_received_at").empty(),
          "pending fields disagree");
  require(!(reconcile && !a.get("pending_cmd_hash").empty()),
          "standby answer reports a pending command");
  require(a.get("from_seq").empty() == a.get("suffix_hash").empty(),
          "from_seq/suffix_hash disagree");
  const std::optional<std::int64_t> seq = seq_value(a.get("seq"));
  require(seq && *seq > 0, "invalid seq");

  // 12-13: the suffix the query asked for, and only that.
  std::optional<std::int64_t> from_seq;
  if (a.get("from_seq").empty()) {
    require(answer.suffix().empty(), "suffix present without from_seq");
    // A missing suffix is accepted only if the requested start lies beyond the responder's head.
    // With the head at 8, from_seq 9 leaves nothing to send, but from_seq 8 should have brought
    // one record.
    require(!(reconcile && !q.get("from_seq").empty() && !decimal_above(q.get("from_seq"), *seq)),
            "missing requested suffix");
  } else {
    require(!answer.suffix().empty(), "from_seq without suffix");
    from_seq = seq_value(a.get("from_seq"));
    require(from_seq.has_value(), "invalid from_seq");
    require(reconcile, "head must not carry a suffix");
    require(a.get("from_seq") == q.get("from_seq"), "answer from_seq mismatch");
    require(*from_seq >= 1 && *from_seq <= *seq, "invalid from_seq");
    // The asker must stand directly before the suffix: from_seq 5 requires asker_seq "4", and
    // from_seq 1 requires "0".
    require(q.get("asker_seq") == std::to_string(*from_seq - 1),
            "asker_seq does not precede from_seq");
    check_suffix(a, *seq, *from_seq, answer.suffix(), q.get("asker_hash"), profiles);
  }

  // 14: signed by the expected CA's record key.
  if (const auto code =
          verify_with_identity(hex_decode(profile.get(expected.key_field)),
                                          answer.canonical(), answer.sig(), expected.record_fp)) {
    bad_answer("answer signature: " + *code);
  }
  return CheckedAnswer{Head{static_cast<std::uint64_t>(*seq), a.get("hash")}, asker_head, from_seq};
}

}  // namespace ca_service::chain::detail
