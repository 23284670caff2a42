/*
 * Copies the session entries and request claims of a CA's SQLite ledger into plain strings, and
 * parses the times written there. read_ledger opens the file, runs two queries through each_row in
 * one transaction and closes the connection on return, so a LedgerView holds nothing of the
 * database. A failed open, prepare or step ends in fail, whose exception lets the unique_ptr
 * owners release statement and handle.
 */
#include "chaos/ledger_view.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "ca_service/base/errors.h"
#include "ca_service/base/time.h"

namespace ca_service::testing::chaos {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The handle is null when SQLite could not allocate it, so there is no connection to ask for a
// message.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("ledger " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Db open_read_only(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) fail(db.get(), "open " + path.string());
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

// Runs `sql` and hands each row to `row` as a function from column index to text.
template <class Row>
void each_row(sqlite3* db, const char* sql, const Row& row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, "prepare");
  const Stmt stmt(raw);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) fail(db, "read");
    const auto text = [&](int column) {
      // SQLite's pointer lasts only until the next step, so the text is copied; a NULL column
      // reads as an empty string.
      const unsigned char* value = sqlite3_column_text(stmt.get(), column);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    row(text);
  }
}

}  // namespace

LedgerView read_ledger(const std::filesystem::path& path) {
  LedgerView view;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return view;
  const Db db = open_read_only(path);
  // One read transaction, so both tables come from the same moment.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db.get(), "begin");
  // BEGIN takes no snapshot by itself; this first SELECT does, and the second query reads from the
  // same one.
  each_row(db.get(),
           "SELECT resource_id, ca_timestamp FROM ledger WHERE action = 'CREATE' AND "
           "resource_type = 'session' ORDER BY sequence",
           [&](const auto& text) { view.created.push_back({text(0), text(1)}); });
  each_row(db.get(), "SELECT request_id, state, created_at FROM issued_requests",
           [&](const auto& text) { view.requests[text(0)] = {text(1), text(2)}; });
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  return view;
}

std::chrono::system_clock::time_point ledger_time(std::string_view text) {
  // The Z is swapped for a numeric offset before parsing: "12:00:00.123Z" is passed on as
  // "12:00:00.123+00:00".
  if (text.ends_with('Z')) {
    return parse_ca_timestamp(std::string(text.substr(0, text.size() - 1)) + "+00:00");
  }
  return parse_ca_timestamp(text);
}

}  // namespace ca_service::testing::chaos
