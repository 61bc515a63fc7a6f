#pragma once
// The host MCP endpoints of the running application: the MCP set-up over the services the
// application holds, and the prompt-turn service with the finance services of granted silos.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "taluvo/app_shell/app_writers.hpp"
#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/silo_lifecycle/mcp_setup_app.hpp"

namespace taluvo::app {

// What the MCP server gets of the application, read at each set-up (the AI toggle runs it
// again in the same process).
struct McpWiring {
  std::shared_ptr<app_shell::AppWriters> writers;
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> terminal_coordinator;
  std::function<std::shared_ptr<approval_gate::ApprovalGate>()> approval_gate;
  std::function<std::shared_ptr<core::SiloLifecycleOps>(
      const silo_lifecycle::RuntimeServicesContext&)>
      lifecycle_ops;
  // The proxy registries, once the proxies are part of this build (none: the proxy tools say
  // so).
  std::function<std::shared_ptr<app_proxy::ProxyRegistry>()> proxies;
  std::function<std::shared_ptr<app_proxy::EgressProxyRegistry>()> egress;
  // The OTLP receiver's silo tokens (held by the server, read by no tool).
  std::shared_ptr<observability::otlp_receiver::SiloTokenRegistry> otlp_registry;
};

// Runs until the context's shutdown token is cancelled or no MCP endpoint can be served.
base::Awaitable<void> run_mcp_setup(McpWiring wiring, silo_lifecycle::RuntimeServicesContext ctx,
                                    bool deferred);

// Where a prompt turn's silos endpoint grant takes its folders and routes from; none before
// the set-up paths and the orchestrator are known.
struct PromptTurnPlace {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<core::SharedRouteTable> routes;
};
using PromptTurnPlaceSource = std::function<std::optional<PromptTurnPlace>()>;

// The prompt-turn service as the lifecycle's prompt port; once, at start-up.
void install_prompt_turns(PromptTurnPlaceSource place);

}  // namespace taluvo::app
