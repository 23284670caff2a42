// Activation: the failover that turns the standby into the active CA of a profile one epoch
// higher that names no standby. Runs on the standby under the intake lock.

#include <string>
#include <vector>

#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/control/control_intake_internal.h"
#include "ca_service/chain/control/control_objects.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"

namespace ca_service::chain {

using namespace control_detail;

namespace {

// The profile fields that name the standby; an activated profile leaves every one empty.
constexpr std::string_view STANDBY_FIELDS[] = {"standby_ca_id", "standby_record_pub",
                                               "standby_ssh_fp"};

}  // namespace

// The checks run from authentication through replay, state, profile, epoch, identity and head to
// the nonce, and the first that fails picks the rejection code. Replay comes before the state
// check so that a resent activation still gets its stored answer after the CA has left STANDBY.
ControlResult ControlIntake::activate(ByteView canonical, const Signatures& signatures) {
  const std::lock_guard guard(lock_);
  return run_guarded("activation", [&]() -> ControlResult {
    const std::optional<Authenticated> auth = authenticate(canonical, signatures, "activate");
    if (!auth) return ControlResult::not_accepting();
    if (std::optional<ControlResult> stored = replay_stored(*auth, true)) return *stored;

    const StoreState& state = auth->state;
    const DecodedObject& profile = auth->profile;
    // The signer's key must match both the standby key of the profile and the key recorded in the
    // store, and no command may be waiting.
    if (state.ca_state != "STANDBY" ||
        own_record_fp_ != profile_key_fp(profile, "standby_record_pub") ||
        own_record_fp_ != state.ca_record_fp || store_.waiting_pending()) {
      return reject(*auth, "wrong_state");
    }
    const DecodedObject next = profile_from_ctl1(auth->ctl1, profile.get("deployment_id"));
    if (next.get("pair_generation") != profile.get("pair_generation") ||
        auth->get("prev_profile_hash") != profile.hash()) {
      return reject(*auth, "wrong_profile");
    }
    // With a stored epoch of 4, the object must carry expected_epoch 4 and epoch 5. A stored epoch
    // that successor cannot parse gives an absent value, which equals nothing and is rejected too.
    if (auth->get("expected_epoch") != profile.get("epoch") ||
        successor(profile.get("epoch")) != next.get("epoch")) {
      return reject(*auth, "wrong_epoch");
    }
    bool standby_named = false;
    for (const std::string_view field : STANDBY_FIELDS) standby_named |= !next.get(field).empty();
    // The old standby must move into the active place with all three identity fields unchanged, so
    // an activation cannot bring in another key.
    if (next.get("active_ca_id") != profile.get("standby_ca_id") ||
        next.get("active_record_pub") != profile.get("standby_record_pub") ||
        next.get("active_ssh_fp") != profile.get("standby_ssh_fp") || standby_named) {
      return reject(*auth, "identity_mismatch");
    }
    if (auth->get("seq") != std::to_string(state.head_seq) ||
        auth->get("hash") != state.head_hash) {
      return reject(*auth, "head_moved");
    }
    const std::string& nonce = auth->get("nonce");
    // The log is asked first, so that a nonce already spent is told apart from one this process
    // has not answered.
    if (nonce_in_log(nonce)) return reject(*auth, "nonce_used");
    if (!floor_nonces_ || !floor_nonces_->answered(nonce)) return reject(*auth, "nonce_unknown");

    // Signed before the commit, because the store takes the reply together with the ctl1 and
    // replay_stored later returns it. It names the hash of the new profile, but the head as it was
    // before the commit.
    ControlResult answer = reply(*auth, ControlResult::STORED, "", next.hash());
    try {
      store_.commit_activation(auth->ctl1, auth->sig, *answer.object(), *answer.sig());
    } catch (const std::exception& e) {
      logger()->error("activation commit refused after all checks: {}", e.what());
      return ControlResult::not_accepting();
    }
    // Forgotten only after the commit succeeded; after a failed commit the same activation can be
    // sent again.
    floor_nonces_->forget(nonce);
    logger()->info("activated: this CA is now the active CA of epoch {}", next.get("epoch"));
    return answer;
  });
}

}  // namespace ca_service::chain
