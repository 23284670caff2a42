/*
 * Takes a root-signed control object from raw bytes to one of the operations, and holds the steps
 * those operations share. handle decodes the bytes and picks an operation by kind and, for prepare
 * and commit, by the state of this CA. Most operations then run inside run_guarded, call
 * authenticate, and pass its result to replay_stored, reply and reject, so that the whole
 * operation works on one reading of state and profile. The helpers take no lock themselves: the
 * calling operation must already hold lock_.
 */
#include "ca_service/chain/control/control_intake.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ca_service/base/errors.h"
#include "ca_service/base/logging.h"
#include "ca_service/chain/control/control_intake_internal.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/control/genesis_control.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/codec.h"

namespace ca_service::chain {


namespace control_detail {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = get_logger("ca_service.chain.control");
  return log;
}

// An exception_ptr can only be inspected by throwing it again, so the type is sorted out by the
// catch clauses. The result picks the log level in handle and run_guarded, not the answer.
bool is_refusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ValueError&) {
    return true;
  } catch (const std::out_of_range&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// "41" is passed on as 41, while "", "041", "4x", "-1" and a number beyond 64 bits all give an
// absent result. Callers compare the optional directly with a field, so an absent result counts as
// a mismatch.
std::optional<std::string> successor(std::string_view decimal) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (ec != std::errc() || end != decimal.data() + decimal.size() || decimal.empty() ||
      (decimal.size() > 1 && decimal.front() == '0')) {
    return std::nullopt;
  }
  return next_seq_text(value);
}

// The kind is tested first because get throws for a field the object does not have. The empty text
// becomes the nonce field of the reply.
std::string nonce_of(const DecodedObject& ctl1) {
  const std::optional<std::string>& kind = ctl1.kind();
  if (kind && (*kind == "activate" || *kind == "replace.begin" || *kind == "replace.prepare")) {
    return ctl1.get("nonce");
  }
  return {};
}

}  // namespace control_detail

using namespace control_detail;

ControlIntake::ControlIntake(PermStore& store, const RecordSigner& signer, StandbyPort& standby,
                             std::function<std::string()> clock, std::string expected_root_fp,
                             IntakeLock& lock, std::shared_ptr<FloorNonces> floor_nonces,
                             std::shared_ptr<FloorNonces> begin_nonces,
                             std::shared_ptr<FloorNonces> prepare_nonces, SnapshotPort* snapshots)
    : store_(store),
      signer_(signer),
      standby_(standby),
      clock_(std::move(clock)),
      expected_root_fp_(std::move(expected_root_fp)),
      lock_(lock),
      floor_nonces_(std::move(floor_nonces)),
      begin_nonces_(std::move(begin_nonces)),
      prepare_nonces_(std::move(prepare_nonces)),
      snapshots_(snapshots),
      own_record_fp_(signer_fingerprint(signer)) {}

ControlIntake::~ControlIntake() = default;

// The state read here only chooses the method. It is read before the operation takes the lock, so
// each chosen method that depends on the state reads it again under the lock.
ControlResult ControlIntake::handle(ByteView canonical, const Signatures& signatures,
                                    const ControlAttachments& attachments) {
  std::string kind;
  std::optional<StoreState> state;
  try {
    const DecodedObject object = decode(canonical);
    if (object.tag() != "ctl1" || !object.kind()) return ControlResult::not_accepting();
    kind = *object.kind();
    state = store_.state();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (is_refusal(error)) {
      logger()->debug("control object not accepted: {}", message_of(error));
    } else {
      logger()->error("control object failed: {}", message_of(error));
    }
    return ControlResult::not_accepting();
  }
  if (kind == "genesis") return genesis(canonical, signatures);
  if (kind == "activate") return activate(canonical, signatures);
  if (kind == "replace.begin") return replace_begin(canonical, signatures);
  if (kind == "replace.abort") return replace_abort(canonical, signatures);
  if (kind == "replace.prepare") {
    // The same prepare goes to both CAs. An empty store or PREPARED marks the new CA, where
    // PREPARED covers a prepare that is resent after the import; any other state marks the
    // surviving CA.
    if (!state || state->ca_state == "PREPARED") return new_ca_prepare(canonical, signatures);
    return replace_prepare(canonical, signatures);
  }
  if (kind == "replace.commit") {
    if (!state) return ControlResult::not_accepting();
    // STANDBY is included so that a commit resent after it took effect reaches new_ca_commit and
    // gets the stored acknowledgement again.
    if (state->ca_state == "PREPARED" || state->ca_state == "STANDBY") {
      return new_ca_commit(canonical, signatures);
    }
    return replace_commit(canonical, signatures, attachments);
  }
  return ControlResult::not_accepting();
}

ControlResult ControlIntake::genesis(ByteView canonical, const Signatures& signatures) {
  const ControlEnv env{store_, signer_, standby_, clock_, expected_root_fp_, lock_};
  return control_genesis(env, canonical, signatures);
}

// Turns whatever op throws into an unsigned answer, so the operations can decode and read fields
// without catching malformed input themselves. The operation name is used for the log only.
ControlResult ControlIntake::run_guarded(std::string_view operation,
                                         const std::function<ControlResult()>& op) {
  try {
    return op();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (is_refusal(error)) {
      logger()->debug("{} not accepted: {}", operation, message_of(error));
    } else {
      logger()->error("{} failed: {}", operation, message_of(error));
    }
    return ControlResult::not_accepting();
  }
}

// Returns absent for each mismatch, and the caller must then give an unsigned answer. Only a
// filled result may be passed to reply or reject, since both sign with this CA's key.
std::optional<ControlIntake::Authenticated> ControlIntake::authenticate(
    ByteView canonical, const Signatures& signatures, std::string_view kind) {
  std::optional<StoreState> state = store_.state();
  // A new CA in PREPARED signs nothing but its own ctlready1.
  if (state && state->ca_state == "PREPARED") return std::nullopt;
  DecodedObject ctl1 = decode(canonical);
  if (ctl1.tag() != "ctl1" || ctl1.kind() != kind) return std::nullopt;
  const auto sig = signatures.find("sig");
  if (sig == signatures.end()) return std::nullopt;
  DecodedObject profile = store_.profile();
  if (!state) return std::nullopt;
  const std::optional<Row> root = store_.table().root();
  // The object must name the root that the table holds, and the deployment of the stored profile;
  // an object for another deployment is not answered with a signature.
  if (!root || root->get("root_fp") != ctl1.get("root_fp")) return std::nullopt;
  if (ctl1.get("deployment_id") != profile.get("deployment_id")) return std::nullopt;
  // A result that tests true means the verification failed, so the success path is the one that
  // falls through.
  if (verify_with_identity(hex_decode(root->get("root_pubkey_hex")), ctl1.canonical(),
                                      sig->second, root->get("root_fp"))) {
    return std::nullopt;
  }
  return Authenticated{std::move(*state), std::move(profile), std::move(ctl1), sig->second};
}

// Three outcomes: absent when no ctl1 is stored under this control_id and the operation may go on,
// a rejection when the id was used for other bytes, and the stored reply when the bytes are the
// same.
std::optional<ControlResult> ControlIntake::replay_stored(const Authenticated& auth,
                                                          bool log_missing_reply) {
  const std::vector<SignedObject> stored = store_.control_objects(auth.get("control_id"));
  const SignedObject* first_ctl1 = nullptr;
  const SignedObject* first_reply = nullptr;
  for (const SignedObject& object : stored) {
    // The first object of each tag is kept. The pointers refer into stored, which must outlive
    // their use below.
    if (!first_ctl1 && object.object.tag() == "ctl1") first_ctl1 = &object;
    if (!first_reply && object.object.tag() == "ctlr1") first_reply = &object;
  }
  if (!first_ctl1) return std::nullopt;
  // Whole canonical bytes are compared, so a control_id that was reused with even one changed
  // field is closed.
  if (first_ctl1->object.canonical() != auth.ctl1.canonical()) {
    return reject(auth, "already_closed");
  }
  if (!first_reply) {
    if (log_missing_reply) logger()->error("stored activation ctl1 has no ctlr1");
    return ControlResult::not_accepting();
  }
  return ControlResult::stored(first_reply->object, first_reply->sig);
}

// Binds the answer to the request through its hash and nonce, and to the head in auth.state. That
// head is the one read at authentication, so a reply made before a commit names the head the
// checks ran on.
ControlResult ControlIntake::reply(const Authenticated& auth, std::string_view result,
                                   std::string_view code, std::string_view profile_hash) {
  DecodedObject object = make_control_reply(
      auth.profile.get("deployment_id"), auth.get("control_id"), *auth.ctl1.kind(),
      auth.ctl1.hash(), nonce_of(auth.ctl1), result, code, auth.state.ca_id,
      auth.state.ca_record_fp, profile_hash, std::to_string(auth.state.head_seq),
      auth.state.head_hash);
  Bytes sig = signer_.sign(object.canonical());
  if (result == ControlResult::REJECTED) {
    return ControlResult::rejected(std::move(object), std::move(sig));
  }
  return ControlResult::stored(std::move(object), std::move(sig));
}

// Uses the profile in auth, so a caller that has changed the profile since authentication must
// refresh auth first, as answer_with_cack does.
ControlResult ControlIntake::reject(const Authenticated& auth, std::string_view code) {
  logger()->info("control {} {} rejected: {}", *auth.ctl1.kind(), auth.get("control_id"), code);
  return reply(auth, ControlResult::REJECTED, code, auth.profile.hash());
}

// Reads all log entries until one matches, so the cost grows with the control log. This check
// still finds a used nonce when the in-memory nonce set no longer has it.
bool ControlIntake::nonce_in_log(std::string_view nonce) {
  for (const ControlLogEntry& entry : store_.entries()) {
    if (entry.kind == "nonce" && entry.object_id == nonce) return true;
  }
  return false;
}

}  // namespace ca_service::chain
