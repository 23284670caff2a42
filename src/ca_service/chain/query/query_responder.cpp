#include "ca_service/chain/query/query_responder.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "ca_service/chain/query/query_checks.h"
#include "ca_service/chain/store/store_error.h"
#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain {
namespace {

[[noreturn]] void refuse(std::string message) {
  throw QueryError("not_accepting", std::move(message));
}

void require(bool ok, std::string message) {
  if (!ok) refuse(std::move(message));
}

bool state_in(std::string_view state, std::initializer_list<std::string_view> states) {
  for (const std::string_view s : states) {
    if (s == state) return true;
  }
  return false;
}

bool active_live(std::string_view state) {
  return state_in(state, {"READY", "DEGRADED", "PENDING"});
}

// What one purpose needs from the answer.
struct Plan {
  std::string role;
  FloorNonces* nonces = nullptr;  // where the answered nonce is kept, if anywhere
  bool suffix = false;
};

void check_query_signature(const Query& query, const std::string& key_type, ByteView raw_key) {
  if (const auto code = verify_with_identity(raw_key, query.canonical(), query.sig(),
                                                        query.object().get("asker_fp"), key_type)) {
    refuse("query signature: " + *code);
  }
}

// The table's root asks.
void check_root_asker(const Query& query, const Table& table) {
  const std::optional<Row> root = table.root();
  require(root && root->get("root_fp") == query.object().get("asker_fp"),
          "asker is not the table root");
  check_query_signature(query, "p256", hex_decode(root->get("root_pubkey_hex")));
}

// An enrolled phone or the root asks.
void check_table_asker(const Query& query, const Table& table) {
  const auto key = table.signer_key(query.object().get("asker_fp"));
  require(key.has_value(), "asker key is not in the table");
  check_query_signature(query, key->first, key->second);
}

// The active CA of the profile asks its standby, naming its own head.
void check_reconcile_asker(PermStore& store, const Query& query, const DecodedObject& profile,
                           const StoreState& state, const RecordSigner& signer) {
  const DecodedObject& q = query.object();
  require(q.get("asker_pair_generation") == profile.get("pair_generation"), "generation mismatch");
  require(q.get("asker_epoch") == profile.get("epoch"), "epoch mismatch");
  require(q.get("lookup_id").empty(), "lookup_id is not supported in this slice");
  const std::string active_fp = profile_key_fp(profile, "active_record_pub");
  require(!active_fp.empty() && q.get("asker_fp") == active_fp,
          "asker is not the active record key");
  check_query_signature(query, "p256", hex_decode(profile.get("active_record_pub")));
  const std::string standby_fp = profile_key_fp(profile, "standby_record_pub");
  require(!standby_fp.empty() && signer_fingerprint(signer) == standby_fp,
          "standby signer is not in the profile");

  if (q.get("from_seq").empty()) return;
  const std::optional<std::int64_t> from_seq = detail::seq_value(q.get("from_seq"));
  const std::optional<std::int64_t> asker_seq = detail::seq_value(q.get("asker_seq"));
  require(from_seq && asker_seq, "invalid asker_seq/from_seq");
  require(*asker_seq == *from_seq - 1, "asker_seq does not precede from_seq");
  if (*asker_seq >= 1 && *asker_seq <= state.head_seq) {
    require(store.record(*asker_seq).hash() == q.get("asker_hash"),
            "asker_hash does not match the chain");
  }
}

// The stored record, command and ACK of every seq from `from_seq_text` to the head; none for
// an empty `from_seq_text` or one beyond the head.
std::vector<SuffixEntry> build_suffix(PermStore& store, std::string_view from_seq_text,
                                      std::int64_t head_seq) {
  if (from_seq_text.empty()) return {};
  const std::optional<std::int64_t> from_seq = detail::seq_value(from_seq_text);
  require(from_seq && *from_seq > 0, "invalid from_seq");
  std::vector<SuffixEntry> suffix;
  if (*from_seq > head_seq) return suffix;
  suffix.reserve(static_cast<std::size_t>(head_seq - *from_seq + 1));
  for (std::int64_t seq = *from_seq; seq <= head_seq; ++seq) {
    std::optional<StoredAck> ack = store.ack(seq);
    require(ack.has_value(), "missing ACK at " + std::to_string(seq));
    suffix.push_back(SuffixEntry{store.record(seq), store.command(seq), std::move(*ack)});
  }
  return suffix;
}

}  // namespace

QueryResponder::QueryResponder(PermStore& store, const RecordSigner& signer, MonotonicClock clock,
                               std::shared_ptr<FloorNonces> activate_floor,
                               std::shared_ptr<FloorNonces> begin_check,
                               std::shared_ptr<FloorNonces> prepare_floor)
    : store_(store),
      signer_(signer),
      clock_(std::move(clock)),
      activate_floor_(activate_floor ? std::move(activate_floor)
                                     : std::make_shared<FloorNonces>(clock_)),
      begin_check_(begin_check ? std::move(begin_check) : std::make_shared<FloorNonces>(clock_)),
      prepare_floor_(prepare_floor ? std::move(prepare_floor)
                                   : std::make_shared<FloorNonces>(clock_)) {}

QueryAnswer QueryResponder::answer(const Query& query) {
  try {
    return answer_checked(query);
  } catch (const QueryError&) {
    throw;
  } catch (const ValueError& e) {  // FormatError and every invalid-value error
    throw QueryError("not_accepting", e.what());
  } catch (const std::out_of_range& e) {  // NotFoundError
    throw QueryError("not_accepting", e.what());
  }
}

QueryAnswer QueryResponder::answer_checked(const Query& query) {
  const DecodedObject& q = query.object();
  require(q.tag() == "ctlq1", "not a ctlq1");
  const std::string& purpose = q.get("purpose");
  require(is_query_purpose(purpose), "purpose not in this slice");

  // One transaction for every read, so the answer speaks of one instant. It is rolled back on
  // return unless the answer arms a nonce: then the nonce is recorded in it and committed before
  // the answer leaves.
  StoreTransaction tx = store_.transaction();
  const std::optional<StoreState> state = store_.state();
  if (!state) throw StoreNotInitialized("the permission chain has no genesis");
  const DecodedObject profile = store_.profile();
  const std::string& ca_state = state->ca_state;

  Plan plan;
  if (purpose == "head") {
    require(active_live(ca_state), "active head is not available");
    plan = {"active", nullptr, false};
  } else if (purpose == "activate_floor") {
    require(ca_state == "STANDBY", "activate_floor needs standby");
    plan = {"standby", activate_floor_.get(), true};
  } else if (purpose == "begin_check") {
    // Also while the restart lock is set: a standby lost for good can never clear it, and a
    // replacement is the root's way to give the CA a new one.
    require(active_live(ca_state), "begin_check needs an active CA");
    plan = {"active", begin_check_.get(), true};
  } else if (purpose == "prepare_floor") {
    const std::string& id = q.get("lookup_id");
    const std::optional<ReplacementRow> row =
        ca_state == "RECONFIGURING" && !id.empty() ? store_.replacement(id) : std::nullopt;
    require(row && row->state == "open", "prepare_floor needs an open replacement");
    plan = {"active", prepare_floor_.get(), true};
  } else if (purpose == "lookup_control") {
    if (ca_state == "STANDBY") {
      plan = {"standby", nullptr, false};
    } else {
      require(active_live(ca_state) || ca_state == "RECONFIGURING",
              "lookup_control needs a live role");
      plan = {"active", nullptr, false};
    }
  } else {  // restart_reconcile
    require(ca_state == "STANDBY", "restart_reconcile needs standby");
    plan = {"standby", nullptr, true};
  }
  // Every answer speaks for the profile's deployment; a query about another one gets none.
  require(q.get("deployment_id") == profile.get("deployment_id"), "deployment mismatch");

  if (purpose == "head") {
    check_table_asker(query, store_.table());
    require(q.get("from_seq").empty() && q.get("lookup_id").empty(), "head carries no suffix");
  } else if (purpose == "restart_reconcile") {
    check_reconcile_asker(store_, query, profile, *state, signer_);
  } else {
    check_root_asker(query, store_.table());
  }

  std::vector<SuffixEntry> suffix;
  if (plan.suffix) suffix = build_suffix(store_, q.get("from_seq"), state->head_seq);
  std::vector<SignedObject> attached;
  if (purpose == "lookup_control") attached = store_.control_objects(q.get("lookup_id"));
  std::optional<DecodedObject> manifest;
  if (purpose == "prepare_floor") manifest = store_.manifest_for(q.get("lookup_id"));

  const bool active = plan.role == "active";
  const std::string& responder_id = profile.get(active ? "active_ca_id" : "standby_ca_id");
  const std::string responder_fp =
      profile_key_fp(profile, active ? "active_record_pub" : "standby_record_pub");
  require(!responder_fp.empty() && signer_fingerprint(signer_) == responder_fp,
          "responder signer is not in the profile");

  // The command in flight: held while PENDING, and still held by a CA frozen for a replacement
  // that began while it waited; the root copies it from here into its prepare, which the CA
  // checks against the stored one.
  std::string pending_cmd_hash;
  std::string pending_received_at;
  if (ca_state == "PENDING" || ca_state == "RECONFIGURING") {
    if (const std::optional<StoredPending> pending = store_.pending()) {
      pending_cmd_hash = pending->cmd_hash;
      pending_received_at = pending->received_at;
    }
  }

  const std::vector<std::string> values = {
      profile.get("deployment_id"),
      q.get("control_id"),
      purpose,
      q.get("nonce"),
      q.get("asker_fp"),
      responder_id,
      responder_fp,
      plan.role,
      profile.hash(),
      std::to_string(state->head_seq),
      state->head_hash,
      suffix.empty() ? std::string() : suffix.front().record.get("seq"),
      suffix.empty() ? std::string() : suffix_hash(suffix),
      pending_cmd_hash,
      pending_received_at,
      manifest ? manifest->hash() : std::string(),
      attached_hash(attached)};
  DecodedObject object = decode(encode("ctla1", values));
  // A nonce is armed by the first answer to its query only: a query delivered again, later or
  // after a restart, must not make a control object held back since then acceptable, nor take
  // a place in the set from a nonce the root is about to use.
  if (plan.nonces && !store_.record_answered_nonce(purpose, q.get("nonce"), &tx)) {
    refuse("query nonce was already answered");
  }
  Bytes sig = signer_.sign(object.canonical());
  if (plan.nonces) {
    tx.commit();
    plan.nonces->add(q.get("nonce"));
  }
  return QueryAnswer(std::move(object), std::move(sig), std::move(suffix), std::move(attached),
                     std::move(manifest));
}

}  // namespace ca_service::chain
