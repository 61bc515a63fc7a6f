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

// approval gate and kill switch
H approval_pending(ManagementState s, net::Request& req);
H approval_history(ManagementState s, net::Request& req);
H approval_approve(ManagementState s, net::Request& req);
H approval_deny(ManagementState s, net::Request& req);
H kill_all(ManagementState s, net::Request& req);
H kill_silo(ManagementState s, net::Request& req);
H unkill_all(ManagementState s, net::Request& req);
H unkill_silo(ManagementState s, net::Request& req);
H killswitch_sources(ManagementState s, net::Request& req);
// agent memory, with the cache the router keeps for it
struct AgentMemoryCache;
std::shared_ptr<AgentMemoryCache> make_agent_memory_cache();
H agent_memory(ManagementState s, std::shared_ptr<AgentMemoryCache> cache, net::Request& req);
// status, preflight and cloud session
H status(ManagementState s, net::Request& req);
H preflight(ManagementState s, net::Request& req);
H cloud_session_get(ManagementState s, net::Request& req);
H cloud_session_post(ManagementState s, net::Request& req);
H cloud_session_delete(ManagementState s, net::Request& req);
H cloud_session_validate(ManagementState s, net::Request& req);
// ledger settings, workspace, channels
H compliance_get(ManagementState s, net::Request& req);
H compliance_put(ManagementState s, net::Request& req);
H diagnostics_get(ManagementState s, net::Request& req);
H diagnostics_put(ManagementState s, net::Request& req);
H erasure(ManagementState s, net::Request& req);
H telemetry_export(ManagementState s, net::Request& req);
H workspace_set(ManagementState s, net::Request& req);
H pubsub_credential(ManagementState s, net::Request& req);
H configure_provider(ManagementState s, net::Request& req);

}  // namespace taluvo::management_server::routes
