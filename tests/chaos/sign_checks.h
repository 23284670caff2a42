#pragma once

// The at-most-once and the no-signing-on-the-standby rules, held against the two CAs' ledgers
// and the certificates the driver was answered with.

#include <string>
#include <vector>

#include "chaos/ledger_view.h"

namespace ca_service::testing::chaos {

// A certificate one CA answered for one request id.
struct IssuedAnswer {
  std::string ca_id;
  std::string request_id;
};

// One text per broken rule; empty when all hold:
//   - no request id has a certificate entry in the two ledgers together more than once;
//   - the standby's ledger holds no certificate and no claim on a request id at all (its
//     signing gate is closed for its whole life in this run, and a claim is made only after the
//     gate let a request through);
//   - every certificate answered is recorded as issued in the ledger of the CA that answered;
//   - no request id was answered with a certificate twice.
std::vector<std::string> check_signatures(const LedgerView& active, const LedgerView& standby,
                                          const std::string& active_id,
                                          const std::vector<IssuedAnswer>& answered);

}  // namespace ca_service::testing::chaos
