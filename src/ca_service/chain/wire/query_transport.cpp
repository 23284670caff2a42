/*
 * Packs signed queries and their answers into JSON for the gateway link, and runs the restart
 * reconcile on top of that exchange. A query goes from WsQueryPort::request to the other CA's
 * PermQueryHandler::handle, whose encode_answer output comes back through decode_answer. Decoding
 * checks form alone, so ReconcileSupervisor::attempt passes each answer through the intake's
 * verify_challenge before reconcile may judge it. The supervisor's run repeats attempts with a
 * growing delay until the restart lock is clear or the loop is stopped.
 */
#include "ca_service/chain/wire/query_transport.h"

#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/chain/intake/reconcile.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::chain {
namespace {


// Created on first use; initialisation of a function-local static is thread-safe, so handler
// threads and the reconcile thread can share it.
const std::shared_ptr<spdlog::logger>& query_transport_log() {
  static const auto log = get_logger("ca_service.chain.wire.query");
  return log;
}

// One pack: base64 of the compact JSON {"canonical", "sig"[, "sigs"]}.
std::string pack(ByteView canonical, ByteView sig, const Signatures* sigs = nullptr) {
  Json object = Json::object();
  object["canonical"] = wire_text(canonical);
  object["sig"] = wire_text(sig);
  // A null pointer leaves the key out, as for records and ACKs. command_pack always passes its
  // map, so a command pack has the key even when the map is empty.
  if (sigs != nullptr) object["sigs"] = wire_signature_map(*sigs);
  return wire_text(as_bytes(dump_compact(object)));
}

// The map travels whole, so "sig" merely repeats one of its entries. read_entry rebuilds the
// command from the map and drops the separate "sig".
std::string command_pack(const StoredCommand& command) {
  const auto named = command.signatures.find("sig");
  const Bytes sig = named == command.signatures.end() ? Bytes() : named->second;
  return pack(command.canonical(), sig, &command.signatures);
}

// The decoded form of one pack. An empty sigs stands both for a pack without the key and for one
// with an empty map.
struct Pack {
  Bytes canonical;
  Bytes sig;
  Signatures sigs;
};

// Base64 text that must decode: the empty text is empty bytes, anything else that yields
// nothing did not decode.
std::optional<Bytes> exact_bytes(const Json& value) {
  // Separates "absent or malformed" (nullopt) from "present but empty" (empty bytes). The
  // distinction matters for a command with no signature named sig: its "" must be accepted, while
  // a missing member, read as null, must be refused.
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  Bytes bytes = base64_decode_transport(text);
  if (bytes.empty() && !text.empty()) return std::nullopt;
  return bytes;
}

// Undoes pack in two layers: the outer base64 yields JSON text, and the members of that JSON are
// base64 again.
Pack read_pack(const Json& value) {
  if (!value.is_string()) throw ValueError("suffix bundle is not base64 text");
  const std::optional<Bytes> text = exact_bytes(value);
  if (!text) throw ValueError("invalid suffix bundle");
  Json object;
  try {
    object = parse_json(to_string(*text));
  } catch (const ValueError&) {
    // Replaces the parser's own message with the fixed one. The stay-closed log writes once per
    // distinct reason, so varying parser texts would each count as a new reason.
    throw ValueError("invalid suffix bundle");
  }
  if (!object.is_object()) throw ValueError("invalid suffix bundle");
  // A missing key becomes null here, which exact_bytes turns into nullopt, so both members must be
  // present although either may be empty.
  const std::optional<Bytes> canonical = exact_bytes(object.value("canonical", Json()));
  const std::optional<Bytes> sig = exact_bytes(object.value("sig", Json()));
  if (!canonical || !sig) throw ValueError("invalid suffix bundle");
  Pack out{*canonical, *sig, {}};
  if (object.contains("sigs")) {
    const Json& sigs = object.at("sigs");
    if (!sigs.is_object()) throw ValueError("invalid suffix bundle");
    for (const auto& [name, entry] : sigs.items()) {
      const std::optional<Bytes> bytes = exact_bytes(entry);
      if (!bytes) throw ValueError("invalid suffix bundle");
      out.sigs.insert_or_assign(name, *bytes);
    }
  }
  return out;
}

// Reads a decimal field strictly: "12" gives 12, while an empty text, "12x" or a number beyond 64
// bits throws.
std::int64_t seq_of(const DecodedObject& object, std::string_view field) {
  const std::string& text = object.get(field);
  std::int64_t seq = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seq);
  // from_chars stops at the first character it cannot use without reporting an error, so the end
  // pointer must be compared too; for "12x" it would otherwise return 12.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw ValueError("invalid suffix bundle");
  }
  return seq;
}

// Turns one [record, command, ACK] triple into store types. The command takes the record's seq,
// while the ACK keeps the number from its own new_seq, so a difference between the two stays
// visible after decoding.
SuffixEntry read_entry(const Json& triple) {
  if (!triple.is_array() || triple.size() != 3) {
    throw QueryError("bad_answer", "invalid suffix triple");
  }
  Pack record = read_pack(triple[0]);
  Pack command = read_pack(triple[1]);
  Pack ack = read_pack(triple[2]);
  DecodedObject record_object = decode(record.canonical);
  DecodedObject command_object = decode(command.canonical);
  DecodedObject ack_object = decode(ack.canonical);
  // Both numbers must be read before the return statement moves the objects they come from.
  const std::int64_t seq = seq_of(record_object, "seq");
  const std::int64_t ack_seq = seq_of(ack_object, "new_seq");
  return SuffixEntry{
      StoredRecord{seq, std::move(record_object), std::move(record.sig)},
      StoredCommand{seq, std::move(command_object), std::move(command.sigs)},
      StoredAck{ack_seq, std::move(ack_object), std::move(ack.sig)}};
}

}  // namespace

PermQueryHandler::PermQueryHandler(PermStore& store, const RecordSigner& signer,
                                   std::shared_ptr<FloorNonces> floor_nonces,
                                   std::shared_ptr<FloorNonces> begin_nonces,
                                   std::shared_ptr<FloorNonces> prepare_nonces,
                                   MonotonicClock clock)
    : responder(store, signer, std::move(clock), std::move(floor_nonces), std::move(begin_nonces),
                std::move(prepare_nonces)) {}

Json PermQueryHandler::handle(const Json& request) {
  try {
    // Thrown inside the try on purpose: each refusal then takes the same path through the catch,
    // with one log line and one closed reply.
    if (!request.is_object()) throw QueryError("not_accepting", "query request is not an object");
    const Bytes canonical = wire_bytes(request.value("canonical", Json()));
    Bytes sig = wire_bytes(request.value("sig", Json()));
    if (canonical.empty() || sig.empty()) throw QueryError("not_accepting", "missing query bytes");
    const Query query(decode(canonical), std::move(sig));
    const QueryAnswer answer = responder.answer(query);
    Json response = Json::object();
    response["type"] = std::string(QUERY_RESPONSE);
    response["request_id"] = wire_request_id(request);
    response["status"] = "answered";
    const Json fields = encode_answer(answer);
    // The encoded fields are canonical, sig, suffix, attached and manifest, so this copy cannot
    // overwrite the type, request_id or status set above.
    for (const auto& [key, value] : fields.items()) response[key] = value;
    return response;
  } catch (const std::exception& e) {
    query_transport_log()->warn("permission query refused: {}", e.what());
    // The response under construction is local to the try block, so a failure halfway through
    // encoding leaks none of its fields into this reply.
    return closed_reply(QUERY_RESPONSE, request);
  }
}

Json encode_answer(const QueryAnswer& answer) {
  Json out = Json::object();
  out["canonical"] = wire_text(answer.canonical());
  out["sig"] = wire_text(answer.sig());
  Json suffix = Json::array();
  for (const SuffixEntry& entry : answer.suffix()) {
    // The order record, command, ACK is the format: read_entry picks the parts by position, so
    // both sides must change together.
    suffix.push_back(Json::array({pack(entry.record.canonical(), entry.record.sig),
                                  command_pack(entry.command),
                                  pack(entry.ack.canonical(), entry.ack.sig)}));
  }
  out["suffix"] = std::move(suffix);
  Json attached = Json::array();
  for (const SignedObject& object : answer.attached()) {
    attached.push_back(pack(object.object.canonical(), object.sig));
  }
  out["attached"] = std::move(attached);
  if (answer.manifest()) {
    Json manifest = Json::object();
    manifest["canonical"] = wire_text(answer.manifest()->canonical());
    out["manifest"] = std::move(manifest);
  } else {
    out["manifest"] = nullptr;
  }
  return out;
}

QueryAnswer decode_answer(const Json& response) {
  DecodedObject object = decode(wire_bytes(response.value("canonical", Json())));
  Bytes sig = wire_bytes(response.value("sig", Json()));
  std::vector<SuffixEntry> suffix;
  const Json entries = response.value("suffix", Json());
  // An absent or null suffix counts as an empty one; any other value that is not an array is
  // refused.
  if (!entries.is_null()) {
    if (!entries.is_array()) throw QueryError("bad_answer", "invalid suffix triple");
    suffix.reserve(entries.size());
    for (const Json& triple : entries) suffix.push_back(read_entry(triple));
  }
  return QueryAnswer(std::move(object), std::move(sig), std::move(suffix));
}

// Replacing the link does not disturb a request already under way, which holds its own shared
// pointer to the old one.
void WsQueryPort::bind(std::shared_ptr<PermLink> link) {
  const std::lock_guard guard(mutex_);
  link_ = std::move(link);
}

QueryAnswer WsQueryPort::request(const Query& query) {
  const std::string request_id = fresh_request_id("query-");
  Json request = Json::object();
  request["type"] = std::string(QUERY_REQUEST);
  request["request_id"] = request_id;
  request["canonical"] = wire_text(query.canonical());
  request["sig"] = wire_text(query.sig());

  std::shared_ptr<PermLink> link;
  {
    // The mutex covers only the copy. Holding it across the request would block bind for up to the
    // whole timeout, and the copy keeps the link alive if bind replaces it meanwhile.
    const std::lock_guard guard(mutex_);
    link = link_;
  }
  if (!link) throw PermLinkError("permission query transport is not bound");
  Json response;
  try {
    response = link->request_query(request, std::chrono::duration<double>(timeout_));
  } catch (const PermLinkError&) {
    throw;
  } catch (const std::exception& e) {
    throw PermLinkError(e.what());
  }
  // Correlation comes before status, so a refusal that belongs to another request is not taken as
  // the answer to this one.
  if (!text_member_is(response, "type", QUERY_RESPONSE) ||
      !text_member_is(response, "request_id", request_id)) {
    throw PermLinkError("permission query response is not correlated");
  }
  if (!text_member_is(response, "status", "answered")) {
    throw QueryError("bad_answer", "query was not answered");
  }
  return decode_answer(response);
}

ReconcileSupervisor::ReconcileSupervisor(PermIntake& intake, PermStore& store,
                                         QueryPort& port, PendingRetryLoop* retry,
                                         Sleeper sleeper, double max_delay)
    : intake_(intake),
      store_(store),
      port_(port),
      retry_(retry),
      max_delay_(max_delay),
      loop_("reconcile", std::move(sleeper)) {}

bool ReconcileSupervisor::start() {
  std::optional<StoreState> state;
  try {
    state = store_.state();
  } catch (const std::exception& e) {
    query_transport_log()->error("restart reconcile not started: {}", e.what());
    return running();
  }
  // The lock test comes first, so a clear lock starts no thread. If the loop does not start a new
  // run, the line below reports whether one is going.
  if (state && state->restart_lock && loop_.start([this] { run(); })) return true;
  return running();
}

bool ReconcileSupervisor::running() const { return loop_.running(); }

void ReconcileSupervisor::wait_idle() { loop_.wait_idle(); }

double ReconcileSupervisor::delay() const {
  const std::lock_guard guard(mutex_);
  return delay_;
}

void ReconcileSupervisor::run() {
  while (!try_attempt()) {
    // delay() returns a copy, so mutex_ is not held during the wait. The delay is raised only
    // after a full wait: 1 is waited and 2 stored, and later 16 becomes 30 because 32 exceeds the
    // cap. A stop during the wait leaves it unchanged.
    if (!loop_.wait(std::chrono::duration<double>(delay()))) break;
    const std::lock_guard guard(mutex_);
    delay_ = next_delay(delay_, max_delay_);
  }
}

// Turns each exception into false, since one escaping run would end the retries.
bool ReconcileSupervisor::try_attempt() {
  // A failed attempt never ends the run: it is logged once per distinct reason and retried.
  try {
    return attempt();
  } catch (const ValueError& e) {  // query refusals, invalid answers, format errors
    intake_.record_stay_closed(e.what());
  } catch (const ReconcileError& e) {
    intake_.record_stay_closed(e.what());
  } catch (const PermLinkError& e) {
    intake_.record_stay_closed(e.what());
  } catch (const std::exception& e) {
    intake_.record_stay_closed(std::string("unexpected: ") + e.what());
  } catch (...) {
    intake_.record_stay_closed("unexpected: unknown error");
  }
  return false;
}

bool ReconcileSupervisor::attempt() {
  const std::optional<StoreState> state = store_.state();
  // True here means there is nothing to do. This exit skips the delay reset at the end, so an
  // earlier back-off survives it.
  if (!state || !state->restart_lock) return true;
  const DecodedObject profile = store_.profile();
  QueryFields fields;
  fields.asker_pair_generation = profile.get("pair_generation");
  fields.asker_epoch = profile.get("epoch");
  // Position and hash come from the one state read above, so the challenge names a consistent
  // head, and the same values go to reconcile below.
  fields.asker_seq = std::to_string(state->head_seq);
  fields.asker_hash = state->head_hash;
  fields.from_seq = next_seq_text(static_cast<std::uint64_t>(state->head_seq));
  const Query challenge = intake_.new_challenge("restart_reconcile", fields);

  const VerifiedAnswer verified = intake_.verify_challenge(port_.request(challenge));
  const Head head{static_cast<std::uint64_t>(state->head_seq), state->head_hash};
  const ReconcileOutcome outcome = reconcile(head, store_.inflight(), verified);

  if (outcome.kind == ReconcileOutcome::CLEAR) {
    // The lock must be cleared before the retry loop starts, because a PendingRetryLoop run ends
    // as soon as it finds the restart lock set.
    intake_.clear_restart_lock_after_reconcile(verified);
    query_transport_log()->info("restart reconcile: the standby agrees; restart lock cleared");
    // Read again because the first state predates the clearing; the retry is started only for a CA
    // that is still PENDING with a command in flight.
    const std::optional<StoreState> after = store_.state();
    if (after && after->ca_state == PENDING && store_.inflight() && retry_ != nullptr) {
      retry_->start();
    }
  } else if (outcome.kind == ReconcileOutcome::APPLY_ONE) {
    // Applying comes before clearing: if it throws, the lock stays set and the next attempt starts
    // again from whatever head the store then holds.
    intake_.apply_reconcile(verified);
    intake_.clear_restart_lock_after_reconcile(verified);
    query_transport_log()->info("restart reconcile: applied the standby's record {}; restart lock cleared",
                   verified.suffix().front().record.seq);
  } else {
    intake_.record_stay_closed(outcome.reason);
    return false;
  }
  // Reached only after CLEAR or APPLY_ONE, so the next run begins with the shortest wait.
  const std::lock_guard guard(mutex_);
  delay_ = FIRST_DELAY_SECONDS;
  return true;
}

}  // namespace ca_service::chain
