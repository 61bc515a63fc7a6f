#pragma once
#include <memory>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/management_server/ports.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::app {

// The proxy registries of this process, made once when the application is assembled: the
// shell's shutdown and AI switch drain these, the management routes and the silo lifecycle
// operations read and start the same proxies.
struct ProxyWiring {
  std::shared_ptr<app_proxy::ProxyRegistry> proxies = std::make_shared<app_proxy::ProxyRegistry>();
  std::shared_ptr<app_proxy::EgressProxyRegistry> egress =
      std::make_shared<app_proxy::EgressProxyRegistry>();

  // The proxies, egress proxies and finance services behind the shell's ports.
  void install(silo_lifecycle::AppServices& services) const;
  std::shared_ptr<management_server::ProxyRegistry> management_proxies() const;
  std::shared_ptr<management_server::EgressProxyRegistry> management_egress() const;
  // The proxies of the silos the orchestrator routes to (none without an orchestrator).
  base::Awaitable<void> prime(const silo_lifecycle::RuntimeServicesContext& ctx) const;
};

}  // namespace taluvo::app
