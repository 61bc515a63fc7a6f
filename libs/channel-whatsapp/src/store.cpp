/*
 * Keeps two small tables in a SQLite file: key and value pairs, among them the pinned reply
 * marker, and the ids of outbound messages with the second each was recorded. Opening creates the
 * tables, and the later reads and writes go through locked() on one shared connection. SQLite
 * errors come back as StoreError values carrying the database's message. Both writes use INSERT OR
 * IGNORE, so the first value stored under a key or id stays and repeating a call is harmless.
 */
#include "taluvo/channel_whatsapp/store.hpp"

#include <chrono>

namespace taluvo::channel_whatsapp {
namespace {

namespace sqlite = base::sqlite;

// IF NOT EXISTS lets open() run this on every start, and on a file that already holds other
// tables.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS whatsapp_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS whatsapp_outbound_ids (message_id TEXT PRIMARY KEY NOT NULL, "
    "recorded_at INTEGER NOT NULL);";

StoreError sql_error(const sqlite::SqliteError& e) {
  return StoreError::storage(e.message);
}

// Runs `f` under the connection lock; a poisoned lock is the store's lock failure.
template <class T, class F>
std::expected<T, StoreError> locked(channel_core::SharedConnection& c, F&& f) {
  // Two results are nested here: the outer one fails when the lock cannot be used, the inner one
  // carries f's own outcome and is passed on unchanged.
  auto r = c.with([&](sqlite::Connection& db) -> std::expected<T, StoreError> { return f(db); });
  if (!r) return std::unexpected(StoreError::storage(std::string(kStoreLockPoisoned)));
  return std::move(*r);
}

}  // namespace

std::string StoreError::to_string() const {
  if (kind == Kind::MarkerMismatch) return "WhatsApp reply marker differs from its pinned value";
  return "WhatsApp storage failure: " + detail;
}

// Whole seconds since the epoch, with the fraction cut off: 1.9 s gives 1. The sign is tested
// before the cast because duration_cast rounds toward zero, so -0.5 s would otherwise turn into a
// valid-looking 0.
std::expected<std::int64_t, std::string> unix_seconds_checked(base::time::SystemTime t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(std::string(kClockBeforeEpoch));
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::expected<WhatsAppStore, StoreError> WhatsAppStore::open(const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  options.create = true;
  options.wal = true;
  // Another connection to the same file may hold the write lock; SQLite then retries for up to
  // five seconds before it reports busy.
  options.busy_timeout = std::chrono::seconds(5);
  auto db = sqlite::Connection::open(path, options);
  if (!db) return std::unexpected(sql_error(db.error()));
  if (auto s = db->execute(kSchema); !s) return std::unexpected(sql_error(s.error()));
  return WhatsAppStore(std::make_shared<channel_core::SharedConnection>(std::move(*db)));
}

// The first call stores its marker; later calls only compare with it. With "A" pinned, "A"
// succeeds again, while "B" gives MarkerMismatch with both texts and leaves "A" in place.
std::expected<void, StoreError> WhatsAppStore::pin_marker(std::string_view marker) const {
  return locked<void>(*connection_, [&](sqlite::Connection& db) -> std::expected<void, StoreError> {
    // Immediate takes the write lock at once, so no other connection can change the row between
    // the insert and the select.
    auto tx = db.begin(sqlite::TransactionKind::Immediate);
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto insert =
        db.prepare("INSERT OR IGNORE INTO whatsapp_meta (key, value) VALUES ('reply_marker', ?1)");
    if (!insert) return std::unexpected(sql_error(insert.error()));
    if (auto b = insert->bind(1, marker); !b) return std::unexpected(sql_error(b.error()));
    if (auto r = insert->run(); !r) return std::unexpected(sql_error(r.error()));
    auto select = db.prepare("SELECT value FROM whatsapp_meta WHERE key = 'reply_marker'");
    if (!select) return std::unexpected(sql_error(select.error()));
    auto row = select->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::unexpected(StoreError::storage("Query returned no rows"));
    std::string stored = select->column_text(0);
    // Ends the select before the transaction is finished, since a statement still standing on a
    // row counts as active. The text was copied out above for that reason.
    select = sqlite::Statement();
    if (stored != marker) {
      (void)tx->rollback();
      return std::unexpected(
          StoreError{StoreError::Kind::MarkerMismatch, {}, std::move(stored), std::string(marker)});
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
  });
}

// An unknown key is a success holding an empty optional; only a database failure is an error.
std::expected<std::optional<std::string>, StoreError> WhatsAppStore::meta_get(
    std::string_view key) const {
  using R = std::optional<std::string>;
  return locked<R>(*connection_, [&](sqlite::Connection& db) -> std::expected<R, StoreError> {
    auto s = db.prepare("SELECT value FROM whatsapp_meta WHERE key = ?1");
    if (!s) return std::unexpected(sql_error(s.error()));
    if (auto b = s->bind(1, key); !b) return std::unexpected(sql_error(b.error()));
    auto row = s->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return R();
    return R(s->column_text(0));
  });
}

std::expected<bool, StoreError> WhatsAppStore::is_outbound_id(std::string_view message_id) const {
  return locked<bool>(*connection_, [&](sqlite::Connection& db) -> std::expected<bool, StoreError> {
    auto s = db.prepare("SELECT EXISTS(SELECT 1 FROM whatsapp_outbound_ids WHERE message_id = ?1)");
    if (!s) return std::unexpected(sql_error(s.error()));
    if (auto b = s->bind(1, message_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = s->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    return *row && s->column_int64(0) != 0;
  });
}

// The time is checked before the lock is taken, so a time before the epoch writes nothing. A known
// id keeps its first time: recorded at 100 and again at 200, it stays at 100.
std::expected<void, StoreError> WhatsAppStore::record_outbound_id(std::string_view message_id,
                                                                  base::time::SystemTime at) const {
  auto secs = unix_seconds_checked(at);
  if (!secs) return std::unexpected(StoreError::storage(secs.error()));
  return locked<void>(*connection_, [&](sqlite::Connection& db) -> std::expected<void, StoreError> {
    auto s = db.prepare(
        "INSERT OR IGNORE INTO whatsapp_outbound_ids (message_id, recorded_at) VALUES (?1, ?2)");
    if (!s) return std::unexpected(sql_error(s.error()));
    if (auto b = s->bind_all(message_id, *secs); !b) return std::unexpected(sql_error(b.error()));
    if (auto r = s->run(); !r) return std::unexpected(sql_error(r.error()));
    return {};
  });
}

}  // namespace taluvo::channel_whatsapp
