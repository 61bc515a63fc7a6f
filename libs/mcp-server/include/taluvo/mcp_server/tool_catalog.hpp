#pragma once

// The read-only diagnostic tools: kept out of tool listings, found with `search_tools`.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace taluvo::mcp_server {

class ToolTable;

struct CatalogEntry {
  std::string_view name;
  std::string_view usage;
};

const std::array<CatalogEntry, 11>& tool_catalog();
// Exactly one of the catalogue's names, byte for byte.
bool is_diagnostic_tool(std::string_view name);
// Entries whose lower-cased name or usage contains the trimmed, lower-cased query, in
// catalogue order; an empty or missing query matches all.
std::vector<CatalogEntry> search_diagnostics(std::optional<std::string_view> query);

// The diagnostic tools' names, in catalogue order.
std::span<const std::string_view> diagnostic_tool_names();

// Which host tools a caller sees listed, by kind: silo and terminal agents (and the silo caller
// of a turn), outside sessions, the system agent. The gateway's route policy admits the same.
std::span<const std::string_view> agent_tool_names();
std::span<const std::string_view> outside_tool_names();
std::span<const std::string_view> system_tool_names();

// Registers `search_tools`.
void add_search_tools(ToolTable& table);

}  // namespace taluvo::mcp_server
