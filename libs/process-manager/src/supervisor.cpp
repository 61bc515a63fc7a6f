/*
 * Works out which recorded silo processes still run and clears away what dead ones left behind.
 * discover_instances sorts the database rows, deletes malformed and stale ones in one transaction,
 * and unlinks stale lock files after the commit. It then calls reap_orphan_locks for silos without
 * a row. The with_rows set carries the outcome of the row pass into the lock pass, so the row pass
 * has to come first. The other functions check or undo a start record, parse the probe budget,
 * build silo paths and judge untracked processes.
 */
#include "taluvo/process_manager/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"

namespace taluvo::process_manager {

namespace fs = std::filesystem;
using core::AppError;

namespace {

constexpr auto kTarget = kSupervisorLogTarget;
constexpr std::uint64_t kDefaultProbeBudget = 30;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits must fill the whole view: "12x", "-3", an empty view and a value too large for 64 bits
// all give nullopt. With allow_plus one leading plus is dropped first, because from_chars does not
// accept it.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A column read leniently: present only as an integer within [0, max].
std::optional<std::uint64_t> lenient(sqlite3_stmt* st, int col, std::uint64_t max) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
  const auto v = sqlite3_column_int64(st, col);
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The upper bound keeps the cast to pid_t from turning a large value negative; such a number
// counts as not running.
bool pid_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return base::proc::read_stat(static_cast<pid_t>(pid)).has_value();
}

// The type is read without following links, so a symlink to a directory is itself removed and its
// target stays untouched. A lock that is already gone is not an error.
std::error_code remove_lock(const fs::path& lock) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(lock, ec)))
    fs::remove_all(lock, ec);
  else
    fs::remove(lock, ec);
  return ec;
}

// Compares whole path components rather than characters: with root /w/silos, /w/silos/a is inside
// and /w/silos2 is not. The root itself counts as inside, and an empty root would contain
// everything, so callers must rule that out.
bool inside(const fs::path& dir, const fs::path& root) {
  auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  return r == root.end();
}

}  // namespace

// Unset, unparsable, overflowing and zero values all fall back to the default of 30. For example "
// +45 " is trimmed and gives 45, while "0" and "-5" give 30.
std::uint64_t probe_budget_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultProbeBudget;
  auto v = parse_u64(trim(*value), true);
  return v && *v != 0 ? *v : kDefaultProbeBudget;
}

std::uint64_t probe_budget_secs() {
  const char* v = std::getenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE");
  return probe_budget_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// Reads the rows back through a fresh connection. nullopt means the record was found; any text is
// the reason for failure. Both silo and PID must match, so a row from another start of the same
// silo does not count.
std::optional<std::string> verify_start_record(const fs::path& db_path, std::string_view silo_id,
                                               std::uint32_t pid) {
  auto conn = open_process_db(db_path);
  if (!conn) return "process record verification failed: " + conn.error().to_string();
  auto rows = load_process_records(*conn);
  if (!rows) return "process record verification failed: " + rows.error().to_string();
  for (const auto& r : *rows)
    if (r.silo_id == silo_id && r.pid == pid) return std::nullopt;
  return fmt::format("process record missing after save for pid {}", pid);
}

// Best effort: an error is logged and not returned. The delete is keyed on the PID as well as the
// silo, and finding no such row is not reported.
void remove_failed_start_record(const fs::path& db_path, std::string_view silo_id,
                                std::uint32_t pid) {
  auto conn = open_process_db(db_path);
  std::optional<std::string> err;
  if (!conn)
    err = conn.error().to_string();
  else if (auto r = remove_process_record_for_pid(*conn, silo_id, pid); !r)
    err = r.error().to_string();
  if (err)
    base::log::warn(kTarget, "failed to remove process record for '{}' pid {}: {}", silo_id, pid,
                    *err);
}

std::expected<fs::path, std::string> default_silo_path(const fs::path& workspace,
                                                       std::string_view silo_id) {
  // The name is validated before it becomes a path component.
  if (auto v = core::validate_silo_name(silo_id); !v) return std::unexpected(v.error().to_string());
  const auto silos = workspace / "silos";
  const auto path = silos / std::string(silo_id);
  // Both the parent and the silo entry are checked, since a link at either level would lead
  // outside the workspace layout. A path that does not exist yet passes.
  for (const auto& p : {silos, path}) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (!ec && fs::is_symlink(st))
      return std::unexpected(fmt::format("silo path is a symbolic link: {}", p.string()));
  }
  return path;
}

// Gives the PID in a lock file, or nullopt for anything that is not a small regular file holding
// one number from 1 to 4294967295. Surrounding whitespace is allowed, so "123\n" reads as 123, but
// "+123" is refused.
std::optional<std::uint32_t> read_lock_pid(const fs::path& lock) {
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The entry can change between lstat and open. O_NOFOLLOW refuses a link put there meanwhile,
  // O_NONBLOCK keeps a FIFO from blocking the open, and fstat then repeats the checks on the file
  // actually opened.
  base::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64) return std::nullopt;
  // One byte more than the limit, so a file that grew past 64 bytes after fstat shows up as n ==
  // 65 and is refused instead of being parsed from a cut-off number.
  char buf[65];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0 || n > 64) return std::nullopt;
  auto v = parse_u64(trim(std::string_view(buf, static_cast<std::size_t>(n))), false);
  if (!v || *v == 0 || *v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Resolves links so that the root compares equal, component by component, with the canonical
// working directory in untracked_orphan_verdict. If it cannot be resolved, the plain path is used.
fs::path orphan_reap_footprint_root(const fs::path& workspace) {
  std::error_code ec;
  auto c = fs::canonical(workspace / "silos", ec);
  return ec ? workspace / "silos" : c;
}

bool is_agent_process_name(std::string_view name) noexcept {
  // The kernel keeps 15 bytes of a process name ("openclaw-gatewa"), so compare alike.
  constexpr std::size_t kCommLength = 15;
  // A listed name of 15 bytes or fewer has to match exactly; a longer one matches in full or by
  // its first 15 bytes.
  for (std::string_view agent : kAgentProcessNames)
    if (name == agent || (agent.size() > kCommLength && name == agent.substr(0, kCommLength)))
      return true;
  return false;
}

OrphanVerdict untracked_orphan_verdict(std::string_view process_name,
                                       std::optional<std::uint32_t> parent_pid,
                                       const std::optional<fs::path>& working_dir,
                                       const fs::path& footprint_root) {
  return untracked_orphan_verdict(process_name, parent_pid, false, working_dir, footprint_root);
}

// Kill needs all three signs: an agent's name, a parent that is PID 1 or a subreaper, and a
// working directory inside the footprint root. Failing either of the first two gives NotOurs; an
// orphaned agent whose directory is unknown or elsewhere gets LeaveAlone.
OrphanVerdict untracked_orphan_verdict(std::string_view process_name,
                                       std::optional<std::uint32_t> parent_pid,
                                       bool parent_is_subreaper,
                                       const std::optional<fs::path>& working_dir,
                                       const fs::path& footprint_root) {
  if (!is_agent_process_name(process_name)) return OrphanVerdict::NotOurs;
  if (!parent_pid || (*parent_pid != 1u && !parent_is_subreaper)) return OrphanVerdict::NotOurs;
  // The empty root must be caught here, because inside() would accept every directory for it and
  // the verdict would become Kill.
  if (!working_dir || footprint_root.empty()) return OrphanVerdict::LeaveAlone;
  std::error_code ec;
  auto cwd = fs::canonical(*working_dir, ec);
  // The directory may no longer resolve, for instance after being deleted; the path is then
  // compared as given.
  if (ec) cwd = *working_dir;
  return inside(cwd, footprint_root) ? OrphanVerdict::Kill : OrphanVerdict::LeaveAlone;
}

// Handles locks of silos that have neither a database row nor a recent start. A missing silos
// directory means there is nothing to do. The first lock that cannot be removed ends the pass with
// an error, leaving later ones in place.
std::expected<void, AppError> reap_orphan_locks(const fs::path& workspace,
                                                const std::set<std::string, std::less<>>& with_rows,
                                                const std::set<std::string, std::less<>>& recent) {
  std::error_code ec;
  fs::directory_iterator it(workspace / "silos", ec);
  if (ec) return {};
  std::vector<std::pair<std::string, fs::path>> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = core::silo_name_from_entry(it->path());
    if (!name || with_rows.contains(*name) || recent.contains(*name)) continue;
    kept.emplace_back(*name, it->path());
  }
  for (const auto& [silo, dir] : kept) {
    const auto lock = dir / ".lock";
    std::error_code sec;
    (void)fs::symlink_status(lock, sec);
    // The link itself is tested, so a dangling symlink named .lock still counts as present and is
    // then removed as malformed.
    if (sec || !fs::exists(fs::symlink_status(lock, sec))) continue;
    if (auto pid = read_lock_pid(lock)) {
      // The lock gives no more than a number, so any process with that PID keeps it in place.
      if (pid_exists(*pid)) continue;
      base::log::debug(kTarget, "unlinking orphan .lock for silo '{}' (pid={} is dead, no DB row)",
                       silo, *pid);
      if (auto e = remove_lock(lock))
        return std::unexpected(AppError::runtime(fmt::format(
            "failed to unlink orphan .lock for silo '{}' pid {}: {}", silo, *pid, e.message())));
    } else {
      base::log::debug(kTarget, "unlinking malformed orphan .lock for silo '{}' (no DB row)", silo);
      if (auto e = remove_lock(lock))
        return std::unexpected(AppError::runtime(fmt::format(
            "failed to unlink malformed orphan .lock for silo '{}': {}", silo, e.message())));
    }
  }
  return {};
}

// Returns recent and verified instances, and reaps the rest along the way. Rows are only
// classified while the query runs; deletes, lock removal and the orphan pass follow in that order,
// and an error at any stage is returned in place of the list.
std::expected<std::vector<DiscoveredInstance>, AppError> discover_instances(
    const SupervisorPaths& paths, const std::set<std::string, std::less<>>& recent,
    const SiloPathResolver& resolve_in) {
  SiloPathResolver resolve = resolve_in ? resolve_in : [&paths](std::string_view s) {
    return default_silo_path(paths.workspace_dir, s);
  };
  auto conn = open_process_db(paths.db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT rowid, silo_id, pid, birth_time, port FROM process_records");
  if (!stmt)
    return std::unexpected(AppError::runtime(
        fmt::format("failed to prepare discovery query: {}", stmt.error().message)));

  struct Malformed {
    std::int64_t rowid;
    std::string silo;
  };
  struct Stale {
    std::string silo;
    std::uint32_t pid;
    fs::path lock;
  };
  std::vector<DiscoveredInstance> out;
  std::vector<Malformed> malformed;
  std::vector<Stale> stale;
  std::set<std::string, std::less<>> with_rows;
  for (;;) {
    auto step = stmt->step();
    if (!step)
      return std::unexpected(AppError::runtime(
          fmt::format("failed to query discovery records: {}", step.error().message)));
    if (!*step) break;
    sqlite3_stmt* st = stmt->handle();
    // A silo_id that is not text fails the whole call before anything is deleted, whereas a bad
    // pid, birth_time or port merely marks its row as malformed.
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER || sqlite3_column_type(st, 1) != SQLITE_TEXT)
      return std::unexpected(
          AppError::runtime("failed to read discovery row: Invalid column type at index: 0 or 1"));
    const std::int64_t rowid = sqlite3_column_int64(st, 0);
    std::string silo = stmt->column_text(1);
    // Out-of-range values become nullopt instead of being truncated: a port of 70000 exceeds
    // 0xffff, so the row lands in the malformed branch below.
    auto pid64 = lenient(st, 2, 0xffffffffULL);
    auto birth = lenient(st, 3, static_cast<std::uint64_t>(INT64_MAX));
    auto port = lenient(st, 4, 0xffff);
    // Each silo is entered before its row is judged, so a row that is skipped for whatever reason
    // still shields its lock from the orphan pass.
    with_rows.insert(silo);
    std::optional<std::uint32_t> pid =
        pid64 ? std::optional(static_cast<std::uint32_t>(*pid64)) : std::nullopt;
    auto instance = [&](bool healthy) {
      DiscoveredInstance d;
      d.birth_time = birth;
      d.silo_id = silo;
      d.pid = pid;
      if (port) d.addr = std::pair(std::string("127.0.0.1"), static_cast<std::uint16_t>(*port));
      d.healthy = healthy;
      return d;
    };
    // A recent silo is reported whatever its state and never reaped, since its row may still be
    // incomplete. It is healthy only if PID and birth time are present and verified.
    if (recent.contains(silo)) {
      out.push_back(instance(pid && birth && verify_process(*pid, *birth)));
      continue;
    }
    if (!pid || !birth || !port) {
      base::log::debug(kTarget, "reaping malformed PID-DB row for silo '{}' (rowid={})", silo,
                       rowid);
      malformed.push_back({rowid, silo});
      continue;
    }
    if (verify_process(*pid, *birth)) {
      out.push_back(instance(true));
      continue;
    }
    // The process is gone but its monitor has yet to deal with it, so the row is neither reported
    // nor reaped.
    if (is_process_monitored(silo, *pid)) {
      base::log::debug(kTarget,
                       "host process for silo '{}' pid {} is monitored by exit_monitor — skipping "
                       "reap",
                       silo, *pid);
      continue;
    }
    base::log::debug(kTarget, "reaping stale PID-DB row for silo '{}' (pid={}, birth_time={})",
                     silo, *pid, *birth);
    // The path is resolved before the row is queued. If that fails the row stays, because deleting
    // it would leave a lock that could not be located.
    auto folder = resolve(silo);
    if (!folder) {
      base::log::warn(kTarget, "skipping stale reap for '{}': {}", silo, folder.error());
      continue;
    }
    stale.push_back({silo, *pid, *folder / ".lock"});
  }
  // The finished SELECT is released before the write transaction starts on the same connection.
  stmt = {};

  if (!malformed.empty() || !stale.empty()) {
    auto tx = conn->begin(base::sqlite::TransactionKind::Deferred);
    if (!tx)
      return std::unexpected(AppError::runtime(
          fmt::format("failed to begin reap transaction: {}", tx.error().message)));
    for (const auto& m : malformed) {
      // Matching silo_id along with rowid protects a row of another silo that has taken over the
      // same rowid since the query.
      auto del = conn->prepare("DELETE FROM process_records WHERE rowid = ?1 AND silo_id = ?2");
      std::optional<std::string> err;
      if (!del)
        err = del.error().message;
      else if (auto b = del->bind_all(m.rowid, m.silo); !b)
        err = b.error().message;
      else if (auto r = del->run(); !r)
        err = r.error().message;
      if (err)
        return std::unexpected(AppError::runtime(
            fmt::format("failed to delete malformed discovery row for silo '{}' rowid {}: {}",
                        m.silo, m.rowid, *err)));
      // Once its row is deleted the silo loses its shield, and the orphan pass may look at its
      // lock.
      if (conn->changes() > 0) with_rows.erase(m.silo);
    }
    std::vector<Stale> deleted;
    for (auto& s : stale) {
      auto r = remove_process_record_for_pid(*conn, s.silo, s.pid);
      if (!r)
        return std::unexpected(AppError::runtime(fmt::format(
            "reap failed for silo '{}' pid {}: {}", s.silo, s.pid, r.error().to_string())));
      // No row matched, so another process removed or replaced it after the query. The silo stays
      // in with_rows, which leaves a lock that may belong to a newer start alone.
      if (!*r) {
        base::log::debug(
            kTarget, "stale row for silo '{}' pid {} was already removed or replaced before reap",
            s.silo, s.pid);
        continue;
      }
      deleted.push_back(std::move(s));
    }
    if (auto c = tx->commit(); !c)
      return std::unexpected(AppError::runtime(
          fmt::format("failed to commit reap transaction: {}", c.error().message)));
    for (const auto& s : deleted) {
      // Locks go after the commit, so a failed transaction leaves them in place. The lock must
      // still name the dead PID; one rewritten by a newer start is kept.
      if (read_lock_pid(s.lock) == s.pid) {
        if (auto e = remove_lock(s.lock))
          return std::unexpected(AppError::runtime(
              fmt::format("failed to unlink stale .lock for silo '{}' (pid={}): {}", s.silo, s.pid,
                          e.message())));
      }
      // A lock that named a different PID gets a second look in the orphan pass, which removes it
      // if that process is dead too.
      with_rows.erase(s.silo);
    }
  }
  if (auto r = reap_orphan_locks(paths.workspace_dir, with_rows, recent); !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace taluvo::process_manager
