#pragma once

// Added MCP servers of silos and configuration profiles, their secrets, the gateway sync
// after a change, and what a deleted silo leaves of its settings.

#include <filesystem>
#include <memory>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

inline constexpr std::string_view MCP_TARGET = "silo_lifecycle::silo_lifecycle::mcp_servers";
inline constexpr std::string_view LLM_TARGET = "silo_lifecycle::silo_lifecycle::llm_endpoints";
inline constexpr std::string_view GATEWAY_TARGET =
    "silo_lifecycle::silo_lifecycle::gateway_settings";

// Never fails; the outcome is only logged.
base::Awaitable<void> sync_gateway_mcp_servers(
    std::filesystem::path data_dir, std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot);
base::Awaitable<void> sync_gateway_llm_endpoints(
    std::filesystem::path data_dir, std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot);

// Removes the silo's added MCP servers and their secrets, its inference endpoint and its
// gateway setting, then lets the gateway re-render. Never fails.
base::Awaitable<void> cleanup_silo_on_delete(
    std::filesystem::path data_dir, std::string silo,
    std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot);

namespace mcp_servers {

using View = core::mcp_servers::McpServerListView;
using Request = core::mcp_servers::McpServerUpsertRequest;
template <class T>
using Result = std::expected<T, std::string>;

base::Awaitable<Result<View>> list_silo(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> upsert_silo(LifecycleContext ctx, std::string silo, Request request,
                                          std::shared_ptr<GatewayReloadSlot> slot);
base::Awaitable<Result<View>> remove_silo(LifecycleContext ctx, std::string silo,
                                          std::string server,
                                          std::shared_ptr<GatewayReloadSlot> slot);
base::Awaitable<Result<View>> list_profile(LifecycleContext ctx, std::string profile);
base::Awaitable<Result<View>> upsert_profile(LifecycleContext ctx, std::string profile,
                                             Request request,
                                             std::shared_ptr<GatewayReloadSlot> slot);
base::Awaitable<Result<View>> remove_profile(LifecycleContext ctx, std::string profile,
                                             std::string server,
                                             std::shared_ptr<GatewayReloadSlot> slot);

}  // namespace mcp_servers

}  // namespace taluvo::silo_lifecycle
