/*
 * Builds the objects behind terminal handling and wires them into one TerminalStack, bottom up:
 * backend and hub, then observer, host and coordinator, and last the services that share them.
 */
#include "taluvo/management_server/terminal_stack.hpp"

#include <mutex>

namespace taluvo::management_server {

TerminalStack build_terminal_stack(std::shared_ptr<KcTerminalBackend> backend,
                                   boost::asio::any_io_executor executor,
                                   std::shared_ptr<base::time::Clock> clock) {
  TerminalStack stack;
  stack.backend = std::move(backend);
  stack.hub = std::make_shared<agent_detect::TerminalStateHub>();
  stack.observer = HostTerminalObserver::create(stack.backend, stack.hub, executor, clock);
  stack.host = std::make_shared<HostDelegationBackend>(stack.backend, stack.observer, clock);
  stack.coordinator =
      std::make_shared<agent_detect::TerminalDelegationCoordinator>(stack.host, stack.hub, clock);
  // The coordinator is built on the host, and the host on the observer, so the observer can learn
  // of its coordinator only now, after all three exist.
  stack.observer->set_coordinator(stack.coordinator);
  stack.services = std::make_shared<TerminalServices>();
  stack.services->backend = stack.backend;
  stack.services->install = install_backend(stack.backend);
  stack.services->observer = stack.observer;
  stack.services->coordinator = stack.coordinator;
  return stack;
}

const TerminalStack& app_terminal_stack(boost::asio::any_io_executor executor) {
  static std::once_flag once;
  static TerminalStack stack;
  // Only the first call's executor is used; later calls get the same stack and their argument is
  // ignored. Concurrent first callers wait here until it is built.
  std::call_once(once, [&] {
    stack = build_terminal_stack(
        KcTerminalBackend::create(std::string(kAppCoreSession), kc_client::SocketEnv{}),
        std::move(executor));
  });
  return stack;
}

}  // namespace taluvo::management_server
