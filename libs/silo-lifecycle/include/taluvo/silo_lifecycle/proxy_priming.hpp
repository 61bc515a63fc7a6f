#pragma once
// After the orchestrator's first reconcile, the reverse proxy of every silo it routes to is
// started, so that agents find their proxy port at once after the application restarts.
#include <filesystem>
#include <memory>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle::runtime_services {

// The lifecycle context the gateway token lookup needs: directories, orchestrator, registry.
LifecycleContext proxy_prime_lifecycle_context(orchestrator::OrchestratorHandle handle,
                                               std::filesystem::path workspace_dir,
                                               std::filesystem::path data_dir,
                                               std::shared_ptr<app_proxy::ProxyRegistry> registry);

// Starts a proxy (any free loopback port) for each silo of the route table as it is now, one
// after another; a silo without a gateway token or whose proxy fails is logged and passed over.
base::Awaitable<void> prime_proxies(orchestrator::OrchestratorHandle handle,
                                    std::filesystem::path workspace_dir,
                                    std::filesystem::path data_dir,
                                    std::shared_ptr<app_proxy::ProxyRegistry> registry);

}  // namespace taluvo::silo_lifecycle::runtime_services
