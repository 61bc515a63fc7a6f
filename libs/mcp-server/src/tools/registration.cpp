/*
 * Adapts the host tools to the MCP server's tool table. Each add_ function takes one group and
 * passes it to add_all, which wraps every tool in a method that calls run_host_tool. On each call
 * that coroutine builds fresh ToolServices from the server and a CallContext from the request,
 * awaits the tool and turns its answer into a CallToolResult. The server and request are held by
 * reference throughout, so both must outlive the call.
 */
#include "taluvo/mcp_server/tools/registration.hpp"

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/mcp_server/audit.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/tools/history_tools.hpp"
#include "taluvo/mcp_server/tools/prompt_tools.hpp"
#include "taluvo/mcp_server/tools/silo_create_tool.hpp"
#include "taluvo/mcp_server/tools/silo_tools.hpp"
#include "taluvo/mcp_server/tools/telemetry_tools.hpp"
#include "taluvo/mcp_server/tools/terminal_delegate_tools.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::mcp_server::tools {

namespace {

// Terminal breaks out to the shared return at the end, which also covers a kind value that no case
// lists.
SessionTarget session_target(const AuditTarget& t) {
  switch (t.kind) {
    case AuditTarget::Kind::Silo:
      return SessionTarget::silo(t.value);
    case AuditTarget::Kind::TerminalProgram:
      return SessionTarget::terminal_program(t.value);
    case AuditTarget::Kind::TerminalAgent:
      return SessionTarget::terminal_agent(t.value);
    case AuditTarget::Kind::Terminal:
      break;
  }
  return SessionTarget::terminal(t.value);
}

// The services and context are locals of this frame because tools take them by reference and may
// suspend; the frame keeps them alive until the answer arrives. An answer that holds an error is
// passed up as an error, while a tool's own refusal is a normal result with is_error set.
base::Awaitable<ToolOutcome> run_host_tool(tools::ToolMethod call, const McpServer& server,
                                           base::json::Value arguments, RequestContext& request) {
  const ToolServices services = services_of(server);
  const CallContext context = context_of(request);
  auto running = call(services, context, std::move(arguments));
  auto answer = co_await std::move(running);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  CallToolResult result;
  for (auto& text : answer->texts) result.content.push_back(TextContent{std::move(text)});
  result.is_error = answer->is_error;
  co_return result;
}

void add_all(ToolTable& table, std::vector<HostTool> tools) {
  for (auto& tool : tools) {
    // The lambda is not a coroutine itself: it copies call and the arguments into run_host_tool's
    // frame, so the running call does not depend on the lambda's captures.
    mcp_server::ToolMethod method = [call = tool.call](const McpServer& server,
                                                       const base::json::Value& arguments,
                                                       RequestContext& request) {
      return run_host_tool(call, server, arguments, request);
    };
    table.insert(ToolRecord{std::move(tool.name), std::move(tool.description),
                            std::move(tool.input_schema), std::move(method)});
  }
}

}  // namespace

ToolServices services_of(const McpServer& server) {
  ToolServices s;
  s.workspace_dir = server.workspace_dir;
  s.data_dir = server.data_dir;
  s.omlx_base_url = server.omlx_base_url;
  s.cloud_enabled = server.cloud_enabled;
  s.http_client = server.http_client;
  s.silo_lifecycle_ops = server.silo_lifecycle_ops;
  // Left empty when the server has no orchestrator; tools such as silo_delegate_load test for
  // that.
  if (server.orchestrator) s.orchestrator.emplace(*server.orchestrator);
  if (server.terminal_coordinator) s.terminal_coordinator.emplace(*server.terminal_coordinator);
  s.approval_gate = server.approval_gate;
  s.telemetry = server.telemetry;
  s.observability_db = server.observability_db;
  s.google_chat_ledger = server.google_chat_ledger;
  s.google_chat_overrides = server.google_chat_overrides;
  // The registry handle is captured by value so the callback does not refer to this function's
  // local.
  if (auto egress = server.egress_proxy_registry)
    s.egress_drop_count = [egress] { return egress->dropped_events(); };
  return std::move(s).with_defaults();
}

// The returned context keeps a reference to the request inside its audit callback, so it must not
// be used after the request is gone. The caller is worked out first because the attribution check
// depends on it.
CallContext context_of(RequestContext& request) {
  CallContext c;
  c.caller = caller_from_parts(&request);
  if (auto attribution = honoured_attribution(c.caller, &request))
    c.terminal_id = attribution->terminal_id;
  c.record_audit_target = [&request](AuditTarget target) {
    record_own_folder_target(request, session_target(target));
  };
  return c;
}

void add_traces_tools(ToolTable& table) {
  add_all(table, traces_tools());
}
void add_telemetry_tools(ToolTable& table) {
  add_all(table, telemetry_tools());
}
void add_approval_tools(ToolTable& table) {
  add_all(table, {approval_history_tool()});
}
void add_google_chat_tools(ToolTable& table) {
  add_all(table, google_chat_tools());
}
void add_restart_history_tools(ToolTable& table) {
  add_all(table, {restart_history_tool()});
}
void add_silo_tools(ToolTable& table) {
  add_all(table, silo_tools());
}
void add_silo_create_tools(ToolTable& table) {
  add_all(table, {silo_create_tool()});
}
// Registers silo_prompt alone; silo_delegate and silo_delegate_load come from the same source file
// but are added by add_delegate_tools.
void add_prompt_tools(ToolTable& table) {
  add_all(table, {silo_prompt_tool()});
}
void add_delegate_tools(ToolTable& table) {
  add_all(table, delegation_tools());
}
void add_terminal_delegate_tools(ToolTable& table) {
  add_all(table, terminal_delegate_tools());
}

}  // namespace taluvo::mcp_server::tools
