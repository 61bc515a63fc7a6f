#pragma once

// The bearer check of the control-plane routes and the one-time bootstrap exchange through
// which the web UI learns the token.

#include "taluvo/management_server/state.hpp"
#include "taluvo/net/router.hpp"

namespace taluvo::management_server {

// True when the request's first authorization header is "bearer " (any case) followed by
// exactly the token; compared in constant time. An empty token accepts nothing.
bool bearer_matches(const net::Request& req, std::string_view token);

// The layer: 401 with an empty body, or the rest of the chain.
net::Layer require_bearer(ManagementState state);

// GET /auth: 303 to "/chat/#bootstrap=<code>" when the query carries the stored code, else
// 303 to "/chat/". The code stays stored.
base::Awaitable<net::Response> auth_redirect(ManagementState state, net::Request& req);
// POST /api/auth/exchange: takes the stored code out whether or not it matches.
base::Awaitable<net::Response> auth_exchange(ManagementState state, net::Request& req);

}  // namespace taluvo::management_server
