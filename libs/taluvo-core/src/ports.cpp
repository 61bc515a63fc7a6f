/*
 * Finds out which loopback ports the program's servers use, from small files in the data directory
 * or from the environment, and builds the client entry that points at one of them. The file
 * readers share read_port_file and parse_port and answer nothing when a file is absent or
 * malformed. The plan functions yield a list of candidates, one exact port, or an error.
 */
#include "taluvo/core/records/control_plane_contract/ports.hpp"

#include <array>
#include <cstdlib>

#include "core_detail.hpp"
#include "gateway_tenant.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

namespace {

// A port file holds a handful of digits; anything larger is not one of ours.
constexpr std::size_t kPortFileLimit = 64;

// Accepts plain decimal digits up to 65535. Checking the limit after each digit also keeps the
// 32-bit value from overflowing on long input: "65536" stops at its last digit. Zero and leading
// zeros are accepted.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 is treated the same as an unset variable.
  if (!v || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::uint16_t> read_port_file(const fs::path& data_dir, std::string_view file_name) {
  // Port files are read like every other small file: no link, no FIFO, bounded.
  auto bytes = base::files::read_small_file(data_dir / std::string(file_name), kPortFileLimit);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return std::nullopt;
  return parse_port(base::text::trim_unicode(*bytes), /*allow_plus=*/true);
}

std::optional<std::uint16_t> read_mcp_port(const fs::path& data_dir) {
  return read_port_file(data_dir, "mcp-port");
}

std::optional<std::uint16_t> read_llm_port(const fs::path& data_dir) {
  auto p = read_port_file(data_dir, "llm-port");
  // A port below 1024 counts as no port at all, so callers cannot tell it from a missing file.
  if (p && *p < 1024) return std::nullopt;
  return p;
}

std::optional<std::uint16_t> read_direct_mcp_port(const fs::path& data_dir) {
  if (auto p = read_port_file(data_dir, "direct-mcp-port")) return p;
  auto tenant = detail::read_tenant_gateway_enabled(data_dir);
  // The shared mcp-port file stands in for the direct port only when the tenant setting is absent
  // or false. read_gateway_mcp_port uses it only when the setting is true, and an unreadable
  // setting gives neither a fallback, so the one file is not taken for both roles.
  if (tenant && !tenant->value_or(false)) return read_mcp_port(data_dir);
  return std::nullopt;
}

std::optional<std::uint16_t> read_gateway_mcp_port(const fs::path& data_dir) {
  if (auto p = read_port_file(data_dir, "gateway-mcp-port")) return p;
  auto tenant = detail::read_tenant_gateway_enabled(data_dir);
  if (tenant && tenant->value_or(false)) return read_mcp_port(data_dir);
  return std::nullopt;
}

std::expected<PortPlan, PortPlanError> port_plan_from_env(
    std::string_view variable, std::span<const std::uint16_t> candidates) {
  // Both switches must be exactly "1"; otherwise the variable is ignored, even when set, and the
  // fixed candidates are returned.
  if (env_text("TALUVO_ISOLATED") != "1" || env_text("TALUVO_E2E_DYNAMIC_PORTS") != "1")
    return PortPlan{PortPlan::Candidates{{candidates.begin(), candidates.end()}}};
  const std::string name(variable);
  const char* raw = std::getenv(name.c_str());
  // Port 0 asks the system for a free port at bind time. Only an unset variable gets this default:
  // an empty one fails in parse_port and is reported.
  if (!raw) return PortPlan{PortPlan::Exact{0}};
  // Read directly and decoded lossily instead of through env_text, which would make a value with
  // broken UTF-8 look unset instead of invalid.
  std::string value = base::text::decode_utf8_lossy(raw);
  if (auto port = parse_port(value, /*allow_plus=*/false)) return PortPlan{PortPlan::Exact{*port}};
  PortPlanError err{value};
  detail::log_error("taluvo_core::control_plane_contract::ports", name + ": " + err.to_string());
  return std::unexpected(std::move(err));
}

std::expected<PortPlan, PortPlanError> mcp_port_plan_from_env() {
  static constexpr std::array<std::uint16_t, 3> kCandidates = {8080, 8081, 8082};
  return port_plan_from_env("TALUVO_MCP_PORT", kCandidates);
}

std::expected<PortPlan, PortPlanError> management_port_plan_from_env() {
  static constexpr std::array<std::uint16_t, 3> kCandidates = {3333, 3334, 3335};
  return port_plan_from_env("TALUVO_MANAGEMENT_PORT", kCandidates);
}

nlohmann::ordered_json build_taluvo_mcp_entry(std::uint16_t port, const fs::path& bridge_script,
                                              const fs::path& data_dir) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  env["TALUVO_MCP_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  env["TALUVO_DIR"] = detail::display(data_dir);
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["command"] = "node";
  entry["args"] = nlohmann::ordered_json::array({detail::display(bridge_script)});
  entry["env"] = std::move(env);
  return entry;
}

}  // namespace taluvo::core
