#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared statements, transactions.
// It adds no policy of its own (no pragmas, no schema); the stores that use it set those.
//
// Thread safety: a Connection and its statements are not safe for concurrent use. Each store
// that owns a Connection serialises every use of it under its own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ca_service/base/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ca_service::core {

// Any failure reported by SQLite. what() is SQLite's own message, unchanged (for a trigger's
// RAISE(ABORT, '...') that is exactly the trigger's text); code() is the extended result code
// (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_BUSY, ...).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...), the low 8 bits of code().
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

class Connection;

// One prepared statement. Parameters are 1-based, columns 0-based, as in SQLite.
// Column reads are valid only after step() answered true.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, ByteView blob);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Runs the statement to its next row: true when a row is ready, false when it is done.
  // Throws SqliteError on failure (constraint, trigger abort, busy beyond the timeout, ...).
  bool step();
  // Runs a statement that returns no rows to completion.
  void run() {
    while (step()) {
    }
  }
  // Makes the statement ready to run again and clears its parameters. Never throws: the error
  // of a failed step was already reported by step().
  void reset() noexcept;

  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  Bytes column_blob(int column) const;
  std::optional<Bytes> column_optional_blob(int column) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// A statement borrowed from a Connection's cache; reset (and its parameters cleared) when the
// borrow ends, so an unfinished read never holds a read transaction open.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& stmt) : stmt_(&stmt) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() { stmt_->reset(); }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  Statement* stmt_;
};

// One open database connection. Closed by close() or the destructor.
class Connection {
 public:
  // Opens (creating when missing) the database file at `path`, or an in-memory database for
  // ":memory:". Extended result codes are on. Throws SqliteError when the file cannot be opened.
  explicit Connection(const std::string& path);
  // How a connection may use its file.
  enum class Access { READ_WRITE, READ_ONLY, SYNCED_WRITER };
  // READ_ONLY opens an existing file without creating it and refuses every write
  // (SQLITE_READONLY); other connections may write the file meanwhile. SYNCED_WRITER is
  // READ_WRITE for a connection that syncs every commit: its owner sets synchronous=FULL before
  // its first write and keeps it, and a commit's write-ahead log frames reach the file together,
  // when the commit syncs. Without that sync, other connections could miss committed frames.
  Connection(const std::string& path, Access access);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more ';'-separated statements that take no parameters.
  void exec(std::string_view sql);
  // A fresh statement owned by the caller; it must not outlive the Connection.
  Statement prepare(std::string_view sql);
  // A statement prepared once per Connection and reused; valid until close().
  CachedStatement cached(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open. SQLite ends a transaction by itself on some errors (disk
  // full, I/O error, out of memory), so callers recovering from an error ask here.
  bool in_transaction() const;
  bool is_open() const { return db_ != nullptr; }
  // Finalises every cached statement and closes the connection. Idempotent.
  void close() noexcept;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* require_open() const;

  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// One transaction on a Connection: begun by the constructor, committed by commit(), rolled back
// by the destructor when commit() was not reached (an exception left the scope).
class Transaction {
 public:
  enum class Mode { DEFERRED, IMMEDIATE };
  // IMMEDIATE takes the write lock at once (waiting up to the busy timeout), so a transaction
  // that reads and then writes can never fail on upgrading its lock.
  explicit Transaction(Connection& db, Mode mode = Mode::IMMEDIATE);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback() noexcept;

 private:
  Connection& db_;
  bool open_ = true;
};

}  // namespace ca_service::core
