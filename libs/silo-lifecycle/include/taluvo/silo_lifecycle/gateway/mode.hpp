#pragma once

// How the host's MCP endpoint reaches agents: in gateway mode through a supervised agent
// gateway in front of an internal MCP server that only the gateway talks to; in direct mode
// the host MCP server listens itself. Also the provisioning of the gateway program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/supervisor.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kModeTarget =
    "silo_lifecycle::runtime_services::agentgateway::mode";

struct GatewayModeSetting {
  bool tenant_enabled = false;  // gateway mode
  bool any_enabled = false;     // whether a gateway runs at all
  friend bool operator==(const GatewayModeSetting&, const GatewayModeSetting&) = default;
};

// Blocking.
std::expected<GatewayModeSetting, core::gateway_setting::GatewaySettingError> read_setting(
    const fs::path& data_dir);

using ServeResult = std::expected<void, std::string>;
// The host MCP server's two HTTP endpoints, served by their owner on a bound listener until the
// token is cancelled. Each call serves a fresh copy of the host server.
struct McpEndpoints {
  // Requests must carry the gateway secret; the caller comes from the gateway's stamp.
  std::function<base::Awaitable<ServeResult>(net::Listener listener, std::string operator_token,
                                             std::string gateway_secret, fs::path data_dir,
                                             base::CancellationToken token)>
      serve_gateway;
  // Bearer-key caller authentication.
  std::function<base::Awaitable<ServeResult>(net::Listener listener, std::string operator_token,
                                             fs::path data_dir, base::CancellationToken token)>
      serve_direct;
};

// Where the gateway program comes from; every fixed value has a seam here.
struct ProvisionOptions {
  std::string expected_sha256;    // empty: this build's pin
  std::string signing_key;        // empty: the built-in release key
  std::string releases_base_url;  // empty: the configured feed
};

struct GatewayStartContext {
  fs::path data_dir;
  std::string operator_token;  // the content of "mcp-token"
  base::CancellationToken shutdown;
  McpEndpoints endpoints;
  ClientPortPlan plan = ClientPortPlan::list({8080, 8081, 8082});
  bool serves_mcp_port = true;
  SupervisorTimings timings;
  ProvisionOptions provision;
};

struct GatewayTask {
  base::CancellationToken token;
  base::WatchReceiver<GatewayStatus> status;
  // Answered when the supervision task has ended (an empty answer: it failed).
  std::shared_ptr<base::OneShotReceiver<bool>> done;
  bool serves_mcp_port = true;
};

struct DirectMcpServer {
  base::CancellationToken token;
  std::shared_ptr<base::OneShotReceiver<ServeResult>> done;
  std::uint16_t port = 0;
};

// A verified executable at "runtime/agentgateway", downloading it when needed.
base::Awaitable<GatewayResult<fs::path>> provision_agentgateway(fs::path data_dir,
                                                                ProvisionOptions options = {});

base::Awaitable<std::optional<GatewayTask>> start_gateway(GatewayStartContext ctx);
base::Awaitable<void> stop_gateway_task(GatewayTask task);
std::optional<DirectMcpServer> start_direct(boost::asio::any_io_executor ex,
                                            const GatewayStartContext& ctx, net::Listener listener);
base::Awaitable<void> stop_direct(DirectMcpServer server);
void load_outside_keys(const fs::path& data_dir);

}  // namespace taluvo::silo_lifecycle::gateway
