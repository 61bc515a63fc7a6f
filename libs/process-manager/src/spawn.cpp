/*
 * Launches agent processes from a saved configuration and restarts them when they crash. A
 * coroutine for each monitored silo waits for the child to exit, then hands the blocking work of
 * database access and respawning to another thread before it waits again. A clean exit, a missing
 * database row or a spent restart budget ends the watch. The row for the silo and pid acts as
 * permission to go on, so its pid, the monitor's current pid and the process-wide monitored mark
 * must change together.
 */
#include "taluvo/process_manager/spawn.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/process_manager/log_capture.hpp"
#include "taluvo/process_manager/network_jail.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::process_manager {

namespace {

constexpr std::string_view kTarget = "process_manager::process_manager::spawn";
constexpr std::string_view kEngineType = "HostProcess";

using core::AppError;
using Clock = std::chrono::steady_clock;

// Waiting after SIGKILL collects the exit status, without which the child would remain a zombie.
void kill_and_reap(base::process::Child& child) {
  (void)child.send_signal(SIGKILL);
  (void)child.wait();
}

// An exited child's status without blocking; none while it runs.
std::optional<int> exited_status(base::process::Child& child) {
  // An error from try_wait also reads as "still running".
  auto r = child.try_wait();
  if (r && *r) return (*r)->raw();
  return std::nullopt;
}

}  // namespace

// Decodes a raw wait status: the low 7 bits hold the signal, the next byte the exit code. 256
// gives "exit code 1", 9 gives "signal 9", and 139 gives "signal 11" because the core-dump bit is
// masked off. Low bits of 0x7f mark a stopped process, not an exit.
std::string sanitized_exit_status(int s) {
  if ((s & 0x7f) == 0x7f) return "exit status unavailable";
  if ((s & 0x7f) != 0) return fmt::format("signal {}", s & 0x7f);
  return fmt::format("exit code {}", (s >> 8) & 0xff);
}

// Death by signal becomes -1, so it cannot be mistaken for a clean exit: 9 gives -1, 256 gives 1,
// and just a real exit with code 0 gives 0.
int monitor_exit_code(int s) {
  return (s & 0x7f) != 0 ? -1 : (s >> 8) & 0xff;
}

// Starts the child and returns it once its start time is known. It blocks for 50 to 150 ms on the
// tracking loop. The optional out parameter is set just when the child exited by itself before
// tracking, which lets a caller tell a crash from a failed launch.
std::expected<SpawnedProcess, AppError> spawn_from_config(const SessionLaunchConfig& config,
                                                          std::optional<int>* exited_early_status) {
  base::process::SpawnOptions options;
  options.program = config.binary_path;
  for (const auto& e : config.env_vars) options.env.emplace_back(e.name, e.value);
  options.cwd = config.silo_path;
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  options.kill_on_drop = true;
  options.args = config.args;
  options.new_session = true;
  // Soft and hard limits are equal, so an unprivileged child cannot raise its own limit.
  options.rlimits.push_back({RLIMIT_NOFILE, kChildOpenFileLimit, kChildOpenFileLimit});
  options.confinement = config.confinement;
  if (config.network) {
    // A negative descriptor means there is no user namespace to join; the network namespace is
    // joined either way.
    if (config.network->ns().user_ns_fd() >= 0)
      options.join_user_ns_fd = config.network->ns().user_ns_fd();
    options.join_net_ns_fd = config.network->ns().net_ns_fd();
  }

  auto spawned = base::process::spawn(options);
  if (!spawned)
    return std::unexpected(
        AppError::runtime(fmt::format("failed to spawn process: {}", spawned.error().message())));
  auto child = std::make_shared<base::process::Child>(std::move(*spawned));
  if (child->pid() <= 0) return std::unexpected(AppError::runtime("failed to get child PID"));
  const auto pid = static_cast<std::uint32_t>(child->pid());

  auto exited_early = [&](int status) {
    if (exited_early_status) *exited_early_status = status;
    auto text = sanitized_exit_status(status);
    base::log::debug(kTarget, "pid {} exited before birth_time could be read ({})", pid, text);
    return AppError::runtime(
        fmt::format("spawned child exited before process tracking was established ({})", text));
  };

  // A pid can be reused, so the start time is kept with it to identify the process. Zero stands
  // for "not known".
  std::uint64_t birth_time = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exit is checked before the start time is read, because a dead child that has not been reaped
    // can still have a readable start time and would be returned as running.
    if (auto st = exited_status(*child)) return std::unexpected(exited_early(*st));
    if (auto t = base::proc::start_time_secs(child->pid()); t && *t != 0) {
      birth_time = *t;
      break;
    }
    if (attempt < 2)
      base::log::debug(kTarget, "birth_time still 0 on attempt {} for pid {}", attempt, pid);
  }
  if (birth_time == 0) {
    // The child may have died since the last attempt; that is reported as an early exit, not as a
    // process that had to be killed.
    if (auto st = exited_status(*child)) return std::unexpected(exited_early(*st));
    kill_and_reap(*child);
    return std::unexpected(AppError::runtime(
        fmt::format("spawned pid {} but birth_time=0 after retries with process still running — "
                    "killed to prevent untrackable zombie",
                    pid)));
  }
  return SpawnedProcess{std::move(child), pid, birth_time};
}

// Sliding-window limiter. A granted call records itself, so asking spends one restart; a refused
// call records nothing. With a maximum of 3, a window of 60 s and restarts at 0, 10 and 20 s, a
// call at 30 s is refused, while at 60 s the first entry has expired and the call is granted.
bool can_restart(RestartTracker& t, Clock::time_point now) {
  std::erase_if(t.restarts, [&](Clock::time_point at) {
    // An entry later than now gets age zero and counts as fresh, instead of producing a negative
    // age.
    auto age = now > at ? now - at : Clock::duration::zero();
    return !(age < t.window);
  });
  if (t.restarts.size() >= t.max_restarts) return false;
  t.restarts.push_back(now);
  return true;
}

bool can_restart(RestartTracker& t) {
  return can_restart(t, t.clock ? t.clock->steady_now() : Clock::now());
}

// Counts with the same boundary as can_restart but leaves expired entries in place, so it is free
// of side effects.
std::uint32_t restart_count(const RestartTracker& t, Clock::time_point now) {
  std::uint32_t n = 0;
  for (auto at : t.restarts) {
    auto age = now > at ? now - at : Clock::duration::zero();
    if (age < t.window) ++n;
  }
  return n;
}

std::uint32_t restart_count(const RestartTracker& t) {
  return restart_count(t, t.clock ? t.clock->steady_now() : Clock::now());
}

// Telemetry is optional: without a sender this does nothing, and a rejected event is logged and
// dropped so that it cannot stop a restart.
void emit_lifecycle_event(const std::optional<core::TelemetryWriter>& sender,
                          std::string_view silo_id, std::string_view event_type,
                          const nlohmann::ordered_json& detail) {
  if (!sender) return;
  core::LifecycleEvent ev{std::string(silo_id), std::string(kEngineType), std::string(event_type),
                          detail.dump()};
  if (!sender->try_send(std::move(ev)))
    base::log::warn(kTarget,
                    "silo '{}' telemetry write for lifecycle event '{}' failed (best-effort, "
                    "non-fatal): {}",
                    silo_id, event_type, "queue full or closed");
}

// A database at /data/processes.db and silo "alpha" give /data/logs/alpha.
std::filesystem::path silo_log_dir(const std::filesystem::path& db_path, std::string_view silo_id) {
  return db_path.parent_path() / "logs" / std::string(silo_id);
}

namespace {

nlohmann::ordered_json event_detail(std::uint32_t count, std::uint64_t window, int exit_code) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["count"] = count;
  d["window_seconds"] = window;
  d["exit_code"] = exit_code;
  return d;
}

// Whether processes.db still holds a row for (silo, pid); none when it cannot be opened.
// An unreadable list counts as "no row", which prevents a restart rather than causing one.
std::optional<bool> record_present(const std::filesystem::path& db, const std::string& silo,
                                   std::uint32_t pid) {
  auto conn = open_process_db(db);
  if (!conn) return std::nullopt;
  auto rows = load_process_records(*conn);
  if (!rows) return false;
  // Both fields must match: a row for the same silo with another pid belongs to a newer start.
  for (const auto& r : *rows)
    if (r.silo_id == silo && r.pid == pid) return true;
  return false;
}

// State of one watch, shared by the coroutine and its blocking job. The two take turns, as the
// coroutine is suspended while the job runs, so there is no lock.
struct Monitor {
  std::string silo;
  SpawnedProcess process;
  // Held to keep the agent's stdin open; closing this end would give the agent end-of-file.
  base::UniqueFd stdin_pipe;
  SessionLaunchConfig config;
  std::filesystem::path db;
  RestartTracker tracker;
  PauseNotifier notifier;
  std::optional<core::TelemetryWriter> telemetry;
  std::function<void()> before_record_swap;
  // The pid that the database row and the monitored mark are filed under. It moves to a new child
  // just after the row has been swapped.
  std::uint32_t current_pid = 0;
};

// Removal is keyed by pid as well as silo, to spare the row of a newer start. The format is
// checked at run time, so it must take the silo, pid and error text in that order.
void remove_for_pid(const Monitor& m, std::string_view failure_format) {
  auto conn = open_process_db(m.db);
  if (!conn) return;
  if (auto r = remove_process_record_for_pid(*conn, m.silo, m.current_pid); !r)
    base::log::error(kTarget, fmt::runtime(failure_format), m.silo, m.current_pid,
                     r.error().to_string());
}

enum class RespawnOutcome { Watching, ExitedEarly, Ended };

// Starts the saved recipe again and swaps the new child in; every failure after the spawn kills
// the new child so that no untracked agent survives. A child that dies before it can be tracked
// is one more crash (its status in `early_status`), not the end of the watch: an agent that
// fails at once must still reach the crash-loop pause.
RespawnOutcome respawn(Monitor& m, int exit_code, const boost::asio::any_io_executor& ex,
                       int& early_status) {
  // Set by spawn_from_config just for a child that died by itself; other spawn failures leave it
  // empty and end the watch.
  std::optional<int> exited_early;
  auto spawned = spawn_from_config(m.config, &exited_early);
  if (!spawned) {
    base::log::error(kTarget, "failed to restart silo '{}': {}", m.silo,
                     spawned.error().to_string());
    if (exited_early) {
      early_status = *exited_early;
      return RespawnOutcome::ExitedEarly;
    }
    return RespawnOutcome::Ended;
  }
  // The count already includes this restart, since can_restart recorded it, and exit_code is that
  // of the previous exit. The event is sent before the row is swapped, so it does not prove that
  // the new child was kept.
  emit_lifecycle_event(
      m.telemetry, m.silo, "restart",
      event_detail(restart_count(m.tracker),
                   std::chrono::duration_cast<std::chrono::seconds>(m.tracker.window).count(),
                   exit_code));
  auto conn = open_process_db(m.db);
  if (!conn) {
    base::log::error(kTarget, "cannot open process db for respawn of '{}'", m.silo);
    kill_and_reap(*spawned->child);
    return RespawnOutcome::Ended;
  }
  if (m.before_record_swap) m.before_record_swap();
  ProcessRecord rec{m.silo,
                    spawned->pid,
                    spawned->birth_time,
                    boot_time_secs(),
                    m.config.port,
                    m.config,
                    std::chrono::system_clock::now()};
  // The check for the old row and the write of the new one are one statement: a stop that
  // removes the row in between can no longer lose to this restart.
  auto swapped = replace_process_record_for_pid(*conn, m.current_pid, rec);
  if (!swapped) {
    base::log::error(kTarget, "failed to save respawned record for '{}': {} — killing child",
                     m.silo, swapped.error().to_string());
    kill_and_reap(*spawned->child);
    return RespawnOutcome::Ended;
  }
  if (!*swapped) {
    base::log::info(
        kTarget, "silo '{}' pid {} record removed or replaced during respawn — killing new child",
        m.silo, m.current_pid);
    kill_and_reap(*spawned->child);
    return RespawnOutcome::Ended;
  }
  // Reached after the swap succeeded. The failure paths above leave current_pid at the old pid, so
  // the final unmark in run_monitor still clears the right mark.
  unmark_process_monitored(m.silo, m.current_pid);
  m.current_pid = spawned->pid;
  mark_process_monitored(m.silo, m.current_pid);
  // The three pipes must be taken before the process is moved into the monitor below, which leaves
  // spawned->child null.
  start_log_capture(ex, m.silo, spawned->child->take_stdout(), spawned->child->take_stderr(),
                    silo_log_dir(m.db, m.silo));
  m.stdin_pipe = spawned->child->take_stdin();
  m.process = std::move(*spawned);
  return RespawnOutcome::Watching;
}

enum class AfterExit { Restarted, Ended };

// Everything the monitor does between one exit and the next wait; blocking (database, spawn).
AfterExit handle_exit(Monitor& m, int raw, const boost::asio::any_io_executor& ex) {
  // Just code 0 ends the watch as a clean exit; other codes, including -1 for signals, go on to
  // the restart path.
  int code = monitor_exit_code(raw);
  if (code == 0) {
    base::log::info(kTarget, "silo '{}' exited cleanly (code 0)", m.silo);
    remove_for_pid(m, "failed to remove record for '{}' pid {} on clean exit: {}");
    return AfterExit::Ended;
  }
  base::log::warn(kTarget, "silo '{}' exited abnormally (code {})", m.silo, code);
  // Only a definite "no row" stops here. If the database could not be opened the restart is tried,
  // and respawn kills the new child if it cannot open the database either.
  if (auto present = record_present(m.db, m.silo, m.current_pid); present && !*present) {
    base::log::info(kTarget,
                    "silo '{}' record removed or replaced (intentional stop or new start), not "
                    "restarting",
                    m.silo);
    return AfterExit::Ended;
  }
  // Each pass spends one restart. With a maximum of 3 and an empty window, an agent that dies at
  // once is respawned three times, and the fourth check falls through to the pause.
  while (can_restart(m.tracker)) {
    base::log::info(kTarget, "restarting silo '{}' from saved config", m.silo);
    int early = 0;
    switch (respawn(m, code, ex, early)) {
      case RespawnOutcome::Watching:
        return AfterExit::Restarted;
      case RespawnOutcome::ExitedEarly:
        // Takes over the newest crash's code, so later events report that one and not the exit
        // that began the loop.
        code = monitor_exit_code(early);
        base::log::warn(kTarget, "silo '{}' exited abnormally (code {})", m.silo, code);
        continue;
      case RespawnOutcome::Ended:
        return AfterExit::Ended;
    }
  }
  const auto count = restart_count(m.tracker);
  const auto window = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(m.tracker.window).count());
  base::log::error(kTarget,
                   "silo '{}' exceeded restart limit ({} in {}s) — signaling CrashLoop pause",
                   m.silo, count, window);
  emit_lifecycle_event(m.telemetry, m.silo, "crash_loop_pause", event_detail(count, window, code));
  // The row is removed before the notifier is called, so that the notifier normally finds no entry
  // for the dead pid.
  remove_for_pid(m, "failed to remove record for '{}' pid {} on restart limit: {}");
  if (m.notifier && *m.notifier) (*m.notifier)(m.silo, count, window);
  return AfterExit::Ended;
}

// Alternates between waiting for the child and handling its exit until the handler reports
// something other than a restart.
base::Awaitable<void> run_monitor(std::shared_ptr<Monitor> m) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Read again on each pass, because a respawn has put a new child into the monitor.
    auto child = m->process.child;
    auto waited = co_await base::process::wait_async(std::move(child));
    // Without an exit status there is no way to tell a crash from a clean exit, so the watch ends
    // without a restart.
    if (!waited) {
      base::log::error(kTarget, "silo '{}' wait error: {}", m->silo, waited.error().to_string());
      break;
    }
    const int raw = waited->raw();
    // Capturing the shared pointer by value keeps the monitor alive while the job runs on its own
    // thread.
    auto job = [m, raw, ex] { return handle_exit(*m, raw, ex); };
    auto next = co_await base::blocking(std::move(job));
    if (next != AfterExit::Restarted) break;
  }
  base::log::info(kTarget, "exit monitor for silo '{}' ended", m->silo);
  // Uses the latest pid, which after restarts is not the one marked at the start.
  unmark_process_monitored(m->silo, m->current_pid);
}

}  // namespace

// Takes over the process and its settings and returns without waiting for the child. The coroutine
// is detached, so its end shows just in the log, the events and the notifier.
void start_exit_monitor(boost::asio::any_io_executor executor, ExitMonitorArgs args) {
  auto m = std::make_shared<Monitor>();
  m->silo = std::move(args.silo_id);
  m->process = std::move(args.process);
  m->stdin_pipe = std::move(args.stdin_pipe);
  m->config = std::move(args.config);
  m->db = std::move(args.db_path);
  m->tracker = std::move(args.tracker);
  m->notifier = std::move(args.pause_notifier);
  m->telemetry = std::move(args.telemetry);
  m->before_record_swap = std::move(args.before_record_swap);
  // Marked before returning so the orphan reaper never sees the child unowned.
  m->current_pid = m->process.pid;
  mark_process_monitored(m->silo, m->current_pid);
  auto task = run_monitor(std::move(m));
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

}  // namespace taluvo::process_manager
