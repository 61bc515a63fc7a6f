#include "taluvo/app_shell/app_exit.hpp"

#include <boost/asio/use_future.hpp>
#include <future>

#include "taluvo/app_shell/tray_update.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::app_shell::app_exit {
namespace {

constexpr std::string_view kTarget = "taluvo_os_lib::shutdown";
using std::chrono::milliseconds;

}  // namespace

ExitReason exit_origin(bool tray_quit, bool stop_failed, std::int64_t code) {
  if (tray_quit) return ExitReason::tray_quit(stop_failed);
  if (code != kNoExitCode && code >= std::numeric_limits<std::int32_t>::min() &&
      code <= std::numeric_limits<std::int32_t>::max())
    return ExitReason::requested(static_cast<std::int32_t>(code));
  return ExitReason::terminated();
}

base::Awaitable<void> drain(base::time::Clock& clock, std::vector<ServiceStop> stops,
                            milliseconds total, std::optional<milliseconds> each, bool abort) {
  for (auto& s : stops) s.token.cancel();
  // Every service was told to stop at once, so waiting for them one after another costs no
  // more than waiting together; the total bound caps the sum.
  auto deadline = clock.steady_now() + total;
  for (auto& s : stops) {
    if (!s.finished) continue;
    auto left = deadline - clock.steady_now();
    if (left <= base::time::Duration::zero()) break;
    auto bound = each ? std::min<base::time::Duration>(*each, left) : left;
    auto wait = s.finished();
    auto r = co_await base::time::with_timeout(clock, std::move(wait), bound);
    if (!r && abort && s.abort) s.abort();
  }
}

base::Awaitable<void> shutdown_on_exit(AppHandle app, ExitReason origin, ShutdownBounds bounds) {
  auto& shell = app->shell;
  auto& clock = *app->clock;
  auto& svc = app->services;

  // 1. The owned terminal core, unless the tray's Quit already stopped it or the exit came
  // with an explicit code (SIGTERM).
  const bool stop_core = origin.kind == ExitReason::Kind::Terminated ||
                         (origin.kind == ExitReason::Kind::TrayQuit && origin.stop_failed);
  if (stop_core) {
    auto step = [](std::shared_ptr<TerminalCorePort> core) -> base::Awaitable<void> {
      co_await core->close_quit_gate();
      (void)co_await core->stop_owned_core_on_quit();
    };
    auto run = step(svc.terminal_core);
    auto r = co_await base::time::with_timeout(clock, std::move(run), bounds.core_stop);
    if (!r)
      base::log::warn(kTarget, "owned korvo-core stop timed out on exit (deadline has elapsed)");
  }

  // The servers and producers stop first and the writers close last, so the events the
  // producers write while stopping reach the ledger and the traces store.
  // 4. MCP servers.
  if (auto slot = shell.state<McpShutdownSlot>()) {
    slot->cancel();
    base::log::info(kTarget, "MCP HTTP server cancellation requested");
  }
  // 5. Management server.
  if (auto slot = shell.state<ManagementServerTokenSlot>()) {
    slot->cancel();
    base::log::info(kTarget, "management server cancellation requested");
    if (svc.management) {
      auto stopping = svc.management->stopped();
      if (!co_await base::time::with_timeout(clock, std::move(stopping), bounds.management))
        base::log::warn(kTarget, "management server did not stop within 2s");
    }
  }
  // 6. Finance tool services: the registry is closed first, so none is added behind our back.
  {
    auto take = svc.finance->close_and_take_all();
    auto stops = co_await std::move(take);
    for (auto& s : stops) {
      std::vector<ServiceStop> one{std::move(s)};
      auto stop = drain(clock, std::move(one), bounds.finance_each, std::nullopt, true);
      co_await std::move(stop);
    }
  }
  // 7. Cloud egress proxies.
  {
    auto stops = svc.egress->shutdown_all();
    auto stop = drain(clock, std::move(stops), bounds.egress, std::nullopt);
    co_await std::move(stop);
  }
  base::log::info(kTarget, "phase 0: egress proxies drained");
  // 8. Orchestrator.
  if (auto rs = shell.state<RuntimeState>()) {
    if (auto handle = rs->handle()) {
      auto stop = handle->shutdown();
      auto r = co_await base::time::with_timeout(clock, std::move(stop), bounds.orchestrator);
      if (!r)
        base::log::error(kTarget,
                         "orchestrator shutdown did not complete within 10s — host silos may "
                         "outlive the app");
      else if (!*r)
        base::log::warn(kTarget, "orchestrator shutdown failed: {}", r->error().to_string());
      else
        base::log::info(kTarget, "orchestrator shutdown complete");
    }
  }
  // The supervised processes are gone: their log writers finish the last lines.
  if (svc.orchestrator) {
    auto join = [orch = svc.orchestrator] { orch->join_log_writers(); };
    auto joining = base::blocking(std::move(join));
    auto joined = co_await base::time::with_timeout(clock, std::move(joining), bounds.writer_join);
    if (!joined) base::log::warn(kTarget, "process log writers did not finish within 3s");
  }
  // 9. Per-silo proxies.
  {
    auto stops = svc.proxies->shutdown_all();
    auto stop = drain(clock, std::move(stops), bounds.proxies, bounds.proxy_each);
    co_await std::move(stop);
  }
  base::log::info(kTarget, "phase 1 complete — proxies drained");

  // 2. Telemetry writer.
  svc.writers->drop_telemetry_sender();
  base::log::info(kTarget, "phase 0 complete — telemetry sender dropped");
  // 3. Observability writer: its thread is joined off the async workers.
  svc.writers->drop_observability_sender();
  auto writers = svc.writers;
  auto join = [writers, bound = bounds.writer_join] {
    return writers->join_observability_writer(bound);
  };
  auto joining = base::blocking(std::move(join));
  auto joined = co_await std::move(joining);
  if (!joined)
    base::log::warn(kTarget, "observability writer join timed out after 3s — abandoning");
  base::log::info(kTarget, "phase 0 complete — observability sender dropped, writer joined");
}

void handle_run_event(const AppHandle& app, platform::RunEvent& event,
                      const ShutdownBounds& bounds) {
  if (event.kind == platform::RunEvent::Kind::ExitRequested) {
    if (event.code) {
      REQUESTED_EXIT_CODE.store(*event.code, std::memory_order_seq_cst);
    } else {
      event.prevent_exit();  // the last window closed: the tray keeps the application
    }
    return;
  }
  base::log::info(kTarget, "app exiting — three-phase shutdown");
  bool tray = TRAY_QUIT_REQUESTED.exchange(false);
  bool failed = QUIT_STOP_FAILED.exchange(false);
  auto code = REQUESTED_EXIT_CODE.exchange(kNoExitCode);
  auto origin = exit_origin(tray, failed, code);
  auto done = boost::asio::co_spawn(app->runtime.context(), shutdown_on_exit(app, origin, bounds),
                                    boost::asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    base::log::error(kTarget, "shutdown failed: {}", e.what());
  }
  // A staged update starts only now, once ports, databases and the terminal core are free.
  tray_update::run_pending_relaunch();
}

}  // namespace taluvo::app_shell::app_exit
