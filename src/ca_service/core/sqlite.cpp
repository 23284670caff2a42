/*
 * Wraps the SQLite C API so that handles are released by destructors and errors from opening,
 * binding, stepping and preparing become SqliteError. A Connection prepares statements; each is
 * bound, stepped, read and then reset before it is used again. Transaction sends BEGIN and COMMIT
 * through the connection's statement cache, but rolls back with a direct call that cannot throw.
 */
#include "ca_service/core/sqlite.h"

#include <limits>

#include <sqlite3.h>

#include "ca_service/core/sqlite_vfs.h"

namespace ca_service::core {
namespace {

[[noreturn]] void throw_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on this connection; without a connection
  // (open failed before one existed) fall back to the generic text of the code.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Asked for explicitly because a failed open gets here before extended result codes are switched
  // on.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(code, message != nullptr ? message : "database error");
}

int checked_size(std::size_t size) {
  // SQLite takes lengths as int and reads a negative text length as "up to the terminator", so a
  // size above 2147483647 must not reach the cast.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  }
  return static_cast<int>(size);
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

void Statement::fail(int rc) const { throw_error(db_, rc); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(stmt_.get(), index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have a null data pointer, which SQLite would store as NULL, not as "".
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // away before step().
  const int rc = sqlite3_bind_text(stmt_.get(), index, data, checked_size(text.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
  // A null pointer would bind NULL; the address of a real byte keeps an empty blob a blob, and
  // with size 0 that byte is not read.
  static const std::uint8_t empty = 0;
  const void* data = blob.data() != nullptr ? blob.data() : &empty;
  const int rc =
      sqlite3_bind_blob(stmt_.get(), index, data, checked_size(blob.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (const int rc = sqlite3_bind_null(stmt_.get(), index); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, std::nullopt);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

// sqlite3_reset keeps the bound values, so they are cleared separately; otherwise a cached
// statement would carry them into its next use.
void Statement::reset() noexcept {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its length. Using it also keeps embedded NUL characters.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is checked before the value is read, because SQLite leaves it undefined after a
  // conversion.
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

Bytes Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  // SQLite answers a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty here; column_optional_blob tells them apart.
  if (data == nullptr) return {};
  return Bytes(data, data + size);
}

std::optional<Bytes> Statement::column_optional_blob(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_blob(column);
}

Connection::Connection(const std::string& path) : Connection(path, Access::READ_WRITE) {}

Connection::Connection(const std::string& path, Access access) {
  sqlite3* db = nullptr;
  // A read-only path may be a "file:" URI (mode=ro, immutable=1, ...).
  const int flags = access == Access::READ_ONLY ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // A null name selects SQLite's default file layer.
  const char* const vfs = access == Access::SYNCED_WRITER ? gathering_vfs_name() : nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // The connection object exists even on most failures; read its message, then release it.
    try {
      throw_error(db, rc);
    } catch (...) {
      // The destructor does not run for a constructor that throws, so the handle is released here,
      // after the exception has copied its message.
      sqlite3_close_v2(db);
      throw;
    }
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
}

Connection::~Connection() { close(); }

sqlite3* Connection::require_open() const {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "database connection is closed");
  return db_;
}

void Connection::exec(std::string_view sql) {
  sqlite3* db = require_open();
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  if (const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    throw_error(db, rc);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3* db = require_open();
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is passed, so only the first statement in the text is compiled; exec() is the
  // one for several.
  const int rc = sqlite3_prepare_v2(db, sql.data(), checked_size(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(db, rc);
  return Statement(db, stmt);
}

CachedStatement Connection::cached(std::string_view sql) {
  require_open();
  auto it = cache_.find(sql);
  // Keyed by the exact SQL text. Map nodes stay in place, so a borrowed reference survives later
  // insertions. Two borrows of the same text share one statement, so the first must end before the
  // second begins.
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), prepare(sql)).first;
  return CachedStatement(it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(require_open()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(require_open()) == 0; }

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  // Cached statements are finalised first, as any still alive would defer the close.
  cache_.clear();
  // close_v2 defers the close until any statement still held elsewhere is finalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Transaction::Transaction(Connection& db, Mode mode) : db_(db) {
  // If BEGIN throws, the destructor does not run, so no rollback is tried.
  db_.cached(mode == Mode::IMMEDIATE ? "BEGIN IMMEDIATE" : "BEGIN")->run();
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  db_.cached("COMMIT")->run();
  // Reached only when COMMIT succeeded; after a throw the flag stays set and the destructor rolls
  // back.
  open_ = false;
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  // A failed statement may already have ended the transaction; then there is nothing to undo.
  if (db_.is_open() && sqlite3_get_autocommit(db_.handle()) == 0) {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace ca_service::core
