/*
 * Keeps a SQLite table with one row per silo that names its running process and the recipe it was
 * launched with. Records are turned into JSON with secret environment values replaced before they
 * are written, and are type-checked column by column when read back. Updates and removals can be
 * tied to a process id, so that work finishing late for an old process leaves a newer one's row
 * alone. Apart from the database, a mutex-guarded set in memory tells which processes have an exit
 * monitor in this program.
 */
#include "taluvo/process_manager/process_db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::process_manager {

namespace sql = base::sqlite;
using core::AppError;

namespace {

constexpr std::string_view kLogTarget = "process_manager::process_db";
// The busy timeout is in milliseconds: a statement that meets another connection's lock waits up
// to five seconds before it fails.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS process_records ("
    "silo_id TEXT PRIMARY KEY, "
    "pid INTEGER NOT NULL, "
    "birth_time INTEGER NOT NULL, "
    "boot_time INTEGER NOT NULL DEFAULT 0, "
    "port INTEGER NOT NULL, "
    "config_json TEXT NOT NULL, "
    "started_at TEXT NOT NULL)";
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without boot_time
// gets the column only through this statement. Its rows then read 0 there.
constexpr std::string_view kMigration =
    "ALTER TABLE process_records ADD COLUMN boot_time INTEGER NOT NULL DEFAULT 0";

AppError fail(std::string_view what, const std::string& detail) {
  return AppError::runtime(fmt::format("{}: {}", what, detail));
}

std::string db_text(const sql::SqliteError& e) {
  return e.message;
}

// SQLite stores a type with each value, not with the column, so an INTEGER column can still hold
// text. Ask before reading the value: a converting read makes the reported type undefined.
bool is_integer(const sql::Statement& stmt, int col) {
  return sqlite3_column_type(stmt.handle(), col) == SQLITE_INTEGER;
}

AppError wrong_type(std::string_view what, const sql::Statement& stmt, int col) {
  return AppError::runtime(fmt::format("{}: Invalid column type at index: {}, name: {}", what, col,
                                       stmt.column_name(col)));
}

// The pid is part of the key, so a silo's old process and its replacement are separate entries.
// The set may be touched only with the mutex held.
struct MonitoredSet {
  std::mutex mutex;
  std::set<std::pair<std::string, std::uint32_t>, std::less<>> pairs;
};

// Process-wide registry shared by every exit monitor and the orphan reaper.
MonitoredSet& monitored() {
  static MonitoredSet set;
  return set;
}

}  // namespace

// Decides equality field by field. Sandbox evidence is first turned into nested optional tuples,
// so two absent values are equal, an absent and a present one differ, and a ready process is
// compared by pid, birth time and boot time. A field added to the config must be added here too,
// or a change in it goes unnoticed.
bool operator==(const SessionLaunchConfig& a, const SessionLaunchConfig& b) {
  auto ev = [](const std::optional<core::sandbox_settings::SandboxEvidence>& e) {
    return e ? std::optional(std::tuple(e->requested, e->strategy,
                                        e->ready_process
                                            ? std::optional(std::tuple(e->ready_process->pid,
                                                                       e->ready_process->birth_time,
                                                                       e->ready_process->boot_time))
                                            : std::nullopt))
             : std::nullopt;
  };
  return ev(a.sandbox_evidence) == ev(b.sandbox_evidence) && a.binary_path == b.binary_path &&
         a.args == b.args && a.env_vars == b.env_vars && a.silo_path == b.silo_path &&
         a.port == b.port && a.silo_id == b.silo_id && a.network_blackhole == b.network_blackhole &&
         a.google_workspace_gog_path == b.google_workspace_gog_path &&
         a.developer_shell == b.developer_shell && a.probe_strategy == b.probe_strategy;
}

std::expected<std::string, std::string> session_config_to_json(const SessionLaunchConfig& c) {
  auto r = base::json::try_write(c);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<SessionLaunchConfig, std::string> session_config_from_json(std::string_view text) {
  auto r = base::json::read<SessionLaunchConfig>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::string format_rfc3339(Timestamp t) {
  return base::time::format_rfc3339(
      t, base::time::Rfc3339Format{base::time::Fraction::shortest_nonzero, false});
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  return base::time::parse_rfc3339(s);
}

DbResult<sql::Connection> open_process_db(const std::filesystem::path& path) {
  // A bare name such as "process.db" has no parent, and there is no directory to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fail("failed to create process db directory", ec.message()));
  }
  // The rows name agent processes and their launch recipes: owner-only, like the journal and
  // shared-memory files SQLite derives from the database's own mode.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  // These side files may remain from an earlier run with a wider mode. When they are absent chmod
  // fails, and that is ignored.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path.string() + suffix;
    (void)::chmod(side.c_str(), 0600);
  }
  sql::OpenOptions options;
  options.foreign_keys = false;
  auto conn = sql::Connection::open(path, options);
  if (!conn) return std::unexpected(fail("failed to open process db", db_text(conn.error())));
  // Set before the schema runs, so that creating the table already waits for another connection's
  // lock.
  if (auto r = conn->execute(kPragmas); !r)
    return std::unexpected(fail("failed to set pragmas", db_text(r.error())));
  if (auto r = conn->execute(kSchema); !r)
    return std::unexpected(fail("failed to initialize process db schema", db_text(r.error())));
  (void)conn->execute(kMigration);  // fails on current databases: the column exists
  return std::move(*conn);
}

// Matches the end of the name and is case-sensitive: "API_KEY" counts, while "api_key" and
// "API_KEY_FILE" do not. The OTLP headers variable has none of the suffixes, so it is named
// outright.
bool is_secret_env_name(std::string_view name) noexcept {
  static constexpr std::string_view kSuffixes[] = {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"};
  for (auto suffix : kSuffixes)
    if (name.ends_with(suffix)) return true;
  return name == "OTEL_EXPORTER_OTLP_HEADERS";
}

// Works on a copy, so the caller's config keeps its real values. The names stay in place, and only
// the values of matching variables are replaced.
SessionLaunchConfig without_secret_values(const SessionLaunchConfig& config) {
  SessionLaunchConfig out = config;
  for (auto& var : out.env_vars)
    if (is_secret_env_name(var.name)) var.value = std::string(kRedactedEnvValue);
  return out;
}

// Writes the row whether or not the silo has one: silo_id is the primary key, so an older row is
// replaced whatever pid it holds. Use replace_process_record_for_pid() when the row must still
// belong to a known process.
DbResult<void> save_process_record(sql::Connection& conn, const ProcessRecord& record) {
  // A respawn uses the exit monitor's own copy of the recipe, so the stored one needs no
  // secret values.
  auto json = session_config_to_json(without_secret_values(record.config));
  if (!json) return std::unexpected(fail("failed to serialize config", json.error()));
  std::string started = format_rfc3339(record.started_at);
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO process_records (silo_id, pid, birth_time, boot_time, port, "
      "config_json, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(fail("failed to save process record", db_text(stmt.error())));
  auto bound = stmt->bind_all(record.silo_id, static_cast<std::int64_t>(record.pid),
                              static_cast<std::int64_t>(record.birth_time),
                              static_cast<std::int64_t>(record.boot_time),
                              static_cast<std::int64_t>(record.port), *json, started);
  if (!bound) return std::unexpected(fail("failed to save process record", db_text(bound.error())));
  if (auto r = stmt->run(); !r)
    return std::unexpected(fail("failed to save process record", db_text(r.error())));
  return {};
}

// Returns true if the row was updated. False is not an error: the silo has no row, or its row
// names another pid, and nothing was written. With old_pid 100 and a row that already holds 200,
// the WHERE clause matches nothing.
DbResult<bool> replace_process_record_for_pid(sql::Connection& conn, std::uint32_t old_pid,
                                              const ProcessRecord& record) {
  auto json = session_config_to_json(without_secret_values(record.config));
  if (!json) return std::unexpected(fail("failed to serialize config", json.error()));
  std::string started = format_rfc3339(record.started_at);
  // One statement: the check that the row still names the old process and the write of the
  // new one cannot be split by a stop or a new start.
  auto stmt = conn.prepare(
      "UPDATE process_records SET pid = ?2, birth_time = ?3, boot_time = ?4, port = ?5, "
      "config_json = ?6, started_at = ?7 WHERE silo_id = ?1 AND pid = ?8");
  if (!stmt) return std::unexpected(fail("failed to save process record", db_text(stmt.error())));
  auto bound = stmt->bind_all(
      record.silo_id, static_cast<std::int64_t>(record.pid),
      static_cast<std::int64_t>(record.birth_time), static_cast<std::int64_t>(record.boot_time),
      static_cast<std::int64_t>(record.port), *json, started, static_cast<std::int64_t>(old_pid));
  if (!bound) return std::unexpected(fail("failed to save process record", db_text(bound.error())));
  if (auto r = stmt->run(); !r)
    return std::unexpected(fail("failed to save process record", db_text(r.error())));
  // The count belongs to the connection's latest write, so it must be read before another
  // statement changes rows on it.
  return conn.changes() > 0;
}

// Returns the rows that can be read. A failing query or step ends the whole load, while a row with
// a wrong type or unreadable config is only logged and skipped, so the result may be shorter than
// the table.
DbResult<std::vector<ProcessRecord>> load_process_records(sql::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT silo_id, pid, birth_time, boot_time, port, config_json, started_at FROM "
      "process_records");
  if (!stmt) return std::unexpected(fail("failed to prepare query", db_text(stmt.error())));
  std::vector<ProcessRecord> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(fail("failed to read row", db_text(step.error())));
    if (!*step) break;
    // Typed columns: a text where a number belongs is a broken row, not a zero.
    // One broken row must not hide the others (every stop and start loads them all): it is
    // skipped, named in the log, and left for discovery to reap.
    std::optional<AppError> broken;
    // Only the first bad column is kept, and it is the one named in the log.
    for (int col : {1, 2, 3, 4})
      if (!broken && !is_integer(*stmt, col)) broken = wrong_type("failed to read row", *stmt, col);
    for (int col : {0, 5, 6})
      if (!broken && sqlite3_column_type(stmt->handle(), col) != SQLITE_TEXT)
        broken = wrong_type("failed to read row", *stmt, col);
    if (broken) {
      base::log::error(kLogTarget, "skipping unreadable process record for silo '{}': {}",
                       stmt->column_text(0), broken->to_string());
      continue;
    }
    ProcessRecord rec;
    rec.silo_id = stmt->column_text(0);
    rec.pid = static_cast<std::uint32_t>(stmt->column_int64(1));
    rec.birth_time = static_cast<std::uint64_t>(stmt->column_int64(2));
    rec.boot_time = static_cast<std::uint64_t>(stmt->column_int64(3));
    rec.port = static_cast<std::uint16_t>(stmt->column_int64(4));
    std::string config_json = stmt->column_text(5);
    std::string started = stmt->column_text(6);
    auto config = session_config_from_json(config_json);
    if (!config) {
      base::log::error(kLogTarget, "skipping unreadable process record for silo '{}': {}",
                       rec.silo_id,
                       fail("failed to deserialize config", config.error()).to_string());
      continue;
    }
    // Secret variables come back with the placeholder value the save functions stored, so this
    // config is not enough to launch the process again as it was.
    rec.config = std::move(*config);
    // A start time that does not parse does not cost the row; the current time stands in for it.
    rec.started_at = parse_rfc3339(started).value_or(std::chrono::system_clock::now());
    out.push_back(std::move(rec));
  }
  return out;
}

// Reads just enough to identify processes, without parsing configs. Unlike load_process_records()
// it is strict: one bad row fails the whole call, so a caller never gets a partial list as if it
// were complete.
DbResult<std::vector<ProcessIdentity>> load_process_identities(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // No database means that nothing was recorded, which is an empty list and not an error.
  if (ec || !std::filesystem::exists(path, ec)) return std::vector<ProcessIdentity>{};
  sql::OpenOptions options;
  options.read_only = true;
  options.wal = false;
  options.foreign_keys = false;
  auto conn = sql::Connection::open_read_only(path, options);
  if (!conn)
    return std::unexpected(fail("failed to open process identities", db_text(conn.error())));
  // This path does not run the migration, so the table must already have boot_time; otherwise the
  // prepare fails.
  auto stmt = conn->prepare("SELECT silo_id, pid, birth_time, boot_time FROM process_records");
  if (!stmt)
    return std::unexpected(fail("failed to prepare process identities", db_text(stmt.error())));
  std::vector<ProcessIdentity> out;
  for (;;) {
    auto step = stmt->step();
    if (!step)
      return std::unexpected(fail("failed to read process identity", db_text(step.error())));
    if (!*step) break;
    for (int col : {1, 2, 3}) {
      if (!is_integer(*stmt, col))
        return std::unexpected(wrong_type("failed to read process identity", *stmt, col));
    }
    if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT)
      return std::unexpected(wrong_type("failed to read process identity", *stmt, 0));
    std::int64_t pid = stmt->column_int64(1);
    std::int64_t birth = stmt->column_int64(2);
    std::int64_t boot = stmt->column_int64(3);
    // Checked before the casts below, which would wrap silently: a pid of 4294967296 would become
    // 0, and -1 would become 4294967295. For the two times the upper bound is the type's own
    // maximum, so only negative values are refused.
    for (auto [col, v, max] : {std::tuple{1, pid, std::int64_t{0xffffffff}},
                               std::tuple{2, birth, INT64_MAX}, std::tuple{3, boot, INT64_MAX}}) {
      if (v < 0 || v > max)
        return std::unexpected(AppError::runtime(fmt::format(
            "failed to read process identity: Integer {} out of range at index {}", v, col)));
    }
    out.push_back({stmt->column_text(0), static_cast<std::uint32_t>(pid),
                   static_cast<std::uint64_t>(birth), static_cast<std::uint64_t>(boot)});
  }
  return out;
}

// Removes the row whatever pid it holds, and succeeds as well when the silo has none.
DbResult<void> remove_process_record(sql::Connection& conn, std::string_view silo_id) {
  auto stmt = conn.prepare("DELETE FROM process_records WHERE silo_id = ?1");
  if (!stmt) return std::unexpected(fail("failed to remove process record", db_text(stmt.error())));
  if (auto r = stmt->bind(1, silo_id); !r)
    return std::unexpected(fail("failed to remove process record", db_text(r.error())));
  if (auto r = stmt->run(); !r)
    return std::unexpected(fail("failed to remove process record", db_text(r.error())));
  return {};
}

// Removes the row only while it still names this pid. If a new start has already stored 200, a
// late cleanup for 100 deletes nothing and returns false.
DbResult<bool> remove_process_record_for_pid(sql::Connection& conn, std::string_view silo_id,
                                             std::uint32_t pid) {
  auto stmt = conn.prepare("DELETE FROM process_records WHERE silo_id = ?1 AND pid = ?2");
  if (!stmt) return std::unexpected(fail("failed to remove process record", db_text(stmt.error())));
  auto bound = stmt->bind_all(silo_id, static_cast<std::int64_t>(pid));
  if (!bound)
    return std::unexpected(fail("failed to remove process record", db_text(bound.error())));
  if (auto r = stmt->run(); !r)
    return std::unexpected(fail("failed to remove process record", db_text(r.error())));
  return conn.changes() > 0;
}

// Marking the same pair twice leaves one entry, so a single unmark clears it. The set lives in
// memory and starts empty with each run of the program.
void mark_process_monitored(std::string_view silo_id, std::uint32_t pid) {
  auto& m = monitored();
  std::lock_guard lock(m.mutex);
  m.pairs.emplace(std::string(silo_id), pid);
}

// Erasing a pair that is not there does nothing, so this may be called more than once.
void unmark_process_monitored(std::string_view silo_id, std::uint32_t pid) {
  auto& m = monitored();
  std::lock_guard lock(m.mutex);
  m.pairs.erase(std::pair(std::string(silo_id), pid));
}

// The answer holds only for the moment of the call, since another thread may mark or unmark the
// pair as soon as the lock is released.
bool is_process_monitored(std::string_view silo_id, std::uint32_t pid) {
  auto& m = monitored();
  std::lock_guard lock(m.mutex);
  return m.pairs.contains(std::pair(std::string(silo_id), pid));
}

}  // namespace taluvo::process_manager

namespace taluvo::base::json {

// A variable is stored as an array of two strings, such as ["PORT","8080"], and not as an object.
// Any other length fails, and out is assigned only after the check, so a failed read leaves it
// unchanged.
bool Codec<process_manager::EnvVar>::read(Reader& r, process_manager::EnvVar& out) {
  std::vector<std::string> pair;
  if (!Codec<std::vector<std::string>>::read(r, pair)) return false;
  if (pair.size() != 2) {
    r.fail_data("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    r.fix();
    return false;
  }
  out.name = std::move(pair[0]);
  out.value = std::move(pair[1]);
  return true;
}

// Must write the name first and the value second, because read() tells them apart by position
// alone. Stored configs depend on this form.
void Codec<process_manager::EnvVar>::write(Writer& w, const process_manager::EnvVar& v) {
  w.begin_array();
  w.element();
  w.string(v.name);
  w.element();
  w.string(v.value);
  w.end_array();
}

}  // namespace taluvo::base::json
