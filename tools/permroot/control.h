#pragma once

// Control objects: building the root's ctl1, sending it to a CA (and to the new CA of a
// replacement), and the genesis, the first control object of a deployment.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ca_service/base/bytes.h"
#include "permroot.h"

namespace ca_service::permroot {

// A ctl1 of `kind` with the common fields first, then each field of the kind from `fields`
// (the empty text where absent).
chain::DecodedObject make_ctl1(const Root& root, const std::string& deployment,
                               const std::string& control_id, const std::string& kind,
                               const std::string& prev_profile_hash,
                               const std::map<std::string, std::string>& fields);

// Attachments by name ("ready", "cack"): the base64 canonical bytes and signature of a CA's
// object, as another CA's control reply printed them.
using Attachments = std::map<std::string, std::pair<std::string, std::string>>;

// A CA's reply to a control object: its status and the signed object it carried.
struct ControlReply {
  std::string status;
  std::optional<chain::DecodedObject> object;
  std::string canonical_b64;
  std::string sig_b64;
};

struct ControlSent {
  int exit = 0;
  ControlReply to;
  ControlReply also_to;
};

// Sends a signed ctl1 to `to` and, once that CA stored it, the same object to `also_to`; when
// `also_to` answers a replacement commit with its acknowledgement (ctlcack1), the object goes to
// `to` once more with that acknowledgement attached, which closes the replacement there.
// Without a relay prints the request. Prints each CA's status and reply, and `next`.
ControlSent send_control(const chain::DecodedObject& ctl1, const Bytes& sig,
                         const std::optional<RelayClient>& relay, const std::string& to,
                         bool json, Attachments attachments = {}, const std::string& also_to = "",
                         const std::string& next = "");

struct GenesisOptions {
  std::string control_id;
  std::string active_id, active_pub, active_ssh_fp;
  std::string standby_id, standby_pub, standby_ssh_fp;
};

// The genesis step; with a deployment file, records the profile the CAs derive once `to` stored
// the object. ValueError when the file already holds a deployment.
int cmd_genesis(const Root& root, const std::string& deployment, const GenesisOptions& g,
                const std::optional<RelayClient>& relay, const std::string& to, bool json,
                DeploymentFile* file);

}  // namespace ca_service::permroot
