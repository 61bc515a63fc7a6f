#pragma once

// The management routes' key ports over the host MCP server's process-wide caller-key registry:
// outside-session keys for the MCP client routes, terminal keys and gateway-mode files for the
// terminal and harness-agent routes.

#include <memory>

#include "taluvo/management_server/harness_keys.hpp"
#include "taluvo/management_server/ports.hpp"

namespace taluvo::management_server {

std::shared_ptr<OutsideSessionKeys> registry_outside_keys();
std::shared_ptr<TerminalKeyRegistry> registry_terminal_keys();

}  // namespace taluvo::management_server
