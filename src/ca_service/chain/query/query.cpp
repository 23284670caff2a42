/*
 * Builds signed queries, issues them as one-time challenges, checks the answers, and remembers
 * floor nonces for a limited time. new_challenge signs a query and files it under its nonce;
 * verify takes it out by the answer's nonce, tests its age and hands both to detail::check_answer.
 * An answer that passes becomes a VerifiedAnswer. Challenges and floor nonces are separate
 * in-memory sets, each used under its owner's mutex and aged by a clock passed in.
 */
#include "ca_service/chain/query/query.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "ca_service/base/ossl.h"
#include "ca_service/base/quoted.h"
#include "ca_service/chain/query/query_checks.h"
#include "ca_service/chain/store/store_error.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

// `bytes` counts raw bytes, so the text is twice as long: 16 gives 32 hex digits.
std::string random_hex(std::size_t bytes) { return hex_encode(ossl::random_bytes(bytes)); }

Bytes raw_hash(const std::string& hex) { return hex_decode(hex); }

[[noreturn]] void bad_answer(std::string message) {
  throw QueryError("bad_answer", std::move(message));
}

void require_purpose(std::string_view purpose) {
  if (!is_query_purpose(purpose)) {
    throw QueryError("not_accepting", "purpose " + quote(purpose) + " is not in this slice");
  }
}

// A field of `object`, or absent when its tag has no such field.
std::optional<std::string> field_if_any(const DecodedObject& object, std::string_view name) {
  for (const auto& [n, v] : object.fields()) {
    if (n == name) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

// Wall-clock changes do not move this clock. Its zero point is arbitrary, so only differences
// between readings carry meaning.
MonotonicClock steady_seconds() {
  return [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

bool is_query_purpose(std::string_view purpose) {
  return std::find(QUERY_PURPOSES.begin(), QUERY_PURPOSES.end(), purpose) != QUERY_PURPOSES.end();
}

// ---- FloorNonces ----

FloorNonces::FloorNonces(MonotonicClock clock) : clock_(std::move(clock)) {}

// The caller must hold mutex_. An entry whose expiry equals `now` is already gone.
void FloorNonces::prune(double now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second <= now; });
}

// Pruning comes first, so an expired nonce neither counts as present nor takes up room. A nonce
// still held keeps its first expiry; adding it again does not extend it. At the cap, entries leave
// from the front, which holds the oldest because new ones go to the back.
void FloorNonces::add(std::string_view nonce) {
  const std::scoped_lock lock(mutex_);
  const double now = clock_();
  prune(now);
  const bool present = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const auto& entry) { return entry.first == nonce; });
  if (present) return;
  while (entries_.size() >= FLOOR_NONCE_CAP) entries_.erase(entries_.begin());
  entries_.emplace_back(std::string(nonce), now + ACTIVATE_FLOOR_TTL_SECONDS);
}

// False can mean never added, expired, forgotten or pushed out by the cap.
bool FloorNonces::answered(std::string_view nonce) {
  const std::scoped_lock lock(mutex_);
  prune(clock_());
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return entry.first == nonce; });
}

void FloorNonces::forget(std::string_view nonce) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == nonce; });
}

std::size_t FloorNonces::size() {
  const std::scoped_lock lock(mutex_);
  prune(clock_());
  return entries_.size();
}

// ---- hashes ----

std::string suffix_hash(std::span<const SuffixEntry> suffix) {
  std::vector<Bytes> digests;
  digests.reserve(suffix.size() * 3);
  // Each entry gives three raw digests in a fixed order, so two entries yield record, command,
  // ack, record, command, ack.
  for (const SuffixEntry& entry : suffix) {
    digests.push_back(raw_hash(entry.record.hash()));
    digests.push_back(raw_hash(entry.command.object.hash()));
    digests.push_back(raw_hash(entry.ack.object.hash()));
  }
  return hash_concat(digests);
}

std::string attached_hash(std::span<const SignedObject> attached) {
  // Nothing attached gives an empty string instead of a hash, whereas suffix_hash passes even an
  // empty list to hash_concat.
  if (attached.empty()) return {};
  std::vector<Bytes> digests;
  digests.reserve(attached.size());
  for (const SignedObject& object : attached) digests.push_back(raw_hash(object.object.hash()));
  return hash_concat(digests);
}

// ---- objects ----

VerifiedAnswer::VerifiedAnswer(Key, Query query, QueryAnswer answer, std::string issuer_id,
                               Head head, std::optional<Head> asker_head,
                               std::optional<std::int64_t> from_seq)
    : query_(std::move(query)),
      answer_(std::move(answer)),
      issuer_id_(std::move(issuer_id)),
      head_(std::move(head)),
      asker_head_(std::move(asker_head)),
      from_seq_(from_seq) {}

Query make_query(std::string_view purpose, const RecordSigner& signer,
                 std::string_view deployment_id, const QueryFields& fields,
                 std::optional<std::string> nonce) {
  require_purpose(purpose);
  // encode gets these values without names, so their position alone decides which field each one
  // fills. A missing control id or nonce is replaced by fresh random hex.
  const std::vector<std::string> values = {std::string(deployment_id),
                                           fields.control_id ? *fields.control_id : random_hex(16),
                                           std::string(purpose),
                                           nonce ? *nonce : random_hex(32),
                                           signer_fingerprint(signer),
                                           fields.asker_pair_generation,
                                           fields.asker_epoch,
                                           fields.asker_seq,
                                           fields.asker_hash,
                                           fields.from_seq,
                                           fields.lookup_id};
  // The signature covers the canonical bytes of the decoded object, the same object that the Query
  // carries.
  DecodedObject object = decode(encode("ctlq1", values));
  Bytes sig = signer.sign(object.canonical());
  return Query(std::move(object), std::move(sig));
}

// ---- ChallengeIssuer ----

ChallengeIssuer::ChallengeIssuer(const RecordSigner& signer, std::string deployment_id,
                                 MonotonicClock clock, double lifetime, ProfileLookupFn profiles)
    : signer_(signer),
      deployment_id_(std::move(deployment_id)),
      clock_(std::move(clock)),
      lifetime_(lifetime),
      profiles_(std::move(profiles)),
      id_(random_hex(16)) {}

Query ChallengeIssuer::new_challenge(std::string_view purpose, const QueryFields& fields) {
  require_purpose(purpose);
  Query query = make_query(purpose, signer_, deployment_id_, fields);
  const std::scoped_lock lock(mutex_);
  // At most one challenge per purpose stays open. Issuing a second "head" challenge drops the
  // first, and a late answer to that one then fails as an unknown nonce.
  std::erase_if(outstanding_, [&](const auto& item) {
    return item.second.query.object().get("purpose") == purpose;
  });
  // The clock is read after signing, so time spent in the signer does not shorten the challenge's
  // lifetime.
  outstanding_.emplace(query.object().get("nonce"), Outstanding{query, clock_()});
  return query;
}

VerifiedAnswer ChallengeIssuer::verify(const QueryAnswer& answer,
                                       const DecodedObject& current_profile) {
  std::optional<Outstanding> challenge;
  {
    // Taken out before any check, so a challenge serves one answer whatever the outcome.
    const std::scoped_lock lock(mutex_);
    // An answer whose tag has no nonce field ends in the same bad_answer as an unknown nonce,
    // instead of an exception from a field lookup.
    const std::optional<std::string> nonce = field_if_any(answer.object(), "nonce");
    const auto it = nonce ? outstanding_.find(*nonce) : outstanding_.end();
    // bad_answer does not return, so `it` is a valid iterator below.
    if (it == outstanding_.end()) bad_answer("unknown or already-used nonce");
    challenge.emplace(std::move(it->second));
    outstanding_.erase(it);
  }
  // An age equal to the lifetime still passes: with a lifetime of 30, 30.0 is accepted and 30.1
  // refused. The challenge is already spent either way.
  if (clock_() - challenge->issued > lifetime_) bad_answer("expired challenge");

  // Without a configured lookup, every request resolves to current_profile. The fallback holds a
  // reference to it, so it must not outlive this call.
  const ProfileLookupFn profiles =
      profiles_ ? profiles_
                : ProfileLookupFn([&current_profile](std::string_view, std::string_view) {
                    return current_profile;
                  });
  detail::CheckedAnswer checked;
  try {
    checked = detail::check_answer(challenge->query, answer, current_profile, profiles);
  } catch (const QueryError&) {
    // Keeps the code that the check chose, while the handlers below report their errors as
    // bad_answer. Exception types not listed here reach the caller unchanged.
    throw;
  } catch (const ValueError& e) {  // FormatError, AckError and every invalid-value error
    bad_answer(e.what());
  } catch (const std::out_of_range& e) {  // NotFoundError, a field an object does not have
    bad_answer(e.what());
  } catch (const StoreNotInitialized& e) {  // the lookup has no profile for that generation
    bad_answer(e.what());
  }
  // id_ is drawn at random once per issuer, so the result records which ChallengeIssuer accepted
  // the answer.
  return VerifiedAnswer(VerifiedAnswer::Key(), challenge->query, answer, id_,
                        std::move(checked.head), std::move(checked.asker_head), checked.from_seq);
}

}  // namespace ca_service::chain
