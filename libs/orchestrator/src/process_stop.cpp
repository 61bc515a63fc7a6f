/*
 * Stops a silo's process in two steps: its database row is taken out first, then its process group
 * is signalled and watched until it is gone. stop_silo_process runs withdraw through
 * base::blocking and passes the pid it returns to terminate_process_group, a coroutine that sleeps
 * on the given clock between polls. Because the row goes first, a process that survives both
 * signals is reported as an error and has no row any more.
 */
#include "taluvo/orchestrator/process_stop.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "taluvo/base/log.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"

namespace taluvo::orchestrator {

namespace log = base::log;
namespace pm = process_manager;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view TARGET = "orchestrator::orchestrator::process_supervisor";
// Both phases together bound a stop to about 7 s: up to 50 polls of 100 ms after SIGTERM, then up
// to 20 after SIGKILL.
constexpr auto TERM_PHASE = 5s;
constexpr auto KILL_PHASE = 2s;
constexpr auto POLL = 100ms;

// What the database part of a stop found: an error, nothing to signal, or the process.
struct Withdrawn {
  // When both members are empty the stop has succeeded with nothing to signal, which happens for a
  // stale row.
  std::optional<OrchestratorError> error;
  std::optional<pm::ProcessRecord> record;  // set: the record is gone, signal this process
};

Withdrawn withdraw(const std::filesystem::path& db_path, const std::string& silo) {
  auto conn = pm::open_process_db(db_path);
  if (!conn) return {OrchestratorError(conn.error()), std::nullopt};
  auto records = pm::load_process_records(*conn);
  if (!records) return {OrchestratorError(records.error()), std::nullopt};
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const auto& r) { return r.silo_id == silo; });
  if (it == records->end()) {
    // A row whose recipe no longer parses is skipped by the load but still names the agent
    // (discovery reports it running): it is stopped like any other, never left untracked.
    auto identities = pm::load_process_identities(db_path);
    if (!identities) return {OrchestratorError(identities.error()), std::nullopt};
    auto id = std::find_if(identities->begin(), identities->end(),
                           [&](const auto& r) { return r.silo_id == silo; });
    if (id == identities->end()) return {OrchestratorError::no_active_process(silo), std::nullopt};
    // Only the identity fields are filled in; the steps below read nothing but pid and birth_time.
    pm::ProcessRecord unreadable;
    unreadable.silo_id = id->silo_id;
    unreadable.pid = id->pid;
    unreadable.birth_time = id->birth_time;
    unreadable.boot_time = id->boot_time;
    records->push_back(std::move(unreadable));
    it = std::prev(records->end());
  }
  // The delete names the pid that was loaded, so a row rewritten by a respawn in between is left
  // in place and the stop gives up.
  auto removed = pm::remove_process_record_for_pid(*conn, silo, it->pid);
  if (!removed) return {OrchestratorError(removed.error()), std::nullopt};
  if (!*removed) {
    log::warn(TARGET, "silo '{}' pid {} record was replaced (concurrent respawn), aborting stop",
              silo, it->pid);
    return {OrchestratorError::start_failed(
                fmt::format("silo '{}' was respawned during stop — retry", silo)),
            std::nullopt};
  }
  // A pid can be reused after its process exits. The birth time tells the recorded process from a
  // later one with the same number, which must not be signalled.
  if (!pm::verify_process(it->pid, it->birth_time)) {
    log::warn(TARGET, "silo '{}' pid {} not verified (stale record), skipping signal", silo,
              it->pid);
    return {std::nullopt, std::nullopt};
  }
  return {std::nullopt, *it};
}

}  // namespace

base::Awaitable<TerminateOutcome> terminate_process_group(std::uint32_t pid,
                                                          std::shared_ptr<base::time::Clock> clock,
                                                          std::function<void()> on_poll) {
  auto poll = [&] {
    if (on_poll) on_poll();
  };
  // The pid is negated below to address a group. There 0 would mean the caller's own group and 1
  // would mean every process it may signal, so the check has to come before any kill.
  if (!pm::is_signalable_pid(pid)) {
    log::error(TARGET, "refusing to signal pid {}: not a process a silo can run as", pid);
    co_return TerminateOutcome::StillAlive;
  }
  const auto pgid = static_cast<pid_t>(pid);
  ::kill(-pgid, SIGTERM);
  const auto term_deadline = clock->steady_now() + TERM_PHASE;
  while (clock->steady_now() < term_deadline) {
    // The whole group must be gone, not only its leader.
    poll();
    if (::kill(-pgid, 0) != 0 && !pm::process_is_live(pid)) co_return TerminateOutcome::Stopped;
    co_await clock->sleep_for(POLL);
  }
  ::kill(-pgid, SIGKILL);
  ::kill(pgid, SIGKILL);
  // SIGKILL went to the pid as well as to the group, which also reaches a process that leads no
  // group of its own. This phase waits for that pid alone.
  const auto kill_deadline = clock->steady_now() + KILL_PHASE;
  while (clock->steady_now() < kill_deadline) {
    poll();
    if (!pm::process_is_live(pid)) co_return TerminateOutcome::Stopped;
    co_await clock->sleep_for(POLL);
  }
  log::error(TARGET, "pid {} is still live after SIGKILL — stop reported as failed", pid);
  co_return TerminateOutcome::StillAlive;
}

base::Awaitable<std::expected<void, OrchestratorError>> stop_silo_process(
    std::filesystem::path db_path, std::string silo, std::shared_ptr<base::time::Clock> clock) {
  auto work = [db_path, silo] { return withdraw(db_path, silo); };
  Withdrawn found = co_await base::blocking(std::move(work));
  if (found.error) co_return std::unexpected(std::move(*found.error));
  // An empty record without an error is the stale case, and it counts as a successful stop.
  if (!found.record) co_return std::expected<void, OrchestratorError>{};
  const std::uint32_t pid = found.record->pid;
  if (co_await terminate_process_group(pid, clock) == TerminateOutcome::StillAlive)
    co_return std::unexpected(OrchestratorError::start_failed(fmt::format(
        "silo '{}' pid {} is still running after SIGTERM and SIGKILL — stop failed and the "
        "process is no longer tracked",
        silo, pid)));
  co_return std::expected<void, OrchestratorError>{};
}

}  // namespace taluvo::orchestrator
