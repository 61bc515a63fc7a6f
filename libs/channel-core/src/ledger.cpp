/*
 * Opens the ledger's SQLite database, brings its schema up to date and runs statements tied to one
 * message. Both ways to get a ChannelLedger, open and from_connection, go through ensure_schema
 * first, so a handle is handed out only after the tables and columns are in place. Later work runs
 * on the shared connection and is limited to rows of the handle's source by the bound parameters.
 * SQLite failures are turned into LedgerError values on the way out.
 */
#include "taluvo/channel_core/ledger.hpp"

#include <sqlite3.h>

#include <limits>

namespace taluvo::channel_core {

namespace sql = base::sqlite;

namespace {
// One text for lock_error, lock_failure and from_connection, so a lock failure reads the same
// whichever error kind carries it.
constexpr std::string_view kPoisoned = "the ledger's connection lock was poisoned";
}

LedgerError LedgerError::open(std::string path, std::string message) {
  return {Kind::Open, std::move(message), std::move(path), {}, {}};
}
LedgerError LedgerError::operation(std::string message) {
  return {Kind::Operation, std::move(message), {}, {}, {}};
}
LedgerError LedgerError::task_join(std::string message) {
  return {Kind::TaskJoin, std::move(message), {}, {}, {}};
}
LedgerError LedgerError::storage(std::string message) {
  return {Kind::Storage, std::move(message), {}, {}, {}};
}
// The message field holds the name here, and the row in the two factories below; to_string relies
// on this when it builds its sentences.
LedgerError LedgerError::message_absent(std::string name) {
  return {Kind::MessageAbsent, std::move(name), {}, {}, {}};
}
LedgerError LedgerError::backwards_move(std::string row, std::string from, std::string to) {
  return {Kind::BackwardsMove, std::move(row), {}, std::move(from), std::move(to)};
}
// The unknown state travels in from, and to stays empty.
LedgerError LedgerError::unrecognised_state(std::string row, std::string state) {
  return {Kind::UnrecognisedState, std::move(row), {}, std::move(state), {}};
}

std::string LedgerError::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "could not open the idempotency ledger at '" + path + "': " + message;
    case Kind::Operation:
      return "ledger operation failed: " + message;
    case Kind::UnrecognisedState:
      return "ledger row for '" + message + "' has an unrecognised state '" + from + "'";
    case Kind::BackwardsMove:
      return "ledger write for '" + message + "' would move it backwards, from '" + from +
             "' to '" + to + "' \xE2\x80\x94 refused";
    case Kind::TaskJoin:
      return "ledger task did not complete: " + message;
    case Kind::Storage:
      return "turn ledger storage failure: " + message;
    case Kind::MessageAbsent:
      return "message not present in turn ledger: " + message;
  }
  return message;
}

LedgerError lock_error() {
  return LedgerError::storage(std::string(kPoisoned));
}
LedgerError storage_error(std::string_view display_text) {
  return LedgerError::storage(std::string(display_text));
}

// Lets the same failure be reported as the kind that the calling operation uses; a family other
// than Operation becomes a storage error.
LedgerError ChannelLedger::family_error(Family family, std::string message) {
  return family == Family::Operation ? LedgerError::operation(std::move(message))
                                     : LedgerError::storage(std::move(message));
}

LedgerError ChannelLedger::lock_failure(Family family) {
  return family_error(family, std::string(kPoisoned));
}

// Whole seconds since the epoch, as the INTEGER time columns hold them. Fractions are dropped, so
// 1.9 s is stored as 1, and times before the epoch become 0.
std::int64_t ChannelLedger::seconds(Time t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t ChannelLedger::seconds(std::chrono::seconds d) {
  auto s = d.count();
  return s < 0 ? 0 : s;
}

// ---------------------------------------------------------------------------------------------
// Schema.

namespace {

// These run on every open, and IF NOT EXISTS makes them do nothing on a table that is there.
// Changing a CREATE text therefore does not reach existing databases; a new column has to be added
// by a step in migrate. Each index must come after its table.
constexpr std::string_view kTables[] = {
    "CREATE TABLE IF NOT EXISTS inbox_entries (source TEXT NOT NULL, message_resource_name TEXT "
    "NOT NULL, account_id TEXT NOT NULL, space_name TEXT NOT NULL, payload BLOB NOT NULL, status "
    "TEXT NOT NULL, status_detail TEXT, ingested_at INTEGER NOT NULL, PRIMARY KEY (source, "
    "message_resource_name))",
    "CREATE TABLE IF NOT EXISTS inbox_send_intents (source TEXT NOT NULL, message_resource_name "
    "TEXT NOT NULL, chunk_index INTEGER NOT NULL, outbound_message_name TEXT NOT NULL, posted "
    "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (source, message_resource_name, chunk_index))",
    "CREATE TABLE IF NOT EXISTS conversation_generation (key TEXT PRIMARY KEY, generation "
    "INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS conversation_target (source TEXT NOT NULL, key TEXT NOT NULL, "
    "target_silo TEXT NOT NULL, PRIMARY KEY (source, key))",
    "CREATE TABLE IF NOT EXISTS turn_attempts (budget_key TEXT NOT NULL, attempted_at INTEGER "
    "NOT NULL)",
    "CREATE INDEX IF NOT EXISTS turn_attempts_by_key ON turn_attempts (budget_key, attempted_at)",
    "CREATE TABLE IF NOT EXISTS budget_notice (budget_key TEXT PRIMARY KEY, notified_at INTEGER "
    "NOT NULL)",
    "CREATE TABLE IF NOT EXISTS target_unavailable_notice (source TEXT NOT NULL, key TEXT NOT "
    "NULL, silo TEXT NOT NULL, notified_at INTEGER NOT NULL, PRIMARY KEY (source, key, silo))",
    "CREATE TABLE IF NOT EXISTS send_log (budget_key TEXT NOT NULL, sent_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS send_log_by_key ON send_log (budget_key, sent_at)",
};

// The column name decides whether the statement runs, so it must match the column that the
// statement adds. Otherwise the ALTER would run again on the next open and fail on a duplicate
// column.
struct Migration {
  std::string_view column;
  std::string_view statement;
};

// New databases go through this list too, as the CREATE text for inbox_entries lacks these
// columns. SQLite accepts a NOT NULL column on an existing table only with a non-null default; the
// nullable ones read as NULL in older rows.
constexpr Migration kInboxMigrations[] = {
    {"attempts", "ALTER TABLE inbox_entries ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"},
    {"first_attempt_at", "ALTER TABLE inbox_entries ADD COLUMN first_attempt_at INTEGER"},
    {"response_text", "ALTER TABLE inbox_entries ADD COLUMN response_text TEXT"},
    {"retry_at", "ALTER TABLE inbox_entries ADD COLUMN retry_at INTEGER"},
    {"conversation_key", "ALTER TABLE inbox_entries ADD COLUMN conversation_key TEXT"},
    {"budget_key", "ALTER TABLE inbox_entries ADD COLUMN budget_key TEXT"},
    {"prompt_generation",
     "ALTER TABLE inbox_entries ADD COLUMN prompt_generation INTEGER NOT NULL DEFAULT 0"},
    {"prompt_text", "ALTER TABLE inbox_entries ADD COLUMN prompt_text TEXT"},
    {"wait_prompt", "ALTER TABLE inbox_entries ADD COLUMN wait_prompt INTEGER NOT NULL DEFAULT 0"},
    {"wait_prompt_text", "ALTER TABLE inbox_entries ADD COLUMN wait_prompt_text TEXT"},
    {"prompt_resources", "ALTER TABLE inbox_entries ADD COLUMN prompt_resources TEXT"},
    {"generation_raised",
     "ALTER TABLE inbox_entries ADD COLUMN generation_raised INTEGER NOT NULL DEFAULT 0"},
};

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// Compares the columns that are really there with those needed and adds what is missing, so it can
// start from any older layout without a version number. It stops at the first error and leaves the
// undoing to ensure_schema, which must have a transaction open.
sql::SqliteResult<void> migrate(sql::Connection& c) {
  for (auto t : kTables)
    if (auto r = c.execute(t); !r) return r;

  auto generation = c.column_names("conversation_generation");
  if (!generation) return std::unexpected(generation.error());
  if (!has(*generation, "context_block"))
    if (auto r = c.execute("ALTER TABLE conversation_generation ADD COLUMN context_block TEXT"); !r)
      return r;

  auto inbox = c.column_names("inbox_entries");
  if (!inbox) return std::unexpected(inbox.error());
  for (const auto& m : kInboxMigrations)
    if (!has(*inbox, m.column))
      if (auto r = c.execute(m.statement); !r) return r;

  auto attempts = c.column_names("turn_attempts");
  if (!attempts) return std::unexpected(attempts.error());
  // Added without NOT NULL or a default, so rows from before this step hold NULL in all three.
  const std::pair<std::string_view, std::string_view> attempt_columns[] = {
      {"source", "TEXT"}, {"message_resource_name", "TEXT"}, {"claim_attempt", "INTEGER"}};
  for (const auto& [name, type] : attempt_columns)
    if (!has(*attempts, name))
      if (auto r = c.execute("ALTER TABLE turn_attempts ADD COLUMN " + std::string(name) + " " +
                             std::string(type));
          !r)
        return r;

  auto intents = c.column_names("inbox_send_intents");
  if (!intents) return std::unexpected(intents.error());
  // The old posted flag is copied into state only when the column has just been added: 1 becomes
  // 'posted' and anything else 'pending'. Running the UPDATE on later opens would overwrite the
  // states recorded since.
  if (!has(*intents, "state")) {
    if (auto r = c.execute(
            "ALTER TABLE inbox_send_intents ADD COLUMN state TEXT NOT NULL DEFAULT 'pending'");
        !r)
      return r;
    if (auto r =
            c.execute("UPDATE inbox_send_intents SET state = CASE posted WHEN 1 THEN 'posted' ELSE "
                      "'pending' END");
        !r)
      return r;
  }
  return {};
}

}  // namespace

// Runs the whole upgrade in one transaction, so a failed step leaves the old schema in place.
// BEGIN IMMEDIATE takes the write lock before the columns are read; otherwise two processes
// opening the same file could both find a column missing and both try to add it.
sql::SqliteResult<void> ensure_schema(sql::Connection& c) {
  if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return r;
  if (auto r = migrate(c); !r) {
    (void)c.execute("ROLLBACK");
    // Returns the error that stopped the migration, whatever the rollback gave.
    return r;
  }
  return c.execute("COMMIT");
}

// ---------------------------------------------------------------------------------------------
// Handles.

base::Awaitable<LedgerResult<ChannelLedger>> ChannelLedger::open(std::filesystem::path path,
                                                                 std::string source,
                                                                 std::shared_ptr<Clock> clock) {
  // Opening and migrating touch the disk, so they are handed to base::blocking and kept off the
  // coroutine's own thread. The lambda holds its own copy of the path, and failures in either step
  // come back as Open errors with that path.
  auto work = [path]() -> std::expected<std::shared_ptr<SharedConnection>, LedgerError> {
    sql::OpenOptions options;
    options.wal = true;
    // Full is SQLite's own default: an acknowledged post must survive a power cut, or a reply
    // chunk could be posted twice.
    options.synchronous = sql::Synchronous::Full;
    // The schema declares no foreign keys, so there is nothing to enforce.
    options.foreign_keys = false;
    auto c = sql::Connection::open(path, options);
    if (!c) return std::unexpected(LedgerError::open(path.string(), c.error().message));
    if (auto r = ensure_schema(*c); !r)
      return std::unexpected(LedgerError::open(path.string(), r.error().message));
    return std::make_shared<SharedConnection>(std::move(*c));
  };
  try {
    auto shared = co_await base::blocking(std::move(work));
    if (!shared) co_return std::unexpected(shared.error());
    co_return ChannelLedger(std::move(source), std::move(*shared), std::move(clock));
  } catch (const std::exception& e) {
    // Exceptions from the blocking call end up here as TaskJoin, which keeps them apart from a
    // database that could not be opened.
    co_return std::unexpected(LedgerError::task_join(e.what()));
  }
}

// Uses a connection that is already open, for example one shared with another handle under a
// different source. It is not a coroutine, so the schema work is finished when it returns.
LedgerResult<ChannelLedger> ChannelLedger::from_connection(
    std::shared_ptr<SharedConnection> connection, std::string source,
    std::shared_ptr<Clock> clock) {
  auto r = connection->with([](sql::Connection& c) { return ensure_schema(c); });
  // There are two layers of result: r itself fails when the lock could not be used, and the value
  // inside it fails when SQLite refused the schema work.
  if (!r) return std::unexpected(LedgerError::operation(std::string(kPoisoned)));
  if (!*r) return std::unexpected(LedgerError::operation(r->error().message));
  return ChannelLedger(std::move(source), std::move(connection), std::move(clock));
}

namespace {

// Binds whichever type the variant holds at a 1-based index; the null alternative is passed on as
// a plain nullptr, which stores NULL.
sql::SqliteResult<void> bind_value(sql::Statement& s, int index, const ChannelLedger::Value& v) {
  return std::visit(
      [&](const auto& x) -> sql::SqliteResult<void> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>)
          return s.bind(index, nullptr);
        else
          return s.bind(index, x);
      },
      v);
}

}  // namespace

// Runs one write for a message of this handle's source. The statement must take the source as
// parameter 1 and the name as parameter 2, with values following from 3, so two extra values need
// a statement with four parameters. If no row was changed, the message is reported as absent.
base::Awaitable<LedgerResult<void>> ChannelLedger::execute_for_message(
    std::string name, std::string statement, std::vector<Value> values) const {
  // The lambda owns the name, the statement and the values, so it does not depend on the caller's
  // arguments while it waits to run.
  auto work = [name, statement = std::move(statement), values = std::move(values)](
                  sql::Connection& c, const std::string& source) -> LedgerResult<void> {
    auto s = c.prepare(statement);
    if (!s) return std::unexpected(storage_error(s.error().message));
    std::vector<Value> all{source, name};
    all.insert(all.end(), values.begin(), values.end());
    // Checked before anything is bound, because SQLite would treat a parameter left unbound as
    // NULL and write that without an error.
    if (sqlite3_bind_parameter_count(s->handle()) != static_cast<int>(all.size()))
      return std::unexpected(storage_error("column index out of range"));
    for (std::size_t i = 0; i < all.size(); ++i)
      if (auto r = bind_value(*s, static_cast<int>(i + 1), all[i]); !r)
        return std::unexpected(storage_error(r.error().message));
    if (auto r = s->run(); !r) return std::unexpected(storage_error(r.error().message));
    // SQLite counts the rows an UPDATE matches even if their values stay the same, so repeating a
    // write on a row that exists is not taken for a missing message.
    if (c.changes() == 0) return std::unexpected(LedgerError::message_absent(name));
    return {};
  };
  return call<void>(Family::Storage, Join::Storage, std::move(work));
}

}  // namespace taluvo::channel_core
