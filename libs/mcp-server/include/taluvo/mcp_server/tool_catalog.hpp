#pragma once

// The read-only diagnostic tools: kept out of tool listings, found with `search_tools`.

#include <array>
#include <optional>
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

// Registers `search_tools`.
void add_search_tools(ToolTable& table);

}  // namespace taluvo::mcp_server
