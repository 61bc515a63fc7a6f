#pragma once

// The durable record of the gate: proposals, verdicts with who gave them, graduation counters,
// activity of actions that passed without a proposal, and kill-switch events. One SQLite file,
// "approval-log.db", owner-only, with write-ahead logging and synchronous FULL so that a verdict
// is on disk before the action it allows runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/approval_gate/types.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/sqlite.hpp"

namespace taluvo::approval_gate {

struct LogError {
  std::string text;
  int os_error = 0;  // errno when the failure came from the file system
  const std::string& to_string() const noexcept { return text; }
};
template <class T>
using LogResult = std::expected<T, LogError>;

struct HistoryEntry {
  ActionProposal proposal;  // no context payload, no media type
  Verdict verdict;
  std::int64_t resolved_at_ms = 0;
  std::string resolved_by;
};

// Fault-injection seam for tests: called before each verdict insert.
using VerdictWriteHook = std::function<std::optional<LogError>()>;

class ApprovalLog {
 public:
  // Blocking. Creates the parent folders, the file (0600, with its -wal and -shm) and the schema.
  static LogResult<std::shared_ptr<ApprovalLog>> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Asynchronous: the statements run on the blocking pool.
  base::Awaitable<LogResult<void>> persist_proposal(ActionProposal proposal);
  // `engaged_ts` is written for BypassedViaStopgap rows only.
  base::Awaitable<LogResult<void>> persist_verdict(ActionProposalId id, Verdict verdict,
                                                   std::string resolved_by,
                                                   std::int64_t resolved_at_ms,
                                                   std::optional<std::string> engaged_ts = {});
  // Failures are only logged.
  base::Awaitable<void> record_activity(std::string silo, std::string source,
                                        std::string action_type, std::string summary,
                                        std::int64_t now_ms);
  base::Awaitable<LogResult<void>> record_killswitch_event(std::string source, std::string message,
                                                           std::int64_t now_ms);

  // Blocking.
  LogResult<void> persist_proposal_blocking(const ActionProposal& p);
  LogResult<void> persist_verdict_blocking(const ActionProposalId& id, const Verdict& v,
                                           std::string_view resolved_by,
                                           std::int64_t resolved_at_ms,
                                           const std::optional<std::string>& engaged_ts);
  LogResult<bool> is_graduated(std::string_view action_key);
  LogResult<bool> record_approval(std::string_view action_key, std::string_view cls,
                                  std::int64_t now_ms);
  LogResult<void> reset_graduation(std::string_view action_key, std::int64_t now_ms);
  LogResult<std::vector<HistoryEntry>> history(std::string_view silo, std::int64_t max);

  // Runs one statement on the shared connection (tests and the management routes' reads).
  template <class F>
  auto with_connection(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(conn_);
  }

  void set_verdict_write_hook(VerdictWriteHook hook);

 private:
  ApprovalLog(std::filesystem::path path, base::sqlite::Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}

  std::filesystem::path path_;
  std::mutex mutex_;
  base::sqlite::Connection conn_;
  VerdictWriteHook hook_;
};

// "read" for action keys that only look, "write" for everything else.
std::string_view graduation_class_for(std::string_view action_key);

// Creates and removes a uniquely named file next to the database: a verdict is written only when
// the folder takes new files.
LogResult<void> canary_writable(const std::filesystem::path& db_path);

// Milliseconds since the epoch; times before it are 0, negative stored values read as the epoch.
std::int64_t system_time_to_ms(std::chrono::system_clock::time_point t) noexcept;
std::chrono::system_clock::time_point ms_to_system_time(std::int64_t ms) noexcept;

inline constexpr std::string_view kApprovalLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS proposals (
  id TEXT PRIMARY KEY,
  silo TEXT NOT NULL,
  source TEXT NOT NULL,
  domain TEXT NOT NULL,
  action_key TEXT NOT NULL,
  action_type TEXT NOT NULL,
  risk_level TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  classifier_meta_json TEXT
);
CREATE TABLE IF NOT EXISTS verdicts (
  proposal_id TEXT PRIMARY KEY,
  verdict TEXT NOT NULL,
  deny_reason TEXT,
  retry_hint TEXT,
  operator_note TEXT,
  resolved_at_ms INTEGER NOT NULL,
  resolved_by TEXT NOT NULL,
  caller_kind TEXT NOT NULL DEFAULT 'unknown',
  stopgap_engaged_ts TEXT,
  stopgap_source TEXT
);
CREATE TABLE IF NOT EXISTS graduations (
  action_key TEXT PRIMARY KEY,
  class TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  first_at_ms INTEGER NOT NULL,
  last_at_ms INTEGER NOT NULL,
  graduated_at_ms INTEGER,
  revoked_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  silo TEXT NOT NULL,
  source TEXT NOT NULL,
  action_type TEXT NOT NULL,
  summary TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS killswitch_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  source TEXT NOT NULL,
  message TEXT NOT NULL,
  resolved_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_proposals_silo_ts ON proposals(silo, ts_ms DESC);
CREATE INDEX IF NOT EXISTS idx_activity_silo_ts ON activity(silo, ts_ms DESC);
)sql";

}  // namespace taluvo::approval_gate
