/*
 * Switches the AI services off and on again as one guarded transition. toggle_ai claims the
 * transition in SystemState, runs toggle_to_off or toggle_to_on, stores the resulting state and
 * posts the tray update to the main thread. Switching off saves the names of the live silos before
 * the proxies and the orchestrator are stopped; switching on reads that list, does a cold or a
 * warm start, and starts those silos again. Between the two, orchestrator_stopped remembers
 * whether the old orchestrator confirmed its end.
 */
#include "taluvo/app_shell/toggle.hpp"

#include <set>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/settings/ai_toggle.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"
#include "taluvo/silo_lifecycle/mcp_setup_app.hpp"

namespace taluvo::app_shell::toggle {
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::toggle";
constexpr std::chrono::seconds kOrchestratorBound{10};
using app_bootstrap::AiState;
using app_bootstrap::SetupPaths;
using app_bootstrap::SystemState;

// Whether the orchestrator that the last switch-off asked to stop has ended: a new one is only
// started over the same silos once the old one is gone.
std::atomic<bool> orchestrator_stopped{true};

// Two results are nested here: the outer one is empty when the ten seconds run out, the inner one
// when the shutdown itself reports an error. Only a shutdown that finished in time and without
// error counts as stopped.
base::Awaitable<bool> stop_orchestrator(AppHandle app, orchestrator::OrchestratorHandle handle) {
  auto stop = handle.shutdown();
  auto r = co_await base::time::with_timeout(*app->clock, std::move(stop), kOrchestratorBound);
  co_return r.has_value() && r->has_value();
}

base::Awaitable<void> toggle_to_off(AppHandle app) {
  auto& shell = app->shell;
  auto& svc = app->services;
  // Closed first, so no finance service is added while the rest goes down.
  {
    auto take = svc.finance->close_and_take_all();
    auto stops = co_await std::move(take);
    for (auto& s : stops) {
      // Each stop is drained in a call of its own, so the services end one after another and the
      // five seconds are passed anew for each.
      std::vector<ServiceStop> one{std::move(s)};
      auto stop =
          app_exit::drain(*app->clock, std::move(one), std::chrono::seconds(5), std::nullopt, true);
      co_await std::move(stop);
    }
  }
  auto copy = silo_lifecycle::toggle_off_hooks();
  // Each generation retires on its own; the switch-off waits for all of them.
  if (!copy.empty()) {
    // The counter starts at the number of hooks, and the coroutine that brings it to zero cancels
    // all_done, which ends the wait below. With three hooks it goes 3, 2, 1, 0. The check for an
    // empty list matters, since without hooks nobody would cancel the token and the wait would not
    // end. The lambda captures nothing and takes its state as parameters, because these live in
    // the coroutine frame while the closure is gone after the statement.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(copy.size());
    base::CancellationToken all_done;
    for (auto& h : copy)
      app->spawn([](std::shared_ptr<WorkspaceEventsToggleHook> hook,
                    std::shared_ptr<std::atomic<std::size_t>> left,
                    base::CancellationToken done) -> base::Awaitable<void> {
        // An exception is caught here so that the countdown below still runs. If it escaped, the
        // counter would never reach zero and the switch-off would hang.
        try {
          auto retiring = hook->on_toggle_off();
          co_await std::move(retiring);
        } catch (const std::exception& e) {
          base::log::warn(kTarget, "toggle_to_off: a channel generation failed to stop: {}",
                          e.what());
        }
        if (--*left == 0) done.cancel();
      }(h, remaining, all_done));
    co_await all_done.cancelled();
  }
  base::log::info(kTarget, "toggle_to_off: channel generations cancelled");

  auto paths = shell.state<SetupPaths>();
  if (!paths) {
    base::log::error(kTarget, "toggle_to_off: SetupPaths not registered");
    co_return;
  }
  auto rs = shell.state<RuntimeState>();
  std::optional<orchestrator::OrchestratorHandle> handle;
  if (rs) handle = rs->handle();

  std::vector<std::string> running;
  if (handle) {
    // The statuses have to be asked for while the orchestrator still runs, since it is shut down
    // further below.
    auto list = co_await handle->list_statuses();
    if (list) {
      // The set sorts the names and drops duplicates, so the same running silos give the same
      // saved list whatever order the listing has.
      std::set<std::string> names;
      for (const auto& [id, rt] : *list)
        if (rt.status.is<orchestrator::SiloStatus::Running>() ||
            rt.status.is<orchestrator::SiloStatus::Starting>())
          names.insert(id.as_str());
      running.assign(names.begin(), names.end());
    }
  }
  auto data_dir = paths->data_dir;
  // The list is written before the proxies and the orchestrator are stopped, so it is already on
  // disk if the application ends during those waits. A failed write is logged and the switch-off
  // goes on.
  auto write = [data_dir, running] { return core::ai_toggle::write(data_dir, running); };
  auto writing = base::blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (!written)
    base::log::error(kTarget, "toggle_to_off: failed to write state file: {}", written.error());

  {
    auto stops = svc.egress->shutdown_all();
    auto stop =
        app_exit::drain(*app->clock, std::move(stops), std::chrono::seconds(6), std::nullopt);
    co_await std::move(stop);
  }
  base::log::info(kTarget, "toggle_to_off: egress proxies drained");

  // This only requests the cancellation; nothing here waits for the MCP server to end.
  if (auto slot = shell.state<McpShutdownSlot>()) slot->cancel();
  base::log::info(kTarget, "toggle_to_off: MCP server cancellation requested");

  if (handle) {
    // The next warm switch-on depends on this result. A shutdown that takes 12 seconds exceeds the
    // bound and stores false, and toggle_to_on then asks the old orchestrator to stop once more
    // before it starts another.
    orchestrator_stopped.store(co_await stop_orchestrator(app, *handle));
    base::log::info(kTarget, "toggle_to_off: orchestrator shutdown requested");
  }

  if (auto slot = shell.state<ManagementServerTokenSlot>()) slot->cancel();
  base::log::info(kTarget, "toggle_to_off: management server cancellation requested");

  {
    auto stops = svc.proxies->shutdown_all();
    auto stop = app_exit::drain(*app->clock, std::move(stops), std::chrono::seconds(4),
                                std::chrono::seconds(2));
    co_await std::move(stop);
  }
  base::log::info(kTarget, "toggle_to_off: per-silo proxies drained");
}

// False when the switch-on failed, so the state stays Off.
base::Awaitable<bool> toggle_to_on(AppHandle app) {
  auto& shell = app->shell;
  auto& svc = app->services;
  auto paths = shell.state<SetupPaths>();
  if (!paths) {
    base::log::error(kTarget, "toggle_to_on: SetupPaths not registered");
    co_return false;
  }
  auto data_dir = paths->data_dir;
  // The saved names are read before anything else, because the write of std::nullopt near the end
  // replaces them.
  auto read = [data_dir] { return core::ai_toggle::read(data_dir); };
  auto reading = base::blocking(std::move(read));
  auto saved = co_await std::move(reading);

  if (!app_bootstrap::full_start_done(app)) {
    base::log::info(kTarget, "toggle_to_on: cold start — running setup_full via spawn_blocking");
    // setup_full is a plain synchronous call, so it is handed to base::blocking and awaited rather
    // than run inside this coroutine.
    auto cold = [app] { return app_bootstrap::setup_full(app); };
    auto starting = base::blocking(std::move(cold));
    auto r = co_await std::move(starting);
    if (!r) {
      base::log::error(kTarget, "toggle_to_on: cold setup_full failed: {}", r.error());
      co_return false;
    }
  } else {
    base::log::info(kTarget, "toggle_to_on: warm restart — reusing existing state");
    auto rs = shell.state<RuntimeState>();
    if (!rs) {
      rs = app_bootstrap::new_runtime_state(app);
      shell.manage(rs);
    }
    auto old = rs->handle();
    // There is nothing to wait for when no handle exists or when the last switch-off saw the
    // orchestrator end. Otherwise the stop is tried again, with another ten seconds at most.
    bool gone = !old || orchestrator_stopped.load();
    if (!gone) gone = co_await stop_orchestrator(app, *old);
    if (gone) {
      auto fresh = svc.orchestrator->spawn_host_orchestrator(paths->data_dir, paths->workspace_dir);
      // Handle, status and runtime_ready change under one lock, so code that reads them under the
      // same mutex, such as the autostart's readiness check, cannot see "ready" paired with the
      // old handle.
      std::lock_guard lock(rs->mutex);
      rs->orchestrator = std::move(fresh);
      rs->status = "ready";
      std::error_code ec;
      // The overload with an error code returns false when the path cannot be examined, so such an
      // error means not ready instead of an exception.
      rs->runtime_ready = std::filesystem::exists(paths->data_dir / "runtime" / "node", ec);
      rs->changed();
    } else {
      base::log::warn(kTarget,
                      "toggle_to_on: the previous orchestrator has not ended; keeping it instead "
                      "of starting a second one over the same silos");
    }
    auto management = app_bootstrap::management_context(app);
    if (!management || !svc.management->has_state()) {
      base::log::error(kTarget, "toggle_to_on: warm restart missing management state");
      co_return false;
    }
    app_bootstrap::spawn_management_server(app, std::move(*management));
    // Both proxy sets were put through shutdown_all by toggle_to_off. The shutdown is cleared
    // before launch_runtime_services brings the services back.
    svc.proxies->clear_shutdown();
    svc.egress->clear_shutdown();
    auto token = silo_lifecycle::mcp_setup::register_mcp_shutdown(shell);
    auto mcp = shell.state<McpTokenText>();
    // Only the exact text "true" turns this on; an unset variable, "1" or "TRUE" all give false.
    const char* cloud = std::getenv("TALUVO_CLOUD_ENABLED");
    RuntimeServicesContext ctx{app,
                               paths->workspace_dir,
                               paths->data_dir,
                               rs,
                               mcp ? mcp->value : std::string(),
                               cloud && std::string_view(cloud) == "true",
                               token};
    auto decide = [data_dir] { return app_bootstrap::determine_runtime_bootstrap(data_dir); };
    auto deciding = base::blocking(std::move(decide));
    auto bootstrap = co_await std::move(deciding);
    runtime_services::launch_runtime_services(std::move(ctx), std::move(bootstrap));
  }

  auto write = [data_dir] { return core::ai_toggle::write(data_dir, std::nullopt); };
  auto writing = base::blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (!written)
    base::log::error(kTarget, "toggle_to_on: failed to write state file: {}", written.error());

  auto rs = shell.state<RuntimeState>();
  auto handle = rs ? rs->handle() : std::nullopt;
  // Silos are restored only when the last switch-off saved at least one name and an orchestrator
  // handle exists. A failed reconcile is logged and does not keep the silos from being started.
  if (saved && !saved->empty() && handle) {
    if (auto r = co_await handle->reconcile(); !r)
      base::log::warn(kTarget, "toggle_to_on: reconcile failed: {}", r.error().to_string());
    if (!svc.management->has_silo_lifecycle_ops()) {
      base::log::error(kTarget,
                       "toggle_to_on: silo lifecycle operations not configured; {} silo(s) not "
                       "restored",
                       saved->size());
      // The services themselves are up at this point, so the switch-on still counts as done and
      // the state becomes On.
      co_return true;
    }
    // The silos are started one at a time, and one that fails does not hold back those after it.
    for (const auto& name : *saved) {
      auto starting_silo = svc.management->start_silo(name);
      auto r = co_await std::move(starting_silo);
      if (r)
        base::log::info(kTarget, "toggle_to_on: restored silo {}", name);
      else
        base::log::warn(kTarget, "toggle_to_on: failed to restore silo {}: {}", name, r.error());
    }
  }
  co_return true;
}

}  // namespace

void bind_workspace_events_telemetry(const AppHandle& app) {
  auto& writers = app->services.writers;
  silo_lifecycle::channels::set_workspace_events_telemetry_sink(
      writers ? writers->telemetry_sender() : std::nullopt);
}

void reenable_toggle_on_main_thread(const AppHandle& app) {
  // The posted task holds the app weakly, so waiting in the queue does not keep it alive, and the
  // task does nothing if the app is gone by then. The tray's click handler disables the item,
  // which is why an ignored click has to enable it again.
  std::weak_ptr<App> weak = app;
  (void)app->shell.post([weak] {
    auto live = weak.lock();
    if (live && live->shell.state<tray::TrayMenuState>())
      (void)live->shell.set_item_enabled(tray::kAiToggle, true);
  });
}

// The item text names what the next click will do, so it reads kSwitchOn while the services are
// off. Menu and icon are checked separately, so either can be updated without the other. Calls
// belong on the main thread, which is why toggle_ai posts this one.
void apply_tray_state_on_main_thread(const AppHandle& app, bool ai_off) {
  auto& shell = app->shell;
  if (shell.state<tray::TrayMenuState>()) {
    (void)shell.set_item_text(tray::kAiToggle,
                              std::string(ai_off ? tray::kSwitchOn : tray::kSwitchOff));
    (void)shell.set_item_enabled(tray::kOpenTaluvo, true);
    (void)shell.set_item_enabled(tray::kAiToggle, true);
  }
  if (shell.has_tray(tray::kTrayId))
    (void)shell.set_tray_icon(
        ai_off ? platform::shell_icons::shell_tray_off : platform::shell_icons::shell_tray_on,
        true);
}

base::Awaitable<void> toggle_ai(AppHandle app) {
  auto state = app->shell.state<SystemState>();
  if (!state) {
    base::log::warn(kTarget, "ai-toggle: SystemState not registered");
    co_return;
  }
  AiState current;
  {
    // Check and claim happen under one lock, so of two quick clicks the first sets Transitioning
    // and the second finds it and leaves. The lock is released before the long awaits below;
    // Transitioning alone keeps others out during them.
    std::lock_guard lock(state->mutex);
    if (state->state == AiState::Transitioning) {
      base::log::info(kTarget, "ai-toggle: already transitioning, ignoring click");
      reenable_toggle_on_main_thread(app);
      co_return;
    }
    current = state->state;
    state->state = AiState::Transitioning;
  }
  AiState target = current == AiState::On ? AiState::Off : AiState::On;
  if (target == AiState::Off) {
    co_await toggle_to_off(app);
  } else if (!co_await toggle_to_on(app)) {
    // A switch-on that started nothing must not show the services as running.
    target = AiState::Off;
  }
  {
    // The final state is stored before the tray update is posted, so a click on the item once it
    // is enabled again finds On or Off, not Transitioning.
    std::lock_guard lock(state->mutex);
    state->state = target;
  }
  base::log::info(kTarget, "ai-toggle: SystemState set to {}",
                  app_bootstrap::ai_state_name(target));
  std::weak_ptr<App> weak = app;
  bool off = target == AiState::Off;
  (void)app->shell.post([weak, off] {
    if (auto live = weak.lock()) apply_tray_state_on_main_thread(live, off);
  });
  base::log::info(kTarget, "ai-toggle: transition complete → {}", off ? "OFF" : "ON");
}

}  // namespace taluvo::app_shell::toggle
