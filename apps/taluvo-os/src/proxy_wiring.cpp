/*
 * Puts one set of proxy registries behind two groups of interfaces: the shell's ports and the
 * views the management routes read. The adapters share the registries by pointer, so a proxy added
 * by priming shows up in each of them.
 */
#include "proxy_wiring.hpp"

#include "taluvo/silo_lifecycle/proxy_priming.hpp"
#include "taluvo/silo_lifecycle/proxy_services.hpp"

namespace taluvo::app {
namespace {

namespace sl = silo_lifecycle;
namespace ms = management_server;

class ManagementProxies final : public ms::ProxyRegistry {
 public:
  explicit ManagementProxies(std::shared_ptr<app_proxy::ProxyRegistry> r) : r_(std::move(r)) {}
  std::optional<std::uint16_t> get_port(std::string_view silo) const override {
    return r_->get_port(std::string(silo));
  }
  std::optional<std::string> get_gateway_token(std::string_view silo) const override {
    return r_->get_gateway_token(std::string(silo));
  }

 private:
  std::shared_ptr<app_proxy::ProxyRegistry> r_;
};

class ManagementEgress final : public ms::EgressProxyRegistry {
 public:
  explicit ManagementEgress(std::shared_ptr<app_proxy::EgressProxyRegistry> r) : r_(std::move(r)) {}
  std::uint64_t dropped_events() const override { return r_->dropped_events(); }

 private:
  std::shared_ptr<app_proxy::EgressProxyRegistry> r_;
};

}  // namespace

// The finance registry is no member of this struct; it comes from app_proxy's own accessor.
void ProxyWiring::install(sl::AppServices& services) const {
  services.proxies = std::make_shared<sl::AppProxyRegistryPort>(proxies);
  services.egress = std::make_shared<sl::AppEgressRegistryPort>(egress);
  services.finance = std::make_shared<sl::AppFinanceRegistryPort>(app_proxy::registry());
}

std::shared_ptr<ms::ProxyRegistry> ProxyWiring::management_proxies() const {
  return std::make_shared<ManagementProxies>(proxies);
}

std::shared_ptr<ms::EgressProxyRegistry> ProxyWiring::management_egress() const {
  return std::make_shared<ManagementEgress>(egress);
}

// The context is held by reference across the await, so the caller must keep it alive until
// priming ends.
base::Awaitable<void> ProxyWiring::prime(const sl::RuntimeServicesContext& ctx) const {
  // A missing runtime state and a state without an orchestrator handle are treated alike: nothing
  // is primed, and no error is raised.
  auto handle = ctx.runtime_state ? ctx.runtime_state->handle() : std::nullopt;
  if (!handle) co_return;
  auto priming =
      sl::runtime_services::prime_proxies(*handle, ctx.workspace_dir, ctx.data_dir, proxies);
  co_await std::move(priming);
}

}  // namespace taluvo::app
