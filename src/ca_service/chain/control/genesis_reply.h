#pragma once

// The signed answer to a stored genesis: the `ctlr1` whose result is "stored". The active CA
// signs exactly these bytes, and the store rebuilds them to check a genesis commit, so both must
// come from this one function.

#include <string_view>

#include "ca_service/base/bytes.h"

namespace ca_service::chain {

// Canonical `ctlr1` bytes: deployment_id, control_id, kind "genesis", object_hash = ctl1_hash,
// nonce "", result "stored", code "", responder_ca_id = ca_id, responder_record_fp =
// ca_record_fp, profile_hash, seq, hash = record_hash. Throws FormatError when a
// value breaks the canonical field rules.
Bytes genesis_reply_canonical(std::string_view deployment_id, std::string_view control_id,
                              std::string_view ctl1_hash, std::string_view profile_hash,
                              std::string_view ca_id, std::string_view ca_record_fp,
                              std::string_view seq, std::string_view record_hash);

}  // namespace ca_service::chain
