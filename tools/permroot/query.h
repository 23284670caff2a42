#pragma once

// The query step: a root-signed control query to one CA, and the answer that other steps take
// their nonce, head and profile hash from.

#include <optional>
#include <string>

#include "permroot.h"

namespace ca_service::permroot {

struct QueryOptions {
  std::string purpose;
  std::string lookup_id;
};

// What the root states about its own view of the chain in a query other than "head". The CA
// does not check a root's statement (it answers from its own store), but the query format
// requires one; without better knowledge the root states the first generation and epoch and no
// head of its own.
struct AskerView {
  std::string generation = "1";
  std::string epoch = "1";
  std::string seq = "0";
  std::string hash = std::string(64, '0');
};
// What the root states, as the command line sets it.
extern AskerView g_asker;

struct QueryOutcome {
  std::string status;
  std::string nonce;
  std::optional<chain::DecodedObject> answer;  // the ctla1 when answered
};

// Asks `to` the query `q` through `relay`; the status and, when answered, the ctla1. ValueError
// when the answer is not a ctla1 that names this query's nonce and purpose.
QueryOutcome run_query(const Root& root, const std::string& deployment, const RelayClient& relay,
                       const std::string& to, const QueryOptions& q);

// The query step: prints the status, the nonce and the answer's fields.
int cmd_query(const Root& root, const std::string& deployment, const RelayClient& relay,
              const std::string& to, const QueryOptions& q, bool json);

}  // namespace ca_service::permroot
