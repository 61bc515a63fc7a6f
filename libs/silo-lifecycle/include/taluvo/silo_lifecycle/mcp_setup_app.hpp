#pragma once

// The host MCP server as the running application builds it, the two HTTP endpoints it is served
// on, the caller keys the gateway publishes, and the MCP set-up that chooses between gateway
// and direct mode (gateway::run_mcp_setup) over them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "taluvo/app_proxy/finance_mcp_service.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/mcp_server/server.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/mode.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_servers.hpp"

namespace taluvo::platform {
class Shell;
}

namespace taluvo::silo_lifecycle::mcp_setup {

namespace fs = std::filesystem;

// Every handle the application can give the host MCP server; absent ones leave the tools that
// need them answering that the service is not there.
struct McpServerInputs {
  fs::path workspace_dir;
  fs::path traces_db;
  fs::path data_dir;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  std::shared_ptr<app_proxy::ProxyRegistry> proxy_registry;
  std::shared_ptr<app_proxy::EgressProxyRegistry> egress_proxy_registry;
  std::optional<core::TelemetryWriter> telemetry_tx;
  std::shared_ptr<observability::ObservabilitySink> observability;
  std::shared_ptr<observability::otlp_receiver::SiloTokenRegistry> otlp_registry;
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> terminal_coordinator;
  std::shared_ptr<core::SiloLifecycleOps> lifecycle_ops;
  std::shared_ptr<approval_gate::ApprovalGate> approval_gate;
  std::shared_ptr<mcp_server::GoogleChatLedger> google_chat_ledger;
  std::shared_ptr<mcp_server::GoogleChatOverrides> google_chat_overrides;
  bool cloud_enabled = false;
};

// One "finance_mcp_tool" lifecycle event of the calling silo per finance tool call; never
// waits (a full or closed channel drops it).
app_proxy::FinanceAuditSink finance_audit_sink(core::TelemetryWriter tx);

// Re-opens the finance registry, installs its audit sink when there is a telemetry sender and
// builds the server. Blocking: it opens traces.db and observability.db.
mcp_server::McpServer build_mcp_server(McpServerInputs in);

// The gateway-mode and direct-mode endpoints, each serving a copy of `server`.
gateway::McpEndpoints mcp_endpoints(mcp_server::McpServer server);

// The gateway's view of a caller-key registry: every key with its two route admissions.
class RegistryCallerKeys final : public gateway::GatewayCallerKeys {
 public:
  explicit RegistryCallerKeys(mcp_server::CallerKeyRegistry& registry) : registry_(&registry) {}
  void set_on_change(gateway::KeysChanged callback) override;
  std::expected<void, std::string> sync_on_change() override;
  std::optional<std::string> silo_key(std::string_view silo) override;
  std::size_t load_outside_keys_from_dir(const fs::path& data_dir) override;

 private:
  mcp_server::CallerKeyRegistry* registry_;
};

// Makes the gateway supervision publish the process-wide registry's keys.
void install_registry_caller_keys();

struct McpSetupInputs {
  McpServerInputs server;
  std::string operator_token;  // the content of "mcp-token"
  base::CancellationToken shutdown;
  bool deferred = false;
  // Provisioning and supervision seams of the gateway (tests: a local feed and virtual time).
  gateway::ProvisionOptions provision;
  gateway::SupervisorTimings timings;
};

// Runs until `shutdown` is cancelled, or returns early when no MCP endpoint can be served (an
// invalid port override, an unreadable gateway setting, no port to bind, no usable gateway).
base::Awaitable<void> run_app_mcp_setup(McpSetupInputs in);

// A new MCP shutdown token, stored in the shell's MCP shutdown slot (registered on first use).
base::CancellationToken register_mcp_shutdown(platform::Shell& shell);

// Finance services for granted silos' turns, from the process-wide finance registry and
// `finance-mcp.json` of the data directory.
void use_finance_registry(silo_prompt::TurnServerSources& sources);

}  // namespace taluvo::silo_lifecycle::mcp_setup
