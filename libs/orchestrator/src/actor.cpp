/*
 * One coroutine owns the OrchestratorState and works through a command queue, so commands never
 * change the state at the same time. Boot cleans up and rebuilds the silo map first; then each
 * command is handled to its end before the next is taken. Blocking steps go to the pool while the
 * coroutine waits, and answers travel back through the one-shot sender inside the command.
 * Shutdown stops the host processes within a time budget, closes the queue and ends the loop. The
 * spawn functions at the end build the queue, start the coroutine and return the handle.
 */
#include "taluvo/orchestrator/actor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/reconcile.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/orchestrator/silo_scan.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
namespace log = base::log;
namespace journal = core::silo_creation::journal;

namespace {

constexpr std::string_view TARGET = "orchestrator::orchestrator";
// Covers all stops together, not each one: stop_all submits them at once and waits a single time.
constexpr auto SHUTDOWN_BUDGET = std::chrono::seconds(8);

// File-system and supervisor work of the actor runs on the blocking pool; the state is only
// touched by the actor, which is suspended meanwhile.
template <class F>
base::Awaitable<std::invoke_result_t<F&>> off_io(F fn) {
  // Closures may borrow locals of the awaiting coroutine by reference, because its frame stays in
  // place until the result arrives. Work that may outlast its caller must share ownership instead,
  // as stop_all does.
  return base::blocking(std::move(fn));
}

// Rebuilds the state in a fixed order: orphans are reaped before discovery looks for live
// processes, and the silo map is filled from disk before recovered instances are merged into it.
// The failures handled here are logged or skipped rather than ending the boot.
base::Awaitable<void> boot(OrchestratorState& state) {
  log::info(TARGET, "orchestrator actor started");

  if (state.supervisor) {
    auto reap = [sup = state.supervisor] { sup->reap_boot_orphans(); };
    co_await off_io(std::move(reap));
  }

  auto scan_journal = [ws = state.workspace_dir, data = state.data_dir] {
    return journal::creation_issues(ws, data);
  };
  // Only reports: silos with creation issues are still scanned and listed below, but ensure_ready
  // is asked again when one is started or registered.
  auto issues = co_await off_io(std::move(scan_journal));
  if (!issues)
    log::warn(TARGET, "creation journal scan failed: {}", issues.error());
  else
    for (const auto& [name, issue] : *issues)
      log::warn(TARGET, "creation recovery required for '{}': {}", name, issue);

  auto scan = [ws = state.workspace_dir, data = state.data_dir] {
    return scan_silo_directories_with_migrate(ws, data, true);
  };
  auto names = co_await off_io(std::move(scan));

  if (state.migrate_keys) {
    auto migrate = [ws = state.workspace_dir, fn = state.migrate_keys, &names] {
      std::size_t moved = 0;
      for (const auto& name : names) {
        // A name that does not resolve to a folder costs only that silo its migration; the others
        // still go through.
        auto folder = resolve_silo_path(ws, name);
        if (!folder) {
          log::warn(TARGET, "migration: skipping '{}': {}", name, folder.error().to_string());
          continue;
        }
        moved += fn(*folder, name);
      }
      return moved;
    };
    const std::size_t moved = co_await off_io(std::move(migrate));
    if (moved > 0)
      log::info(TARGET, "secrets migration: moved {} plaintext apiKey value(s) to Keychain", moved);
  }

  for (const auto& name : names) {
    const core::SiloId id(name);
    // An entry already in the map keeps its runtime data, which also makes a repeated name
    // harmless.
    if (state.silos.contains(id)) continue;
    // Each silo found on disk begins as Stopped. Whether one is really running is learned only
    // from the discovery that follows.
    state.silos.emplace(id, SiloRuntime{SiloStatus{SiloStatus::Stopped{}}, name, std::nullopt,
                                        false, std::nullopt});
    log::info(TARGET, "discovered silo on disk: {}", name);
  }

  std::set<std::string> none;
  auto instances = co_await bounded_discovery(state, std::move(none), "boot recovery: ", true);
  // Only a delivered list leads to recovery. With any other outcome the map stays as the disk scan
  // left it, and the reconcile below still runs.
  auto recover = [&state, &instances] {
    if (auto* list = std::get_if<std::vector<SupervisedInstance>>(&instances))
      state.recover_snapshots(*list);
  };
  co_await off_io(std::move(recover));
  co_await reconcile(state);
}

// Sends exactly one reply on every path. The journal check comes before the launch, so a silo
// whose creation is not ready is refused without spawning anything.
base::Awaitable<void> handle_start(OrchestratorState& state, cmd::Start& c) {
  const std::string name(c.silo.as_str());
  // Must precede start_async, since the supervisor hands the token over at launch. An absent token
  // is passed on as well and replaces the earlier one.
  if (core::is_reserved_silo_name(name) && state.supervisor)
    state.supervisor->set_system_token(std::move(c.system_token));

  auto check = [&state, name] {
    return journal::ensure_ready(state.workspace_dir, state.data_dir, name);
  };
  auto ready = co_await off_io(std::move(check));
  if (!ready) {
    c.reply.send(std::unexpected(OrchestratorError::runtime(ready.error())));
    co_return;
  }
  // Comes before the supervisor check, so it also runs for a start that then fails with
  // missing_supervisor.
  auto desire = [&state, &c] { state.desired_engine_for_silo(c.silo); };
  co_await off_io(std::move(desire));
  if (!state.supervisor) {
    c.reply.send(std::unexpected(OrchestratorError::missing_supervisor()));
    co_return;
  }

  auto launch = state.supervisor->start_async(name, c.inference);
  auto started = co_await std::move(launch);
  if (started) {
    // The acceptance is recorded before reconcile reads the state, and the reply goes last, so a
    // caller that asks for the status next sees the reconciled result.
    state.start_accepted(c.silo, Clock::now());
    co_await reconcile(state);
    c.reply.send(Result{});
    co_return;
  }
  // Only the missing runtime is logged at this point; whatever the error is, it is recorded in the
  // state and returned to the caller.
  if (started.error().is<OrchestratorError::NoRuntime>())
    log::warn(TARGET, "silo '{}' failed to start: {}", name, started.error().to_string());
  state.start_failed(c.silo, started.error());
  c.reply.send(std::unexpected(started.error()));
}

// The silo is marked stopped only after the supervisor confirms it. A failed stop, including one
// for a silo without a process, returns the supervisor's error and skips stop_succeeded.
base::Awaitable<void> handle_stop(OrchestratorState& state, cmd::Stop& c) {
  auto effective = [&state, &c] { state.effective_engine_for_silo(c.silo); };
  co_await off_io(std::move(effective));
  if (!state.supervisor) {
    c.reply.send(std::unexpected(OrchestratorError::missing_supervisor()));
    co_return;
  }
  auto stop = state.supervisor->stop_async(std::string(c.silo.as_str()));
  auto stopped = co_await std::move(stop);
  if (!stopped) {
    c.reply.send(std::unexpected(stopped.error()));
    co_return;
  }
  state.stop_succeeded(c.silo);
  c.reply.send(Result{});
}

// The whole registration is one pool job, since its checks touch the file system. It may change
// the state from there because the actor is suspended until the job returns.
base::Awaitable<void> handle_register(OrchestratorState& state, cmd::Register& c) {
  auto work = [&state, &c]() -> Result {
    const std::string name(c.silo.as_str());
    if (auto ready = journal::ensure_ready(state.workspace_dir, state.data_dir, name); !ready)
      return std::unexpected(OrchestratorError::runtime(ready.error()));
    auto folder = resolve_silo_path(state.workspace_dir, name);
    if (!folder) {
      const std::string text = folder.error().to_string();
      log::error(TARGET, "register: invalid silo path for '{}': {}", name, text);
      return std::unexpected(
          OrchestratorError::runtime(fmt::format("invalid silo path: {}", text)));
    }
    // Missing markers do not block the registration; the failure is logged and the silo is
    // registered all the same.
    if (auto boot = bootstrap_silo_metadata_markers(state.data_dir, *folder); !boot)
      log::warn(TARGET, "failed to bootstrap silo metadata for '{}': {}", name,
                boot.error().to_string());
    return state.register_silo(c.silo);
  };
  auto result = co_await off_io(std::move(work));
  c.reply.send(std::move(result));
}

// Waits for every stop at most SHUTDOWN_BUDGET; stops still running are left to finish alone.
// Returns the pids whose stop had not finished by then.
base::Awaitable<std::vector<int>> stop_all(std::shared_ptr<SupervisorPort> sup,
                                           std::vector<int> pids) {
  // Shared by the waiting coroutine and the pool jobs. Each job holds its own shared_ptr, so one
  // that finishes after the timeout still finds the mutex and the set alive.
  struct Join {
    std::mutex mutex;
    std::set<int> remaining;
    std::optional<base::OneShotSender<std::monostate>> done;
  };
  auto [done_tx, done_rx] = base::one_shot<std::monostate>();
  auto join = std::make_shared<Join>();
  join->remaining.insert(pids.begin(), pids.end());
  join->done.emplace(std::move(done_tx));
  // Expects at least one pid. With none, no job would ever signal done and the wait would use up
  // the whole budget; handle_shutdown returns early in that case.
  for (int pid : pids) {
    base::detail::submit_blocking([sup, join, pid] {
      stop_pid_on_shutdown(*sup, pid);
      std::lock_guard lock(join->mutex);
      // Erasing and testing under one lock lets only the last job signal. With pids 10 and 20, the
      // first to finish leaves one entry and stays silent; the second empties the set and sends.
      join->remaining.erase(pid);
      if (join->remaining.empty() && join->done) {
        join->done->send(std::monostate{});
        join->done.reset();
      }
    });
  }
  auto receiving = done_rx.receive();
  // The outcome of the wait is not needed: after a timeout the pids left in the set tell which
  // stops are unfinished.
  co_await base::with_timeout(std::move(receiving), SHUTDOWN_BUDGET);
  // Late jobs may still be erasing their pids, so the copy is taken under the lock.
  std::lock_guard lock(join->mutex);
  co_return std::vector<int>(join->remaining.begin(), join->remaining.end());
}

// Problems end up in the log, not in the reply: run_actor answers the caller after any of the
// early returns as well.
base::Awaitable<void> handle_shutdown(OrchestratorState& state) {
  log::info(TARGET, "orchestrator received shutdown");
  if (!state.supervisor) co_return;
  // The empty set means no silo is named as recently started, so none is exempted from having a
  // stale record reaped.
  auto discover = [sup = state.supervisor] { return sup->discover({}); };
  auto found = co_await off_io(std::move(discover));
  if (!found) {
    log::error(TARGET, "failed to discover host silos during shutdown: {}", found.error());
    co_return;
  }
  // Instances without a pid cannot be signalled and are left out here, yet their records are
  // withdrawn below as long as some other instance has a pid.
  std::vector<int> pids;
  for (const auto& inst : *found)
    if (inst.pid) pids.push_back(*inst.pid);
  if (pids.empty()) co_return;
  log::info(TARGET, "stopping {} host silo(s) on shutdown", pids.size());
  // Records go first: an exit monitor does not restart a process whose record is gone.
  auto withdraw = [sup = state.supervisor, &found] {
    for (const auto& inst : *found)
      if (auto removed = sup->remove_record(inst.silo); !removed)
        log::warn(TARGET, "failed to remove record for '{}' during shutdown: {}", inst.silo,
                  removed.error());
  };
  co_await off_io(std::move(withdraw));
  auto stopping = stop_all(state.supervisor, std::move(pids));
  const std::vector<int> running = co_await std::move(stopping);
  if (running.empty()) {
    log::info(TARGET, "host silo shutdown complete");
    co_return;
  }
  std::string listed;
  // The set is ordered, so pids 40 and 12 are listed as "12, 40".
  for (int pid : running) listed += (listed.empty() ? "" : ", ") + std::to_string(pid);
  log::error(TARGET, "host silo shutdown timed out after {}s; still running: pid {}",
             SHUTDOWN_BUDGET.count(), listed);
}

}  // namespace

// Blocks for as long as terminate_group waits, which is why stop_all calls it from the pool. A
// true result means the process is still alive, so the error branch comes first.
void stop_pid_on_shutdown(SupervisorPort& supervisor, int pid) {
  log::info(TARGET, "sending SIGTERM to host silo pgid -{}", pid);
  if (supervisor.terminate_group(pid))
    log::error(TARGET, "host silo pid {} survived shutdown — it will outlive the app", pid);
  else
    log::info(TARGET, "host silo pid {} stopped", pid);
}

// Takes the state by value, so it lives in this coroutine's frame for as long as the actor runs.
// Commands sent during boot wait in the queue until boot is done.
base::Awaitable<void> run_actor(OrchestratorState state, base::Receiver<OrchestratorCommand> rx,
                                base::Sender<OrchestratorCommand> orch_tx) {
  co_await boot(state);
  for (;;) {
    auto next = co_await rx.receive();
    // Leaving here skips handle_shutdown, so host processes are not stopped when the queue ends
    // without a Shutdown command.
    if (!next) break;
    OrchestratorCommand& command = *next;
    if (auto* reconcile_wait = std::get_if<cmd::ReconcileWait>(&command)) {
      co_await reconcile(state);
      reconcile_wait->reply.send(std::monostate{});
    } else if (auto* status_query = std::get_if<cmd::GetStatus>(&command)) {
      status_query->reply.send(state.get_status(status_query->silo));
    } else if (auto* start_cmd = std::get_if<cmd::Start>(&command)) {
      co_await handle_start(state, *start_cmd);
    } else if (auto* stop_cmd = std::get_if<cmd::Stop>(&command)) {
      co_await handle_stop(state, *stop_cmd);
    } else if (auto* reg = std::get_if<cmd::Register>(&command)) {
      co_await handle_register(state, *reg);
    } else if (auto* list_statuses = std::get_if<cmd::ListStatuses>(&command)) {
      // Built as a copy, so later commands do not alter the list the caller receives.
      StatusList list(state.silos.begin(), state.silos.end());
      list_statuses->reply.send(std::move(list));
    } else if (auto* forget = std::get_if<cmd::Forget>(&command)) {
      state.forget_silo(forget->silo);
      forget->reply.send(std::monostate{});
    } else if (auto* pause_cloud_routed_silos = std::get_if<cmd::PauseCloudRoutedSilos>(&command)) {
      auto pause = [&state] { state.pause_cloud_routed_silos(); };
      co_await off_io(std::move(pause));
      pause_cloud_routed_silos->reply.send(Result{});
    } else if (auto* resume_paused_silos = std::get_if<cmd::ResumePausedSilos>(&command)) {
      state.resume_paused_silos();
      resume_paused_silos->reply.send(Result{});
    } else if (auto* pause_silo = std::get_if<cmd::PauseSilo>(&command)) {
      // Logged before the call, because the reason is moved away by it. This command and
      // SetSiloStatus send no reply.
      if (state.silos.contains(pause_silo->silo))
        log::info(TARGET, "paused silo '{}': {}", pause_silo->silo.as_str(),
                  debug_string(pause_silo->reason));
      state.pause_silo(pause_silo->silo, std::move(pause_silo->reason));
    } else if (auto* set_silo_status = std::get_if<cmd::SetSiloStatus>(&command)) {
      if (auto it = state.silos.find(set_silo_status->silo); it != state.silos.end()) {
        // This test only picks the log line. set_silo_status is called either way, and must itself
        // keep the rule that Paused is not overridden.
        if (it->second.status.is<SiloStatus::Paused>())
          log::debug(TARGET,
                     "ignoring SetSiloStatus for '{}' — current state is Paused (not overriding "
                     "with {})",
                     set_silo_status->silo.as_str(), debug_string(set_silo_status->status));
        else
          log::info(TARGET, "set silo '{}' status to {}", set_silo_status->silo.as_str(),
                    debug_string(set_silo_status->status));
      }
      state.set_silo_status(set_silo_status->silo, std::move(set_silo_status->status));
    } else if (auto* down = std::get_if<cmd::Shutdown>(&command)) {
      co_await handle_shutdown(state);
      // Closed before the reply, so a command sent after the caller saw the shutdown finds the
      // queue closed rather than a reply that never comes.
      rx.close();
      down->reply.send(std::monostate{});
      break;
    }
  }
  log::info(TARGET, "orchestrator actor stopped");
  // Needed when the loop ended without a Shutdown, so that no new command can slip in while the
  // queue is drained.
  rx.close();
  // Commands still queued are dropped, so their callers see the reply lost.
  while (rx.try_receive()) {
  }
  (void)orch_tx;
}

// Everything the caller side needs is taken from the state before it is moved into the coroutine.
// The sender is copied for the sink and the actor, and the handle gets the last one.
OrchestratorHandle spawn_orchestrator(base::Runtime& runtime, OrchestratorState state) {
  auto [tx, rx] = base::channel<OrchestratorCommand>(COMMAND_QUEUE_CAPACITY);
  // Done before the actor is spawned, so the supervisor can already send when boot first calls it.
  // A null supervisor makes the cast yield null and is skipped.
  if (auto* sink = dynamic_cast<OrchestratorSink*>(state.supervisor.get())) sink->set_orch_tx(tx);
  auto routes = state.route_table;
  runtime.spawn(run_actor(std::move(state), std::move(rx), tx));
  return OrchestratorHandle(std::move(tx), std::move(routes));
}

// Fills in the production hooks for agent settings and key migration. A state passed to the other
// overload without migrate_keys makes boot skip the migration.
OrchestratorHandle spawn_orchestrator(base::Runtime& runtime,
                                      std::shared_ptr<SupervisorPort> supervisor,
                                      fs::path workspace_dir, fs::path data_dir,
                                      std::optional<core::TelemetryWriter> telemetry_tx) {
  OrchestratorState state;
  state.workspace_dir = std::move(workspace_dir);
  state.data_dir = std::move(data_dir);
  state.supervisor = std::move(supervisor);
  state.telemetry_tx = std::move(telemetry_tx);
  state.settings = [](const fs::path& data, std::string_view silo) {
    return effective_agent_settings(data, silo);
  };
  state.migrate_keys = [](const fs::path& folder, std::string_view silo) {
    return core::migrate_silo_plaintext_keys(folder, silo);
  };
  return spawn_orchestrator(runtime, std::move(state));
}

}  // namespace taluvo::orchestrator
