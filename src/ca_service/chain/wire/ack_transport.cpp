/*
 * Carries a record from the active CA to its standby for acknowledgement, and keeps retrying a
 * command the standby has not yet acknowledged. The sending port turns record, command and
 * signatures into a JSON request, passes it to the bound link and turns the answer back into an
 * AckObject or an exception. On the standby, the handler decodes the request, asks its standby
 * port and answers with an acceptance or one of three refusal codes. The retry loop drives the
 * intake while the store says PENDING, waiting between attempts and logging a warning when the
 * wait grows long.
 */
#include "ca_service/chain/wire/ack_transport.h"

#include <algorithm>
#include <array>
#include <exception>

#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"
#include "ca_service/base/uuid.h"
#include "ca_service/chain/objects/timestamp.h"
#include "ca_service/chain/wire/wire_codec.h"

namespace ca_service::chain {
namespace {

const std::shared_ptr<spdlog::logger>& ack_transport_log() {
  static const auto log = get_logger("ca_service.chain.wire.ack");
  return log;
}

// Both directions use this list: the handler lets no other refusal code out, and the sending port
// treats no other code as a refusal.
constexpr std::array<std::string_view, 3> REFUSAL_CODES = {"conflict", "behind",
                                                           "not_accepting"};

bool is_refusal_code(std::string_view status) {
  return std::find(REFUSAL_CODES.begin(), REFUSAL_CODES.end(), status) != REFUSAL_CODES.end();
}

Json ack_response(const std::string& request_id, std::string_view status) {
  Json response = Json::object();
  response["type"] = std::string(ACK_RESPONSE);
  response["request_id"] = request_id;
  response["status"] = std::string(status);
  return response;
}

// A version-4 UUID as 32 lowercase hex digits.
std::string ack_request_id() {
  // The usual text form has 36 characters, four of them hyphens, so 32 remain.
  std::string id = random_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace

Json PermAckHandler::handle(const Json& request) const {
  // Taken before the checks, so that refusals carry the id as well and the sender can match them
  // to its request.
  const std::string request_id = wire_request_id(request);
  if (standby_ == nullptr || !request.is_object()) return ack_response(request_id, "not_accepting");
  try {
    // An absent member is passed on as a JSON null. If decoding any part throws, the general
    // handler below answers not_accepting.
    const Bytes record_bytes = wire_bytes(request.value("record", Json()));
    const Bytes record_sig = wire_bytes(request.value("record_sig", Json()));
    const Bytes command = wire_bytes(request.value("command", Json()));
    const Signatures sigs = wire_signatures(request.value("signatures", Json()));
    const DecodedObject record = decode(record_bytes);
    const AckObject ack = standby_->ack(record, record_sig, command, sigs);
    Json response = ack_response(request_id, "accepted");
    response["canonical"] = wire_text(ack.canonical());
    response["sig"] = wire_text(ack.sig());
    // Present when the standby hands back a record it has stored; the two extra members are left
    // out otherwise.
    if (const std::optional<SignedRecord>& stored = ack.stored_record()) {
      response["record"] = wire_text(stored->record.canonical());
      response["record_sig"] = wire_text(stored->sig);
    }
    return response;
  } catch (const StandbyRefusal& refusal) {
    // Only the three documented codes reach the wire.
    return ack_response(request_id,
                        is_refusal_code(refusal.code()) ? refusal.code() : "not_accepting");
  } catch (const std::exception& e) {
    // The cause is logged here only; the peer sees a bare not_accepting.
    ack_transport_log()->warn("standby ACK request refused: {}", e.what());
    return ack_response(request_id, "not_accepting");
  }
}

// Binding a null pointer disconnects the port: later ack calls throw PermLinkError until a link is
// bound again.
void WsStandbyPort::bind(std::shared_ptr<PermLink> link) {
  const std::lock_guard guard(mutex_);
  link_ = std::move(link);
}

std::shared_ptr<PermLink> WsStandbyPort::link() const {
  // The pointer is copied under the lock and used outside it. A request in progress keeps its link
  // alive even if bind replaces it, and bind never waits for an answer.
  const std::lock_guard guard(mutex_);
  return link_;
}

AckObject WsStandbyPort::ack(const DecodedObject& record, ByteView record_sig,
                                     ByteView command_canonical,
                                     const Signatures& command_sigs) {
  const std::string request_id = ack_request_id();
  Json request = Json::object();
  request["type"] = std::string(ACK_REQUEST);
  request["request_id"] = request_id;
  request["record"] = wire_text(record.canonical());
  request["record_sig"] = wire_text(record_sig);
  request["command"] = wire_text(command_canonical);
  request["signatures"] = wire_signature_map(command_sigs);

  const std::shared_ptr<PermLink> bound = link();
  if (!bound) throw PermLinkError("permission ACK transport is not connected");
  const Json response = bound->request_ack(request, std::chrono::duration<double>(timeout_));

  // The answer must have the expected type and repeat this request's id, so a late answer to an
  // earlier request is not taken for this one.
  if (!text_member_is(response, "type", ACK_RESPONSE) ||
      !text_member_is(response, "request_id", request_id)) {
    throw PermLinkError("permission ACK response is not correlated");
  }
  const Json status = response.value("status", Json());
  if (text_member_is(response, "status", "accepted")) {
    // Decoded only: the intake verifies the ACK against the record and the profile, and a
    // genesis verifies a stored record before it takes it over.
    DecodedObject object = decode(wire_bytes(response.value("canonical", Json())));
    std::optional<SignedRecord> stored;
    if (response.contains("record")) {
      stored = SignedRecord{decode(wire_bytes(response.at("record"))),
                            wire_bytes(response.value("record_sig", Json()))};
    }
    return AckObject(std::move(object), wire_bytes(response.value("sig", Json())),
                     std::move(stored));
  }
  // A known code becomes a StandbyRefusal, meaning the standby answered and declined. Any other
  // status, including one that is not a string, ends as a PermLinkError.
  if (status.is_string() && is_refusal_code(status.get_ref<const std::string&>())) {
    throw StandbyRefusal(status.get<std::string>());
  }
  throw PermLinkError("permission ACK status " + quote_json(status));
}

PendingRetryLoop::PendingRetryLoop(PermIntake& intake, PermStore& store,
                                   Sleeper sleeper, ClockFn clock, Timing timing)
    : intake_(intake),
      store_(store),
      clock_(std::move(clock)),
      timing_(timing),
      loop_("perm-retry", std::move(sleeper)) {}

void PendingRetryLoop::start() { loop_.start([this] { run(); }); }

bool PendingRetryLoop::running() const { return loop_.running(); }

void PendingRetryLoop::wait_idle() { loop_.wait_idle(); }

// A retry is due only for a store that has a state, is PENDING and has no restart lock.
bool PendingRetryLoop::attempt_due() const {
  const std::optional<StoreState> state = store_.state();
  return state && state->ca_state == PENDING && !state->restart_lock;
}

void PendingRetryLoop::run() {
  double delay = FIRST_DELAY_SECONDS;
  try {
    // The state is read again after each attempt, so a command that went through ends the loop
    // without a warning or a wait. The first retry comes at once; delays apply only between
    // attempts.
    while (attempt_due()) {
      intake_.retry_pending();
      const std::optional<StoreState> after = store_.state();
      if (!after || after->ca_state != PENDING) break;
      warn_if_due();
      if (!loop_.wait(std::chrono::duration<double>(delay))) break;
      delay = next_delay(delay, timing_.max_delay);
    }
  } catch (const std::exception& e) {
    // Exceptions stop here and do not leave the loop's task. Retrying then ends until start() is
    // called again.
    ack_transport_log()->error("pending command retry stopped: {}", e.what());
  } catch (...) {
    ack_transport_log()->error("pending command retry stopped: unknown error");
  }
}

void PendingRetryLoop::warn_if_due() {
  const std::optional<StoredPending> pending = store_.pending();
  if (!pending) return;
  std::int64_t received = 0;
  try {
    received = timestamp_seconds(pending->received_at);
  } catch (const std::exception&) {
    // A time that cannot be parsed only costs the warning; the retries go on.
    return;
  }
  const SystemTime now = clock_();
  const double since = static_cast<double>(unix_seconds(now) - received);
  if (since < timing_.warn_after) return;
  // Limits how often the warning repeats. With an interval of 300 and a warning at second 1000, an
  // attempt at 1200 stays silent and one at 1300 warns again.
  if (last_warning_ &&
      std::chrono::duration<double>(now - *last_warning_).count() < timing_.warn_interval) {
    return;
  }
  last_warning_ = now;
  ack_transport_log()->warn(
      "permission command {} has been pending for at least {}s; the standby has not ACKed it "
      "(no automatic cancel)",
      pending->cmd_id, static_cast<std::int64_t>(since));
}

}  // namespace ca_service::chain
