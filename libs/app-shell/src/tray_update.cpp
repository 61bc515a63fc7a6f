/*
 * Restarts the app into an installed update. restart_to_update takes the staging lock, asks the
 * user if agents are busy or the stop fails, stops the core and the silos, arms a relaunch and
 * requests a normal exit. Nothing is spawned until run_pending_relaunch takes the armed relaunch
 * out of its slot. The program arguments, the armed relaunch and the kept hold live in
 * process-wide slots behind one mutex.
 */
#include "taluvo/app_shell/tray_update.hpp"

#include <cstdlib>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/platform/shell.hpp"

extern char** environ;

namespace taluvo::app_shell::tray_update {
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::tray::tray_update";

std::mutex mutex;
std::vector<std::string>& program_args() {
  static std::vector<std::string> args;
  return args;
}
std::optional<Relaunch>& pending() {
  static std::optional<Relaunch> r;
  return r;
}
// Kept until the process ends, so no update pass starts behind the restart.
std::optional<update_checker::StagingLock::Hold>& kept_hold() {
  static std::optional<update_checker::StagingLock::Hold> h;
  return h;
}

base::Awaitable<std::size_t> ask(AppHandle app, platform::MessageDialog dialog) {
  auto [tx, rx] = base::one_shot<std::size_t>();
  auto sender = std::make_shared<base::OneShotSender<std::size_t>>(std::move(tx));
  app->shell.show_dialog(std::move(dialog), [sender](std::size_t i) { sender->send(i); });
  auto answer = co_await rx.receive();
  // Without an answer the result is 1, the index of Cancel in the dialogs built by warning, so the
  // callers treat a lost dialog as a refusal.
  co_return answer.value_or(1);
}

platform::MessageDialog warning(std::string message, std::string confirm) {
  return {"Taluvo OS",
          std::move(message),
          platform::DialogKind::Warning,
          {std::move(confirm), "Cancel"}};
}

void log_cancelled() {
  base::log::info(kTarget, "'Restart to Update' cancelled");
}

}  // namespace

void set_program_arguments(std::vector<std::string> args) {
  std::lock_guard lock(mutex);
  program_args() = std::move(args);
}

// The flag is true only when someone else has the lock. With no update state the flag is false and
// the hold is empty, so a caller may go on without a lock.
std::pair<bool, update_checker::StagingLock::Hold> try_hold_staging(const AppHandle& app) {
  auto state = app->shell.state<update_checker::UpdateState>();
  if (!state) return {false, update_checker::StagingLock::Hold()};
  auto hold = state->staging->try_hold();
  if (!hold) return {true, update_checker::StagingLock::Hold()};
  return {false, std::move(hold)};
}

// The path goes through the `current` link and not to the running program, so the relaunch starts
// whichever version the link names by then.
std::optional<Relaunch> relaunch_target(const std::filesystem::path& executable,
                                        std::vector<std::string> args) {
  auto root = update_checker::find_install_root(executable);
  if (!root) return std::nullopt;
  return Relaunch{*root / "current" / "bin" / "taluvo-os", std::move(args)};
}

void arm_relaunch(Relaunch relaunch) {
  std::lock_guard lock(mutex);
  pending() = std::move(relaunch);
}

void run_pending_relaunch() {
  std::optional<Relaunch> r;
  {
    std::lock_guard lock(mutex);
    // Taking the value out makes a second call do nothing, and the lock is free again before the
    // spawn.
    r = std::exchange(pending(), std::nullopt);
  }
  if (!r) return;
  base::process::SpawnOptions spawn;
  spawn.program = r->program;
  spawn.args = r->args;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
    if (auto eq = kv.find('='); eq != std::string_view::npos)
      spawn.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // In a session of its own the new copy is not tied to the terminal session of the ending one.
  spawn.new_session = true;
  auto child = base::process::spawn(spawn);
  if (child)
    base::log::info(kTarget, "relaunch spawned: {}", r->program.string());
  else
    base::log::error(kTarget, "relaunch failed: {}", child.error().to_string());
}

base::Awaitable<void> restart_to_update(AppHandle app) {
  auto held = try_hold_staging(app);
  // Each early co_return below gives the lock back through this local hold.
  auto hold = std::move(held.second);
  if (held.first) {
    platform::MessageDialog dialog{"Taluvo OS",
                                   "Taluvo is downloading an update. Choose Restart to Update "
                                   "again when it finishes.",
                                   platform::DialogKind::Info,
                                   {"OK"}};
    app->shell.show_dialog(std::move(dialog), nullptr);
    co_return;
  }
  auto paths = app_bootstrap::resolve_setup_paths();
  auto& core = app->services.terminal_core;
  if (paths) {
    auto probe = core->agents_busy(paths->data_dir);
    bool busy = co_await std::move(probe);
    if (busy) {
      auto dialog = warning("Agents are still working. Stop them and update?", "Stop and Update");
      auto question = ask(app, std::move(dialog));
      if (co_await std::move(question) != 0) {
        log_cancelled();
        co_return;
      }
    }
  }
  // The gate is shut before the stop begins. A refusal after this point must open it again, while
  // the refusal above comes too early to need that.
  co_await core->close_quit_gate();
  auto stopping = core->stop_owned_core_on_quit();
  auto stopped = co_await std::move(stopping);
  if (stopped) {
    app_exit::QUIT_STOP_FAILED.store(false, std::memory_order_release);
  } else {
    auto dialog = warning(quit_stop_failed_message(stopped.error()), "Quit Anyway");
    auto question = ask(app, std::move(dialog));
    if (co_await std::move(question) != 0) {
      core->reopen_quit_gate();
      log_cancelled();
      co_return;
    }
    app_exit::QUIT_STOP_FAILED.store(true, std::memory_order_release);
  }
  // Stored after QUIT_STOP_FAILED with release order, so a reader that sees this flag with an
  // acquire load also sees the stop result.
  app_exit::TRAY_QUIT_REQUESTED.store(true, std::memory_order_release);
  base::log::info(kTarget, "user clicked 'Restart to Update' — shutting down silos");
  if (auto rs = app->shell.state<RuntimeState>()) {
    if (auto handle = rs->handle()) {
      auto stop = handle->shutdown();
      // The wait is bounded, and a timeout or an error is only logged: the restart goes on either
      // way.
      auto r = co_await base::time::with_timeout(*app->clock, std::move(stop), kOrchestratorBound);
      if (!r)
        base::log::error(kTarget, "silo shutdown failed during update restart: {}",
                         "did not complete within 10s");
      else if (!*r)
        base::log::error(kTarget, "silo shutdown failed during update restart: {}",
                         r->error().to_string());
      else
        base::log::info(kTarget, "all silos stopped for update restart");
    }
  }
  const char* isolated = std::getenv("TALUVO_ISOLATED");
  if (isolated && std::string_view(isolated) == "1") {
    base::log::info(kTarget, "isolated: exiting without relaunch");
  } else {
    base::log::info(kTarget, "spawning relaunch and exiting");
    std::vector<std::string> args;
    {
      std::lock_guard lock(mutex);
      args = program_args();
    }
    std::filesystem::path exe = "/proc/self/exe";
    if (auto st = app->shell.state<update_checker::UpdateState>()) exe = st->config.executable;
    if (auto target = relaunch_target(exe, std::move(args)))
      arm_relaunch(std::move(*target));
    else
      base::log::error(kTarget, "could not determine .app bundle path from exe");
  }
  {
    // The hold must leave this coroutine before it ends, or its destructor would free the lock
    // while the app is still shutting down.
    std::lock_guard lock(mutex);
    kept_hold() = std::move(hold);
  }
  // Through the normal exit, so the shutdown phases run before the new copy starts.
  app->shell.request_exit(0);
}

}  // namespace taluvo::app_shell::tray_update
