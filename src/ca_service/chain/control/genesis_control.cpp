#include "ca_service/chain/control/genesis_control.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ca_service/base/logging.h"
#include "ca_service/chain/control/control_intake_internal.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/store/perm_store.h"

namespace ca_service::chain {
namespace {

using control_detail::is_refusal;
using control_detail::message_of;

std::shared_ptr<spdlog::logger> genesis_control_log() {
  static const auto log = get_logger("ca_service.chain.control.genesis");
  return log;
}

// Logs a refusal at warning level and any other failure at error level, both as
// "<prefix>: <message>"; a refusal logged at error level would page an operator for a bad
// message from outside.
void log_failure(const std::exception_ptr& error, std::string_view prefix,
                 std::string_view error_prefix) {
  const std::string message = message_of(error);
  if (is_refusal(error)) {
    genesis_control_log()->warn("{}: {}", prefix, message);
  } else {
    genesis_control_log()->error("{}: {}", error_prefix, message);
  }
}

// What the preliminary checks establish.
struct Offered {
  std::optional<StoreState> state;
  DecodedObject ctl1;
  Bytes root_sig;
  GenesisParts parts;
  std::string received_at;
};

// The PREPARED guard, decoding, the signature map, root and profile; absent for every
// "not_accepting".
std::optional<Offered> preliminary(const ControlEnv& env, ByteView canonical,
                                   const Signatures& signatures) {
  try {
    std::optional<StoreState> state = env.store.state();
    // A new CA in PREPARED signs nothing but its own ctlready1.
    if (state && state->ca_state == "PREPARED") return std::nullopt;
    DecodedObject ctl1 = decode(canonical);
    const auto sig = signatures.find("sig");
    if (sig == signatures.end()) return std::nullopt;
    std::string received_at = env.clock();
    GenesisParts parts = build_genesis_parts(ctl1, sig->second, received_at, env.expected_root_fp);
    // Only the active CA that the genesis names takes it; any other CA stays silent.
    if (signer_fingerprint(env.signer) != parts.active_record_fp) return std::nullopt;
    return Offered{std::move(state), std::move(ctl1), sig->second, std::move(parts),
                   std::move(received_at)};
  } catch (...) {
    log_failure(std::current_exception(), "genesis not accepted", "genesis not accepted");
    return std::nullopt;
  }
}

ControlResult signed_rejection(const ControlEnv& env, const StoreState& state,
                               const DecodedObject& ctl1, std::string_view code) {
  const std::vector<std::string> values = {
      state.deployment_id, ctl1.get("control_id"), "genesis",          ctl1.hash(), "",
      "rejected",          std::string(code),      state.ca_id,        state.ca_record_fp,
      state.profile_hash,  std::to_string(state.head_seq), state.head_hash};
  DecodedObject reply = decode(encode("ctlr1", values));
  Bytes sig = env.signer.sign(reply.canonical());
  return ControlResult::rejected(std::move(reply), std::move(sig));
}

// A store that already holds a genesis: the stored reply for the same genesis, a signed
// rejection for any other.
ControlResult answer_stored_genesis(const ControlEnv& env, const Offered& offered) {
  std::optional<StoredCommand> stored;
  try {
    stored = env.store.command(1);
  } catch (const std::exception& e) {
    genesis_control_log()->error("stored genesis cannot be read: {}", e.what());
    return ControlResult::not_accepting();
  }
  try {
    const std::string& control_id = offered.ctl1.get("control_id");
    if (stored->object.tag() != "ctl1" || stored->get("control_id") != control_id) {
      return signed_rejection(env, *offered.state, offered.ctl1, "wrong_state");
    }
    if (stored->canonical() != offered.ctl1.canonical()) {
      return signed_rejection(env, *offered.state, offered.ctl1, "already_closed");
    }
    std::optional<SignedObject> reply = env.store.control_reply(control_id);
    if (!reply) {
      genesis_control_log()->error("stored genesis has no ctlr1");
      return ControlResult::not_accepting();
    }
    return ControlResult::stored(std::move(reply->object), std::move(reply->sig));
  } catch (const std::exception& e) {
    genesis_control_log()->error("genesis answer failed: {}", e.what());
    return ControlResult::not_accepting();
  }
}

ControlResult store_new_genesis(const ControlEnv& env, const Offered& offered) {
  try {
    const GenesisResult built = build_genesis(offered.ctl1, offered.root_sig, env.signer,
                                              offered.received_at, env.expected_root_fp);
    const AckObject ack = env.standby.ack(built.record, built.record_sig,
                                          offered.ctl1.canonical(),
                                          Signatures{{"sig", offered.root_sig}});
    // A standby that stored this genesis from an earlier attempt answers with that record.
    const GenesisResult result = acked_genesis(built, ack, env.expected_root_fp);
    auto [reply, sig] = detail::commit_active_genesis(env.store, result, env.signer, ack);
    return ControlResult::stored(std::move(reply), std::move(sig));
  } catch (...) {
    log_failure(std::current_exception(), "genesis not stored", "genesis failed before commit");
    return ControlResult::not_accepting();
  }
}

}  // namespace

ControlResult control_genesis(const ControlEnv& env, ByteView canonical,
                              const Signatures& signatures) {
  const std::lock_guard guard(env.lock);
  const std::optional<Offered> offered = preliminary(env, canonical, signatures);
  if (!offered) return ControlResult::not_accepting();
  if (offered->state) return answer_stored_genesis(env, *offered);
  return store_new_genesis(env, *offered);
}

}  // namespace ca_service::chain
