#pragma once

// The MCP set-up service: chooses gateway or direct mode from the settings, starts what that
// needs, follows later changes of the gateway settings and tidies the port files at shutdown.

#include <filesystem>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/silo_lifecycle/gateway/mode.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kMcpSetupTarget = "silo_lifecycle::runtime_services::mcp_setup";

ClientPortPlan client_port_plan(const core::PortPlan& plan);

struct McpSetupContext {
  // Data folder, operator token, shutdown token, endpoints, the MCP port plan (8080, 8081,
  // 8082 unless the environment says otherwise), timings and provisioning seams. Its
  // `serves_mcp_port` is ignored: the mode decides it.
  GatewayStartContext start;
  std::filesystem::path bridge_script;  // where outside clients find the stdio bridge
  bool deferred = false;
};

// Runs until the shutdown token is cancelled, or returns early when no MCP can be served.
base::Awaitable<void> run_mcp_setup(McpSetupContext ctx);

}  // namespace taluvo::silo_lifecycle::gateway
