#pragma once

// The host MCP server on loopback HTTP: the gateway-mode endpoint (reached only through the
// agent gateway, which adds a shared secret and a caller stamp) and the direct-mode endpoint
// (callers present their own bearer key). Both serve `/mcp` (stateless streamable HTTP, JSON
// answers) behind caller authentication, the Origin guard and the Host check, and `/health`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/mcp_server/server.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::mcp_server {

// The secret the agent gateway sends back on every request it forwards: 64 lower-case hex
// characters, new for every start of the gateway-mode endpoint.
class GatewaySecret {
 public:
  static GatewaySecret generate();
  explicit GatewaySecret(std::string text) : text_(std::move(text)) {}
  // Constant time for texts of equal length; other lengths never match.
  bool verify(std::string_view presented) const noexcept;
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct GatewayEndpointState {
  GatewaySecret secret;
  std::optional<std::filesystem::path> data_dir;
  CallerKeyRegistry* registry = &key_registry();
};

struct DirectEndpointState {
  std::string operator_token;
  std::optional<std::filesystem::path> data_dir;
  bool accept_operator_token = true;
  CallerKeyRegistry* registry = &key_registry();
};

struct HealthState {
  std::string bind;  // "127.0.0.1:43123"
  std::size_t tools = 0;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  std::chrono::steady_clock::time_point started = clock->steady_now();
};

inline constexpr std::string_view kRetiredOperatorToken =
    "Shared operator token is retired for MCP clients. Use \"Connect outside session\" in Taluvo "
    "to create a named session key.";

// True when the caller (none: the operator token) is judged to run in direct mode.
bool direct_mode_allows(const DirectEndpointState& state, const std::optional<CallerModeKey>& key);

net::Layer gateway_auth_layer(std::shared_ptr<const GatewayEndpointState> state);
net::Layer direct_auth_layer(std::shared_ptr<const DirectEndpointState> state);
// Passes requests without an Origin or from a loopback page; 403 for any other.
net::Layer origin_guard();

// `/mcp` behind `auth`, the Origin guard and the transport's Host check; `/health` unguarded.
net::Router mcp_http_router(McpServer server, net::Layer auth, HealthState health);

// Serve until `stop` fires; then stop accepting and let open requests finish.
base::Awaitable<std::expected<void, std::string>> serve_gateway_mode(
    McpServer server, net::Listener listener, base::CancellationToken stop, GatewaySecret secret,
    std::optional<std::filesystem::path> data_dir);
// Logs its own failure.
base::Awaitable<void> serve_direct_mode(McpServer server, net::Listener listener,
                                        base::CancellationToken stop, std::string operator_token,
                                        std::optional<std::filesystem::path> data_dir,
                                        bool accept_operator_token = true);

}  // namespace taluvo::mcp_server
