#pragma once

// What a CA's audit ledger says about the sign requests it handled, read from outside the
// running process through a read-only SQLite connection (the CA keeps writing while we read;
// the write-ahead journal gives every statement a consistent view).

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ca_service::testing::chaos {

// One ledger row about a request id, with the time the CA wrote on it (see ledger_time).
struct LedgerMark {
  std::string request_id;
  std::string at;
};

struct LedgerView {
  // Every CREATE "session" entry (one per issued certificate) with its ca_timestamp, in
  // sequence order.
  std::vector<LedgerMark> created;
  // request_id -> its claim, "reserved" or "issued", with the claim's created_at: every sign
  // attempt that got past the signing gate.
  struct Claim {
    std::string state;
    std::string at;
  };
  std::map<std::string, Claim> requests;
};

// Reads the ledger at `path`; an absent file reads as an empty ledger. Throws
// std::runtime_error with SQLite's message when the file cannot be read (busy beyond 5 s
// included); the file is never written.
LedgerView read_ledger(const std::filesystem::path& path);

// A time as the ledger writes it: the CA's ca_timestamp ("...+00:00", microseconds) or SQLite's
// default ("...Z", milliseconds). Throws ValueError for any other text.
std::chrono::system_clock::time_point ledger_time(std::string_view text);

}  // namespace ca_service::testing::chaos
