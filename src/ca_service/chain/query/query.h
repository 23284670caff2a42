#pragma once

// Control queries: a signed question (`ctlq1`) about a CA's chain and the signed answer
// (`ctla1`) with the chain records the asker lacks. The deployment's root asks before it sends
// a control object (the query's nonce becomes the nonce that object must carry); the active CA
// asks its own standby at restart, and only an answer that passed every check here can clear
// its restart lock or hand it a record to apply.
//
// This header holds the objects, the asker side (make_query, ChallengeIssuer) and the
// answered-nonce sets (FloorNonces). The responder is in query_responder.h.
//
// Every refusal on either side is an unsigned QueryError: code "not_accepting" from the
// responder, "bad_answer" from the asker side. Nothing here writes to a store.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/errors.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command_check.h"

namespace ca_service::chain {


// The purposes a query may name; the canonical format admits exactly these.
inline constexpr std::array<std::string_view, 6> QUERY_PURPOSES = {
    "head",           "begin_check",    "prepare_floor",
    "activate_floor", "lookup_control", "restart_reconcile"};

// Lifetime of an answered nonce in each answered-nonce set, in seconds.
inline constexpr double ACTIVATE_FLOOR_TTL_SECONDS = 300;
inline constexpr double BEGIN_CHECK_TTL_SECONDS = 300;
inline constexpr double PREPARE_FLOOR_TTL_SECONDS = 300;
// Most nonces one answered-nonce set holds; the oldest-inserted one leaves first.
inline constexpr std::size_t FLOOR_NONCE_CAP = 16;
// Lifetime of an issued challenge on the asker side, in seconds.
inline constexpr double CHALLENGE_TTL_SECONDS = 30;

// Seconds on a clock that never goes back. Injected so tests can move time.
using MonotonicClock = std::function<double()>;
// std::chrono::steady_clock in seconds.
MonotonicClock steady_seconds();

bool is_query_purpose(std::string_view purpose);

// An unsigned refusal of a query or of an answer. The message is the code when none is given.
class QueryError : public ValueError {
 public:
  explicit QueryError(std::string code = "not_accepting", std::string message = {})
      : ValueError(message.empty() ? code : message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The nonces of answered queries of one purpose, each with a deadline of now + 300 s on the
// monotonic clock, at most FLOOR_NONCE_CAP of them in insertion order. Memory only: empty
// after a restart, which is safe because a consumed nonce is kept for good in the control log
// and the responder arms a nonce only the first time its query is answered (the store keeps
// those nonces), so a restart never re-arms one.
// Thread-safe: each call runs under an internal mutex (the responder and the control intake
// share one set across worker threads).
class FloorNonces {
 public:
  explicit FloorNonces(MonotonicClock clock = steady_seconds());
  FloorNonces(const FloorNonces&) = delete;
  FloorNonces& operator=(const FloorNonces&) = delete;

  // Prunes, makes room by dropping the oldest-inserted nonces, then stores `nonce` with a
  // deadline of now + 300 s. A nonce already present keeps its place and its deadline, and
  // makes no room: adding it again neither extends its life nor pushes another nonce out.
  void add(std::string_view nonce);
  // Prunes, then tests membership.
  bool answered(std::string_view nonce);
  // Removes the nonce if present.
  void forget(std::string_view nonce);
  // Live nonces after pruning.
  std::size_t size();

 private:
  void prune(double now);

  MonotonicClock clock_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, double>> entries_;  // insertion order, deadline
};

// One seq of a suffix: the record, its command and the standby's ACK.
struct SuffixEntry {
  StoredRecord record;
  StoredCommand command;
  StoredAck ack;
};

// Lowercase hex SHA-256 over, per entry in order, the raw 32-byte hashes of record, command
// and ACK.
std::string suffix_hash(std::span<const SuffixEntry> suffix);
// Lowercase hex SHA-256 over the raw 32-byte hashes of the objects in order; the empty text
// when there are none.
std::string attached_hash(std::span<const SignedObject> attached);

// A decoded query object and its signature. Immutable. Not checked on construction: the
// responder checks what it receives.
class Query {
 public:
  Query(DecodedObject object, Bytes sig) : object_(std::move(object)), sig_(std::move(sig)) {}
  const DecodedObject& object() const { return object_; }
  const Bytes& sig() const { return sig_; }
  const Bytes& canonical() const { return object_.canonical(); }

 private:
  DecodedObject object_;
  Bytes sig_;
};

// A decoded answer object, its signature, the suffix entries, the attached control objects and
// the manifest. Immutable. Not checked on construction: ChallengeIssuer::verify checks it.
class QueryAnswer {
 public:
  QueryAnswer(DecodedObject object, Bytes sig, std::vector<SuffixEntry> suffix = {},
              std::vector<SignedObject> attached = {},
              std::optional<DecodedObject> manifest = std::nullopt)
      : object_(std::move(object)),
        sig_(std::move(sig)),
        suffix_(std::move(suffix)),
        attached_(std::move(attached)),
        manifest_(std::move(manifest)) {}
  const DecodedObject& object() const { return object_; }
  const Bytes& sig() const { return sig_; }
  const Bytes& canonical() const { return object_.canonical(); }
  const std::vector<SuffixEntry>& suffix() const { return suffix_; }
  const std::vector<SignedObject>& attached() const { return attached_; }
  const std::optional<DecodedObject>& manifest() const { return manifest_; }

 private:
  DecodedObject object_;
  Bytes sig_;
  std::vector<SuffixEntry> suffix_;
  std::vector<SignedObject> attached_;
  std::optional<DecodedObject> manifest_;
};

class ChallengeIssuer;

// An answer that passed every check of ChallengeIssuer::verify against a challenge that issuer
// made. Immutable. Only ChallengeIssuer can make the key its constructor needs, so holding a
// VerifiedAnswer is the proof that the checks passed.
class VerifiedAnswer {
 public:
  class Key {
    friend class ChallengeIssuer;
    Key() {}
  };

  VerifiedAnswer(Key, Query query, QueryAnswer answer, std::string issuer_id, Head head,
                 std::optional<Head> asker_head, std::optional<std::int64_t> from_seq);

  const Query& query() const { return query_; }
  const QueryAnswer& answer() const { return answer_; }
  const std::string& role() const { return answer_.object().get("role"); }
  const std::string& profile_hash() const { return answer_.object().get("profile_hash"); }
  const std::string& issuer_id() const { return issuer_id_; }
  const Head& head() const { return head_; }
  // The head the query named (restart_reconcile only).
  const std::optional<Head>& asker_head() const { return asker_head_; }
  std::optional<std::int64_t> from_seq() const { return from_seq_; }
  const std::vector<SuffixEntry>& suffix() const { return answer_.suffix(); }
  const std::string& pending_cmd_hash() const { return answer_.object().get("pending_cmd_hash"); }
  const std::string& pending_received_at() const {
    return answer_.object().get("pending_received_at");
  }

 private:
  Query query_;
  QueryAnswer answer_;
  std::string issuer_id_;
  Head head_;
  std::optional<Head> asker_head_;
  std::optional<std::int64_t> from_seq_;
};

// The optional fields of a query; empty text means "not given". `control_id` defaults to 16
// random bytes in lowercase hex.
struct QueryFields {
  std::optional<std::string> control_id;
  std::string asker_pair_generation;
  std::string asker_epoch;
  std::string asker_seq;
  std::string asker_hash;
  std::string from_seq;
  std::string lookup_id;
};

// A signed `ctlq1` with `asker_fp` the signer's fingerprint and `nonce` 32 random bytes in
// lowercase hex unless given. QueryError "not_accepting" "purpose '<p>' is not in this slice"
// for a purpose outside QUERY_PURPOSES; FormatError for a field the canonical rules
// refuse; the signer's errors propagate.
Query make_query(std::string_view purpose, const RecordSigner& signer,
                 std::string_view deployment_id, const QueryFields& fields = {},
                 std::optional<std::string> nonce = std::nullopt);

// The asker side: issues challenges (queries it remembers) and verifies the answers to them.
// At most one outstanding challenge per purpose: a new one makes the previous one unusable.
// Each challenge is consumed by the first answer that names its nonce, whatever the outcome,
// and expires `lifetime` seconds after it was issued.
// Thread-safe: every call runs under an internal mutex. `signer` must outlive the issuer.
class ChallengeIssuer {
 public:
  // `profiles` finds the profile of each suffix record's (generation, epoch); without it every
  // record is checked against the current profile given to verify.
  ChallengeIssuer(const RecordSigner& signer, std::string deployment_id,
                  MonotonicClock clock = steady_seconds(), double lifetime = CHALLENGE_TTL_SECONDS,
                  ProfileLookupFn profiles = {});
  ChallengeIssuer(const ChallengeIssuer&) = delete;
  ChallengeIssuer& operator=(const ChallengeIssuer&) = delete;

  // 32 lowercase hex characters, new for every issuer.
  const std::string& id() const { return id_; }

  // Same refusals as make_query.
  Query new_challenge(std::string_view purpose, const QueryFields& fields = {});

  // The answer checked against its challenge and `current_profile`, or QueryError
  // "bad_answer" with the message of the first check that failed. Format, not-found and
  // invalid-value errors raised by a check (an ACK check's AckError included) become
  // "bad_answer" with their own message; a store fault of the profile lookup (StoreCorrupt)
  // propagates unchanged.
  VerifiedAnswer verify(const QueryAnswer& answer, const DecodedObject& current_profile);

 private:
  struct Outstanding {
    Query query;
    double issued;
  };

  const RecordSigner& signer_;
  const std::string deployment_id_;
  const MonotonicClock clock_;
  const double lifetime_;
  const ProfileLookupFn profiles_;
  const std::string id_;
  std::mutex mutex_;
  std::map<std::string, Outstanding, std::less<>> outstanding_;  // by nonce
};

}  // namespace ca_service::chain
