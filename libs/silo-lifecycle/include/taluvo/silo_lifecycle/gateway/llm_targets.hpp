#pragma once

// Silos' own model endpoints as gateway targets: the LLM state, its join with the MCP state,
// the port of the gateway's LLM listener, the silos' virtual keys and the "llm" object of the
// configuration.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kLlmTargetsTarget =
    "silo_lifecycle::runtime_services::agentgateway::llm_targets";

struct GatewayLlmState {
  std::vector<LlmGatewayTarget> targets;
  std::vector<std::string> handled_silos;
  std::string secrets_hash = secret_map_hash({});
  SecretMap secrets;
};

struct CombinedGatewayState {
  GatewayMcpState mcp;
  GatewayLlmState llm;
  SecretMap secrets;  // MCP secrets overlaid with the LLM ones
};

GatewayResult<std::uint16_t> launch_llm_port(const ClientPortPlan& plan, std::uint16_t preferred);
GatewayResult<std::uint16_t> allocate_llm_port(bool try_preferred, std::uint16_t preferred);

std::expected<std::string, std::string> llm_virtual_key_for(std::string_view silo);

// Blocking. Takes the endpoint-settings lock for reading for the whole resolution.
std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state(
    const fs::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
    const std::vector<std::string>& silos);
// The same for a caller that already holds the endpoint-settings lock.
std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state_locked(
    const fs::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
    const std::vector<std::string>& silos);
GatewayLlmState resolve_llm_state_or_refuse_all(const fs::path& data_dir,
                                                core::mcp_secrets::McpSecretStore& secrets,
                                                const std::vector<std::string>& silos);
CombinedGatewayState resolve_combined_gateway_state(const fs::path& data_dir,
                                                    core::mcp_secrets::McpSecretStore& secrets,
                                                    const std::vector<std::string>& silos);

// The first 6 bytes of SHA-256 of the raw silo name, as 12 hex digits.
std::string silo_model_suffix(std::string_view silo);
base::json::Value render_llm_gateway_section(const GatewayRenderInput& input);

}  // namespace taluvo::silo_lifecycle::gateway
