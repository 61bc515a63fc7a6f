/*
 * Joins the host tools from the different groups into one flat list, in the fixed order of the
 * calls below. The add_ functions in registration.cpp draw on the same group functions one by one,
 * so a new group has to be wired into both places.
 */
#include "taluvo/mcp_server/tools/host_tool_modules.hpp"

#include "taluvo/mcp_server/tools/history_tools.hpp"
#include "taluvo/mcp_server/tools/prompt_tools.hpp"
#include "taluvo/mcp_server/tools/silo_create_tool.hpp"
#include "taluvo/mcp_server/tools/silo_tools.hpp"
#include "taluvo/mcp_server/tools/telemetry_tools.hpp"
#include "taluvo/mcp_server/tools/terminal_delegate_tools.hpp"

namespace taluvo::mcp_server::tools {

std::vector<HostTool> host_tool_modules() {
  std::vector<HostTool> all;
  // Takes the group by value so its elements can be moved out; single tools skip this helper and
  // are pushed directly.
  auto add = [&all](std::vector<HostTool> group) {
    for (auto& t : group) all.push_back(std::move(t));
  };
  add(traces_tools());
  add(telemetry_tools());
  all.push_back(approval_history_tool());
  add(google_chat_tools());
  all.push_back(restart_history_tool());
  add(silo_tools());
  all.push_back(silo_create_tool());
  all.push_back(silo_prompt_tool());
  add(delegation_tools());
  add(terminal_delegate_tools());
  return all;
}

}  // namespace taluvo::mcp_server::tools
