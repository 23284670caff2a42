#pragma once

// A CA pair for query tests: genesis and three commands on both stores (head 4), a challenge
// issuer on the active side and a responder on each side, all on one clock the test moves.
// standby_one_ahead() leaves the pair as a crash would: the active CA wrote record 5 ahead and
// the standby stored and ACKed it, but the active never committed it.

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/chain/query/query.h"
#include "ca_service/chain/query/query_responder.h"
#include "ca_service/chain/objects/specs.h"
#include "chain_pair.h"
#include "next_commit.h"

namespace ca_service::chain::testing {

// `object` with fields replaced, encoded and decoded again (so the canonical rules hold).
inline DecodedObject with_fields(const DecodedObject& object,
                                 const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> values = object.values();
  const auto& fields = chain::full_fields(object.tag(), object.kind());
  for (const auto& [name, value] : changes) {
    const auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) throw std::logic_error("no field " + name);
    values[static_cast<std::size_t>(it - fields.begin())] = value;
  }
  return chain::decode(chain::encode(object.tag(), values));
}
inline DecodedObject with_field(const DecodedObject& object, std::string name, std::string value) {
  return with_fields(object, {{std::move(name), std::move(value)}});
}

class QueryPair {
 public:
  static constexpr int COMMITS = 3;

  explicit QueryPair(const std::filesystem::path& dir) : pair(dir) {
    pair.genesis();
    for (int i = 0; i < COMMITS; ++i) pair.commit(source.next(pair.active().head()));
  }

  // Record 5 written ahead on the active store and stored with its ACK on the standby.
  NextCommit standby_one_ahead() {
    NextCommit next = next_commit(pair, source);
    const chain::Head head = pair.active().head();
    pair.active().begin_inflight(next.command.cmd_id(), next.command.hash(),
                                 static_cast<std::int64_t>(head.seq), head.hash,
                                 next.record.canonical(), next.record_sig, next.command.canonical(),
                                 next.command.signatures(), next.table, RECEIVED);
    pair.standby().ack(next.record, next.record_sig, next.command.canonical(),
                       next.command.signatures());
    return next;
  }

  // The restart_reconcile fields naming (seq, hash) as the asker's head under the current
  // profile; from_seq is seq + 1 unless given ("" for none).
  QueryFields asker(std::int64_t seq, std::string hash,
                    std::optional<std::string> from_seq = std::nullopt) const {
    QueryFields f;
    f.asker_pair_generation = "1";
    f.asker_epoch = "1";
    f.asker_seq = std::to_string(seq);
    f.asker_hash = std::move(hash);
    f.from_seq = from_seq ? *from_seq : std::to_string(seq + 1);
    return f;
  }
  // The active store's head as asker fields.
  QueryFields asker_at_head() {
    const chain::Head head = pair.active().head();
    return asker(static_cast<std::int64_t>(head.seq), head.hash);
  }
  chain::Head standby_head_at(std::int64_t seq) {
    return {static_cast<std::uint64_t>(seq), pair.standby_store().record(seq).hash()};
  }

  // A new restart_reconcile challenge answered by the standby.
  std::pair<Query, QueryAnswer> ask_standby(const QueryFields& fields) {
    Query query = issuer.new_challenge("restart_reconcile", fields);
    QueryAnswer answer = standby_responder.answer(query);
    return {std::move(query), std::move(answer)};
  }
  // The same, verified by the issuer against the active store's profile.
  VerifiedAnswer reconcile_answer(const QueryFields& fields) {
    return issuer.verify(ask_standby(fields).second, pair.active().profile());
  }

  ChainPair pair;
  CommandSource source;
  double now = 1000;
  MonotonicClock clock = [this] { return now; };
  ChallengeIssuer issuer{pair.active_signer(), DEPLOYMENT, clock};
  QueryResponder standby_responder{pair.standby_store(), pair.standby_signer(), clock};
  QueryResponder active_responder{pair.active(), pair.active_signer(), clock};
};

}  // namespace ca_service::chain::testing
