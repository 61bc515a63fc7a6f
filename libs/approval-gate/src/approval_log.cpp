/*
 * Stores proposals, verdicts, activity and kill switch events in a SQLite database, and works out
 * from repeated approvals when an action key counts as graduated. open() prepares the files and
 * the schema, then hands out the log; from there on the methods share one connection, conn_, and
 * hold mutex_ while they use it. The coroutine methods pack their arguments into a job for
 * base::blocking. Such a job holds a bare this pointer, so the caller must keep the log alive
 * until the await ends. Failures come back as LogError, except that record_activity logs them and
 * is_graduated answers false.
 */
#include "taluvo/approval_gate/approval_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "approval_gate::approval_log";

// The number is 0 because a SQLite failure has no errno to pass on; the file operations in this
// code fill it in instead.
LogError sql_error(std::string_view prefix, const base::sqlite::SqliteError& e) {
  return LogError{std::string(prefix) + e.message, 0};
}

// For EACCES on Linux this gives "Permission denied (os error 13)".
std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The database and its companions hold every decision the user made: owner only. SQLite gives
// -wal and -shm the mode of the main file, so the main file is made 0600 before SQLite opens it.
LogResult<void> prepare_private_file(const std::filesystem::path& path) {
  // The mode argument counts only when this call creates the file. O_NOFOLLOW makes the open fail
  // if the last part of the path is a symbolic link, so the mode change below cannot land on a
  // file somewhere else.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(LogError{"open db: " + os_text(errno), errno});
  base::UniqueFd guard(fd);
  // An existing file keeps its old mode through open(), so the mode is set again here. Going
  // through the descriptor changes the very file that was opened, even if its name has moved in
  // the meantime.
  if (::fchmod(fd, 0600) != 0)
    return std::unexpected(LogError{"open db: " + os_text(errno), errno});
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = path;
    // This appends to the name itself: "log.db" becomes "log.db-wal". The /= operator would give
    // "log.db/-wal" instead.
    companion += suffix;
    ::chmod(companion.c_str(), 0600);  // absent until SQLite makes it with the main file's mode
  }
  return {};
}

}  // namespace

// Cuts down to whole milliseconds and turns times before the epoch into 0. A time 1.9996 s after
// the epoch is stored as 1999, so a round trip through ms_to_system_time can lose just under a
// millisecond.
std::int64_t system_time_to_ms(std::chrono::system_clock::time_point t) noexcept {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// A negative stored value reads back as the epoch, the same floor that system_time_to_ms applies
// on the way in.
std::chrono::system_clock::time_point ms_to_system_time(std::int64_t ms) noexcept {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

// Sorts an action key into "read" or "write" by its prefix, ignoring ASCII case. "GET /users" and
// "DOM.getDocument" give "read"; whatever matches no prefix, the empty key included, gives
// "write", the class for which record_approval asks more approvals over a longer time.
std::string_view graduation_class_for(std::string_view action_key) {
  std::string lower(action_key);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Entries must be lower case, since they are compared with the lowered key. The trailing space
  // in the HTTP verbs is part of the match: "get /a" is a read, while "getaway" is not.
  static constexpr std::string_view kReadPrefixes[] = {"get ",           "head ",   "options ",
                                                       "page.get",       "dom.get", "dom.query",
                                                       "accessibility.", "css.",    "network.get"};
  for (auto prefix : kReadPrefixes) {
    if (std::string_view(lower).starts_with(prefix)) return "read";
  }
  return "write";
}

// Proves that the directory takes new files by creating one there and removing it again. Checking
// permission bits would miss a full or read-only file system.
LogResult<void> canary_writable(const std::filesystem::path& db_path) {
  // A bare file name such as "log.db" has no parent path and lives in the current directory.
  std::filesystem::path dir = db_path.has_parent_path() ? db_path.parent_path() : ".";
  auto name = ".approval-log-canary-" + base::Uuid::new_v4().hyphenated();
  auto file = dir / name;
  // O_EXCL together with the random name ensures that the probe makes a new file and never opens,
  // and then deletes, one that was already there.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is copied first because building the message allocates and calls other functions,
    // which may change it.
    int err = errno;
    return std::unexpected(LogError{"audit-log directory not writable: " + os_text(err), err});
  }
  ::close(fd);
  ::unlink(file.c_str());
  return {};
}

// The order matters: the directory must exist before the file can be made, and the file must have
// its private mode before SQLite opens it and derives the modes of its companions. The first
// failing step ends the call with a text that names it.
LogResult<std::shared_ptr<ApprovalLog>> ApprovalLog::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    auto made = base::files::create_dir_all(path.parent_path());
    if (!made)
      return std::unexpected(LogError{made.error().to_string(), made.error().error_number});
  }
  if (auto p = prepare_private_file(path); !p) return std::unexpected(p.error());
  base::sqlite::OpenOptions options;
  options.wal = false;  // set below, with the documented error texts
  options.foreign_keys = false;
  // A statement that meets a lock held by another connection retries for up to five seconds before
  // it fails as busy.
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto conn = base::sqlite::Connection::open(path, options);
  if (!conn) return std::unexpected(sql_error("open db: ", conn.error()));
  if (auto r = conn->execute("PRAGMA journal_mode = WAL"); !r) {
    return std::unexpected(sql_error("set wal: ", r.error()));
  }
  // In WAL mode FULL syncs the log at each commit, so a verdict reported as stored survives a
  // power cut. With NORMAL the last commits could be lost.
  if (auto r = conn->execute("PRAGMA synchronous = FULL"); !r) {
    return std::unexpected(sql_error("set sync: ", r.error()));
  }
  // This runs on each open, for an existing database too, so the schema's statements must tolerate
  // tables that are already there. It has to come before the ALTER TABLE statements, which need
  // the verdicts table.
  if (auto r = conn->execute(kApprovalLogSchema); !r) {
    return std::unexpected(sql_error("schema: ", r.error()));
  }
  // Databases made before these columns existed; "duplicate column" is the usual answer.
  for (std::string_view migration :
       {"ALTER TABLE verdicts ADD COLUMN caller_kind TEXT NOT NULL DEFAULT 'unknown'",
        "ALTER TABLE verdicts ADD COLUMN stopgap_engaged_ts TEXT",
        "ALTER TABLE verdicts ADD COLUMN stopgap_source TEXT"}) {
    (void)conn->execute(migration);
  }
  // The write-ahead files exist now; make sure they are private too (an older file may predate
  // the mode rule).
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto f = path;
    f += suffix;
    ::chmod(f.c_str(), 0600);
  }
  // The path goes along with the connection because persist_verdict_blocking probes its directory
  // before each write.
  return std::shared_ptr<ApprovalLog>(new ApprovalLog(path, std::move(*conn)));
}

// Takes the same mutex as the verdict write, so a hook cannot be swapped while a write is using
// it. An empty hook switches the check off.
void ApprovalLog::set_verdict_write_hook(VerdictWriteHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// OR REPLACE lets a repeated write that collides on a unique key take the place of the old row
// instead of failing. classifier_meta_json is written as NULL here.
LogResult<void> ApprovalLog::persist_proposal_blocking(const ActionProposal& p) {
  std::lock_guard lock(mutex_);
  auto st = conn_.prepare(
      "INSERT OR REPLACE INTO proposals (id, silo, source, domain, action_key, action_type, "
      "risk_level, ts_ms, classifier_meta_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)");
  if (!st) return std::unexpected(sql_error("insert proposal: ", st.error()));
  auto bound =
      st->bind_all(p.id.to_string(), p.silo, p.source, p.domain, p.action_key, p.action_type,
                   std::string(risk_text(p.risk_level)), system_time_to_ms(p.timestamp));
  if (!bound) return std::unexpected(sql_error("insert proposal: ", bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error("insert proposal: ", r.error()));
  return {};
}

// Succeeds only after the directory probe, the hook and the insert have all passed, so a caller
// that waits for the result knows that the verdict is stored. engaged is used for bypass verdicts
// and ignored for the others.
LogResult<void> ApprovalLog::persist_verdict_blocking(const ActionProposalId& id, const Verdict& v,
                                                      std::string_view resolved_by,
                                                      std::int64_t resolved_at_ms,
                                                      const std::optional<std::string>& engaged) {
  // The probe runs before the mutex is taken, so its file operations do not hold up other users of
  // the connection.
  if (auto c = canary_writable(path_); !c) return c;
  std::lock_guard lock(mutex_);
  // The hook runs with mutex_ held. An error that it returns ends the call before anything is
  // written.
  if (hook_) {
    if (auto e = hook_()) return std::unexpected(*e);
  }
  auto st = conn_.prepare(
      "INSERT OR REPLACE INTO verdicts (proposal_id, verdict, deny_reason, retry_hint, "
      "operator_note, resolved_at_ms, resolved_by, caller_kind, stopgap_engaged_ts, "
      "stopgap_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return std::unexpected(sql_error("insert verdict: ", st.error()));
  const bool denied = v.kind == Verdict::Kind::Denied;
  const bool bypass = v.kind == Verdict::Kind::BypassedViaStopgap;
  // These stay empty unless the verdict's kind fills them: a denial sets reason, hint and possibly
  // note, a bypass sets the engagement time and source. An approval or a timeout leaves all five
  // unset.
  std::optional<std::string> reason, hint, note, engaged_ts, source;
  if (denied) {
    reason = std::string(core::wire_word(v.reason));
    hint = std::string(core::wire_word(v.hint));
    note = v.note;
  }
  if (bypass) {
    engaged_ts = engaged;
    source = std::string(stopgap_source_word(v.source));
  }
  // The stored word is what history() later compares to rebuild the verdict, so the two must
  // agree. caller_kind tells a bypass from the rest but does not identify the caller.
  auto bound =
      st->bind_all(id.to_string(), std::string(v.word()), reason, hint, note, resolved_at_ms,
                   std::string(resolved_by), std::string(bypass ? "unknown_stopgap" : "unknown"),
                   engaged_ts, source);
  if (!bound) return std::unexpected(sql_error("insert verdict: ", bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error("insert verdict: ", r.error()));
  return {};
}

// The proposal is taken by value and moved into the job, which then owns its data whatever the
// caller does with the original.
base::Awaitable<LogResult<void>> ApprovalLog::persist_proposal(ActionProposal proposal) {
  auto job = [this, p = std::move(proposal)] { return persist_proposal_blocking(p); };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<LogResult<void>> ApprovalLog::persist_verdict(ActionProposalId id, Verdict verdict,
                                                              std::string resolved_by,
                                                              std::int64_t resolved_at_ms,
                                                              std::optional<std::string> engaged) {
  auto job = [this, id, v = std::move(verdict), by = std::move(resolved_by), resolved_at_ms,
              e = std::move(engaged)] {
    return persist_verdict_blocking(id, v, by, resolved_at_ms, e);
  };
  co_return co_await base::blocking(std::move(job));
}

// Best effort: the caller gets no error, so a lost activity row does not stop the action that it
// describes.
base::Awaitable<void> ApprovalLog::record_activity(std::string silo, std::string source,
                                                   std::string action_type, std::string summary,
                                                   std::int64_t now_ms) {
  auto job = [this, silo = std::move(silo), source = std::move(source),
              type = std::move(action_type), summary = std::move(summary),
              now_ms]() -> LogResult<void> {
    std::lock_guard lock(mutex_);
    auto st = conn_.prepare(
        "INSERT INTO activity (ts_ms, silo, source, action_type, summary) VALUES (?1, ?2, ?3, "
        "?4, ?5)");
    if (!st) return std::unexpected(sql_error("insert activity: ", st.error()));
    auto bound = st->bind_all(now_ms, silo, source, type, summary);
    if (!bound) return std::unexpected(sql_error("insert activity: ", bound.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql_error("insert activity: ", r.error()));
    return {};
  };
  // Two kinds of failure end here: a LogError returned by the job, and an exception thrown while
  // running or awaiting it. Both become warnings.
  try {
    auto r = co_await base::blocking(std::move(job));
    if (!r) base::log::warn(kTarget, "approval_log activity insert failed: {}", r.error().text);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "approval_log activity join failed: {}", e.what());
  }
}

// Unlike record_activity, this returns the failure to the caller. The row starts with
// resolved_at_ms as NULL.
base::Awaitable<LogResult<void>> ApprovalLog::record_killswitch_event(std::string source,
                                                                      std::string message,
                                                                      std::int64_t now_ms) {
  auto job = [this, source = std::move(source), message = std::move(message),
              now_ms]() -> LogResult<void> {
    std::lock_guard lock(mutex_);
    auto st = conn_.prepare(
        "INSERT INTO killswitch_events (ts_ms, source, message, resolved_at_ms) VALUES (?1, ?2, "
        "?3, NULL)");
    if (!st) return std::unexpected(sql_error("insert ks: ", st.error()));
    auto bound = st->bind_all(now_ms, source, message);
    if (!bound) return std::unexpected(sql_error("insert ks: ", bound.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql_error("insert ks: ", r.error()));
    return {};
  };
  co_return co_await base::blocking(std::move(job));
}

// Fails closed: an error while preparing, binding or reading gives false, just like a key with no
// row, so a database fault never makes a key look graduated.
LogResult<bool> ApprovalLog::is_graduated(std::string_view action_key) {
  std::lock_guard lock(mutex_);
  auto st =
      conn_.prepare("SELECT graduated_at_ms, revoked_at_ms FROM graduations WHERE action_key = ?1");
  if (!st) return false;
  if (!st->bind(1, action_key)) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  // Both conditions must hold. graduated_at_ms = 5000 with revoked_at_ms NULL gives true; a
  // revocation time gives false whatever the first column says.
  return !st->column_is_null(0) && st->column_is_null(1);
}

// Counts one approval, reads the row back, and marks the key as graduated once it has both enough
// approvals and enough time since the first. Returns whether the key has graduated. The mutex is
// held throughout, so calls on this log cannot interleave between the steps.
LogResult<bool> ApprovalLog::record_approval(std::string_view action_key, std::string_view cls,
                                             std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  {
    // On a conflict only count and last_at_ms change. The class and first_at_ms of the first
    // insert stay, so a later call with another cls does not alter the key's thresholds.
    auto st = conn_.prepare(
        "INSERT INTO graduations (action_key, class, count, first_at_ms, last_at_ms) VALUES (?1, "
        "?2, 1, ?3, ?3) ON CONFLICT(action_key) DO UPDATE SET count = count + 1, last_at_ms = ?3");
    if (!st) return std::unexpected(sql_error("upsert graduation: ", st.error()));
    auto bound = st->bind_all(action_key, cls, now_ms);
    if (!bound) return std::unexpected(sql_error("upsert graduation: ", bound.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql_error("upsert graduation: ", r.error()));
  }
  std::int64_t count = 0, first = 0;
  std::string stored_class;
  bool graduated = false;
  {
    auto st = conn_.prepare(
        "SELECT count, first_at_ms, class, graduated_at_ms FROM graduations WHERE action_key = "
        "?1");
    if (!st) return std::unexpected(sql_error("read graduation: ", st.error()));
    if (auto b = st->bind(1, action_key); !b) {
      return std::unexpected(sql_error("read graduation: ", b.error()));
    }
    auto row = st->step();
    if (!row) return std::unexpected(sql_error("read graduation: ", row.error()));
    if (!*row) return std::unexpected(LogError{"read graduation: no row", 0});
    count = st->column_int64(0);
    first = st->column_int64(1);
    stored_class = st->column_text(2);
    graduated = !st->column_is_null(3);
  }
  // A graduation time that is already set is left alone, so it keeps the moment when the
  // thresholds were first met.
  if (graduated) return true;
  const bool read = stored_class == "read";
  // A class other than "read" gets the stricter pair. A read key first approved at 1,000,000 needs
  // its third approval or a later one at 4,600,000 or after: three within 59 minutes return false,
  // and so does a second one after two hours.
  const std::int64_t need_count = read ? 3 : 10;
  const std::int64_t need_ms = read ? 3'600'000 : 86'400'000;
  // If the clock has gone back behind the first approval, the elapsed time counts as 0 and the key
  // does not graduate on this call.
  const std::int64_t elapsed = now_ms > first ? now_ms - first : 0;
  if (count < need_count || elapsed < need_ms) return false;
  auto st = conn_.prepare("UPDATE graduations SET graduated_at_ms = ?1 WHERE action_key = ?2");
  if (!st) return std::unexpected(sql_error("graduate: ", st.error()));
  auto bound = st->bind_all(now_ms, action_key);
  if (!bound) return std::unexpected(sql_error("graduate: ", bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error("graduate: ", r.error()));
  return true;
}

// With count back at 0, the next approval counts as the first of the 3 or 10 needed. A key without
// a row matches nothing, which still counts as success and creates no row.
LogResult<void> ApprovalLog::reset_graduation(std::string_view action_key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto st = conn_.prepare(
      "UPDATE graduations SET count = 0, graduated_at_ms = NULL, revoked_at_ms = ?1 WHERE "
      "action_key = ?2");
  if (!st) return std::unexpected(sql_error("reset graduation: ", st.error()));
  auto bound = st->bind_all(now_ms, action_key);
  if (!bound) return std::unexpected(sql_error("reset graduation: ", bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error("reset graduation: ", r.error()));
  return {};
}

// Returns the newest proposals first. The inner join leaves out proposals that have no verdict
// yet. SQLite takes a negative LIMIT as no limit, so a negative max returns all matching rows. One
// unreadable row or id fails the whole call instead of giving a partial list.
LogResult<std::vector<HistoryEntry>> ApprovalLog::history(std::string_view silo, std::int64_t max) {
  std::lock_guard lock(mutex_);
  // The stop-gap source is read too, so that a bypass reads back as the bypass it was.
  auto st = conn_.prepare(
      "SELECT p.id, p.silo, p.source, p.domain, p.action_key, p.action_type, p.risk_level, "
      "p.ts_ms, v.verdict, v.deny_reason, v.retry_hint, v.operator_note, v.resolved_at_ms, "
      "v.resolved_by, v.stopgap_source FROM proposals p INNER JOIN verdicts v ON v.proposal_id = "
      "p.id WHERE p.silo = ?1 ORDER BY p.ts_ms DESC LIMIT ?2");
  if (!st) return std::unexpected(sql_error("prepare: ", st.error()));
  if (auto b = st->bind_all(silo, max); !b) return std::unexpected(sql_error("query: ", b.error()));
  std::vector<HistoryEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error("row: ", row.error()));
    if (!*row) break;
    auto id = base::Uuid::parse(st->column_text(0));
    if (!id) return std::unexpected(LogError{"uuid: " + id.error().message, 0});
    // The column numbers below follow the order of the SELECT list, from 0 for p.id to 14 for
    // v.stopgap_source, so a change to one needs the same change to the other.
    HistoryEntry e;
    e.proposal.id = ActionProposalId{*id};
    e.proposal.silo = st->column_text(1);
    e.proposal.source = st->column_text(2);
    e.proposal.domain = st->column_text(3);
    e.proposal.action_key = st->column_text(4);
    e.proposal.action_type = st->column_text(5);
    // A risk text other than "low" reads as high, so an unknown value is not played down.
    e.proposal.risk_level = st->column_text(6) == "low" ? RiskLevel::Low : RiskLevel::High;
    e.proposal.timestamp = ms_to_system_time(st->column_int64(7));
    const auto word = st->column_text(8);
    if (word == "denied") {
      auto reason = st->column_optional_text(9);
      auto hint = st->column_optional_text(10);
      e.verdict = Verdict::denied(reason ? core::parse_deny_reason(*reason) : DenyReason::Unknown,
                                  hint ? core::parse_retry_hint(*hint) : RetryHint::None,
                                  st->column_optional_text(11));
    } else if (word == "approved") {
      e.verdict = Verdict::approved();
    } else if (word == "bypassed_via_stopgap") {
      // The action ran: it must not read back as refused.
      auto source = st->column_optional_text(14);
      auto parsed = source ? parse_stopgap_source(*source) : std::nullopt;
      // A missing or unknown source falls back to Default; the entry still stays a bypass.
      e.verdict = Verdict::bypassed(parsed.value_or(StopgapSource::Default));
    } else {
      // This takes timeouts as well as words that the branches above do not know, so an unknown
      // word never reads back as an approval.
      e.verdict = Verdict::timed_out();
    }
    e.resolved_at_ms = st->column_int64(12);
    e.resolved_by = st->column_text(13);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace taluvo::approval_gate
