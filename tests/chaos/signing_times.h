#pragma once

// "At no moment do two CAs of a deployment both sign", held against the ledgers: the chain's
// profile history says which CA each profile made the active one and which control object made
// it current; the driver knows when the root sent each control object. A CA may sign from the
// moment the root sent the object that made it active until the moment the root sent the one
// that made another CA active. Both bounds are taken on the root's side, before the object
// left the root tool, so an implementation that keeps the rule is never reported: the CA that
// hands over is gone (or refuses) before the root sends the object, and the CA that takes over
// stores it only after it was sent. A certificate, or a claim of a request id (which only a
// signing gate that let the request through makes), dated outside every interval of its CA is
// a violation.
//
// The CAs and the driver run on one machine, so their system clocks are one clock.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chaos/sign_checks.h"

namespace ca_service::testing::chaos {

using SystemTime = std::chrono::system_clock::time_point;

// One profile of the chain's history, as far as signing goes.
struct ProfileStep {
  std::string pair_generation, epoch;  // decimal texts
  std::string active_ca_id;
  std::string ctl1_hash;   // the control object that made the profile current
  std::string control_id;  // that object's control_id; empty when the store lacks the object
};

// The history of the permission store at `store`, oldest first (by generation, then epoch).
// Throws core::SqliteError when the file cannot be read (busy included), FormatError when a
// stored profile does not decode.
std::vector<ProfileStep> read_profile_history(const std::filesystem::path& store);

// When the root first sent each control object, by control_id.
using SentTimes = std::map<std::string, SystemTime>;

// A stretch of time in which `ca_id` is the deployment's active CA; open-ended when `until` is
// absent.
struct ActiveInterval {
  std::string ca_id;
  SystemTime from;
  std::optional<SystemTime> until;
};

struct ActiveIntervals {
  std::vector<ActiveInterval> intervals;
  // One text per profile whose control object the root never sent (such a profile bounds
  // nothing, so the certificates around it are judged by the others).
  std::vector<std::string> problems;
};

ActiveIntervals active_intervals(const std::vector<ProfileStep>& history, const SentTimes& sent);

// One text per certificate or claim dated outside every interval of the CA that made it (a CA
// without an interval has none); a time the ledger wrote in a form it never writes is reported
// too.
std::vector<std::string> check_signing_times(const std::vector<ActiveInterval>& intervals,
                                             const Ledgers& ledgers);

}  // namespace ca_service::testing::chaos
