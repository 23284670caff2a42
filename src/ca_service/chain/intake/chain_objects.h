#pragma once

// The objects the active CA signs for a command: the chain record (`permrec1`) that carries it,
// the receipt (`permrcpt1`) that proves it committed, and the refusal (`permref1`) that says
// why it did not. Each is built from the signing CA's identity and the command's own values
// only, so a record rebuilt from the same inputs is the same bytes and the same hash. The
// builders sign nothing and read no clock; pure and thread-safe.

#include <string>
#include <string_view>

#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace ca_service::chain {

// Who signs, and under which pair: the active CA's id, its record-key fingerprint and the pair
// it serves.
struct SignerIdentity {
  std::string deployment_id;
  std::string pair_generation;
  std::string epoch;
  std::string ca_id;
  std::string ca_record_fp;
};

// The identity the store holds for this CA.
SignerIdentity identity_of(const StoreState& state);

// The record of `command` on top of `head`, leading to the table `next`, taken in at
// `received_at`. Throws FormatError when a value breaks the canonical rules (a
// malformed received_at, a head at the top of the 64-bit range).
DecodedObject build_record(const SignerIdentity& signer, const Head& head,
                                      const Command& command,
                                      const Table& next, std::string_view received_at);

// The receipt of the committed `record` (reissued = 0: issued by the CA that committed it).
DecodedObject build_receipt(const SignerIdentity& signer,
                                       const DecodedObject& record);

// The refusal `code` (a permchain refusal code) of the command `cmd_id` / `cmd_hash`, refused
// at `refused_at`. An input that is no command has the empty cmd_id and the SHA-256 of its raw
// bytes as cmd_hash.
DecodedObject build_refusal(const SignerIdentity& signer, std::string_view cmd_id,
                                       std::string_view cmd_hash, std::string_view code,
                                       std::string_view refused_at);

}  // namespace ca_service::chain
