#pragma once

// Handlers of the route groups, as the router mounts them.

#include "taluvo/management_server/state.hpp"
#include "taluvo/net/router.hpp"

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

// silo lifecycle: create, inspect, start, stop, configuration, logs, prompt, delete
H silo_create(ManagementState s, net::Request& req);
H silo_creation_inspect(ManagementState s, net::Request& req);
H silo_start(ManagementState s, net::Request& req);
H silo_stop(ManagementState s, net::Request& req);
H silo_config(ManagementState s, net::Request& req);
H silo_logs(ManagementState s, net::Request& req);
H silo_prompt(ManagementState s, net::Request& req);
H silo_delete(ManagementState s, net::Request& req);
H trash_list(ManagementState s, net::Request& req);
H trash_empty(ManagementState s, net::Request& req);
H trash_restore(ManagementState s, net::Request& req);
H silo_rename(ManagementState s, net::Request& req);
// Moves the agent session folders of a renamed silo; logs its problems.
void move_acp_sessions(const std::filesystem::path& data_dir, std::string_view old_name,
                       std::string_view new_name);
std::expected<void, std::string> write_rename_audit(const std::filesystem::path& data_dir,
                                                    std::int64_t ts_ms, std::string_view silo,
                                                    std::string_view old_name,
                                                    std::string_view new_name);
H silo_sessions(ManagementState s, net::Request& req);
H silo_session_transcript(ManagementState s, net::Request& req);
H silo_thread_session(ManagementState s, net::Request& req);
// The status and plain-text body of a session history failure.
std::pair<int, std::string> session_failure(const core::SessionHistoryError& e);
// model endpoint and gateway setting
H llm_endpoint_get(ManagementState s, net::Request& req);
H llm_endpoint_put(ManagementState s, net::Request& req);
H llm_endpoint_delete(ManagementState s, net::Request& req);
H gateway_tenant_get(ManagementState s, net::Request& req);
H gateway_tenant_put(ManagementState s, net::Request& req);
H gateway_silo_get(ManagementState s, net::Request& req);
H gateway_silo_put(ManagementState s, net::Request& req);
H gateway_silo_delete(ManagementState s, net::Request& req);
// "invalid:" 400, "not_found:" 404, "conflict:" 409, else 500.
int settings_failure_status(std::string_view text);
// sandbox and agent settings, agent catalogue
H sandbox_get(ManagementState s, net::Request& req);
H sandbox_put(ManagementState s, net::Request& req);
H agent_settings_get(ManagementState s, net::Request& req);
H agent_settings_put(ManagementState s, net::Request& req);
H agents_catalogue(ManagementState s, net::Request& req);
// "conflict:" 409, "not_found:" 404, "invalid:" 422, "commit_outcome_unknown:" 503, else 500.
int revisioned_failure_status(std::string_view text);
// MCP servers of silos and profiles
H mcp_silo_list(ManagementState s, net::Request& req);
H mcp_silo_put(ManagementState s, net::Request& req);
H mcp_silo_delete(ManagementState s, net::Request& req);
H mcp_profile_list(ManagementState s, net::Request& req);
H mcp_profile_put(ManagementState s, net::Request& req);
H mcp_profile_delete(ManagementState s, net::Request& req);
// "invalid:" 422, "not_found:" 404, "conflict:" 409, "unavailable:" 503, else 500.
int mcp_failure_status(std::string_view text);
// outside MCP clients and outside sessions
H mcp_clients_list(ManagementState s, net::Request& req);
H mcp_client_preview(ManagementState s, net::Request& req);
H mcp_client_apply(ManagementState s, net::Request& req);
H outside_sessions_list(ManagementState s, net::Request& req);
H outside_session_connect(ManagementState s, net::Request& req);
H outside_session_delete(ManagementState s, net::Request& req);
// The status of a creation failure, by the error text's code word.
int creation_failure_status(std::string_view text);
// The last `tail` lines of a log file, invalid UTF-8 replaced; nothing when unreadable.
std::expected<std::vector<std::string>, std::string> read_log_tail(
    const std::filesystem::path& file, std::uint64_t tail);

}  // namespace taluvo::management_server::routes
