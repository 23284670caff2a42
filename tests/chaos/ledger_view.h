#pragma once

// What a CA's audit ledger says about the sign requests it handled, read from outside the
// running process through a read-only SQLite connection (the CA keeps writing while we read;
// the write-ahead journal gives every statement a consistent view).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ca_service::testing::chaos {

struct LedgerView {
  // resource_id of every CREATE "session" entry (one per issued certificate), in sequence order.
  std::vector<std::string> created;
  // request_id -> "reserved" or "issued": every sign attempt that got past the signing gate.
  std::map<std::string, std::string> requests;
};

// Reads the ledger at `path`; an absent file reads as an empty ledger. Throws
// std::runtime_error with SQLite's message when the file cannot be read (busy beyond 5 s
// included); the file is never written.
LedgerView read_ledger(const std::filesystem::path& path);

}  // namespace ca_service::testing::chaos
