#pragma once

// Failover and replacement: the root's activate, replace-begin, replace-prepare, replace-commit
// and replace-abort steps.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "permroot.h"

namespace ca_service::permroot {

// A control step: its kind, and the query whose answer supplies the nonce, the head and the
// profile hash (none for commit and abort, whose object does not carry a nonce).
struct ControlStep {
  std::string kind;
  std::string purpose;
};

// The steps by their command names.
extern const std::map<std::string, ControlStep> kControlSteps;

struct ControlOptions {
  std::string control_id;
  std::vector<std::string> fields;       // name=value, override what the query supplied
  std::vector<std::string> attachments;  // name=canonical_b64,sig_b64
  std::string also_to;
};

// One step: the fields from the command line, then the deployment file, then the derived
// values and the query's answer; signs the ctl1, sends it, and records in the deployment file
// what a stored step changed.
int cmd_control(const Root& root, const std::string& deployment, const ControlStep& step,
                const ControlOptions& c, const std::optional<RelayClient>& relay,
                const std::string& to, bool json, DeploymentFile* file);

}  // namespace ca_service::permroot
