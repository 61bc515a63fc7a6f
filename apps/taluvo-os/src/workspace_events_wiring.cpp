/*
 * Starts the Workspace Events ingress and picks the silo that the launch autostart should serve.
 * The start passes the orchestrator handle and the application's clock to the ingress, then leaves
 * the result with a coroutine that waits for shutdown.
 */
#include "workspace_events_wiring.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "taluvo/silo_lifecycle/channels/workspace_events_ingress.hpp"

namespace taluvo::app {

namespace wi = taluvo::silo_lifecycle::workspace_events_ingress;

namespace {

// Releasing the handle stops nothing; holding it keeps the tasks' results within reach.
base::Awaitable<void> hold_until(base::CancellationToken shutdown,
                                 wi::WorkspaceEventsIngressHandle) {
  // The unnamed handle parameter lives in this coroutine's frame, so it is kept until the wait
  // ends.
  co_await shutdown.cancelled();
}

}  // namespace

base::Awaitable<void> start_workspace_events(const silo_lifecycle::RuntimeServicesContext& ctx,
                                             orchestrator::OrchestratorHandle handle) {
  wi::IngressStartOptions options;
  // Without an app all three options keep their default clocks.
  if (ctx.app) {
    options.clock = ctx.app->clock;
    options.pull.clock = ctx.app->clock;
    options.turn.clock = ctx.app->clock;
  }
  auto starting = wi::start_workspace_events_ingress(ctx.data_dir, ctx.workspace_dir,
                                                     std::move(handle), std::move(options));
  auto started = co_await std::move(starting);
  // An empty result leaves nothing to hold. Otherwise, detaching lets this coroutine finish while
  // the holder waits.
  if (started)
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          hold_until(ctx.shutdown, std::move(*started)), boost::asio::detached);
}

std::optional<std::string> workspace_events_autostart_silo(const std::filesystem::path& data_dir,
                                                           const std::vector<std::string>& known) {
  auto target = wi::select_ingress_target(known, data_dir);
  if (!target) return std::nullopt;
  return target->silo;
}

}  // namespace taluvo::app
