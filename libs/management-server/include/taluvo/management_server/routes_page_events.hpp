#pragma once

// The page-events WebSocket: one socket per page multiplexing harness-agent changes, terminal
// states and chat events, each tagged with the generation the page subscribed with.

#include "taluvo/management_server/state.hpp"
#include "taluvo/net/websocket.hpp"

namespace taluvo::management_server {

// The ticket id every page-events ticket is minted for.
inline constexpr std::string_view kPageEventsTicketId = "page-events";

// Runs one upgraded connection until the client leaves, a protocol error, a failed send, a
// missed pong or overflow; every pump ends with it.
base::Awaitable<void> serve_connection(ManagementState state, net::WebSocket socket);

}  // namespace taluvo::management_server
