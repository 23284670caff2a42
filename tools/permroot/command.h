#pragma once

// The root's commands and its key: the command step, which signs a permv1 command and sends it,
// and keygen, which creates the root's key file.

#include <optional>
#include <string>
#include <vector>

#include "permroot.h"

namespace ca_service::permroot {

struct CommandOptions {
  std::string action;
  std::vector<std::string> fields;  // name=value
  std::string cmd_id;
  std::string base_seq;
  std::string base_hash;
  std::string ts;
};

// The command step: checks the action and its fields, takes the base from the CA's head unless
// given, signs the command and sends it (or, without a relay, prints the request).
int cmd_command(const Root& root, const std::string& deployment, const CommandOptions& c,
                const std::optional<RelayClient>& relay, const std::string& to, bool json);

// Creates the root's P-256 key at `path` (never overwrites) and prints its fingerprint and
// public key.
int cmd_keygen(const std::string& path, bool json);

}  // namespace ca_service::permroot
