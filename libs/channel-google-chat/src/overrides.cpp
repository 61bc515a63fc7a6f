// The override store's table and its two statements.

#include "taluvo/channel_google_chat/overrides.hpp"

#include <algorithm>

namespace taluvo::channel_google_chat {

namespace sql = base::sqlite;

namespace {

// Keeps a silo name per Chat space in one SQLite table. Opening the store connects, creates the
// table if needed and hands back a shared store. Reads and writes then go through one helper,
// which moves the statement to the blocking pool, takes the store's mutex there and turns
// exceptions into error values. Connection, mutex and poison flag sit in one shared block that
// each queued job co-owns.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS silo_overrides (space TEXT PRIMARY KEY, silo TEXT NOT NULL, "
    "updated_at INTEGER NOT NULL)";

OverrideStoreError failure(OverrideStoreError::Kind kind, std::string message,
                           std::string path = {}) {
  return OverrideStoreError{kind, std::move(path), std::move(message)};
}

}  // namespace

std::string OverrideStoreError::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "could not open the silo-override store at '" + path + "': " + message;
    case Kind::Operation:
      return "override store operation failed: " + message;
    case Kind::TaskJoin:
      return "override store task did not complete: " + message;
  }
  return message;
}

// The connection lives in a separately allocated block, so a job still on the pool keeps it and
// its mutex alive even if the store object is destroyed first.
OverrideStore::OverrideStore(sql::Connection connection, std::shared_ptr<base::time::Clock> clock)
    : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
  shared_->connection = std::move(connection);
}

base::Awaitable<std::expected<std::shared_ptr<OverrideStore>, OverrideStoreError>>
OverrideStore::open(std::filesystem::path path, std::shared_ptr<base::time::Clock> clock) {
  using K = OverrideStoreError::Kind;
  auto job = [path, clock]() -> std::expected<std::shared_ptr<OverrideStore>, OverrideStoreError> {
    sql::OpenOptions options;
    // SQLite waits up to 5 seconds for a lock held by another connection before a statement
    // reports busy.
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto conn = sql::Connection::open(path, options);
    if (!conn) return std::unexpected(failure(K::Open, conn.error().message, path.string()));
    // IF NOT EXISTS makes this harmless on a database that already has the table, so each open can
    // run it.
    if (auto s = conn->execute(kSchema); !s)
      return std::unexpected(failure(K::Operation, s.error().message));
    return std::make_shared<OverrideStore>(std::move(*conn), clock);
  };
  try {
    // Errors the job returns pass through unchanged; only an exception leaving the await becomes
    // TaskJoin.
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(failure(K::TaskJoin, e.what()));
  }
}

namespace {

// Runs `work(connection)` on the blocking pool under the store's lock.
template <class T, class S, class F>
base::Awaitable<std::expected<T, OverrideStoreError>> locked(std::shared_ptr<S> shared, F work) {
  using K = OverrideStoreError::Kind;
  auto job = [shared = std::move(shared),
              work = std::move(work)]() mutable -> std::expected<T, OverrideStoreError> {
    // The lock is taken on the pool thread and released when the job ends, so it is never held
    // across a co_await.
    std::lock_guard g(shared->mutex);
    if (shared->poisoned)
      return std::unexpected(
          failure(K::Operation, "the override store's connection lock was poisoned"));
    try {
      return work(shared->connection);
    } catch (const std::exception& e) {
      // An exception may leave the connection in an unknown state, so the flag makes later calls
      // fail at the check above. Ordinary SQL errors come back as values and do not set it.
      shared->poisoned = true;
      return std::unexpected(failure(K::Operation, e.what()));
    }
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(failure(K::TaskJoin, e.what()));
  }
}

}  // namespace

base::Awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, OverrideStoreError>>
OverrideStore::load_all() const {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto work = [](sql::Connection& c) -> std::expected<Pairs, OverrideStoreError> {
    auto st = c.prepare("SELECT space, silo FROM silo_overrides");
    if (!st)
      return std::unexpected(failure(OverrideStoreError::Kind::Operation, st.error().message));
    Pairs out;
    while (true) {
      auto row = st->step();
      if (!row)
        return std::unexpected(failure(OverrideStoreError::Kind::Operation, row.error().message));
      // A successful step holding false marks the end of the rows. An empty table therefore gives
      // an empty list, while an error midway discards the rows read so far.
      if (!*row) break;
      out.emplace_back(st->column_text(0), st->column_text(1));
    }
    return out;
  };
  co_return co_await locked<Pairs>(shared_, std::move(work));
}

base::Awaitable<std::expected<void, OverrideStoreError>> OverrideStore::set(
    std::string space, std::string silo) const {
  // A clock set before 1970 gives a negative count, which is stored as 0.
  auto now = std::max<std::int64_t>(0, base::time::unix_seconds(clock_->now()));
  auto work = [space, silo, now](sql::Connection& c) -> std::expected<void, OverrideStoreError> {
    // The space is the primary key, so setting it twice overwrites silo and time in place and
    // leaves one row.
    auto st = c.prepare(
        "INSERT INTO silo_overrides (space, silo, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(space) DO UPDATE SET silo = excluded.silo, updated_at = "
        "excluded.updated_at");
    if (!st)
      return std::unexpected(failure(OverrideStoreError::Kind::Operation, st.error().message));
    auto b = st->bind_all(space, silo, now);
    // The statement runs only if binding succeeded; either failure ends in the same check below.
    if (b) b = st->run();
    if (!b) return std::unexpected(failure(OverrideStoreError::Kind::Operation, b.error().message));
    return {};
  };
  co_return co_await locked<void>(shared_, std::move(work));
}

}  // namespace taluvo::channel_google_chat
