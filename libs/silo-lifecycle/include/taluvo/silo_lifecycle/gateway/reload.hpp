#pragma once

// What the running gateway was configured with, and how later changes reach it: a change whose
// secrets are unchanged rewrites the configuration in place; changed secrets (which reach the
// child only through its environment) ask the supervision task for a restart.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/llm_targets.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kReloadTarget =
    "silo_lifecycle::runtime_services::agentgateway::reload";

using GatewayReloadOutcome = ReloadOutcome;

struct ActiveGatewayConfig {
  fs::path data_dir;
  std::string backend_secret_env = std::string(kBackendSecretEnv);
  std::string host_key_hash;
  std::uint16_t llm_port = 0;
  std::uint16_t client_port = 0;
  std::uint16_t host_mcp_port = 0;
  std::uint16_t stats_port = 0;
  std::uint16_t readiness_port = 0;
};

class GatewayReloadSlot final : public silo_lifecycle::GatewayReloadSlot,
                                public std::enable_shared_from_this<GatewayReloadSlot> {
 public:
  using SecretStore = std::shared_ptr<core::mcp_secrets::McpSecretStore>;

  // The registry whose sync the slot runs after an in-place change.
  explicit GatewayReloadSlot(std::shared_ptr<GatewayCallerKeys> keys = gateway_caller_keys());

  void activate(ActiveGatewayConfig config);
  void deactivate();
  std::optional<fs::path> config_path();
  void activate_mcp(SecretStore store, std::vector<SiloMcpTargets> targets, std::string hash);
  void activate_llm(std::vector<LlmGatewayTarget> targets, std::vector<std::string> handled,
                    std::string hash);
  bool restart_pending();
  // Raised whenever a restart flag is set; a raise with nobody waiting is kept.
  base::Notify restart_wakeup() const { return wakeup_; }

  // Blocking (they may rewrite the configuration).
  GatewayResult<GatewayReloadOutcome> sync_mcp(GatewayMcpState state);
  GatewayResult<GatewayReloadOutcome> sync_llm(GatewayLlmState state);
  // Re-resolves both sections and writes the configuration; whether one was written.
  GatewayResult<bool> rewrite_with_keys(const std::vector<GatewayKey>& keys);
  // The registry's change callback, holding the slot only weakly.
  void install_on_registry(std::shared_ptr<GatewayCallerKeys> keys);
  std::shared_ptr<GatewayCallerKeys> caller_keys();

  // The lifecycle's view: the state's detail carries the resolved targets.
  base::Awaitable<std::expected<ReloadOutcome, silo_lifecycle::GatewayError>> sync_mcp_servers(
      silo_lifecycle::GatewayMcpState state) override;
  base::Awaitable<std::expected<ReloadOutcome, silo_lifecycle::GatewayError>> sync_llm_endpoints(
      silo_lifecycle::GatewayLlmState state) override;

 private:
  struct LlmSection {
    std::vector<LlmGatewayTarget> targets;
    std::vector<std::string> handled;
    std::string hash = secret_map_hash({});
    bool restart = false;
  };
  struct McpSection {
    std::vector<SiloMcpTargets> targets;
    std::string hash = secret_map_hash({});
    SecretStore store;
    bool restart = false;
  };
  std::expected<void, std::string> run_registry_sync();

  std::mutex llm_mutex_;
  LlmSection llm_;
  base::Notify wakeup_;
  std::mutex active_mutex_;
  std::optional<ActiveGatewayConfig> active_;
  std::mutex mcp_mutex_;
  McpSection mcp_;
  std::mutex keys_mutex_;
  std::shared_ptr<GatewayCallerKeys> keys_;
};

// The process-wide slot, created on first use.
std::shared_ptr<GatewayReloadSlot> shared_reload_slot();

// The lifecycle's gateway port answered by this supervision (installed once; idempotent).
void install_gateway_supervision();

// Port-side states carrying these resolved states.
silo_lifecycle::GatewayMcpState to_port_state(GatewayMcpState state);
silo_lifecycle::GatewayLlmState to_port_state(GatewayLlmState state);

}  // namespace taluvo::silo_lifecycle::gateway
