#pragma once

// The at-most-once rules, held against the ledgers of every CA of a deployment and the
// certificates the driver was answered with. Which CA may sign when is signing_times.h.

#include <map>
#include <string>
#include <vector>

#include "chaos/ledger_view.h"

namespace ca_service::testing::chaos {

// A certificate one CA answered for one request id.
struct IssuedAnswer {
  std::string ca_id;
  std::string request_id;
};

// ca_id -> that CA's ledger.
using Ledgers = std::map<std::string, LedgerView>;

// One text per broken rule; empty when all hold:
//   - no request id has a certificate entry in one CA's ledger more than once;
//   - every certificate answered is recorded as issued in the ledger of the CA that answered;
//   - no CA answered a request id with a certificate twice.
// Each CA keeps its own ledger, so the rules hold per CA: a request id that two CAs signed is a
// fault only when both signed at a time when only one of them may (signing_times.h).
std::vector<std::string> check_signatures(const Ledgers& ledgers,
                                          const std::vector<IssuedAnswer>& answered);

}  // namespace ca_service::testing::chaos
