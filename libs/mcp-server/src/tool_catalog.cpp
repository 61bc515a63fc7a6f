/*
 * Keeps the fixed tool-name lists for the different kinds of caller and the catalog of diagnostic
 * tools, and implements the search_tools tool on top of that catalog. The caller lists leave the
 * diagnostic tools out; callers discover them through search_tools, which filters the catalog with
 * search_diagnostics and returns one line per match. add_search_tools registers it in a ToolTable,
 * with the Record specialization describing its parameters.
 */
#include "taluvo/mcp_server/tool_catalog.hpp"

#include <algorithm>
#include <string>

#include "taluvo/base/text.hpp"
#include "taluvo/mcp_server/server.hpp"

namespace taluvo::mcp_server {
namespace {

// The usage text is searched as well as shown, so its words and parameter names act as keywords.
// The entry count is part of tool_catalog's return type, so adding a tool means changing both.
constexpr std::array<CatalogEntry, 11> kCatalog{{
    {"get_recent_errors",
     "Recent proxy 5xx and frontend errors within a time window (time_window_mins)."},
    {"get_inbound_app_proxy_traces",
     "Inbound HTTP traces through app-proxy, filterable by silo_name and status_min."},
    {"query_runtime_traces_db", "Run a read-only SQL SELECT against traces.db (sql)."},
    {"get_inference_history",
     "Recent inference events for one silo: tokens, latency, model (silo_name, last_n)."},
    {"get_tool_failures",
     "Failed tool calls for one silo within a time window (silo_name, time_window_mins)."},
    {"query_observability", "Run a read-only SQL SELECT against observability.db (sql)."},
    {"get_approval_history",
     "Operator approval decisions for one silo, most recent first (silo_name, limit)."},
    {"get_google_chat_delivery_history",
     "Google Chat delivery ledger rows for one space (binding_id, since_unix, until_unix, "
     "limit)."},
    {"get_google_chat_silo_overrides", "Current Google Chat /silo routing overrides."},
    {"get_silo_restart_history", "Restart and crash-loop history for one silo (silo_name, limit)."},
    {"get_compliance_status", "Summary of the host's compliance posture."},
}};

struct SearchToolsParams {
  std::optional<std::string> query;
};

// Matches are joined as "name: usage" lines with no trailing newline. When nothing matches, the
// answer is a successful one with empty text.
base::Awaitable<ToolOutcome> search_tools(const McpServer&, SearchToolsParams params,
                                          RequestContext&) {
  std::string text;
  for (const auto& entry : search_diagnostics(params.query)) {
    if (!text.empty()) text += '\n';
    text.append(entry.name).append(": ").append(entry.usage);
  }
  co_return tool_ok(std::move(text));
}

}  // namespace
}  // namespace taluvo::mcp_server

// A specialization has to be declared in a namespace enclosing its template, so mcp_server is
// closed here and reopened below. It must also come before add_search_tools, which uses the
// parameter type.
template <>
struct taluvo::base::json::Record<taluvo::mcp_server::SearchToolsParams> {
  using P = taluvo::mcp_server::SearchToolsParams;
  static constexpr std::string_view expecting = "struct SearchToolsParams";
  static constexpr auto fields = std::tuple{field("query", &P::query)};
};

namespace taluvo::mcp_server {

const std::array<CatalogEntry, 11>& tool_catalog() {
  return kCatalog;
}

namespace {

// search_tools is in all three lists, because it is the way to the diagnostic tools, which are in
// none of them.
constexpr std::array<std::string_view, 13> kAgentList{
    "silo_create",     "silo_start",         "silo_stop",
    "silo_delete",     "list_silos",         "get_silo_capabilities",
    "silo_delegate",   "silo_delegate_load", "terminal_handoff",
    "terminal_assign", "terminal_send",      "terminal_children",
    "search_tools"};
// The agent list without the four terminal_ tools: 13 - 4 = 9.
constexpr std::array<std::string_view, 9> kOutsideList{
    "silo_create",           "silo_start",    "silo_stop",          "silo_delete", "list_silos",
    "get_silo_capabilities", "silo_delegate", "silo_delegate_load", "search_tools"};
// The agent list plus set_silo_config, repair_machine_goose_runtime and silo_prompt: 13 + 3 = 16.
constexpr std::array<std::string_view, 16> kSystemList{
    "silo_create",       "silo_start",
    "silo_stop",         "silo_delete",
    "set_silo_config",   "repair_machine_goose_runtime",
    "list_silos",        "get_silo_capabilities",
    "silo_delegate",     "silo_delegate_load",
    "silo_prompt",       "terminal_handoff",
    "terminal_assign",   "terminal_send",
    "terminal_children", "search_tools"};

// Computed at compile time from kCatalog, so names and catalog cannot drift apart. It is a stored
// array because diagnostic_tool_names returns a span, which needs storage that outlives the call.
constexpr auto kDiagnosticNames = [] {
  std::array<std::string_view, kCatalog.size()> names{};
  for (std::size_t i = 0; i < kCatalog.size(); ++i) names[i] = kCatalog[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> diagnostic_tool_names() {
  return kDiagnosticNames;
}
std::span<const std::string_view> agent_tool_names() {
  return kAgentList;
}
std::span<const std::string_view> outside_tool_names() {
  return kOutsideList;
}
std::span<const std::string_view> system_tool_names() {
  return kSystemList;
}

// An exact, case-sensitive comparison, unlike the search below.
bool is_diagnostic_tool(std::string_view name) {
  return std::ranges::any_of(kCatalog, [&](const CatalogEntry& e) { return e.name == name; });
}

// Returns copies in catalog order. No query, or one that is blank after trimming, returns the
// whole catalog.
std::vector<CatalogEntry> search_diagnostics(std::optional<std::string_view> query) {
  const std::string needle = base::text::to_lower(base::text::trim_unicode(query.value_or("")));
  std::vector<CatalogEntry> out;
  for (const auto& entry : kCatalog) {
    // The query is one substring, not a list of words: "SQL" matches the usage of the two query
    // tools, while "silo errors" matches nothing.
    if (needle.empty() || base::text::to_lower(entry.name).find(needle) != std::string::npos ||
        base::text::to_lower(entry.usage).find(needle) != std::string::npos)
      out.push_back(entry);
  }
  return out;
}

// The property name in this schema must stay equal to the field name in the Record specialization,
// since one tells clients what to send and the other what is read.
void add_search_tools(ToolTable& table) {
  table.add<SearchToolsParams>(
      "search_tools",
      "Search read-only diagnostic tools by keyword and return their names and one-line usage; "
      "then call any returned tool directly by name.",
      object_schema(base::json::Value{
          {"query",
           {{"type", "string"},
            {"description",
             "Optional case-insensitive filter matching a diagnostic tool's name or usage"}}}}),
      search_tools);
}

}  // namespace taluvo::mcp_server
