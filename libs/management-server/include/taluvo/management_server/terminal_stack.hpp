#pragma once

// The application's one set of terminal services for its own scope on the terminal core: the
// relay backend, the terminal state hub, the state observer and the delegation coordinator.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/agent_detect/state_hub.hpp"
#include "taluvo/management_server/terminal_delegation.hpp"
#include "taluvo/management_server/terminal_observer.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_routes.hpp"

namespace taluvo::management_server {

inline constexpr std::string_view kAppCoreSession = "taluvo-app";

struct TerminalStack {
  std::shared_ptr<KcTerminalBackend> backend;
  std::shared_ptr<agent_detect::TerminalStateHub> hub;
  std::shared_ptr<HostTerminalObserver> observer;
  std::shared_ptr<HostDelegationBackend> host;
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator;
  // What the terminal routes use, over these four.
  std::shared_ptr<TerminalServices> services;
};

// A stack over `backend`, its observer tasks on `executor`.
TerminalStack build_terminal_stack(
    std::shared_ptr<KcTerminalBackend> backend, boost::asio::any_io_executor executor,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

// Built once per process on first use, for the session "taluvo-app" with an empty socket
// environment (the core endpoint is set later by the terminal core lifecycle); every later
// call answers the same pieces, whatever executor it names.
const TerminalStack& app_terminal_stack(boost::asio::any_io_executor executor);

}  // namespace taluvo::management_server
