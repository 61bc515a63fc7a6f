#pragma once

// A silo's added MCP servers as gateway targets: which silos and servers become routes on the
// gateway's MCP listener, the secrets those routes need, the route and target objects of the
// configuration, and the rules that limit each kind of caller on the host route.

#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kMcpTargetsTarget =
    "silo_lifecycle::runtime_services::agentgateway::mcp_targets";

struct GatewayMcpState {
  std::vector<SiloMcpTargets> silos;
  std::string secrets_hash = secret_map_hash({});
  SecretMap secrets;
};

// "/silo-mcp/" and the percent-encoded silo name.
std::string silo_mcp_route_path(std::string_view silo);

// Blocking (settings files and the keychain). Never fails as a whole: a silo or server that
// cannot be used is left out with a warning.
GatewayMcpState resolve_gateway_mcp_state(const fs::path& data_dir,
                                          core::mcp_secrets::McpSecretStore& secrets,
                                          std::vector<std::string> silos);

base::json::Value render_mcp_target(const McpGatewayTarget& target);
base::json::Value render_silo_mcp_route(const SiloMcpTargets& silo,
                                        const GatewayRenderInput& input);

std::vector<std::string> mcp_authorization_rules();
base::json::Value mcp_authorization_policy();

}  // namespace taluvo::silo_lifecycle::gateway
