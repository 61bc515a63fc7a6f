#pragma once

// The stdio-to-HTTP bridge script that outside MCP clients run under node to reach the host
// MCP endpoint.

#include <filesystem>
#include <string_view>

namespace taluvo::silo_lifecycle::gateway {

std::string_view mcp_stdio_bridge_script() noexcept;

// Writes the script to `path` unless the file already holds exactly these bytes. Failures are
// logged as warnings and never reported to the caller.
void ensure_mcp_stdio_bridge(const std::filesystem::path& path);

}  // namespace taluvo::silo_lifecycle::gateway
