// The delivery ledger's table and its forward-only writes.

#include "taluvo/channel_google_chat/ledger.hpp"

#include <algorithm>
#include <limits>

#include "taluvo/base/json.hpp"

namespace taluvo::channel_google_chat {

namespace sql = base::sqlite;

namespace {

// Keeps one SQLite row per message and binding, recording how far a delivery has got, and turns
// the channel library's results and errors into this namespace's own types. The awaitable row
// methods build a key, capture values in a lambda and hand it to on_connection, which runs it on
// the blocking pool under the connection lock. State writes read the stored state first and refuse
// a lower rank, so rows move through turn_started, reply_sent and acknowledged. Opening must
// create the table and then migrate it before any of this runs. The inbox methods go through a
// channel ledger that shares the same connection.
constexpr std::string_view kPoisoned = "the ledger's connection lock was poisoned";
constexpr std::string_view kWorkspaceEvents = "workspace-events";

// The composite primary key gives each binding its own row for the same message, and it is the
// conflict target that the upserts below name. IF NOT EXISTS leaves a table that is already there
// untouched, so a column added here must also be added in migrate_retry_columns to reach existing
// databases.
constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS ledger_entries (
  message_id TEXT NOT NULL,
  binding_id TEXT NOT NULL,
  state TEXT NOT NULL,
  reply_text TEXT,
  updated_at INTEGER NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  first_seen_at INTEGER,
  PRIMARY KEY (message_id, binding_id)
))";

LedgerError op(const sql::SqliteError& e) {
  return LedgerError::operation(e.message);
}

// Clamps rather than wraps when narrowing a stored count: -5 becomes 0, and 5000000000 becomes
// 4294967295.
std::uint32_t count_of(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Runs `work(connection)` on the blocking pool under the connection lock.
template <class T, class F>
base::Awaitable<LedgerResult<T>> on_connection(std::shared_ptr<channel_core::SharedConnection> c,
                                               F work) {
  // The job owns the shared pointer and the work, so the connection stays alive until the job
  // ends. For the same reason the lambdas passed in capture copies, not references to a caller's
  // locals.
  auto job = [c = std::move(c), work = std::move(work)]() mutable -> LedgerResult<T> {
    try {
      // Two results are nested here. The outer one tells whether the lock could be used, and the
      // inner one is the work's own success or error, which line by line passes through unchanged
      // once the outer check succeeds.
      auto r = c->with([&](sql::Connection& conn) -> LedgerResult<T> { return work(conn); });
      if (!r) return std::unexpected(LedgerError::operation(std::string(kPoisoned)));
      return std::move(*r);
    } catch (const std::exception& e) {
      return std::unexpected(LedgerError::operation(e.what()));
    }
  };
  // Exceptions thrown by the work are already caught inside the job and become Operation errors.
  // What reaches this handler comes from running the job on the pool, so it is reported as
  // TaskJoin instead.
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(LedgerError::task_join(e.what()));
  }
}

// The stored state of a row, none when there is no row.
LedgerResult<std::optional<std::string>> current_state(sql::Connection& c, const std::string& key,
                                                       const std::string& binding) {
  auto st = c.prepare("SELECT state FROM ledger_entries WHERE message_id = ?1 AND binding_id = ?2");
  if (!st) return std::unexpected(op(st.error()));
  if (auto b = st->bind_all(key, binding); !b) return std::unexpected(op(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(op(row.error()));
  // A missing row is a success holding nullopt, which lets callers tell a first write from a
  // failed read.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->column_text(0));
}

// Adds the retry columns to a table created before they existed. A table just created from kSchema
// already has all three, so the loop skips each one and only the empty transaction is committed.
sql::SqliteResult<void> migrate_retry_columns(sql::Connection& c) {
  // IMMEDIATE takes the write lock before the columns are read. With a plain BEGIN, two processes
  // opening the same file could both see a column missing, and the second ALTER would fail on a
  // duplicate column. A failure here returns at once, as there is no transaction to roll back.
  if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return b;
  auto steps = [&]() -> sql::SqliteResult<void> {
    auto columns = c.column_names("ledger_entries");
    if (!columns) return std::unexpected(columns.error());
    auto has = [&](std::string_view name) {
      return std::find(columns->begin(), columns->end(), name) != columns->end();
    };
    // SQLite has no IF NOT EXISTS for ADD COLUMN, which is why each name is looked up first. A NOT
    // NULL column added to a table needs a non-null default, hence DEFAULT 0 for the count; the
    // other two stay null in old rows.
    constexpr std::pair<std::string_view, std::string_view> added[] = {
        {"attempt_count",
         "ALTER TABLE ledger_entries ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0"},
        {"last_error", "ALTER TABLE ledger_entries ADD COLUMN last_error TEXT"},
        {"first_seen_at", "ALTER TABLE ledger_entries ADD COLUMN first_seen_at INTEGER"},
    };
    for (const auto& [name, statement] : added) {
      if (has(name)) continue;
      if (auto r = c.execute(statement); !r) return r;
    }
    // The commit is part of the steps so that a failed commit also leads to the rollback below.
    return c.execute("COMMIT");
  };
  auto r = steps();
  // The rollback's own result is dropped so that the caller gets the error that caused it.
  if (!r) (void)c.execute("ROLLBACK");
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LedgerError LedgerError::open(std::string path, std::string message) {
  LedgerError e;
  e.kind = Kind::Open;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
// Each factory fills only the fields that to_string prints for its kind and leaves the others at
// their defaults. A new kind needs a factory, a to_string case and, if the channel library can
// report it, a case in from_channel.
LedgerError LedgerError::operation(std::string message) {
  LedgerError e;
  e.kind = Kind::Operation;
  e.message = std::move(message);
  return e;
}
LedgerError LedgerError::task_join(std::string message) {
  LedgerError e;
  e.kind = Kind::TaskJoin;
  e.message = std::move(message);
  return e;
}
LedgerError LedgerError::unrecognised_state(std::string key, std::string state) {
  LedgerError e;
  e.kind = Kind::UnrecognisedState;
  e.key = std::move(key);
  e.current = std::move(state);
  return e;
}
LedgerError LedgerError::backwards(std::string key, std::string current, std::string requested) {
  LedgerError e;
  e.kind = Kind::Backwards;
  e.key = std::move(key);
  e.current = std::move(current);
  e.requested = std::move(requested);
  return e;
}

// Translates the channel library's error into this type. For the two state errors, the channel's
// message field supplies the key, and its from and to fields supply the current and requested
// states.
LedgerError LedgerError::from_channel(const channel_core::LedgerError& e) {
  using K = channel_core::LedgerError::Kind;
  switch (e.kind) {
    case K::Open:
      return open(e.path, e.message);
    case K::Operation:
      return operation(e.message);
    case K::UnrecognisedState:
      return unrecognised_state(e.message, e.from);
    case K::BackwardsMove:
      return backwards(e.message, e.from, e.to);
    case K::TaskJoin:
      return task_join(e.message);
    case K::Storage:
    case K::MessageAbsent:
      break;
  }
  // Storage and MessageAbsent have no kind of their own here, so they become Operation errors that
  // keep the channel's full text.
  return operation(e.to_string());
}

std::string LedgerError::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "could not open the idempotency ledger at '" + path + "': " + message;
    case Kind::Operation:
      return "ledger operation failed: " + message;
    case Kind::UnrecognisedState:
      return "ledger row for '" + key + "' has an unrecognised state '" + current + "'";
    case Kind::Backwards:
      return "ledger write for '" + key + "' would move it backwards, from '" + current + "' to '" +
             requested + "' \xE2\x80\x94 refused";
    case Kind::TaskJoin:
      return "ledger task did not complete: " + message;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return message;
}

// The prefix keeps ids from different sources apart within one message_id column: id "m1" is
// stored as "workspace-events:m1" for that source and as plain "m1" for others. Each method that
// touches a row must build its key here, or it will look for a row under another name.
std::string ledger_key(IngressSource source, std::string_view id) {
  if (source == IngressSource::WorkspaceEvents) return "workspace-events:" + std::string(id);
  return std::string(id);
}

// Gives the order that the forward-only checks compare. Words outside the three rank 0, below all
// of them, so a stored unknown word does not make a write count as backwards. A new state needs a
// rank here and a branch in lookup, which rejects words it does not know.
int state_rank(std::string_view state) {
  if (state == "turn_started") return 1;
  if (state == "reply_sent") return 2;
  if (state == "acknowledged") return 3;
  return 0;
}

std::string_view IngressDropReason::word() const {
  switch (kind) {
    case Kind::IgnoredEventType:
      return "ignored_event_type";
    case Kind::DisallowedSpace:
      return "disallowed_space";
    case Kind::EchoSuppression:
      return "echo_suppression";
    case Kind::Duplicate:
      return "duplicate";
  }
  return "ignored_event_type";
}

// The word is handed to the channel ledger as the inbox row's status, while detail() supplies the
// data that goes with it. The two switches must agree on the kinds.
std::string_view InboxRowState::status_word() const {
  switch (kind) {
    case Kind::Queued:
      return "queued";
    case Kind::Leased:
      return "leased";
    case Kind::Completed:
      return "completed";
    case Kind::Dropped:
      return "dropped";
    case Kind::Poison:
      return "poison";
  }
  return "queued";
}

// Builds a small JSON object by hand for the states that carry data; Queued and Completed carry
// none and give nullopt. Text goes through quote, while lease_until is written as a bare number:
// worker "w1" with lease 1700 gives {"worker_id":"w1","lease_until":1700}.
std::optional<std::string> InboxRowState::detail() const {
  using base::json::quote;
  switch (kind) {
    case Kind::Queued:
    case Kind::Completed:
      return std::nullopt;
    case Kind::Leased:
      return "{\"worker_id\":" + quote(worker_id) +
             ",\"lease_until\":" + std::to_string(lease_until) + "}";
    case Kind::Dropped:
      return "{\"kind\":" + quote(reason.word()) + ",\"detail\":" + quote(reason.detail) + "}";
    case Kind::Poison:
      return "{\"error\":" + quote(error) + "}";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

base::Awaitable<LedgerResult<std::shared_ptr<Ledger>>> Ledger::open(
    std::filesystem::path path, std::shared_ptr<base::time::Clock> clock) {
  // Path and clock are captured by value because the job runs on a pool thread. Opening and
  // migrating can block on disk or on another process's lock, so none of it runs on the awaiting
  // thread.
  auto job = [path, clock]() -> LedgerResult<std::shared_ptr<Ledger>> {
    sql::OpenOptions options;
    // Lets a statement, including the migration's BEGIN IMMEDIATE, wait up to five seconds for
    // another connection's lock before it fails as busy.
    options.busy_timeout = std::chrono::milliseconds(5000);
    options.wal = true;
    auto conn = sql::Connection::open(path, options);
    if (!conn) return std::unexpected(LedgerError::open(path.string(), conn.error().message));
    // The table must exist before the migration, which reads its columns and alters it.
    if (auto s = conn->execute(kSchema); !s) return std::unexpected(op(s.error()));
    if (auto m = migrate_retry_columns(*conn); !m)
      return std::unexpected(LedgerError::open(path.string(), m.error().message));
    // From here on the ledger and its channel ledger share this one connection and its lock, so
    // the raw connection is moved in and must not be used again.
    auto shared = std::make_shared<channel_core::SharedConnection>(std::move(*conn));
    auto channel =
        channel_core::ChannelLedger::from_connection(shared, std::string(kWorkspaceEvents), clock);
    if (!channel) return std::unexpected(LedgerError::operation(channel.error().to_string()));
    return std::make_shared<Ledger>(shared, std::move(*channel), clock);
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(LedgerError::task_join(e.what()));
  }
}

// A clock set before 1970 gives 0 rather than a negative timestamp.
std::int64_t Ledger::now_unix() const {
  return std::max<std::int64_t>(0, base::time::unix_seconds(clock_->now()));
}

base::Awaitable<LedgerResult<LedgerState>> Ledger::lookup(IngressSource source, std::string id,
                                                          std::string binding_id) const {
  auto key = ledger_key(source, id);
  auto work = [key, binding_id](sql::Connection& c) -> LedgerResult<LedgerState> {
    auto st = c.prepare(
        "SELECT state, reply_text FROM ledger_entries WHERE message_id = ?1 AND binding_id = "
        "?2");
    if (!st) return std::unexpected(op(st.error()));
    if (auto b = st->bind_all(key, binding_id); !b) return std::unexpected(op(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(op(row.error()));
    // A default-constructed LedgerState stands for a message with no row, which is not an error.
    if (!*row) return LedgerState{};
    auto state = st->column_text(0);
    auto reply = st->column_optional_text(1);
    if (state == "turn_started") return LedgerState{LedgerState::Kind::TurnStarted, {}};
    // The reply text is nullable in the table. A null becomes an empty string for reply_sent,
    // while the acknowledged branch below passes the optional on, so null and empty stay distinct
    // there.
    if (state == "reply_sent") return LedgerState{LedgerState::Kind::ReplySent, reply.value_or("")};
    if (state == "acknowledged") return LedgerState{LedgerState::Kind::Acknowledged, reply};
    return std::unexpected(LedgerError::unrecognised_state(key, state));
  };
  co_return co_await on_connection<LedgerState>(connection_, std::move(work));
}

// Records the start of a turn and returns the number of restarts, not of starts. The first call
// inserts 0, a second call while the row is still turn_started returns 1, and a third returns 2.
base::Awaitable<LedgerResult<std::uint32_t>> Ledger::mark_turn_started(
    IngressSource source, std::string id, std::string binding_id) const {
  auto key = ledger_key(source, id);
  // The time is read before the job is queued, so updated_at holds when the call was made rather
  // than when the pool got to it.
  auto now = now_unix();
  auto work = [key, binding_id, now](sql::Connection& c) -> LedgerResult<std::uint32_t> {
    // The check and the write below run in one piece of work under the connection lock, so no
    // other user of this connection can change the row between them.
    auto current = current_state(c, key, binding_id);
    if (!current) return std::unexpected(current.error());
    // Strictly greater, so repeating turn_started is allowed and counts as a retry. A row at
    // reply_sent or acknowledged gives a Backwards error and is left as it was.
    if (*current && state_rank(**current) > state_rank("turn_started"))
      return std::unexpected(LedgerError::backwards(key, **current, "turn_started"));
    // In the upsert, names qualified with ledger_entries mean the values before the update, so the
    // CASE tests the old state even though state is set in the same statement. COALESCE keeps the
    // first first_seen_at and fills it in only for a row where it is null. Stored reply_text and
    // last_error are not touched.
    auto st = c.prepare(
        "INSERT INTO ledger_entries (message_id, binding_id, state, reply_text, updated_at, "
        "attempt_count, first_seen_at) VALUES (?1, ?2, 'turn_started', NULL, ?3, 0, ?3) "
        "ON CONFLICT(message_id, binding_id) DO UPDATE SET state = 'turn_started', "
        "updated_at = ?3, attempt_count = CASE WHEN ledger_entries.state = 'turn_started' "
        "THEN ledger_entries.attempt_count + 1 ELSE ledger_entries.attempt_count END, "
        "first_seen_at = COALESCE(ledger_entries.first_seen_at, ?3) RETURNING attempt_count");
    if (!st) return std::unexpected(op(st.error()));
    if (auto b = st->bind_all(key, binding_id, now); !b) return std::unexpected(op(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(op(row.error()));
    if (!*row) return std::unexpected(LedgerError::operation("turn start returned no row"));
    // The count is copied out before run() is called on the same statement, and an error from that
    // call fails the whole operation even though a count was read.
    auto count = count_of(st->column_int64(0));
    if (auto done = st->run(); !done) return std::unexpected(op(done.error()));
    return count;
  };
  co_return co_await on_connection<std::uint32_t>(connection_, std::move(work));
}

// Shared write behind mark_reply_sent and mark_acknowledged. It does not need an earlier
// turn_started: with no row it inserts one at the requested state, leaving attempt_count at its
// default 0 and first_seen_at null.
base::Awaitable<LedgerResult<void>> Ledger::advance(IngressSource source, std::string id,
                                                    std::string binding_id, std::string_view state,
                                                    std::optional<std::string> reply_text) const {
  auto key = ledger_key(source, id);
  auto now = now_unix();
  // The view is copied into a string that the work can own, since the work runs later on another
  // thread.
  std::string requested(state);
  auto work = [key, binding_id, now, requested,
               reply_text](sql::Connection& c) -> LedgerResult<void> {
    auto current = current_state(c, key, binding_id);
    if (!current) return std::unexpected(current.error());
    // Equal ranks pass, so repeating a mark succeeds and refreshes updated_at. Moving from
    // acknowledged (3) to reply_sent (2) is refused.
    if (*current && state_rank(requested) < state_rank(**current))
      return std::unexpected(LedgerError::backwards(key, **current, requested));
    // COALESCE takes the new reply text if there is one and otherwise keeps the stored one. This
    // is how acknowledging, which passes none, preserves the text saved by mark_reply_sent; a
    // second mark_reply_sent replaces it.
    auto st = c.prepare(
        "INSERT INTO ledger_entries (message_id, binding_id, state, reply_text, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(message_id, binding_id) DO UPDATE SET "
        "state = excluded.state, reply_text = COALESCE(excluded.reply_text, "
        "ledger_entries.reply_text), updated_at = excluded.updated_at");
    if (!st) return std::unexpected(op(st.error()));
    if (auto b = st->bind_all(key, binding_id, requested, reply_text, now); !b)
      return std::unexpected(op(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(op(r.error()));
    return {};
  };
  co_return co_await on_connection<void>(connection_, std::move(work));
}

base::Awaitable<LedgerResult<void>> Ledger::mark_reply_sent(IngressSource source, std::string id,
                                                            std::string binding_id,
                                                            std::string reply_text) const {
  std::optional<std::string> text(std::move(reply_text));
  co_return co_await advance(source, std::move(id), std::move(binding_id), "reply_sent",
                             std::move(text));
}

base::Awaitable<LedgerResult<void>> Ledger::mark_acknowledged(IngressSource source, std::string id,
                                                              std::string binding_id) const {
  std::optional<std::string> none;
  co_return co_await advance(source, std::move(id), std::move(binding_id), "acknowledged",
                             std::move(none));
}

// Stores the latest error without changing the state or attempt_count; the count rises only when
// the turn is started again. Because updated_at moves too, a failure also shifts the row's place
// in delivery_history.
base::Awaitable<LedgerResult<void>> Ledger::record_failure(IngressSource source, std::string id,
                                                           std::string binding_id,
                                                           std::string error_text) const {
  auto key = ledger_key(source, id);
  auto now = now_unix();
  auto work = [key, binding_id, now, error_text](sql::Connection& c) -> LedgerResult<void> {
    auto st = c.prepare(
        "UPDATE ledger_entries SET last_error = ?1, updated_at = ?2 WHERE message_id = ?3 "
        "AND binding_id = ?4");
    if (!st) return std::unexpected(op(st.error()));
    if (auto b = st->bind_all(error_text, now, key, binding_id); !b)
      return std::unexpected(op(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(op(r.error()));
    // An UPDATE that matches nothing still succeeds in SQLite, so the row count is what reveals a
    // missing row. It must be read before any other write on this connection, as SQLite reports
    // the most recent one.
    if (c.changes() == 0)
      return std::unexpected(LedgerError::operation("record_failure: no ledger row for message '" +
                                                    key + "' binding '" + binding_id +
                                                    "' to update"));
    return {};
  };
  co_return co_await on_connection<void>(connection_, std::move(work));
}

base::Awaitable<LedgerResult<std::optional<RetryMetadata>>> Ledger::retry_metadata(
    IngressSource source, std::string id, std::string binding_id) const {
  auto key = ledger_key(source, id);
  auto work = [key, binding_id](sql::Connection& c) -> LedgerResult<std::optional<RetryMetadata>> {
    auto st = c.prepare(
        "SELECT attempt_count, last_error, first_seen_at, updated_at FROM ledger_entries "
        "WHERE message_id = ?1 AND binding_id = ?2");
    if (!st) return std::unexpected(op(st.error()));
    if (auto b = st->bind_all(key, binding_id); !b) return std::unexpected(op(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(op(row.error()));
    // No row gives nullopt. A row that exists can still lack first_seen_at, for example one first
    // inserted by advance.
    if (!*row) return std::optional<RetryMetadata>{};
    return std::optional<RetryMetadata>(
        RetryMetadata{count_of(st->column_int64(0)), st->column_optional_text(1),
                      st->column_optional_int64(2), st->column_int64(3)});
  };
  co_return co_await on_connection<std::optional<RetryMetadata>>(connection_, std::move(work));
}

// Lists a binding's rows, newest update first. Unlike the awaitable methods, it runs on the
// calling thread and blocks there while it waits for the lock and reads. Only placeholder numbers
// are added to the query text; the values are bound.
LedgerResult<std::vector<DeliveryRow>> Ledger::delivery_history(std::string_view binding_id,
                                                                std::optional<std::int64_t> since,
                                                                std::optional<std::int64_t> until,
                                                                std::uint32_t limit) const {
  std::string query =
      "SELECT message_id, binding_id, state, reply_text, updated_at, attempt_count, last_error "
      "FROM ledger_entries WHERE binding_id = ?1";
  // Placeholder 1 is the binding, and the rest are numbered as they are added. With both bounds,
  // since is ?2, until ?3 and the limit ?4; with until alone, until is ?2 and the limit ?3.
  int next = 2;
  std::vector<std::int64_t> params;
  if (since) {
    query += " AND updated_at >= ?" + std::to_string(next++);
    params.push_back(*since);
  }
  // The window includes since and excludes until, so 100 to 200 followed by 200 to 300 returns a
  // row stamped 200 once.
  if (until) {
    query += " AND updated_at < ?" + std::to_string(next++);
    params.push_back(*until);
  }
  // Within one binding message_id is unique, so using it to break ties on updated_at makes the
  // order fixed and the cut at the limit repeatable.
  query += " ORDER BY updated_at DESC, message_id DESC LIMIT ?" + std::to_string(next);
  // The unsigned limit widens to 64 bits without turning negative, which matters because SQLite
  // reads a negative LIMIT as no limit. A limit of 0 returns no rows.
  params.push_back(limit);
  try {
    auto r = connection_->with([&](sql::Connection& c) -> LedgerResult<std::vector<DeliveryRow>> {
      auto st = c.prepare(query);
      if (!st) return std::unexpected(op(st.error()));
      if (auto b = st->bind(1, binding_id); !b) return std::unexpected(op(b.error()));
      // Entry i of params belongs to placeholder i + 2, so params must be filled in the same order
      // in which the query text was extended.
      for (std::size_t i = 0; i < params.size(); ++i)
        if (auto b = st->bind(static_cast<int>(i) + 2, params[i]); !b)
          return std::unexpected(op(b.error()));
      std::vector<DeliveryRow> rows;
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(op(row.error()));
        if (!*row) break;
        rows.push_back(DeliveryRow{st->column_text(0), st->column_text(1), st->column_text(2),
                                   st->column_optional_text(3), st->column_int64(4),
                                   count_of(st->column_int64(5)), st->column_optional_text(6)});
      }
      return rows;
    });
    if (!r) return std::unexpected(LedgerError::operation(std::string(kPoisoned)));
    return std::move(*r);
  } catch (const std::exception& e) {
    return std::unexpected(LedgerError::operation(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// The inbox port.

LedgerResult<bool> Ledger::insert_inbox_if_not_exists(const InboxRow& row) {
  // The channel ledger was created in open with the workspace-events name, so a row from another
  // source is refused before it can be stored under that name.
  if (row.source != IngressSource::WorkspaceEvents)
    return std::unexpected(
        LedgerError::operation("inbox rows are only recorded for the workspace-events source"));
  channel_core::InboxRow inbox{row.message_resource_name, row.account_id, row.space_name,
                               row.payload, row.ingested_at};
  auto detail = row.state.detail();
  // The view points into detail, which therefore has to stay in scope until the insert call
  // returns.
  std::optional<std::string_view> detail_view;
  if (detail) detail_view = *detail;
  auto r = channel_.insert_inbox_with_status(inbox, row.state.status_word(), detail_view);
  if (!r) return std::unexpected(LedgerError::from_channel(r.error()));
  return *r;
}

LedgerResult<void> Ledger::record_drop(std::string_view message_resource_name,
                                       const IngressDropReason& reason) {
  using K = channel_core::DropReason::Kind;
  // The kinds are mapped one by one rather than cast, so the two enums need not share numeric
  // values. A new drop kind needs a case here and a word in IngressDropReason::word.
  channel_core::DropReason mapped;
  switch (reason.kind) {
    case IngressDropReason::Kind::IgnoredEventType:
      mapped.kind = K::IgnoredEventType;
      break;
    case IngressDropReason::Kind::DisallowedSpace:
      mapped.kind = K::DisallowedSpace;
      break;
    case IngressDropReason::Kind::EchoSuppression:
      mapped.kind = K::EchoSuppression;
      break;
    case IngressDropReason::Kind::Duplicate:
      mapped.kind = K::Duplicate;
      break;
  }
  mapped.detail = reason.detail;
  auto r = channel_.record_drop(message_resource_name, mapped);
  if (!r) return std::unexpected(LedgerError::from_channel(r.error()));
  return {};
}

// The channel ledger does the pruning and interprets the cutoff; its count is returned unchanged,
// and only the error type is converted.
LedgerResult<std::uint64_t> Ledger::prune_retention(std::int64_t cutoff) {
  auto r = channel_.prune_retention(cutoff);
  if (!r) return std::unexpected(LedgerError::from_channel(r.error()));
  return *r;
}

}  // namespace taluvo::channel_google_chat
