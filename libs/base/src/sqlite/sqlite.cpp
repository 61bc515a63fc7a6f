/*
 * Wraps the SQLite C API in move-only owners of connections, prepared statements and transactions,
 * and reports failures as SqliteError values inside std::expected. A Connection is opened and
 * configured first; it then runs SQL directly or hands out Statement and Transaction objects that
 * borrow its raw sqlite3 handle. A Statement goes through bind, step and column reads, and needs
 * reset before it is bound again. A Transaction rolls back when destroyed unless commit succeeded,
 * so an early return undoes unfinished work. Moving a Connection leaves the borrowed handles valid
 * because the sqlite3 pointer itself does not change, but a Transaction must end before its
 * connection is closed.
 */
#include "taluvo/base/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace taluvo::base::sqlite {

namespace {

// Must run before another SQLite call on the same handle, which could replace the stored message
// and extended code. The low byte of rc is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517
// & 0xff gives 5, SQLITE_BUSY. Without a handle only the generic text for rc is available.
SqliteError make_error(sqlite3* db, int rc, std::string context) {
  SqliteError e;
  e.code = rc & 0xff;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.context = std::move(context);
  return e;
}

// Runs all statements in the text and discards any rows. It stops at the first error, and
// statements that already ran keep their effect unless a surrounding transaction is rolled back.
SqliteResult<void> exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  SqliteError e = make_error(db, rc, sql);
  // SQLite allocates this message, so it is copied into the error and then released with
  // sqlite3_free.
  if (msg != nullptr) {
    e.message = msg;
    sqlite3_free(msg);
  }
  return std::unexpected(std::move(e));
}

const char* synchronous_name(Synchronous s) {
  switch (s) {
    case Synchronous::Off:
      return "OFF";
    case Synchronous::Normal:
      return "NORMAL";
    case Synchronous::Full:
      return "FULL";
    case Synchronous::Extra:
      return "EXTRA";
  }
  // Reached only if the value matches none of the enumerators above.
  return "NORMAL";
}

}  // namespace

std::string SqliteError::to_string() const {
  return context.empty() ? message : context + ": " + message;
}

// Doubles embedded quotes so that they cannot end the identifier early: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      sql_(std::move(o.sql_)) {}

// The statement held so far is finalized before its pointer is overwritten, or it would leak. The
// self-check keeps a self-move from finalizing the statement it is about to keep.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    sql_ = std::move(o.sql_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int rc) const {
  return make_error(db_, rc, sql_);
}

// Expands to the whole body of a bind overload, including both returns. Parameter indexes are
// passed straight to SQLite, which counts them from 1, while result columns count from 0.
#define TALUVO_BIND_CHECK(call)                               \
  do {                                                        \
    const int rc_ = (call);                                   \
    if (rc_ != SQLITE_OK) return std::unexpected(error(rc_)); \
    return {};                                                \
  } while (false)

SqliteResult<void> Statement::bind(int index, std::int64_t value) {
  TALUVO_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
}
SqliteResult<void> Statement::bind(int index, double value) {
  TALUVO_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before step(). The explicit length means the view needs no terminating NUL.
SqliteResult<void> Statement::bind(int index, std::string_view text) {
  TALUVO_BIND_CHECK(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqliteResult<void> Statement::bind(int index, std::nullptr_t) {
  TALUVO_BIND_CHECK(sqlite3_bind_null(stmt_, index));
}
SqliteResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  TALUVO_BIND_CHECK(
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

#undef TALUVO_BIND_CHECK

// True means a row is ready for the column readers, false means the statement has finished. The
// next step or reset invalidates the current row.
SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Steps to completion and drops any rows, which suits statements executed for their effect.
SqliteResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

// sqlite3_reset returns the error of the preceding failed step, so a failure here can repeat one
// already reported; the statement is reset all the same. Clearing the bindings turns the
// parameters back to NULL, so each one needed must be bound again.
SqliteResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::column_count() const noexcept {
  return sqlite3_column_count(stmt_);
}
bool Statement::column_is_null(int col) const noexcept {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
bool Statement::column_is_integer(int col) const noexcept {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}
std::int64_t Statement::column_int64(int col) const noexcept {
  return sqlite3_column_int64(stmt_, col);
}
double Statement::column_double(int col) const noexcept {
  return sqlite3_column_double(stmt_, col);
}
// The text is fetched before its size because fetching may convert the value to UTF-8, and the
// byte count must describe the converted form. Using that count keeps embedded NULs. SQL NULL
// comes back as an empty string; column_optional_text tells the two apart.
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}
std::optional<std::int64_t> Statement::column_optional_int64(int col) const noexcept {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}
// SQLite returns a null pointer for a zero-length blob as well as for SQL NULL, so both give an
// empty vector.
std::vector<std::byte> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::vector<std::byte>(p, p + n) : std::vector<std::byte>();
}
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}

// ---------------------------------------------------------------------------------------------

Transaction::Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}

// The transaction held so far is rolled back before the other one is taken over, and a failure of
// that rollback is dropped.
Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    (void)rollback();
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  (void)rollback();
}

// A second commit, or one after rollback, finds no handle and reports SQLITE_MISUSE.
SqliteResult<void> Transaction::commit() {
  if (conn_ == nullptr) {
    return std::unexpected(
        SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "no transaction is active", "COMMIT"});
  }
  // A failed COMMIT (SQLITE_BUSY) leaves the transaction open; it is rolled back later.
  auto r = exec(conn_, "COMMIT");
  // The handle is given up only on success, so after a failure the caller can try commit again or
  // let the destructor roll back.
  if (r) conn_ = nullptr;
  return r;
}

SqliteResult<void> Transaction::rollback() {
  // Clearing the handle first makes a repeated call a no-op, even if the ROLLBACK below fails.
  sqlite3* db = std::exchange(conn_, nullptr);
  if (db == nullptr) return {};
  // Some errors roll the transaction back by themselves; then there is nothing to undo.
  if (sqlite3_get_autocommit(db) != 0) return {};
  return exec(db, "ROLLBACK");
}

// ---------------------------------------------------------------------------------------------

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), read_only_(o.read_only_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    read_only_ = o.read_only_;
  }
  return *this;
}

// sqlite3_close_v2 defers the real close until outstanding statements are finalized, so a
// Statement may be destroyed after its Connection.
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteError Connection::last_error(std::string context) const {
  return make_error(db_, db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_MISUSE, std::move(context));
}

SqliteResult<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& o) {
  int flags = o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!o.read_only && o.create) flags |= SQLITE_OPEN_CREATE;
  // Owns the handle from here on, so each early return below closes it. SQLite usually supplies a
  // handle even when opening fails, and the error text is read from it before that close.
  Connection c;
  c.path_ = path;
  c.read_only_ = o.read_only;
  const int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = make_error(c.db_, rc, "open " + path.string());
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(
      c.db_, static_cast<int>(std::clamp<std::int64_t>(o.busy_timeout.count(), 0, 1 << 30)));
  // Changing to WAL writes to the database file, so read-only connections skip it.
  if (!o.read_only && o.wal) {
    auto mode = c.execute("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
  }
  std::string pragmas =
      std::string("PRAGMA synchronous = ") + synchronous_name(o.synchronous) + ";";
  pragmas += o.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;";
  // query_only also refuses writes through attached databases and pragmas that write.
  if (o.read_only) pragmas += "PRAGMA query_only = ON;";
  if (auto p = c.execute(pragmas); !p) return std::unexpected(std::move(p.error()));
  return c;
}

SqliteResult<Connection> Connection::open_read_only(const std::filesystem::path& path,
                                                    const OpenOptions& options) {
  OpenOptions o = options;
  o.read_only = true;
  return open(path, o);
}

SqliteResult<void> Connection::execute(std::string_view sql) {
  return exec(db_, std::string(sql));
}

// Applies the whole schema or none of it: an early return destroys tx, which rolls back. The SQL
// must not contain its own BEGIN or COMMIT, and no transaction may be open on this connection,
// since SQLite does not nest them.
SqliteResult<void> Connection::apply_schema(std::string_view sql) {
  auto tx = begin(TransactionKind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = execute(sql); !r) return r;
  return tx->commit();
}

// Compiles only the first statement in the text; the null tail argument means anything after it is
// ignored.
SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc, std::string(sql)));
  }
  return Statement(db_, stmt, std::string(sql));
}

// Field 1 of a table_info row is the column name. An unknown table yields no rows, hence an empty
// list and not an error.
SqliteResult<std::vector<std::string>> Connection::column_names(std::string_view table) {
  auto st = prepare("PRAGMA table_info(" + quote_identifier(table) + ")");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    names.push_back(st->column_text(1));
  }
  return names;
}

// Returns true if this call added the column and false if it was already there. The definition is
// inserted as raw SQL because it carries a type and constraints; only the two names are quoted.
SqliteResult<bool> Connection::add_column_if_missing(std::string_view table,
                                                     std::string_view column,
                                                     std::string_view definition) {
  auto has = [&]() -> SqliteResult<bool> {
    auto names = column_names(table);
    if (!names) return std::unexpected(std::move(names.error()));
    return std::find(names->begin(), names->end(), column) != names->end();
  };
  auto present = has();
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return false;
  auto r = execute("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " +
                   quote_identifier(column) + " " + std::string(definition));
  if (r) return true;
  // Another connection may have added it between the check and the ALTER.
  auto again = has();
  if (again && *again) return false;
  return std::unexpected(std::move(r.error()));
}

// Immediate takes the write lock at BEGIN, while Deferred waits until the first statement that
// needs a lock.
SqliteResult<Transaction> Connection::begin(TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  if (auto r = exec(db_, sql); !r) return std::unexpected(std::move(r.error()));
  return Transaction(db_);
}

// Lets a caller keep several calls on one connection together, such as an insert and
// last_insert_rowid(). The connection mutex is recursive, so the holding thread can still use
// SQLite, and that same thread must release it. Entering a null mutex does nothing.
MutexHold::MutexHold(sqlite3_mutex* mutex) : mutex_(mutex) {
  sqlite3_mutex_enter(mutex_);
}
MutexHold::MutexHold(MutexHold&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
MutexHold::~MutexHold() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

// A connection opened without a mutex has none to hold (sqlite3_db_mutex gives null).
MutexHold Connection::hold() const {
  return MutexHold(db_ != nullptr ? sqlite3_db_mutex(db_) : nullptr);
}

SqliteResult<std::string> Connection::journal_mode() {
  auto st = prepare("PRAGMA journal_mode");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return st->column_text(0);
}

// This value and changes() belong to the connection, not to a statement, so read them before other
// writes on it.
std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}
int Connection::changes() const noexcept {
  return sqlite3_changes(db_);
}

}  // namespace taluvo::base::sqlite
