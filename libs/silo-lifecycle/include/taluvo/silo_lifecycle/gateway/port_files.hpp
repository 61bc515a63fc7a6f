#pragma once

// The small files in the data directory through which clients find the MCP and gateway
// listeners. Each holds one port as decimal text without a line end. Writes and removals never
// fail the caller: a write failure is logged, removal errors are ignored.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kMcpPortFile = "mcp-port";
inline constexpr std::string_view kGatewayMcpPortFile = "gateway-mcp-port";
inline constexpr std::string_view kLlmPortFile = "llm-port";
inline constexpr std::string_view kDirectMcpPortFile = "direct-mcp-port";

void persist(const std::filesystem::path& data_dir, std::string_view file, std::uint16_t port);
void publish_gateway_ports(const std::filesystem::path& data_dir, bool serves_mcp_port,
                           std::uint16_t client_port, std::uint16_t llm_port);
void clear_gateway_ports(const std::filesystem::path& data_dir, bool include_mcp_port);
// Removes the file only while it still names `port`, so a newer listener's file survives.
void remove_if_published(const std::filesystem::path& data_dir, std::string_view file,
                         std::uint16_t port);
void withdraw_gateway_ports(const std::filesystem::path& data_dir, bool serves_mcp_port,
                            std::uint16_t client_port, std::uint16_t llm_port);

}  // namespace taluvo::silo_lifecycle::gateway
