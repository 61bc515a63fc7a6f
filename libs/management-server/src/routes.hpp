#pragma once

// Handlers of the route groups, as the router mounts them.

#include <taluvo/management_server/state.hpp>
#include <taluvo/net/router.hpp>

namespace taluvo::management_server::routes {

using H = base::Awaitable<net::Response>;

// chat
H chat_turn(ManagementState s, net::Request& req);
H chat_watch(ManagementState s, net::Request& req);
H chat_cancel(ManagementState s, net::Request& req);
// page events
H events_ticket(ManagementState s, net::Request& req);
H events_socket(ManagementState s, net::Request& req);
// layout document
H layout_get(ManagementState s, net::Request& req);
H layout_put(ManagementState s, net::Request& req);

}  // namespace taluvo::management_server::routes
