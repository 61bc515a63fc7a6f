// Inbox rows entering the ledger, drops, retention and the one-time legacy import.

#include <sys/stat.h>

#include <limits>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core {

namespace sql = base::sqlite;

namespace {

// Saturates an unsigned value to the largest one SQLite can store. A wrapped, negative ingestion
// time would look older than any cutoff and make the row eligible for deletion at once.
std::int64_t clamp_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

// Borrows the characters without copying, so the string must outlive the use of the span.
std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Copies by length, so zero bytes inside a payload survive.
std::string string_of(const std::vector<std::byte>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

LedgerError op(const sql::SqliteError& e) {
  return LedgerError::operation(e.message);
}

// Runs `f` with the connection locked; an unusable lock is the Operation family's error.
template <class F>
auto locked(const std::shared_ptr<SharedConnection>& c, F&& f)
    -> decltype(f(std::declval<sql::Connection&>())) {
  // The callback returns a LedgerResult, which `with` wraps in a second result for the lock. This
  // helper flattens the two: a lock failure becomes an error here, and the callback's own result
  // passes through unchanged.
  auto r = c->with(std::forward<F>(f));
  if (!r) return std::unexpected(ChannelLedger::lock_failure(ChannelLedger::Family::Operation));
  return std::move(*r);
}

}  // namespace

// These codes end up in the status_detail column through detail_json, so renaming one leaves older
// rows with the former spelling.
std::string_view DropReason::code() const {
  switch (kind) {
    case Kind::UnauthorisedCommand:
      return "unauthorised_command";
    case Kind::SenderIsBot:
      return "sender_is_bot";
    case Kind::SelfMessage:
      return "self_message";
    case Kind::UnaddressedInGroup:
      return "unaddressed_in_group";
    case Kind::TurnBudgetExhausted:
      return "turn_budget_exhausted";
    case Kind::DuplicateMessage:
      return "duplicate_message";
    case Kind::EmptyAgentResponse:
      return "empty_agent_response";
    case Kind::DisallowedSpace:
      return "disallowed_space";
    case Kind::IgnoredEventType:
      return "ignored_event_type";
    case Kind::EchoSuppression:
      return "echo_suppression";
    case Kind::Duplicate:
      return "duplicate";
  }
  // Reached only by a value outside the enumeration, since the switch names a result for each kind
  // it lists.
  return "duplicate";
}

// Tells for which kinds the `detail` text means something. Duplicate carries a detail and
// DuplicateMessage does not, although their names are close.
bool DropReason::has_detail() const {
  return kind == Kind::DisallowedSpace || kind == Kind::IgnoredEventType ||
         kind == Kind::EchoSuppression || kind == Kind::Duplicate;
}

// Builds the JSON stored with a dropped entry. DisallowedSpace with detail x gives
// {"kind":"disallowed_space","detail":"x"}, while SenderIsBot gives {"kind":"sender_is_bot"} even
// if its detail text is set.
std::string DropReason::detail_json() const {
  std::string out = "{\"kind\":" + base::json::quote(code());
  if (has_detail()) out += ",\"detail\":" + base::json::quote(detail);
  return out + "}";
}

// Adds a message under the given status. Returns true when the row is new and false when this
// source already has a message of that name, in which case the stored row stays untouched. Callers
// can use the result to detect a repeated delivery.
LedgerResult<bool> ChannelLedger::insert_inbox_with_status(
    const InboxRow& row, std::string_view status, std::optional<std::string_view> detail) const {
  return locked(connection_, [&](sql::Connection& c) -> LedgerResult<bool> {
    auto s = c.prepare(
        "INSERT INTO inbox_entries (source, message_resource_name, account_id, space_name, "
        "payload, status, status_detail, ingested_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON "
        "CONFLICT(source, message_resource_name) DO NOTHING");
    if (!s) return std::unexpected(op(s.error()));
    auto b = s->bind_all(source_, row.message_resource_name, row.account_id, row.space_name);
    // The payload is bound separately so that it is stored as a blob. The number is the parameter
    // position, so a change to the column list has to be carried through these calls.
    if (b) b = s->bind_blob(5, bytes_of(row.payload));
    if (b) b = s->bind(6, status);
    if (b) b = detail ? s->bind(7, *detail) : s->bind(7, nullptr);
    if (b) b = s->bind(8, clamp_i64(row.ingested_at));
    if (b) b = s->run();
    if (!b) return std::unexpected(op(b.error()));
    return c.changes() == 1;
  });
}

// Marks a message as dropped whether or not it was stored before. An existing row changes only its
// status and detail and keeps its payload and ingestion time; an unknown message gets a row with
// placeholder fields, so a later insert of the same name counts as a duplicate.
LedgerResult<void> ChannelLedger::record_drop(std::string_view name,
                                              const DropReason& reason) const {
  auto detail = reason.detail_json();
  // Used as the ingestion time of a newly made row, from which the retention methods compute its
  // age.
  auto now = seconds(clock_->now());
  return locked(connection_, [&](sql::Connection& c) -> LedgerResult<void> {
    auto s = c.prepare(
        "INSERT INTO inbox_entries (source, message_resource_name, account_id, space_name, "
        "payload, status, status_detail, ingested_at) VALUES (?1, ?2, '', '', x'', ?3, ?4, ?5) ON "
        "CONFLICT(source, message_resource_name) DO UPDATE SET status = excluded.status, "
        "status_detail = excluded.status_detail");
    if (!s) return std::unexpected(op(s.error()));
    auto b = s->bind_all(source_, name, "dropped", detail, now);
    if (b) b = s->run();
    if (!b) return std::unexpected(op(b.error()));
    return {};
  });
}

// Returns the stored bytes of a message of this source, or nullopt when there is no such row.
LedgerResult<std::optional<std::string>> ChannelLedger::inbox_payload(std::string_view name) const {
  return locked(connection_, [&](sql::Connection& c) -> LedgerResult<std::optional<std::string>> {
    auto s = c.prepare(
        "SELECT payload FROM inbox_entries WHERE source = ?1 AND message_resource_name = ?2");
    if (!s) return std::unexpected(op(s.error()));
    if (auto b = s->bind_all(source_, name); !b) return std::unexpected(op(b.error()));
    auto row = s->step();
    if (!row) return std::unexpected(op(row.error()));
    if (!*row) return std::nullopt;
    return string_of(s->column_blob(0));
  });
}

// Deletes finished entries of this source ingested before the cutoff and returns their number.
// Entries in other statuses stay however old they are. Unlike apply_retention, it leaves send
// intents, turn attempts and the send log alone.
LedgerResult<std::uint64_t> ChannelLedger::prune_retention(std::int64_t cutoff) const {
  return locked(connection_, [&](sql::Connection& c) -> LedgerResult<std::uint64_t> {
    auto s = c.prepare(
        "DELETE FROM inbox_entries WHERE source = ?1 AND status IN (?2, ?3, ?4) AND ingested_at "
        "< ?5");
    if (!s) return std::unexpected(op(s.error()));
    auto b = s->bind_all(source_, "completed", "dropped", "cancelled", cutoff);
    if (b) b = s->run();
    if (!b) return std::unexpected(op(b.error()));
    return static_cast<std::uint64_t>(c.changes());
  });
}

// Removes old data from four tables in one transaction, so a failure leaves all of them as they
// were. With now 1000 and max_age 300 the cutoff is 700: a row at 699 goes and one at 700 stays.
LedgerResult<RetentionReport> ChannelLedger::apply_retention(Time now,
                                                             std::chrono::seconds max_age) const {
  std::int64_t cutoff = seconds(now) - seconds(max_age);
  auto r = connection_->with([&](sql::Connection& c) -> LedgerResult<RetentionReport> {
    auto fail = [](const sql::SqliteError& e) { return std::unexpected(storage_error(e.message)); };
    auto tx = c.begin(sql::TransactionKind::Immediate);
    if (!tx) return fail(tx.error());
    auto run = [&](std::string_view statement, auto... args) -> sql::SqliteResult<std::uint64_t> {
      auto s = c.prepare(statement);
      if (!s) return std::unexpected(s.error());
      auto b = s->bind_all(args...);
      if (b) b = s->run();
      if (!b) return std::unexpected(b.error());
      return static_cast<std::uint64_t>(c.changes());
    };
    RetentionReport report;
    // Intents have no age of their own here and are found through their inbox entries. They must
    // be deleted first, because once the entries are gone the subquery would match nothing and the
    // intents would be left behind.
    auto intents = run(
        "DELETE FROM inbox_send_intents WHERE source = ?1 AND message_resource_name IN ( SELECT "
        "message_resource_name FROM inbox_entries WHERE source = ?1 AND ingested_at < ?2 AND "
        "status IN ('completed', 'dropped', 'cancelled') )",
        source_, cutoff);
    if (!intents) return fail(intents.error());
    auto rows =
        run("DELETE FROM inbox_entries WHERE source = ?1 AND ingested_at < ?2 AND status IN "
            "('completed', 'dropped', 'cancelled')",
            source_, cutoff);
    if (!rows) return fail(rows.error());
    report.inbox_rows = *rows;
    // This table and send_log are pruned for all sources. The budget methods count their rows
    // inside a window, so max_age must be at least as long as the longest window in use, or a
    // budget would refill early.
    auto attempts = run("DELETE FROM turn_attempts WHERE attempted_at < ?1", cutoff);
    if (!attempts) return fail(attempts.error());
    report.turn_attempts = *attempts;
    auto sends = run("DELETE FROM send_log WHERE sent_at < ?1", cutoff);
    if (!sends) return fail(sends.error());
    report.send_log = *sends;
    if (auto done = tx->commit(); !done) return fail(done.error());
    return report;
  });
  // The outer result reports the lock and the inner one the work, as in `locked`, but here a lock
  // failure maps to the error from lock_error.
  if (!r) return std::unexpected(lock_error());
  return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// Legacy import.

namespace {

// One inbox entry as read from the legacy database. The optional fields keep NULL distinct from an
// empty text or a 0, so the import writes NULL back where it found NULL.
struct LegacyRow {
  std::string name, account, space, payload, status;
  std::optional<std::string> detail;
  std::int64_t ingested_at = 0, attempts = 0;
  std::optional<std::int64_t> first_attempt_at;
  std::optional<std::string> response;
  std::optional<std::int64_t> retry_at;
};

// One chunk of an outgoing reply. `state` holds the text of the current schema even when the
// legacy table had just a posted flag.
struct LegacyIntent {
  std::string name;
  std::int64_t chunk = 0;
  std::string outbound, state;
};

// The whole legacy content is held in memory. That lets the legacy connection close before the
// ledger is locked for writing and the files are renamed.
struct LegacyContents {
  std::vector<LegacyRow> rows;
  std::vector<LegacyIntent> intents;
};

// Reads the entries and send intents of one source and changes none of them. The connection is
// local, so it is closed when the function returns.
LedgerResult<LegacyContents> read_legacy(const std::filesystem::path& path,
                                         const std::string& source) {
  sql::OpenOptions options;
  options.wal = false;
  options.foreign_keys = false;
  auto c = sql::Connection::open(path, options);
  if (!c) return std::unexpected(LedgerError::open(path.string(), c.error().message));
  LegacyContents out;
  auto rows = c->prepare(
      "SELECT message_resource_name, account_id, space_name, payload, status, status_detail, "
      "ingested_at, attempts, first_attempt_at, response_text, retry_at FROM inbox_entries WHERE "
      "source = ?1 ORDER BY ingested_at, message_resource_name");
  if (!rows) return std::unexpected(op(rows.error()));
  if (auto b = rows->bind(1, source); !b) return std::unexpected(op(b.error()));
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(op(more.error()));
    if (!*more) break;
    LegacyRow r;
    r.name = rows->column_text(0);
    r.account = rows->column_text(1);
    r.space = rows->column_text(2);
    r.payload = string_of(rows->column_blob(3));
    r.status = rows->column_text(4);
    r.detail = rows->column_optional_text(5);
    r.ingested_at = rows->column_int64(6);
    r.attempts = rows->column_int64(7);
    r.first_attempt_at = rows->column_optional_int64(8);
    r.response = rows->column_optional_text(9);
    r.retry_at = rows->column_optional_int64(10);
    out.rows.push_back(std::move(r));
  }
  auto columns = c->column_names("inbox_send_intents");
  if (!columns) return std::unexpected(op(columns.error()));
  bool has_state = false;
  for (const auto& n : *columns) has_state = has_state || n == "state";
  // An older table has a posted flag in place of the state column. The expression then derives the
  // state in SQL: 1 becomes 'posted' and everything else, NULL included, becomes 'pending'. Both
  // alternatives are fixed text, so no input enters the statement.
  std::string state = has_state ? "state" : "CASE posted WHEN 1 THEN 'posted' ELSE 'pending' END";
  auto intents =
      c->prepare("SELECT message_resource_name, chunk_index, outbound_message_name, " + state +
                 " FROM inbox_send_intents WHERE source = ?1 ORDER BY "
                 "message_resource_name, chunk_index");
  if (!intents) return std::unexpected(op(intents.error()));
  if (auto b = intents->bind(1, source); !b) return std::unexpected(op(b.error()));
  for (;;) {
    auto more = intents->step();
    if (!more) return std::unexpected(op(more.error()));
    if (!*more) break;
    out.intents.push_back({intents->column_text(0), intents->column_int64(1),
                           intents->column_text(2), intents->column_text(3)});
  }
  return out;
}

// Writes the legacy content into the ledger in one transaction. Rows that the ledger already has
// win over legacy ones, so importing the same content again adds nothing and reports zero new
// rows.
LedgerResult<ImportReport> write_legacy(sql::Connection& c, const std::string& source,
                                        const LegacyContents& legacy) {
  if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(op(r.error()));
  ImportReport report;
  report.found = true;
  // Both prepared statements live inside this lambda and are destroyed when it returns, before the
  // ROLLBACK or COMMIT below runs.
  auto body = [&]() -> sql::SqliteResult<void> {
    auto rows = c.prepare(
        "INSERT OR IGNORE INTO inbox_entries (source, message_resource_name, account_id, "
        "space_name, payload, status, status_detail, ingested_at, attempts, first_attempt_at, "
        "response_text, retry_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : legacy.rows) {
      auto b = rows->bind_all(source, r.name, r.account, r.space);
      if (b) b = rows->bind_blob(5, bytes_of(r.payload));
      if (b) b = rows->bind(6, r.status);
      if (b) b = rows->bind(7, r.detail);
      if (b) b = rows->bind(8, r.ingested_at);
      if (b) b = rows->bind(9, r.attempts);
      if (b) b = rows->bind(10, r.first_attempt_at);
      if (b) b = rows->bind(11, r.response);
      if (b) b = rows->bind(12, r.retry_at);
      if (b) b = rows->run();
      if (!b) return b;
      // An ignored row adds 0, so the report counts rows really inserted and not rows read.
      report.inbox_rows += static_cast<std::uint64_t>(c.changes());
      // Here reset belongs to the statement: it makes the same prepared insert ready for the next
      // row. The loop above binds all twelve parameters anew each time, so no value carries over.
      if (auto z = rows->reset(); !z) return z;
    }
    auto intents = c.prepare(
        "INSERT OR IGNORE INTO inbox_send_intents (source, message_resource_name, chunk_index, "
        "outbound_message_name, state) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!intents) return std::unexpected(intents.error());
    for (const auto& i : legacy.intents) {
      auto b = intents->bind_all(source, i.name, i.chunk, i.outbound, i.state);
      if (b) b = intents->run();
      if (!b) return b;
      report.send_intents += static_cast<std::uint64_t>(c.changes());
      if (auto z = intents->reset(); !z) return z;
    }
    return {};
  };
  if (auto r = body(); !r) {
    (void)c.execute("ROLLBACK");
    return std::unexpected(op(r.error()));
  }
  if (auto r = c.execute("COMMIT"); !r) return std::unexpected(op(r.error()));
  return report;
}

// Uses lstat, which looks at the directory entry itself. A symbolic link with a missing target
// therefore counts as present and is renamed too.
bool path_present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Imports the legacy inbox, then renames its files so that the next call finds nothing to do. The
// order matters: the rename follows the commit, so a stop in between leaves the legacy file in
// place, and a repeated import skips the rows already written.
base::Awaitable<LedgerResult<ImportReport>> ChannelLedger::import_legacy(
    std::filesystem::path legacy) const {
  // The work captures the shared connection and a copy of the source instead of `this`, so it does
  // not depend on the ledger object while it runs.
  auto work = [connection = connection_, source = source_,
               legacy = std::move(legacy)]() -> LedgerResult<ImportReport> {
    struct stat st {};
    // Without a legacy file the result is a default report, in which write_legacy has not set
    // `found`.
    if (::stat(legacy.c_str(), &st) != 0) return ImportReport{};
    auto contents = read_legacy(legacy, source);
    if (!contents) return std::unexpected(contents.error());
    auto written =
        connection->with([&](sql::Connection& c) { return write_legacy(c, source, *contents); });
    // Two levels again: first whether the connection could be locked, then whether the import
    // itself succeeded.
    if (!written) return std::unexpected(lock_failure(Family::Operation));
    if (!*written) return std::unexpected(written->error());
    for (std::string_view ending : {"", "-wal", "-shm"}) {
      std::filesystem::path from = legacy.string() + std::string(ending);
      if (!path_present(from)) continue;
      // The ending goes after the new suffix, so inbox.db-wal becomes inbox.db.migrated-wal.
      // SQLite looks for the log under the database name plus -wal, so the renamed files still
      // belong together.
      std::filesystem::path to = legacy.string() + ".migrated" + std::string(ending);
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      if (ec)
        return std::unexpected(storage_error("could not retire legacy inbox file " + from.string() +
                                             ": " +
                                             base::files::os_error(ec.value(), {}, {}).message()));
    }
    return std::move(**written);
  };
  // Exceptions from the work or from running it are turned into a task_join error, so the caller
  // sees a failed result rather than a throw.
  try {
    co_return co_await base::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(LedgerError::task_join(e.what()));
  }
}

}  // namespace taluvo::channel_core
