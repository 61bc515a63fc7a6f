/*
 * Builds the application's MCP server from its inputs, wraps it in endpoints the gateway can call
 * and hands both to the gateway set-up. Control enters at run_app_mcp_setup: it settles the ports,
 * installs the caller keys, builds the server through base::blocking and then awaits the gateway
 * run. The built server becomes a shared const object, which each serving coroutine holds for as
 * long as it runs. Beside that path, one helper keeps the shutdown token in a slot of the shell,
 * and another ties the finance services of prompt turns to the same app_proxy registry that the
 * server build reopens and gives an audit sink.
 */
#include "taluvo/silo_lifecycle/mcp_setup_app.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/app_proxy/finance_config.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/mcp_server/mcp_http.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_setup.hpp"

namespace taluvo::silo_lifecycle::mcp_setup {

namespace log = base::log;
using base::Awaitable;
using gateway::kMcpSetupTarget;

// The returned sink owns its telemetry writer, so it may outlive the caller. The result of
// try_send is dropped: an event the queue does not take is lost, and the finance tool call goes on
// without waiting or failing.
app_proxy::FinanceAuditSink finance_audit_sink(core::TelemetryWriter tx) {
  return [tx = std::move(tx)](const std::string& silo, const std::string& server,
                              const std::string& tool, bool success) {
    core::JsonObject detail;
    detail["server"] = server;
    detail["tool"] = tool;
    detail["success"] = success;
    (void)tx.try_send(core::LifecycleEvent{silo, "host", "finance_mcp_tool", detail.dump()});
  };
}

// Takes the inputs by value because most of them are moved into the server step by step. The
// optional parts (telemetry, the two databases, orchestrator, chat ledger and overrides) are
// attached when present; their absence does not stop the build.
mcp_server::McpServer build_mcp_server(McpServerInputs in) {
  auto& finance = app_proxy::registry();
  finance.reopen();
  if (in.telemetry_tx) {
    // Copies the writer, since the same one is moved into the server further down; this step has
    // to stay ahead of that move. A failed installation is logged and the build continues.
    auto installed = finance.set_audit(finance_audit_sink(*in.telemetry_tx));
    if (!installed)
      log::error(kMcpSetupTarget, "finance audit setup failed: {}", installed.error().to_string());
  }

  auto server = mcp_server::McpServer(in.workspace_dir, in.data_dir)
                    .with_terminal_coordinator(std::move(in.terminal_coordinator));
  // A database that does not open is skipped and the server is built without it. Each opened
  // connection is moved into a SharedConnection that the server then holds.
  if (auto traces = core::open_traces_db(in.traces_db))
    server = std::move(server).with_telemetry(base::sqlite::SharedConnection(std::move(*traces)));
  if (auto ledger = observability::open_observability_db(in.data_dir / "observability.db"))
    server =
        std::move(server).with_observability_db(base::sqlite::SharedConnection(std::move(*ledger)));
  if (in.orchestrator) server = std::move(server).with_orchestrator(std::move(*in.orchestrator));
  server = std::move(server)
               .with_proxy_registry(std::move(in.proxy_registry))
               .with_egress_proxy_registry(std::move(in.egress_proxy_registry));
  // Last use of in.telemetry_tx: after this move the optional still tests true but holds a
  // moved-from writer.
  if (in.telemetry_tx) server = std::move(server).with_telemetry_tx(std::move(*in.telemetry_tx));
  server = std::move(server)
               .with_observability(std::move(in.observability))
               .with_otlp_registry(std::move(in.otlp_registry))
               .with_silo_lifecycle_ops(std::move(in.lifecycle_ops))
               .with_approval_gate(std::move(in.approval_gate));
  if (in.google_chat_ledger)
    server = std::move(server).with_google_chat_ledger(std::move(in.google_chat_ledger));
  if (in.google_chat_overrides)
    server = std::move(server).with_google_chat_overrides(std::move(in.google_chat_overrides));
  server.cloud_enabled = in.cloud_enabled;
  return server;
}

namespace {

// Free coroutines, not capturing lambdas: a coroutine's frame must not refer to the callable,
// which the caller may drop once it has the awaitable.
Awaitable<gateway::ServeResult> serve_gateway(std::shared_ptr<const mcp_server::McpServer> server,
                                              net::Listener listener, std::string secret,
                                              fs::path data_dir, base::CancellationToken token) {
  // The server is passed by reference, so the shared_ptr parameter, which lives in this
  // coroutine's frame, is what keeps it alive until the await below has finished.
  auto serving = mcp_server::serve_gateway_mode(*server, std::move(listener), std::move(token),
                                                mcp_server::GatewaySecret(std::move(secret)),
                                                std::optional<fs::path>(std::move(data_dir)));
  co_return co_await std::move(serving);
}

Awaitable<gateway::ServeResult> serve_direct(std::shared_ptr<const mcp_server::McpServer> server,
                                             net::Listener listener, std::string operator_token,
                                             fs::path data_dir, base::CancellationToken token) {
  auto serving = mcp_server::serve_direct_mode(*server, std::move(listener), std::move(token),
                                               std::move(operator_token),
                                               std::optional<fs::path>(std::move(data_dir)));
  // Direct mode's own result is not passed on; a default ServeResult is returned so that both
  // endpoints have the same return type.
  co_await std::move(serving);
  co_return gateway::ServeResult{};
}

}  // namespace

// Both endpoints capture the same shared_ptr, so they serve one server object, and it lives until
// the endpoints and any running serve coroutine have let go of it.
gateway::McpEndpoints mcp_endpoints(mcp_server::McpServer server) {
  auto shared = std::make_shared<const mcp_server::McpServer>(std::move(server));
  gateway::McpEndpoints endpoints;
  // The unnamed second string is accepted to fit the endpoint's signature and dropped; gateway
  // mode is given the secret alone.
  endpoints.serve_gateway = [shared](net::Listener listener, std::string, std::string secret,
                                     fs::path data_dir, base::CancellationToken token) {
    return serve_gateway(shared, std::move(listener), std::move(secret), std::move(data_dir),
                         std::move(token));
  };
  endpoints.serve_direct = [shared](net::Listener listener, std::string operator_token,
                                    fs::path data_dir, base::CancellationToken token) {
    return serve_direct(shared, std::move(listener), std::move(operator_token), std::move(data_dir),
                        std::move(token));
  };
  return endpoints;
}

// ---- caller keys ----------------------------------------------------------------------------

void RegistryCallerKeys::set_on_change(gateway::KeysChanged callback) {
  // An empty callback has to be passed on as empty. Wrapped in the lambda below it would look like
  // a set callback and fail when called.
  if (!callback) {
    registry_->set_on_change({});
    return;
  }
  // Captures the registry pointer rather than this, so the stored callback does not depend on how
  // long this adapter lives.
  auto* registry = registry_;
  registry_->set_on_change(
      [registry, callback = std::move(callback)](
          const std::vector<mcp_server::GatewayKeyEntry>& entries) -> std::optional<std::string> {
        std::vector<gateway::GatewayKey> keys;
        keys.reserve(entries.size());
        for (const auto& e : entries) {
          // The two route flags are worked out anew from agent, folder and origin on each
          // notification. This calls back into the registry while it is notifying, so it must not
          // then hold a non-recursive lock that these queries take.
          const mcp_server::CallerIdentity who{e.agent, e.folder, e.origin};
          keys.push_back(gateway::GatewayKey{e.hash, e.agent, e.folder, e.origin,
                                             registry->llm_route_admits(who),
                                             registry->silo_mcp_route_admits(who)});
        }
        // The two sides report in opposite forms: the gateway returns an expected, the registry
        // wants an optional error text. Success becomes nullopt, and a failure becomes its text.
        auto taken = callback(keys);
        if (!taken) return taken.error();
        return std::nullopt;
      });
}

// Turns the registry's optional error text back into an expected: a text means failure, nullopt
// means success.
std::expected<void, std::string> RegistryCallerKeys::sync_on_change() {
  if (auto failed = registry_->sync_on_change()) return std::unexpected(std::move(*failed));
  return {};
}

std::optional<std::string> RegistryCallerKeys::silo_key(std::string_view silo) {
  return registry_->silo_key(silo);
}

std::size_t RegistryCallerKeys::load_outside_keys_from_dir(const fs::path& data_dir) {
  return registry_->load_outside_keys_from_dir(data_dir);
}

void install_registry_caller_keys() {
  gateway::install_gateway_caller_keys(
      std::make_shared<RegistryCallerKeys>(mcp_server::key_registry()));
}

// ---- the set-up -----------------------------------------------------------------------------

Awaitable<void> run_app_mcp_setup(McpSetupInputs in) {
  // Checked before anything is installed or built, so a bad port setting ends the set-up with a
  // log line and no other effect.
  auto plan = core::mcp_port_plan_from_env();
  if (!plan) {
    log::error(kMcpSetupTarget, "Taluvo MCP not started: {}", plan.error().to_string());
    co_return;
  }
  install_registry_caller_keys();

  // Copied out now because in.server is moved into the build closure next, and the bridge script
  // path still needs it.
  const auto workspace_dir = in.server.workspace_dir;
  // The closure gives its inputs away when it runs, hence mutable; it can be called just once.
  auto build = [inputs = std::move(in.server)]() mutable {
    return build_mcp_server(std::move(inputs));
  };
  // The build opens SQLite databases, so it goes through base::blocking instead of running inline
  // in this coroutine.
  auto building = base::blocking(std::move(build));
  auto server = co_await std::move(building);

  gateway::McpSetupContext ctx;
  // Must be read before the server is moved into mcp_endpoints a few lines down.
  ctx.start.data_dir = server.data_dir;
  ctx.start.operator_token = std::move(in.operator_token);
  ctx.start.shutdown = std::move(in.shutdown);
  ctx.start.endpoints = mcp_endpoints(std::move(server));
  ctx.start.plan = gateway::client_port_plan(*plan);
  ctx.start.timings = std::move(in.timings);
  ctx.start.provision = std::move(in.provision);
  ctx.bridge_script = workspace_dir / "scripts" / "mcp-stdio-bridge.cjs";
  ctx.deferred = in.deferred;
  auto running = gateway::run_mcp_setup(std::move(ctx));
  co_await std::move(running);
}

// Returns a fresh token on each call and leaves a copy of it in the shell's slot. After a second
// call the slot holds the second token, no longer the first.
base::CancellationToken register_mcp_shutdown(platform::Shell& shell) {
  base::CancellationToken token;
  auto slot = std::make_shared<McpShutdownSlot>();
  // Set without the lock, as no one else can see the slot until manage has taken it.
  slot->token = token;
  if (!shell.manage(slot)) {
    // The shell already manages a slot, so the new one is dropped and the existing one gets the
    // token, under its mutex because others may be using it.
    slot = shell.state<McpShutdownSlot>();
    std::lock_guard lock(slot->mutex);
    slot->token = token;
  }
  return token;
}

// ---- finance services of prompt turns ---------------------------------------------------------

void use_finance_registry(silo_prompt::TurnServerSources& sources) {
  // Captures nothing, so the coroutine's state lies in its by-value parameters and it can outlive
  // this callable. A failed load or start gives nullopt, while a start that yields no services
  // gives an empty list.
  sources.start_finance =
      [](std::string silo, std::string fingerprint, std::function<bool()> still_granted,
         fs::path data_dir) -> Awaitable<std::optional<std::vector<silo_prompt::FinanceEndpoint>>> {
    auto load = [data_dir] { return app_proxy::FinanceConfig::load(data_dir); };
    auto loading = base::blocking(std::move(load));
    auto config = co_await std::move(loading);
    if (!config) {
      log::warn(kMcpSetupTarget, "finance service for silo '{}' not started: {}", silo,
                config.error().to_string());
      co_return std::nullopt;
    }
    // The silo name is copied because the failure log below still needs it; the other arguments
    // are finished with and moved. The grant check is not called here but passed on to ensure.
    auto ensuring = app_proxy::registry().ensure(silo, std::move(fingerprint), std::move(*config),
                                                 std::move(still_granted));
    auto started = co_await std::move(ensuring);
    if (!started) {
      log::warn(kMcpSetupTarget, "finance service for silo '{}' not started: {}", silo,
                started.error().to_string());
      co_return std::nullopt;
    }
    std::vector<silo_prompt::FinanceEndpoint> endpoints;
    for (auto& e : *started)
      endpoints.push_back({std::move(e.name), std::move(e.url), std::move(e.token)});
    co_return endpoints;
  };
  sources.stop_finance = [](std::string silo) -> Awaitable<void> {
    auto stopping = app_proxy::registry().stop_silo(std::move(silo));
    co_await std::move(stopping);
  };
}

}  // namespace taluvo::silo_lifecycle::mcp_setup
