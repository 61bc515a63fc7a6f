#include "taluvo/app_proxy/registries.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/keychain.hpp"

namespace taluvo::app_proxy {

SessionRevokedCallback create_session_revoked_callback(
    std::string silo, base::Sender<orchestrator::OrchestratorCommand> orch_tx,
    core::TelemetryWriter telemetry_tx) {
  return [silo = std::move(silo), orch_tx = std::move(orch_tx),
          telemetry_tx = std::move(telemetry_tx)]() mutable {
    (void)orch_tx.try_send(orchestrator::OrchestratorCommand{orchestrator::cmd::PauseSilo{
        core::SiloId(silo),
        orchestrator::PauseReason{orchestrator::PauseReason::CloudSessionRevoked{}}}});
    (void)telemetry_tx.try_send(
        core::LifecycleEvent{silo, "host", "cloud_session_revoked", std::nullopt});
  };
}

void FinanceRegistry::insert(const std::string& silo, std::shared_ptr<FinanceService> service) {
  std::lock_guard lock(mutex_);
  services_[silo] = std::move(service);
}

bool FinanceRegistry::contains(const std::string& silo) const {
  std::lock_guard lock(mutex_);
  return services_.contains(silo);
}

base::Awaitable<void> FinanceRegistry::stop_silo(std::string silo) {
  std::shared_ptr<FinanceService> service;
  {
    std::lock_guard lock(mutex_);
    auto it = services_.find(silo);
    if (it == services_.end()) co_return;
    service = std::move(it->second);
    services_.erase(it);
  }
  co_await service->shutdown();
}

FinanceRegistry& registry() {
  static FinanceRegistry r;
  return r;
}

}  // namespace taluvo::app_proxy

namespace taluvo::app_proxy {

std::expected<std::string, std::string> KeychainTokenProvider::session_token() {
  auto token = core::KeychainStorage::get_token();
  if (!token) return std::unexpected(token.error().to_string());
  if (!*token) return std::unexpected(std::string("no cloud session; sign in again"));
  return std::move(**token);
}

}  // namespace taluvo::app_proxy
