#pragma once
// The per-silo proxies, the cloud egress proxies and the finance services as the shell's
// shutdown and AI switch see them: what each registry hands out becomes a list of stops the
// shell cancels and waits for within its own bounds.
#include <chrono>
#include <memory>
#include <vector>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::silo_lifecycle {

// One stop per proxy: its token, and one that completes once its thread has finished serving
// (a thread that ended without saying so counts as finished). Waiting never holds a thread of
// the async runtime.
std::vector<ServiceStop> proxy_stops(app_proxy::ProxyDrainHandles handles);

class AppProxyRegistryPort final : public ProxyRegistryPort {
 public:
  explicit AppProxyRegistryPort(std::shared_ptr<app_proxy::ProxyRegistry> registry)
      : registry_(std::move(registry)) {}
  std::vector<ServiceStop> shutdown_all() override;
  void clear_shutdown() override { registry_->clear_shutdown(); }
  const std::shared_ptr<app_proxy::ProxyRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<app_proxy::ProxyRegistry> registry_;
};

class AppEgressRegistryPort final : public EgressProxyRegistryPort {
 public:
  explicit AppEgressRegistryPort(std::shared_ptr<app_proxy::EgressProxyRegistry> registry)
      : registry_(std::move(registry)) {}
  std::vector<ServiceStop> shutdown_all() override;
  void clear_shutdown() override { registry_->clear_shutdown(); }
  std::uint64_t relayed_completions() const override;
  const std::shared_ptr<app_proxy::EgressProxyRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<app_proxy::EgressProxyRegistry> registry_;
};

// Each finance service's stop runs its own shutdown (token, bounded wait, abort); giving up on
// it releases the service, which aborts its serving task.
class AppFinanceRegistryPort final : public FinanceRegistryPort {
 public:
  explicit AppFinanceRegistryPort(app_proxy::FinanceRegistry& registry) : registry_(registry) {}
  base::Awaitable<std::vector<ServiceStop>> close_and_take_all() override;

 private:
  app_proxy::FinanceRegistry& registry_;
};

}  // namespace taluvo::silo_lifecycle
