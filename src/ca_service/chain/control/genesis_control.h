#pragma once

// The genesis operation of the control channel: the network entry through which the root
// starts the chain on the active CA. Every answer is a ControlResult:
//
//   "stored"        the genesis is committed (or was: a resent genesis gets the reply stored
//                   the first time, byte for byte)
//   "rejected"      signed; only a store that already holds a genesis gives one, and only for a
//                   genesis that proved to be signed by the pinned root: "already_closed" for
//                   changed bytes under the stored control id, "wrong_state" for another one
//   "not_accepting" unsigned, for everything else; the reason goes only to the log

#include <functional>
#include <mutex>
#include <string>

#include "ca_service/base/bytes.h"
#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/intake/intake_lock.h"
#include "ca_service/chain/control/control_result.h"
#include "ca_service/chain/objects/record_signer.h"

namespace ca_service::chain {

class PermStore;

// What a control operation works with. Every reference must outlive the calls that use it.
struct ControlEnv {
  PermStore& store;
  const RecordSigner& signer;
  StandbyPort& standby;
  // The current time as a chain timestamp ("YYYY-MM-DDTHH:MM:SSZ").
  std::function<std::string()> clock;
  // The root a genesis must be signed by: the configured pin while the store is empty.
  std::string expected_root_fp;
  // The process's intake lock, shared with the command intake and the signing gate.
  IntakeLock& lock;
};

// Runs the genesis `ctl1` given as canonical bytes with its named signatures (the root's under
// "sig"). Holds `env.lock` from the first read through the commit, the standby's ACK included,
// so two genesis messages can never both find the store empty. Never throws for a bad or
// unusable genesis, nor for a failing store or standby: those answer "not_accepting" and are
// logged.
ControlResult control_genesis(const ControlEnv& env, ByteView canonical,
                              const Signatures& signatures);

}  // namespace ca_service::chain
