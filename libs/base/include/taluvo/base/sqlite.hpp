#pragma once

// SQLite connections the way every database of the system is used: write-ahead logging, a busy
// timeout, foreign keys, schema created with IF NOT EXISTS and migrations that add columns.
// Calls are blocking; asynchronous callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace taluvo::base::sqlite {

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_READONLY, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // SQLite's own message (sqlite3_errmsg)
  std::string context;    // what was attempted, e.g. "open /x/processes.db" or the SQL

  // "<context>: <message>" (context left out when empty).
  std::string to_string() const;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

enum class Synchronous { Off, Normal, Full, Extra };

struct OpenOptions {
  bool read_only = false;  // SQLITE_OPEN_READONLY and PRAGMA query_only
  bool create = true;      // create the file when missing (ignored when read_only)
  bool wal = true;         // journal_mode = WAL (not changed on read-only connections)
  Synchronous synchronous = Synchronous::Normal;
  std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000);
  bool foreign_keys = true;
};

class Connection;

// A prepared statement. Bind positions count from 1, column positions from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqliteResult<void> bind(int index, std::int64_t value);
  SqliteResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  SqliteResult<void> bind(int index, double value);
  SqliteResult<void> bind(int index, std::string_view text);
  SqliteResult<void> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  SqliteResult<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  SqliteResult<void> bind(int index, std::nullptr_t);
  template <class T>
  SqliteResult<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  SqliteResult<void> bind_blob(int index, std::span<const std::byte> bytes);
  // Binds every argument in order, from position 1.
  template <class... Args>
  SqliteResult<void> bind_all(const Args&... args) {
    SqliteResult<void> r;
    int i = 0;
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // One step: true when a row is available, false when the statement is done.
  SqliteResult<bool> step();
  // Steps until done (for statements without result rows).
  SqliteResult<void> run();
  SqliteResult<void> reset();  // also clears the bindings

  int column_count() const noexcept;
  bool column_is_null(int col) const noexcept;
  // Whether the value is stored as an INTEGER (no conversion from text, real or NULL).
  bool column_is_integer(int col) const noexcept;
  std::int64_t column_int64(int col) const noexcept;
  double column_double(int col) const noexcept;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const noexcept;
  std::vector<std::byte> column_blob(int col) const;
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql)
      : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  SqliteError error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// RAII transaction: rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqliteResult<void> commit();
  SqliteResult<void> rollback();
  bool active() const noexcept { return conn_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(sqlite3* db) : conn_(db) {}
  sqlite3* conn_ = nullptr;  // the handle, which stays put when the Connection is moved
};

// Holds a connection's own mutex (see Connection::hold()).
class MutexHold {
 public:
  MutexHold(MutexHold&& other) noexcept;
  MutexHold& operator=(MutexHold&&) = delete;
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  ~MutexHold();

 private:
  friend class Connection;
  explicit MutexHold(sqlite3_mutex* mutex);
  sqlite3_mutex* mutex_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and with `create`, creates) the database and applies the options: busy timeout,
  // then journal mode, synchronous level and foreign keys.
  static SqliteResult<Connection> open(const std::filesystem::path& path,
                                       const OpenOptions& options = {});
  static SqliteResult<Connection> open_read_only(const std::filesystem::path& path,
                                                 const OpenOptions& options = {});

  // Runs one or more statements without results (schema, pragmas).
  SqliteResult<void> execute(std::string_view sql);
  // Runs schema statements ("CREATE TABLE IF NOT EXISTS ..."), all or nothing.
  SqliteResult<void> apply_schema(std::string_view sql);
  SqliteResult<Statement> prepare(std::string_view sql);

  // Column names of `table` from PRAGMA table_info (empty when the table does not exist).
  SqliteResult<std::vector<std::string>> column_names(std::string_view table);
  // ALTER TABLE <table> ADD COLUMN <column> <definition>, only when the column is missing.
  // Returns true when the column was added. The names are quoted as identifiers; the
  // definition ("INTEGER NOT NULL DEFAULT 0") is SQL written by the caller.
  SqliteResult<bool> add_column_if_missing(std::string_view table, std::string_view column,
                                           std::string_view definition);

  SqliteResult<Transaction> begin(TransactionKind kind = TransactionKind::Deferred);

  // Current journal mode as SQLite reports it ("wal", "delete", ...).
  SqliteResult<std::string> journal_mode();
  std::int64_t last_insert_rowid() const noexcept;
  int changes() const noexcept;
  bool read_only() const noexcept { return read_only_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  sqlite3* handle() const noexcept { return db_; }

  SqliteError last_error(std::string context) const;

  // Holds the connection's mutex for a run of calls, such as stepping through many rows and
  // reading their columns. Every call takes that mutex; while it is held, taking it again is
  // a check of the owner instead of an atomic operation each time. Other threads using this
  // connection wait until the hold ends.
  [[nodiscard]] MutexHold hold() const;

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  bool read_only_ = false;
};

// Quotes an identifier for SQL: "name" with embedded quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace taluvo::base::sqlite
