#pragma once

// Every host tool of the tool modules, in the order the host tool table adds them (tool search
// is the server core's own).

#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

std::vector<HostTool> host_tool_modules();

}  // namespace taluvo::mcp_server::tools
