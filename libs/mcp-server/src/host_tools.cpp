// The host tool table: one call per tool module, in the order the modules are listed.

#include "taluvo/mcp_server/server.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"

namespace taluvo::mcp_server {

void register_host_tools(ToolTable& table) {
  // Telemetry, approval, Google Chat and restart history (diagnostics), then silo management,
  // creation, prompting, delegation and terminal delegation modules go here, in that order.
  add_search_tools(table);
}

}  // namespace taluvo::mcp_server
