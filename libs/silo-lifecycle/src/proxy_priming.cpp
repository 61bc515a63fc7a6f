/*
 * Starts a proxy for each routed silo that has a gateway token, one after another. Tokens are
 * looked up through a reduced LifecycleContext, and each start runs through base::blocking. A silo
 * without a token is skipped and a failed start is logged, so one bad silo does not hold back the
 * others.
 */
#include "taluvo/silo_lifecycle/proxy_priming.hpp"

#include "taluvo/base/log.hpp"

namespace taluvo::silo_lifecycle::runtime_services {
namespace {
constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::proxy_priming";
}

// Scaffolding and sandbox_process stay null, so this context fits only code that does not touch
// them.
LifecycleContext proxy_prime_lifecycle_context(orchestrator::OrchestratorHandle handle,
                                               std::filesystem::path workspace_dir,
                                               std::filesystem::path data_dir,
                                               std::shared_ptr<app_proxy::ProxyRegistry> registry) {
  LifecycleContext ctx;
  ctx.workspace_dir = std::move(workspace_dir);
  ctx.data_dir = std::move(data_dir);
  ctx.orchestrator = std::move(handle);
  ctx.proxy_registry = std::move(registry);
  ctx.scaffolding = nullptr;
  ctx.sandbox_process = nullptr;
  return ctx;
}

base::Awaitable<void> prime_proxies(orchestrator::OrchestratorHandle handle,
                                    std::filesystem::path workspace_dir,
                                    std::filesystem::path data_dir,
                                    std::shared_ptr<app_proxy::ProxyRegistry> registry) {
  // The start job below dereferences the registry, so a null one has to end here.
  if (!registry) co_return;
  // One snapshot: a silo routed after this point gets its proxy when it starts.
  auto snapshot = handle.route_table()->load();
  auto ctx = proxy_prime_lifecycle_context(handle, std::move(workspace_dir), std::move(data_dir),
                                           registry);
  for (const auto& [silo, route] : snapshot->routes()) {
    (void)route;
    auto looking = proxy_gateway_token(ctx, silo);
    auto token = co_await std::move(looking);
    if (!token) continue;
    // The job owns copies of the registry, handle, name and token because it runs on another
    // thread. The table and sender are taken from the handle when the job runs.
    auto start = [registry, handle, name = silo, t = std::move(*token)] {
      app_proxy::SiloProxySpec spec{name, t, handle.route_table(), handle.sender()};
      return registry->start_silo_rt(spec, 0);
    };
    auto starting = base::blocking(std::move(start));
    auto port = co_await std::move(starting);
    if (port)
      base::log::info(kTarget, "primed proxy for silo '{}': port {}", silo, *port);
    else
      base::log::warn(kTarget, "failed to prime proxy for '{}': {}", silo,
                      port.error().to_string());
  }
}

}  // namespace taluvo::silo_lifecycle::runtime_services
