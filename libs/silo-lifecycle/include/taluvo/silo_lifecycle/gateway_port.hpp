#pragma once

// What the silo lifecycle needs of the agent gateway's supervision: re-rendering after a
// settings change, the change notification, the endpoint-settings lock, the silo list the
// gateway serves, its target states and the silos' virtual LLM keys. The supervision service
// installs its implementation at start-up; until then a quiet one answers (nothing to reload,
// no keys issued).

#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"

namespace taluvo::silo_lifecycle {

enum class ReloadOutcome { Inactive, ReloadedInPlace, RestartScheduled };
std::string_view to_string(ReloadOutcome outcome) noexcept;

struct GatewayError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The gateway's resolved targets; opaque to the lifecycle, which only hands them on.
struct GatewayLlmState {
  std::vector<std::string> silos;
  std::shared_ptr<const void> detail;
};
struct GatewayMcpState {
  std::vector<std::string> silos;
  std::shared_ptr<const void> detail;
};

class GatewayReloadSlot {
 public:
  virtual ~GatewayReloadSlot() = default;
  virtual base::Awaitable<std::expected<ReloadOutcome, GatewayError>> sync_mcp_servers(
      GatewayMcpState state) = 0;
  virtual base::Awaitable<std::expected<ReloadOutcome, GatewayError>> sync_llm_endpoints(
      GatewayLlmState state) = 0;
};

class GatewayPort {
 public:
  virtual ~GatewayPort() = default;
  virtual std::shared_ptr<GatewayReloadSlot> reload_slot() = 0;
  virtual std::expected<GatewayLlmState, std::string> resolve_gateway_llm_state(
      const std::filesystem::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
      const std::vector<std::string>& silos) = 0;
  virtual std::expected<GatewayMcpState, GatewayError> resolve_gateway_mcp_state(
      const std::filesystem::path& data_dir, core::mcp_secrets::McpSecretStore& secrets,
      const std::vector<std::string>& silos) = 0;
  // The silo's virtual LLM key, or "no gateway key is issued for '{}'; start the Folder again".
  virtual std::expected<std::string, std::string> llm_virtual_key_for(std::string_view silo) = 0;
};

// The installed port (a quiet default until one is installed). Thread-safe.
std::shared_ptr<GatewayPort> gateway_port();
void install_gateway_port(std::shared_ptr<GatewayPort> port);
std::shared_ptr<GatewayReloadSlot> shared_reload_slot();

// Woken once per burst of gateway setting changes; the MCP set-up service waits on it.
struct GatewayRuntimeSlot {
  base::Notify changed;
};
GatewayRuntimeSlot& shared_gateway_runtime_slot();

// Writers of inference-endpoint settings hold it exclusively; the gateway's target resolution
// holds it shared.
std::shared_mutex& endpoint_settings_lock();

// Names with entries in `<data>/silo_metadata`, sorted. Blocking.
std::vector<std::string> known_silos(const std::filesystem::path& data_dir);

}  // namespace taluvo::silo_lifecycle
