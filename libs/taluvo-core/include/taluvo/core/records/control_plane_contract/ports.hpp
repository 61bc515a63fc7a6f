#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace taluvo::core {

// How a listener chooses its port: the first free candidate, or one exact port (0 lets the
// system choose).
struct PortPlan {
  struct Candidates {
    std::vector<std::uint16_t> ports;
    friend bool operator==(const Candidates&, const Candidates&) = default;
  };
  struct Exact {
    std::uint16_t port = 0;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  std::variant<Candidates, Exact> plan;
  friend bool operator==(const PortPlan&, const PortPlan&) = default;
};

struct PortPlanError {
  std::string value;  // the override text that could not be used
  std::string to_string() const { return "invalid port override: " + value; }
};

// The published port in `<data_dir>/<file>`; nothing for anything absent or malformed.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& data_dir,
                                            std::string_view file_name);
std::optional<std::uint16_t> read_mcp_port(const std::filesystem::path& data_dir);
// Ports below 1024 are refused.
std::optional<std::uint16_t> read_llm_port(const std::filesystem::path& data_dir);
// `direct-mcp-port`, else `mcp-port` when the tenant gateway setting reads as off or unset.
std::optional<std::uint16_t> read_direct_mcp_port(const std::filesystem::path& data_dir);
// `gateway-mcp-port`, else `mcp-port` when the tenant gateway setting reads as on.
std::optional<std::uint16_t> read_gateway_mcp_port(const std::filesystem::path& data_dir);

// The candidates, unless TALUVO_ISOLATED and TALUVO_E2E_DYNAMIC_PORTS are both "1": then the
// override variable's exact port (unset: 0).
std::expected<PortPlan, PortPlanError> port_plan_from_env(
    std::string_view variable, std::span<const std::uint16_t> candidates);
std::expected<PortPlan, PortPlanError> mcp_port_plan_from_env();
std::expected<PortPlan, PortPlanError> management_port_plan_from_env();

// The MCP client entry that runs the host MCP server's stdio bridge.
nlohmann::ordered_json build_taluvo_mcp_entry(std::uint16_t port,
                                              const std::filesystem::path& bridge_script,
                                              const std::filesystem::path& data_dir);

}  // namespace taluvo::core
