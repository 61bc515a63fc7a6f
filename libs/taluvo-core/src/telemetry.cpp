// The traces store: schema, writer thread, prune and the diagnostic reads.

#include "taluvo/core/records/telemetry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core {

namespace sqlite = base::sqlite;

namespace {

constexpr std::string_view kTarget = "taluvo_core::telemetry";

// Run at each open, so the statements must stay repeatable. IF NOT EXISTS leaves an existing table
// as it is: a column added here does not reach databases already on disk. The inserts omit
// `timestamp`, so rows carry SQLite's UTC text such as "2001-02-03 04:05:06", whose text order is
// also time order; the prune, the time window and the sorting depend on that.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS proxy_traces (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    request_id TEXT,
    silo_name TEXT,
    method TEXT,
    path TEXT,
    status INTEGER,
    latency_ms INTEGER,
    upstream_port INTEGER,
    error TEXT
);
CREATE TABLE IF NOT EXISTS frontend_errors (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    origin TEXT,
    severity TEXT,
    message TEXT,
    stack TEXT,
    component TEXT,
    url TEXT
);
CREATE TABLE IF NOT EXISTS container_events (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    silo_name TEXT NOT NULL,
    container_id TEXT,
    event_type TEXT,
    detail_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_proxy_ts ON proxy_traces(timestamp);
CREATE INDEX IF NOT EXISTS idx_proxy_silo_ts ON proxy_traces(silo_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_proxy_status ON proxy_traces(status);
CREATE INDEX IF NOT EXISTS idx_fe_ts ON frontend_errors(timestamp);
CREATE INDEX IF NOT EXISTS idx_ce_ts ON container_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_ce_silo_ts ON container_events(silo_name, timestamp);
CREATE TABLE IF NOT EXISTS lifecycle_events (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    silo_name TEXT NOT NULL,
    engine_type TEXT NOT NULL,
    event_type TEXT,
    detail_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_le_ts ON lifecycle_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_le_silo_ts ON lifecycle_events(silo_name, timestamp);
)sql";

std::unexpected<AppError> runtime(std::string text) {
  return std::unexpected(AppError::runtime(std::move(text)));
}

// Binding takes 64-bit integers; an absent value stays absent, so the column can hold NULL and not
// a false 0.
std::optional<std::int64_t> widen(const std::optional<std::uint16_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Picks the table at compile time from the event's type. The last branch takes whatever the first
// three do not, so a new event type needs its own branch before it.
sqlite::SqliteResult<void> insert(sqlite::Connection& conn, const TelemetryEvent& event) {
  return std::visit(
      [&](const auto& e) -> sqlite::SqliteResult<void> {
        using T = std::decay_t<decltype(e)>;
        // Declared ahead of the branches so that they share the bind check and the run at the end.
        sqlite::SqliteResult<sqlite::Statement> stmt;
        sqlite::SqliteResult<void> bound;
        if constexpr (std::is_same_v<T, ProxyTrace>) {
          stmt = conn.prepare(
              "INSERT INTO proxy_traces (request_id, silo_name, method, path, status, latency_ms, "
              "upstream_port, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
          if (!stmt) return std::unexpected(stmt.error());
          bound = stmt->bind_all(
              e.request_id, e.silo_name, e.method, e.path, static_cast<std::int64_t>(e.status),
              static_cast<std::int64_t>(e.latency_ms), widen(e.upstream_port), e.error);
        } else if constexpr (std::is_same_v<T, FrontendError>) {
          stmt = conn.prepare(
              "INSERT INTO frontend_errors (origin, severity, message, stack, component, url) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
          if (!stmt) return std::unexpected(stmt.error());
          bound = stmt->bind_all(e.origin, e.severity, e.message, e.stack, e.component, e.url);
        } else if constexpr (std::is_same_v<T, ContainerEvent>) {
          stmt = conn.prepare(
              "INSERT INTO container_events (silo_name, container_id, event_type, detail_json) "
              "VALUES (?1, ?2, ?3, ?4)");
          if (!stmt) return std::unexpected(stmt.error());
          bound = stmt->bind_all(e.silo_name, e.container_id, e.event_type, e.detail_json);
        } else {
          stmt = conn.prepare(
              "INSERT INTO lifecycle_events (silo_name, engine_type, event_type, detail_json) "
              "VALUES (?1, ?2, ?3, ?4)");
          if (!stmt) return std::unexpected(stmt.error());
          bound = stmt->bind_all(e.silo_name, e.engine_type, e.event_type, e.detail_json);
        }
        // A statement with a failed bind must not run, as unbound parameters would be stored as
        // NULL.
        if (!bound) return bound;
        return stmt->run();
      },
      event);
}

// Goes by the type of the stored value, not the declared column type, because SQLite lets the two
// differ from row to row.
JsonObject column_json(sqlite::Statement& stmt, int col) {
  switch (sqlite3_column_type(stmt.handle(), col)) {
    case SQLITE_INTEGER:
      return stmt.column_int64(col);
    case SQLITE_FLOAT: {
      double d = stmt.column_double(col);
      // JSON has no infinity or NaN, so such values become null.
      return std::isfinite(d) ? JsonObject(d) : JsonObject();
    }
    case SQLITE_TEXT:
      return stmt.column_text(col);
    case SQLITE_BLOB:
      // Only the length is reported; the bytes may not be valid UTF-8, which a JSON string
      // requires.
      return fmt::format("<blob {} bytes>", sqlite3_column_bytes(stmt.handle(), col));
    default:
      return JsonObject();
  }
}

JsonObject row_json(sqlite::Statement& stmt) {
  JsonObject row = JsonObject::object();
  for (int c = 0; c < stmt.column_count(); ++c) row[stmt.column_name(c)] = column_json(stmt, c);
  return row;
}

// Approximates the length of the value as JSON text without serializing it, for the byte budget in
// query_telemetry_sql. An object {"id": 7} counts 2 for the braces, 2 for the key, 20 for the
// number and 4 for punctuation, 28 in all.
std::size_t estimate(const JsonObject& v) {
  if (v.is_null()) return 4;
  if (v.is_boolean()) return 5;
  if (v.is_number()) return 20;
  if (v.is_string()) {
    auto n = v.get_ref<const std::string&>().size();
    // Adds two quotes and a fifth as allowance for escapes: 10 bytes count as 10 + 2 + 2 = 14. The
    // division rounds down, so strings under 5 bytes get no allowance.
    return n + n / 5 + 2;
  }
  std::size_t total = 2;
  if (v.is_array()) {
    for (const auto& e : v) total += estimate(e);
  } else {
    for (auto it = v.begin(); it != v.end(); ++it)
      total += it.key().size() + estimate(it.value()) + 4;
  }
  return total;
}

// Statements that read (SELECT, WITH, VALUES) pass; everything the read-only flag lets
// through but that changes the connection (transactions, ATTACH, DETACH, PRAGMA) is refused.
int read_only_authorizer(void* denied, int action, const char*, const char*, const char*,
                         const char*) {
  // SQLite calls this while it compiles a statement, once per action the statement needs. A single
  // denial makes the compilation fail; the flag lets the caller tell that apart from a syntax
  // error. SQLITE_RECURSIVE is needed for recursive WITH queries.
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      *static_cast<bool*>(denied) = true;
      return SQLITE_DENY;
  }
}

using Authorize = std::function<bool(int, const char*, const char*)>;
// Forwards the action and its first two details, for SQLITE_READ the table and the column; the
// database name and the trigger or view name are dropped. The cast requires the pointer to be to
// exactly this std::function type.
int caller_authorizer(void* fn, int action, const char* a, const char* b, const char*,
                      const char*) {
  return (*static_cast<const Authorize*>(fn))(action, a, b) ? SQLITE_OK : SQLITE_DENY;
}

// Borrows the clock, so whoever installs the handler must keep both the clock and this struct
// alive until the handler is removed.
struct Deadline {
  const base::time::Clock* clock;
  base::time::SteadyTime at;
};

// A nonzero result makes SQLite interrupt the running statement, so a timeout reaches the caller
// as a failed step.
int deadline_handler(void* p) {
  const auto* d = static_cast<Deadline*>(p);
  return d->clock->steady_now() >= d->at ? 1 : 0;
}

}  // namespace

// The steps depend on their order: the directory must exist before the file, the file gets its
// mode before SQLite opens it, and the schema comes after the journal settings.
std::expected<sqlite::Connection, AppError> open_traces_db(const std::filesystem::path& path) {
  // A bare file name has no parent, and there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = base::files::create_dir_all(path.parent_path(), 0700); !made)
      return runtime("failed to create traces.db directory: " + made.error().to_string());
  }
  // C functions stop at the first NUL and would open a different, shorter path.
  if (path.native().find('\0') != std::string::npos)
    return runtime("failed to open traces.db: path contains a NUL byte");
  // Created owner-only before SQLite opens it; the -wal and -shm files inherit the mode.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
    ::close(fd);
  sqlite::OpenOptions options;
  options.wal = false;
  options.foreign_keys = false;
  auto conn = sqlite::Connection::open(path, options);
  if (!conn) return runtime("failed to open traces.db: " + conn.error().message);
  // WAL lets readers work while the writer commits. With NORMAL a power cut may lose the latest
  // commits but does not corrupt the database.
  if (auto r = conn->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r)
    return runtime("failed to set pragmas: " + r.error().message);
  if (auto r = conn->execute(kSchema); !r)
    return runtime("failed to initialize schema: " + r.error().message);
  return std::move(*conn);
}

// Each table is pruned by its own statement with no surrounding transaction, so a failure on a
// later table leaves the earlier deletions in place and their count unreported.
std::expected<std::uint64_t, AppError> prune_old_rows(sqlite::Connection& conn) {
  std::uint64_t total = 0;
  for (std::string_view table :
       {"proxy_traces", "frontend_errors", "container_events", "lifecycle_events"}) {
    // A table name cannot be a bound parameter, so it is formatted in; the names come from the
    // fixed list above.
    auto stmt = conn.prepare(
        fmt::format("DELETE FROM {} WHERE timestamp < datetime('now', '-7 days')", table));
    sqlite::SqliteResult<void> r = stmt ? stmt->run() : std::unexpected(stmt.error());
    if (!r) return runtime(fmt::format("prune {} failed: {}", table, r.error().message));
    // changes() covers the latest statement only and must be read before the next DELETE.
    total += static_cast<std::uint64_t>(conn.changes());
  }
  return total;
}

// The thread takes over the connection and is detached, so nobody can join it. It ends when recv()
// returns nothing, and an event still being written at process exit can be lost.
TelemetryWriter start_telemetry_writer(sqlite::Connection conn,
                                       std::shared_ptr<base::time::Clock> clock) {
  auto [tx, rx] = base::make_thread_channel<TelemetryEvent>(kTelemetryChannelCapacity);
  // `mutable` is required because the captured connection and receiver are changed by use.
  std::thread([conn = std::move(conn), rx = std::move(rx), clock = std::move(clock)]() mutable {
    auto last_prune = clock->steady_now();
    while (auto event = rx.recv()) {
      // A failed write is logged and that event is dropped; the loop carries on, so one bad row
      // does not end telemetry.
      if (auto r = insert(conn, *event); !r)
        base::log::warn(kTarget, "telemetry write failed: {}", r.error().message);
      auto now = clock->steady_now();
      // 21600 seconds are 6 hours. The test runs only after an event arrives, so an idle writer
      // does not prune, and the first prune comes 6 hours after the start at the earliest.
      if (now - last_prune >= std::chrono::seconds(21600)) {
        auto pruned = prune_old_rows(conn);
        if (!pruned)
          base::log::warn(kTarget, "telemetry periodic prune failed: {}",
                          pruned.error().to_string());
        else if (*pruned > 0)
          base::log::info(kTarget, "telemetry periodic prune: removed {} old rows", *pruned);
        // Updated after a failure too, so a failing prune is retried after another full interval
        // and not on each event.
        last_prune = now;
      }
    }
    base::log::info(kTarget, "telemetry writer shut down");
  }).detach();
  return TelemetryWriter(std::move(tx));
}

// Filters left out are not applied, and without a limit all matching rows are loaded. Rows whose
// status is NULL drop out as soon as `min_status` is given.
std::expected<std::vector<JsonObject>, AppError> get_proxy_traces(
    sqlite::Connection& conn, std::optional<std::string> silo_name,
    std::optional<std::uint16_t> min_status, std::optional<std::uint32_t> limit) {
  // The constant condition lets each optional filter begin with AND.
  std::string sql =
      "SELECT id, timestamp, request_id, silo_name, method, path, status, latency_ms, "
      "upstream_port, error FROM proxy_traces WHERE 1=1";
  // Placeholders are numbered as filters are added, and the binds below must follow the same
  // order. With only `min_status` and `limit`, the text holds status >= ?1 and LIMIT ?2, and `i`
  // then runs through 1 and 2.
  int n = 0;
  if (silo_name) sql += fmt::format(" AND silo_name = ?{}", ++n);
  if (min_status) sql += fmt::format(" AND status >= ?{}", ++n);
  // Timestamps have whole seconds, so the order of rows from the same second is not defined.
  sql += " ORDER BY timestamp DESC";
  if (limit) sql += fmt::format(" LIMIT ?{}", ++n);
  auto stmt = conn.prepare(sql);
  if (!stmt) return runtime("get_proxy_traces failed: " + stmt.error().message);
  int i = 0;
  // Starts out as success; each bind runs only if the previous ones worked, so the first error is
  // the one reported.
  sqlite::SqliteResult<void> b;
  if (silo_name) b = stmt->bind(++i, *silo_name);
  if (b && min_status) b = stmt->bind(++i, static_cast<std::int64_t>(*min_status));
  if (b && limit) b = stmt->bind(++i, static_cast<std::int64_t>(*limit));
  if (!b) return runtime("get_proxy_traces failed: " + b.error().message);
  std::vector<JsonObject> rows;
  while (true) {
    auto row = stmt->step();
    if (!row)
      return runtime((rows.empty() ? "get_proxy_traces failed: " : "row extraction failed: ") +
                     row.error().message);
    if (!*row) break;
    rows.push_back(row_json(*stmt));
  }
  return rows;
}

// Merges server-side proxy failures (status 500 and up) and frontend errors of the last
// `window_mins` minutes into one list, newest first.
std::expected<JsonObject, AppError> get_recent_errors(sqlite::Connection& conn,
                                                      std::uint32_t window_mins) {
  // For 15 this is "-15 minutes", which datetime() applies to the current time. It is bound as a
  // value, so both queries can share it.
  std::string modifier = fmt::format("-{} minutes", window_mins);
  std::vector<JsonObject> errors;
  // Runs one query and appends its rows to `errors`, tagged with their source. Each query must
  // have the time modifier as its only parameter.
  auto collect = [&](std::string_view sql, const char* source) -> std::expected<void, AppError> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return runtime("get_recent_errors failed: " + stmt.error().message);
    if (auto b = stmt->bind(1, modifier); !b)
      return runtime("get_recent_errors failed: " + b.error().message);
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row)
        return runtime((first ? "get_recent_errors failed: " : "row extraction failed: ") +
                       row.error().message);
      first = false;
      if (!*row) break;
      JsonObject obj = JsonObject::object();
      // Set before the columns are copied, so a selected column named "source" would overwrite it.
      obj["source"] = source;
      for (int c = 0; c < stmt->column_count(); ++c)
        obj[stmt->column_name(c)] = column_json(*stmt, c);
      errors.push_back(std::move(obj));
    }
    return {};
  };
  if (auto r = collect(
          "SELECT id, timestamp, request_id, silo_name, method, path, status, latency_ms, error "
          "FROM proxy_traces WHERE status >= 500 AND timestamp >= datetime('now', ?1) ORDER BY "
          "timestamp DESC",
          "proxy");
      !r)
    return std::unexpected(r.error());
  if (auto r =
          collect("SELECT id, timestamp, origin, severity, message, stack, component, url FROM "
                  "frontend_errors WHERE timestamp >= datetime('now', ?1) ORDER BY timestamp DESC",
                  "frontend");
      !r)
    return std::unexpected(r.error());
  // A row without a text timestamp yields an empty string, which sorts after all the others here.
  auto ts = [](const JsonObject& o) {
    auto it = o.find("timestamp");
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Both lists arrive sorted but must be interleaved. The sort is stable, so at equal timestamps
  // proxy rows stay ahead of frontend rows.
  std::stable_sort(errors.begin(), errors.end(),
                   [&](const auto& a, const auto& b) { return ts(a) > ts(b); });
  JsonObject out = JsonObject::object();
  out["time_window_mins"] = window_mins;
  // Must be read before the next line moves the vector away.
  out["count"] = errors.size();
  out["errors"] = std::move(errors);
  // Member order: time_window_mins, errors, count.
  JsonObject ordered = JsonObject::object();
  ordered["time_window_mins"] = out["time_window_mins"];
  ordered["errors"] = std::move(out["errors"]);
  ordered["count"] = out["count"];
  return ordered;
}

// Runs one caller-supplied statement under limits on rows, bytes and time. The text is compiled
// under an authorizer, checked for a second statement, for writes and for parameters, and only
// then stepped. Reaching the row or byte limit ends the result early without an error; running out
// of time is an error.
std::expected<std::vector<JsonObject>, AppError> query_telemetry_sql(
    sqlite::Connection& conn, std::string_view sql, QueryLimits limits,
    std::shared_ptr<const base::time::Clock> clock) {
  sql = base::text::trim_ascii(sql);
  if (sql.empty()) return runtime("empty SQL statement");

  sqlite3* db = conn.handle();
  // Set by the built-in authorizer only. A refusal by the caller's own authorizer appears as a
  // plain "query failed" message.
  bool denied = false;
  if (limits.authorize)
    sqlite3_set_authorizer(db, caller_authorizer, &limits.authorize);
  else
    sqlite3_set_authorizer(db, read_only_authorizer, &denied);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The view need not end in a NUL, so the length is passed. `tail` points into the same buffer,
  // just after the first statement.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Removed at once, as the connection outlives this call while the callback's argument is a
  // local.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  // Takes ownership before any check, so each return below finalizes the statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  // Tested before `rc`, because a denial also fails the compilation and would otherwise give the
  // vaguer message.
  if (denied) return runtime("only read-only queries are allowed");
  if (rc != SQLITE_OK) return runtime(std::string("query failed: ") + sqlite3_errmsg(db));
  if (!stmt) return runtime("empty SQL statement");  // only comments
  // Anything after the first statement other than white space and comments is a second one.
  {
    // Compiles the rest to see whether a statement comes out. After "SELECT 1; -- done" nothing
    // does and the query is accepted; after "SELECT 1; SELECT 2" one does. Text that fails to
    // compile counts as a second statement too.
    sqlite3_stmt* next = nullptr;
    const char* rest_tail = nullptr;
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    int rc2 = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, &rest_tail);
    bool more = rc2 != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) return runtime("query failed: multiple statements provided");
  }
  // Applies with a caller's authorizer as well, so allowing a write action there is not enough to
  // run an INSERT.
  if (!sqlite3_stmt_readonly(stmt.get())) return runtime("only read-only queries are allowed");
  // Unbound parameters would silently read as NULL and give misleading results.
  if (int params = sqlite3_bind_parameter_count(stmt.get()); params != 0)
    return runtime(fmt::format(
        "query failed: Wrong number of parameters passed to query. Got 0, needed {}", params));

  // Time starts here, after compilation.
  Deadline deadline{clock.get(), clock->steady_now() + limits.max_time};
  // The handler is called roughly every 1000 virtual machine steps, so a query can overrun its
  // deadline slightly.
  sqlite3_progress_handler(db, 1000, deadline_handler, &deadline);
  // Clears the handler on each way out. Being declared after `deadline`, it is destroyed first, so
  // the connection does not keep a pointer to a dead local.
  struct Reset {
    sqlite3* db;
    ~Reset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } reset{db};

  std::vector<JsonObject> rows;
  std::size_t total = 0;
  // A row limit of 0 returns an empty list without running the query.
  while (rows.size() < limits.max_rows) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW)
      return runtime(std::string("row extraction failed: ") + sqlite3_errmsg(db));
    JsonObject row = JsonObject::object();
    int cols = sqlite3_column_count(stmt.get());
    for (int c = 0; c < cols; ++c) {
      // Starts as null and stays so for NULL and for infinite values. The mapping matches
      // column_json, which needs a sqlite::Statement and cannot take this raw one.
      JsonObject v;
      switch (sqlite3_column_type(stmt.get(), c)) {
        case SQLITE_INTEGER:
          v = static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), c));
          break;
        case SQLITE_FLOAT: {
          double d = sqlite3_column_double(stmt.get(), c);
          if (std::isfinite(d)) v = d;
          break;
        }
        case SQLITE_TEXT:
          // Built with an explicit length, so text with an embedded NUL is not cut short.
          v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c)));
          break;
        case SQLITE_BLOB:
          v = fmt::format("<blob {} bytes>", sqlite3_column_bytes(stmt.get(), c));
          break;
        default:
          break;
      }
      // Columns with the same name share one key and the last wins: SELECT 1 AS a, 2 AS a gives
      // {"a": 2}. Aliases keep them apart.
      row[sqlite3_column_name(stmt.get(), c)] = std::move(v);
    }
    auto size = estimate(row);
    total += size;
    // The row that crosses the budget is left out and the earlier ones are returned. With a limit
    // of 100 and rows of 40, the totals are 40, 80 and 120, so two rows come back.
    if (total > limits.max_bytes) {
      // An empty list would look like a query without matches, so an oversized first row is an
      // error.
      if (rows.empty())
        return runtime(fmt::format("first row exceeds memory budget ({} bytes > {} limit)", size,
                                   limits.max_bytes));
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace taluvo::core
