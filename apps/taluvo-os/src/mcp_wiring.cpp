#include "mcp_wiring.hpp"

#include "taluvo/silo_lifecycle/prompt/service.hpp"

namespace taluvo::app {

namespace sl = silo_lifecycle;

base::Awaitable<void> run_mcp_setup(McpWiring wiring, sl::RuntimeServicesContext ctx,
                                    bool deferred) {
  sl::mcp_setup::McpSetupInputs in;
  auto& s = in.server;
  s.workspace_dir = ctx.workspace_dir;
  s.data_dir = ctx.data_dir;
  s.traces_db = ctx.data_dir / "traces.db";
  if (ctx.runtime_state) s.orchestrator = ctx.runtime_state->handle();
  if (wiring.proxies) s.proxy_registry = wiring.proxies();
  if (wiring.egress) s.egress_proxy_registry = wiring.egress();
  if (wiring.writers) {
    s.telemetry_tx = wiring.writers->telemetry();
    s.observability = wiring.writers->observability();
  }
  s.terminal_coordinator = wiring.terminal_coordinator;
  if (wiring.lifecycle_ops) s.lifecycle_ops = wiring.lifecycle_ops(ctx);
  if (wiring.approval_gate) s.approval_gate = wiring.approval_gate();
  s.cloud_enabled = ctx.cloud_enabled;
  in.operator_token = ctx.mcp_token;
  in.shutdown = ctx.shutdown;
  in.deferred = deferred;
  auto running = sl::mcp_setup::run_app_mcp_setup(std::move(in));
  co_await std::move(running);
}

void install_prompt_turns() {
  auto env = std::make_shared<sl::silo_prompt::TurnEnvironment>();
  sl::mcp_setup::use_finance_registry(env->sources);
  sl::silo_prompt::install_prompt_service(std::move(env));
}

}  // namespace taluvo::app
