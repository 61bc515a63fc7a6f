// Opening observability.db and the compliance policy queries.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "taluvo/base/files.hpp"
#include "taluvo/observability/ledger.hpp"

namespace taluvo::observability {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS compliance_policy (
    framework TEXT PRIMARY KEY,
    enabled BOOLEAN NOT NULL DEFAULT 0,
    retention_days INTEGER NOT NULL,
    pii_mode TEXT NOT NULL,
    integrity_mode TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inference_events (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    session_id TEXT,
    silo_name TEXT NOT NULL,
    event_type TEXT DEFAULT 'inference',
    model_version TEXT,
    prompt_hash TEXT,
    prompt_text TEXT,
    response_text TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    ttft_ms INTEGER,
    total_ms INTEGER,
    actor_id TEXT
);
CREATE TABLE IF NOT EXISTS tool_events (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    session_id TEXT,
    silo_name TEXT NOT NULL,
    event_type TEXT DEFAULT 'tool_execution',
    tool_name TEXT NOT NULL,
    args_json TEXT,
    result_summary TEXT,
    exit_code INTEGER,
    execution_ms INTEGER
);
CREATE TABLE IF NOT EXISTS system_snapshots (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    cpu_pct REAL,
    ram_mb INTEGER,
    active_silos INTEGER
);
CREATE TABLE IF NOT EXISTS pii_mappings (
    actor_id TEXT PRIMARY KEY,
    real_identity TEXT NOT NULL,
    hmac_key TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS integrity_chain (
    id INTEGER PRIMARY KEY,
    event_id INTEGER NOT NULL,
    table_name TEXT NOT NULL,
    row_hash TEXT NOT NULL,
    prev_hash TEXT,
    signature TEXT
);
CREATE INDEX IF NOT EXISTS idx_inf_ts ON inference_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_inf_silo ON inference_events(silo_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_inf_session ON inference_events(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_ts ON tool_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_tool_silo ON tool_events(silo_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_tool_session ON tool_events(session_id);
CREATE INDEX IF NOT EXISTS idx_sys_ts ON system_snapshots(timestamp);
-- Export and erasure find chain rows by the event they cover.
CREATE INDEX IF NOT EXISTS idx_chain_event ON integrity_chain(table_name, event_id);
)sql";

struct Seed {
  const char* framework;
  int enabled;
  int retention_days;
  const char* pii_mode;
  const char* integrity_mode;
};

// With these defaults only the first row is enabled, which gives raw, append_only and 180 days.
// Enabling HIPAA as well changes that to pseudonymize and 2190 days, while the integrity mode
// stays append_only.
constexpr std::array<Seed, 5> kSeeds{{
    {"EU_AI_Act", 1, 180, "raw", "append_only"},
    {"GDPR", 0, 30, "pseudonymize", "append_only"},
    {"ISO_27001", 0, 365, "raw", "append_only"},
    {"SOC_2", 0, 365, "raw", "hash_chain"},
    {"HIPAA", 0, 2190, "pseudonymize", "append_only"},
}};

// Creates the file 0600 before SQLite does, so the database and its -wal/-shm companions
// (which SQLite creates with the main file's mode) are private to the user.
std::expected<void, std::string> precreate_private(const std::filesystem::path& path) {
  // Without O_EXCL or O_TRUNC an existing database is accepted and keeps its contents and its
  // mode; 0600 applies just to a new file. O_NOFOLLOW makes the open fail if the last path
  // component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // errno is read at once, before another call can overwrite it.
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  return {};
}

}  // namespace

// Each failure is returned as text naming the step that failed, and no connection is handed out
// unless all the required steps succeeded.
std::expected<sqlite::Connection, std::string> open_observability_db(
    const std::filesystem::path& path) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    auto made = base::files::create_dir_all(path.parent_path(), 0700);
    if (!made)
      return std::unexpected("failed to create observability.db directory: " +
                             made.error().to_string());
  }
  // Has to come before SQLite opens the path; otherwise SQLite would create the file with its own
  // default mode.
  if (auto pre = precreate_private(path); !pre)
    return std::unexpected("failed to open observability.db: " + pre.error());

  sqlite::OpenOptions options;
  options.wal = false;  // set by the pragma batch below
  // The schema declares no foreign keys, so there is nothing to enforce.
  options.foreign_keys = false;
  auto conn = sqlite::Connection::open(path, options);
  if (!conn) return std::unexpected("failed to open observability.db: " + conn.error().message);
  // The timeout is in milliseconds: a connection waits up to five seconds for a lock before
  // reporting busy. In WAL mode, NORMAL can lose the latest commits on a power failure but does
  // not corrupt the database.
  if (auto r = conn->execute(
          "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;");
      !r)
    return std::unexpected("failed to set pragmas: " + r.error().message);
  if (auto r = conn->execute(kSchema); !r)
    return std::unexpected("failed to initialize schema: " + r.error().message);
  // An early build keyed the EU framework with spaces; its row would shadow the seeded one.
  (void)conn->execute("DELETE FROM compliance_policy WHERE framework = 'EU AI Act'");
  // OR IGNORE leaves a row with the same framework untouched, so a changed enabled flag or
  // retention survives reopening. For the same reason, editing a seed affects only databases that
  // lack its row.
  for (const auto& seed : kSeeds) {
    auto stmt = conn->prepare(
        "INSERT OR IGNORE INTO compliance_policy (framework, enabled, retention_days, pii_mode, "
        "integrity_mode) VALUES (?1, ?2, ?3, ?4, ?5)");
    // Prepare, bind and run failures all end up in r, so one check below reports them with the
    // framework's name.
    sqlite::SqliteResult<void> r =
        stmt ? stmt->bind_all(seed.framework, seed.enabled, seed.retention_days, seed.pii_mode,
                              seed.integrity_mode)
             : std::unexpected(stmt.error());
    if (r) r = stmt->run();
    if (!r)
      return std::unexpected(fmt::format("failed to seed compliance policy '{}': {}",
                                         seed.framework, r.error().message));
  }
  return std::move(*conn);
}

// Returns disabled frameworks too, in no promised order since the query has no ORDER BY.
sqlite::SqliteResult<std::vector<CompliancePolicy>> get_all_compliance_policies(
    sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT framework, enabled, retention_days, pii_mode, integrity_mode FROM compliance_policy");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CompliancePolicy> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_int64(1) != 0, stmt->column_int64(2),
                   stmt->column_text(3), stmt->column_text(4)});
  }
  return out;
}

namespace {
// Steps once and reports whether a row came back, so "no match" stays distinct from a failed
// query.
sqlite::SqliteResult<bool> any_row(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->step();
}
}  // namespace

// One enabled policy asking for pseudonymize is enough. Any other stored value, or no enabled
// policy, counts as raw.
sqlite::SqliteResult<std::string> get_effective_pii_mode(sqlite::Connection& conn) {
  auto r = any_row(conn,
                   "SELECT 'pseudonymize' FROM compliance_policy WHERE enabled = 1 AND pii_mode = "
                   "'pseudonymize' LIMIT 1");
  if (!r) return std::unexpected(r.error());
  return std::string(*r ? "pseudonymize" : "raw");
}

// Follows the same rule as the PII mode: a single enabled hash_chain policy outweighs the
// append_only ones.
sqlite::SqliteResult<std::string> get_effective_integrity_mode(sqlite::Connection& conn) {
  auto r = any_row(conn,
                   "SELECT 'hash_chain' FROM compliance_policy WHERE enabled = 1 AND "
                   "integrity_mode = 'hash_chain' LIMIT 1");
  if (!r) return std::unexpected(r.error());
  return std::string(*r ? "hash_chain" : "append_only");
}

// The longest retention among enabled policies wins, so data is kept long enough for all of them.
sqlite::SqliteResult<std::uint32_t> get_effective_retention_days(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT MAX(retention_days) FROM compliance_policy WHERE enabled = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // MAX without matching rows still returns one row, holding NULL; that is the case of no enabled
  // policy, and it gives seven days.
  if (!*row || stmt->column_is_null(0)) return 7u;
  auto days = stmt->column_int64(0);
  // Keeps the cast from wrapping: 4294967296 would become 0. Zero and negative values are raised
  // to 1, so the cutoff built in prune_by_policy lies at least one day back.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(days, 1, 4294967295LL));
}

std::expected<void, AppError> update_compliance_framework(sqlite::Connection& conn,
                                                          std::string_view framework,
                                                          bool enabled) {
  // The name is compared exactly, including case, so "gdpr" does not match the seeded "GDPR".
  auto stmt = conn.prepare("UPDATE compliance_policy SET enabled = ?1 WHERE framework = ?2");
  sqlite::SqliteResult<void> r =
      stmt ? stmt->bind_all(enabled ? 1 : 0, framework) : std::unexpected(stmt.error());
  if (r) r = stmt->run();
  if (!r) return std::unexpected(AppError::runtime("SQL error: " + r.error().message));
  // SQLite counts matched rows even when the value stays the same, so enabling an enabled
  // framework succeeds and zero means the name is unknown.
  if (conn.changes() == 0)
    return std::unexpected(
        AppError::runtime(fmt::format("compliance framework '{}' not found", framework)));
  return {};
}

}  // namespace taluvo::observability
