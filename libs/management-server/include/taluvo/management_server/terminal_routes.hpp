#pragma once

// The terminal API: listing, starting, killing and sending to the application's terminals,
// their observed state, how they ended, tickets for the browser terminal socket, and that socket.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/management_server/terminal_install.hpp"
#include "taluvo/management_server/terminal_observer.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_size_registry.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::management_server {

inline constexpr std::string_view kRoutesTerminalTarget =
    "management_server::management_server::routes_terminal";
inline constexpr std::string_view kBrowserCaller = "taluvo-browser";
// Largest incoming message on the browser terminal socket.
inline constexpr std::size_t kTerminalSocketMaxMessage = 262144;

// What the terminal routes work with; one set per application (see terminal_stack.hpp).
struct TerminalServices {
  std::shared_ptr<TerminalRelayBackend> backend;
  // Unset: no terminal ending can be told.
  std::shared_ptr<TerminalInstallBackend> install;
  std::shared_ptr<HostTerminalObserver> observer;
  // Unset: operator sends answer 503 and kills mark nothing.
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator;
  TerminalSizeRegistry sizes;
};

core::TerminalSummary summary(const kc_client::TerminalRecord& record);
// A terminal core failure as the routes answer it.
net::Response backend_error(const KcError& error);
// 404 "terminal_not_found", "no Taluvo terminal {id}".
net::Response terminal_not_found(std::string_view id);

// Display colours: exactly "#" and six hexadecimal digits, else absent.
std::optional<std::string> valid_color(std::optional<std::string_view> color);
kc_client::TerminalDisplay viewer_display(std::optional<std::string_view> bg,
                                          std::optional<std::string_view> fg,
                                          std::optional<std::string_view> cursor);
// As viewer_display, absent colours filled from the default display.
kc_client::TerminalDisplay attach_display(std::optional<std::string_view> bg,
                                          std::optional<std::string_view> fg,
                                          std::optional<std::string_view> cursor);

namespace routes {
using TerminalHandler = base::Awaitable<net::Response>;
TerminalHandler terminals_list(ManagementState s, net::Request& req);
TerminalHandler terminals_create(ManagementState s, net::Request& req);
TerminalHandler terminals_shell(ManagementState s, net::Request& req);
TerminalHandler terminals_kill(ManagementState s, net::Request& req);
TerminalHandler terminals_ticket(ManagementState s, net::Request& req);
TerminalHandler terminals_state(ManagementState s, net::Request& req);
TerminalHandler terminals_ending(ManagementState s, net::Request& req);
TerminalHandler terminals_send(ManagementState s, net::Request& req);
TerminalHandler terminal_websocket(ManagementState s, net::Request& req);
}  // namespace routes

}  // namespace taluvo::management_server
