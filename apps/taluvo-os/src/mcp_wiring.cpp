/*
 * Gathers the application's services into the inputs of the MCP set-up and runs it, and gives
 * prompt turns their silos grant and gateway lease. Sources missing from the wiring leave their
 * inputs unset, and those given as functions are called on each run, so a repeated run picks up
 * the current objects. The turn environment likewise asks for its place at each grant, because it
 * is installed before the paths and the orchestrator need be known.
 */
#include "mcp_wiring.hpp"

#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat_mcp.hpp"
#include "taluvo/silo_lifecycle/prompt/service.hpp"
#include "taluvo/silo_lifecycle/silos_server/silos_server.hpp"

namespace taluvo::app {

namespace sl = silo_lifecycle;

// Wiring and context are taken by value, so the coroutine owns them for as long as it is
// suspended.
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
  s.otlp_registry = wiring.otlp_registry;
  {
    // The stores are opened before the set-up starts, because the inputs are moved into it whole.
    auto opening = sl::channels::open_google_chat_mcp_stores(ctx.data_dir);
    auto stores = co_await std::move(opening);
    s.google_chat_ledger = std::move(stores.ledger);
    s.google_chat_overrides = std::move(stores.overrides);
  }
  s.cloud_enabled = ctx.cloud_enabled;
  in.operator_token = ctx.mcp_token;
  in.shutdown = ctx.shutdown;
  in.deferred = deferred;
  auto running = sl::mcp_setup::run_app_mcp_setup(std::move(in));
  co_await std::move(running);
}

namespace {

// A may-delegate silo's turn gets a grant on the process's silos endpoint.
class AppTurnEnvironment final : public sl::silo_prompt::TurnEnvironment {
 public:
  explicit AppTurnEnvironment(PromptTurnPlaceSource place) : place_(std::move(place)) {}

  base::Awaitable<std::expected<sl::silo_prompt::SilosGrant, sl::silo_prompt::PromptError>>
  silos_grant(std::string silo) override {
    auto place = place_();
    if (!place)
      co_return std::unexpected(
          sl::silo_prompt::PromptError::host_tools_unresolved(silo, "the silos MCP endpoint"));
    // Built in its own statement because the silo name is moved into the call below, where the
    // order of evaluating the arguments is not fixed.
    auto workdir = place->workspace_dir / core::WorkspaceLayout::kSilos / silo;
    auto granting =
        sl::silos_server::prompt_silos_grant(sl::silos_server::registry(), place->data_dir,
                                             std::move(workdir), std::move(silo), place->routes);
    co_return co_await std::move(granting);
  }

  // Held to the end of the turn: a turn in the other gateway mode on the same silo is refused
  // while this one runs.
  std::expected<std::shared_ptr<void>, sl::silo_prompt::PromptError> gateway_lease(
      const std::string& silo, bool gateway) override {
    auto lease = mcp_server::key_registry().acquire_silo_gateway_mode(silo, gateway);
    if (!lease) return std::unexpected(sl::silo_prompt::PromptError::gateway_rules_conflict(silo));
    // A shared_ptr<void> remembers how to destroy the lease, so the last copy to go ends it
    // without the holder knowing its type.
    return std::shared_ptr<void>(std::make_shared<mcp_server::SiloModeLease>(std::move(*lease)));
  }

 private:
  PromptTurnPlaceSource place_;
};

}  // namespace

void install_prompt_turns(PromptTurnPlaceSource place) {
  auto env = std::make_shared<AppTurnEnvironment>(std::move(place));
  // Must come before the next line, which moves the environment away.
  sl::mcp_setup::use_finance_registry(env->sources);
  sl::silo_prompt::install_prompt_service(std::move(env));
}

}  // namespace taluvo::app
