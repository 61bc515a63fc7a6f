#pragma once

// The tool modules' entries in the host tool table, and how a call of the table reaches a tool
// body: the services read from the server, the caller read from the request.

#include "taluvo/mcp_server/server.hpp"
#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

// get_recent_errors, get_inbound_app_proxy_traces.
void add_traces_tools(ToolTable& table);
// query_runtime_traces_db, get_inference_history, get_tool_failures, query_observability,
// get_compliance_status.
void add_telemetry_tools(ToolTable& table);
void add_approval_tools(ToolTable& table);
void add_google_chat_tools(ToolTable& table);
void add_restart_history_tools(ToolTable& table);
// list_silos, get_silo_capabilities, silo_start, silo_stop, repair_machine_goose_runtime,
// set_silo_config, silo_delete.
void add_silo_tools(ToolTable& table);
void add_silo_create_tools(ToolTable& table);
void add_prompt_tools(ToolTable& table);
// silo_delegate, silo_delegate_load.
void add_delegate_tools(ToolTable& table);
// terminal_handoff, terminal_assign, terminal_send, terminal_children.
void add_terminal_delegate_tools(ToolTable& table);

ToolServices services_of(const McpServer& server);
CallContext context_of(RequestContext& request);

}  // namespace taluvo::mcp_server::tools
