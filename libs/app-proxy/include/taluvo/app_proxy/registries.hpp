#pragma once

// The per-silo proxies and finance services as the silo lifecycle sees them: the reverse proxy
// in front of each agent, the cloud egress proxy of cloud-routed silos and the finance MCP
// service. The proxies' listeners live behind these interfaces.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/errors.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/orchestrator/commands.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::app_proxy {

// Where the egress proxy gets the cloud session token it adds to forwarded requests.
class CloudTokenProvider {
 public:
  virtual ~CloudTokenProvider() = default;
  virtual std::expected<std::string, std::string> session_token() = 0;
};

// The keychain-backed provider: the session token the sign-in stored.
class KeychainTokenProvider final : public CloudTokenProvider {
 public:
  static std::shared_ptr<KeychainTokenProvider> create() {
    return std::make_shared<KeychainTokenProvider>();
  }
  std::expected<std::string, std::string> session_token() override;
};

// Run by the egress proxy when the cloud rejects the session.
using SessionRevokedCallback = std::function<void()>;

// Pauses the silo (reason: cloud session revoked) and reports "cloud_session_revoked".
SessionRevokedCallback create_session_revoked_callback(
    std::string silo, base::Sender<orchestrator::OrchestratorCommand> orch_tx,
    core::TelemetryWriter telemetry_tx);

struct EgressProxyStart {
  std::uint16_t port = 0;
  std::string key;  // what the agent presents as its bearer token
};

class EgressProxyRegistry {
 public:
  virtual ~EgressProxyRegistry() = default;
  // Blocking.
  virtual std::expected<EgressProxyStart, core::AppError> start_proxy(
      const std::string& silo, const std::string& upstream,
      std::shared_ptr<CloudTokenProvider> tokens, SessionRevokedCallback on_revoked) = 0;
  // Stops and drains the silo's proxy if one runs. Blocking.
  virtual void stop_proxy(const std::string& silo) = 0;
};

class ProxyRegistry {
 public:
  virtual ~ProxyRegistry() = default;
  virtual std::optional<std::uint16_t> get_port(const std::string& silo) = 0;
  virtual std::expected<std::uint16_t, core::AppError> start_silo_rt(
      const std::string& silo, const std::string& gateway_token,
      orchestrator::OrchestratorHandle orchestrator, std::optional<std::uint16_t> preferred) = 0;
  // Blocking.
  virtual void stop_silo(const std::string& silo) = 0;
};

// A running finance MCP service of one silo.
class FinanceService {
 public:
  virtual ~FinanceService() = default;
  virtual base::Awaitable<void> shutdown() = 0;
};

class FinanceRegistry {
 public:
  void insert(const std::string& silo, std::shared_ptr<FinanceService> service);
  bool contains(const std::string& silo) const;
  // Removes the silo's service under the lock and shuts it down; nothing when none runs.
  base::Awaitable<void> stop_silo(std::string silo);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FinanceService>> services_;
};

// The process-wide finance registry, created on first use.
FinanceRegistry& registry();

}  // namespace taluvo::app_proxy
