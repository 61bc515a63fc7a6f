// The host tool table: one call per tool module, in the order the modules are listed.

#include "taluvo/mcp_server/server.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"
#include "taluvo/mcp_server/tools/registration.hpp"

namespace taluvo::mcp_server {

void register_host_tools(ToolTable& table) {
  tools::add_traces_tools(table);
  tools::add_telemetry_tools(table);
  tools::add_approval_tools(table);
  tools::add_google_chat_tools(table);
  tools::add_restart_history_tools(table);
  tools::add_silo_tools(table);
  tools::add_silo_create_tools(table);
  tools::add_prompt_tools(table);
  tools::add_delegate_tools(table);
  tools::add_terminal_delegate_tools(table);
  add_search_tools(table);
}

}  // namespace taluvo::mcp_server
