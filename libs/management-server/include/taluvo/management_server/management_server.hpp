#pragma once

// The management HTTP API put together: the control-plane routes under /api behind the bearer
// check, the bootstrap and WebSocket routes beside them, the cross-origin rules, the web UI
// files, and the loopback listener.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/net/router.hpp"

namespace taluvo::management_server {

// Method and path of every route the router mounts (UI paths excepted), for checks that must
// cover all of them.
struct RouteInfo {
  net::Method method;
  std::string path;  // full path, parameters in braces
  enum class Auth { none, bearer, bearer_cloud, ticket } auth;
};
const std::vector<RouteInfo>& management_routes();

net::Router build_management_router(ManagementState state);

// The handler the listener serves: the router behind the Host check (421 with an empty body for
// a Host that is not a loopback name), which runs before every other layer.
net::Handler management_handler(ManagementState state);

// Binds 127.0.0.1 on the first free port of the plan, writes `management-port`, serves until
// `cancel`; the port after a clean stop.
base::Awaitable<std::expected<std::uint16_t, ManagementError>> serve_management(
    ManagementState state, base::CancellationToken cancel,
    std::optional<base::OneShotSender<std::uint16_t>> port_notice);

}  // namespace taluvo::management_server
