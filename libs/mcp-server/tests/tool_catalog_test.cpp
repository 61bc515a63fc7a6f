/*
 * Checks the catalog of diagnostic tools and the search over it, from the matching rules to the
 * text that search_tools returns. The first two tests call the catalog functions directly, while
 * the last goes through a server's call_tool with a bare request and placeholder paths.
 */
#include "taluvo/mcp_server/tool_catalog.hpp"

#include <gtest/gtest.h>

#include "taluvo/mcp_server/server.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace mcp = taluvo::mcp_server;
using taluvo::base::json::Value;

// Keeps the order in which the search returns its matches, so the cases check order too.
std::vector<std::string> found(std::optional<std::string_view> query) {
  std::vector<std::string> out;
  for (const auto& e : mcp::search_diagnostics(query)) out.emplace_back(e.name);
  return out;
}

TEST(ToolCatalog, SearchMatchesNamesAndUsageCaseInsensitively) {
  std::vector<std::string> all;
  for (const auto& e : mcp::tool_catalog()) all.emplace_back(e.name);
  struct Case {
    std::optional<std::string_view> query;
    std::vector<std::string> names;
  };
  // A missing, empty or blank query returns the whole catalog, and outer spaces are trimmed.
  // "Crash-Loop" occurs in no tool name, so that match comes from the usage text.
  const std::vector<Case> cases{
      {std::nullopt, all},
      {"", all},
      {"   ", all},
      {"SQL", {"query_runtime_traces_db", "query_observability"}},
      {" sql ", {"query_runtime_traces_db", "query_observability"}},
      {"google chat", {"get_google_chat_delivery_history", "get_google_chat_silo_overrides"}},
      {"google_chat", {"get_google_chat_delivery_history", "get_google_chat_silo_overrides"}},
      {"Crash-Loop", {"get_silo_restart_history"}},
      {"no such thing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.names) << c.query.value_or("(none)");
  // The list was read from the catalog itself, so the cases above would not notice a reordering;
  // these two checks fix its ends.
  EXPECT_EQ(all.front(), "get_recent_errors");
  EXPECT_EQ(all.back(), "get_compliance_status");
}

// Unlike the search, this test neither folds case nor trims, and search_tools does not count as a
// diagnostic.
TEST(ToolCatalog, DiagnosticNamesMatchExactly) {
  EXPECT_TRUE(mcp::is_diagnostic_tool("get_tool_failures"));
  for (const char* name : {"search_tools", "Get_Tool_Failures", " get_tool_failures", "list_silos"})
    EXPECT_FALSE(mcp::is_diagnostic_tool(name)) << name;
}

// A query without matches is a successful, empty answer rather than an error.
TEST(ToolCatalog, SearchToolAnswersOneLinePerMatch) {
  mcp::McpServer server("/nonexistent", "/nonexistent");
  struct Case {
    std::optional<Value> args;
    std::string text;
  };
  const std::vector<Case> cases{
      {Value{{"query", "compliance"}},
       "get_compliance_status: Summary of the host's compliance posture."},
      {Value{{"query", "sql"}},
       "query_runtime_traces_db: Run a read-only SQL SELECT against traces.db (sql).\n"
       "query_observability: Run a read-only SQL SELECT against observability.db (sql)."},
      {Value{{"query", "zzz"}}, ""},
  };
  for (const auto& c : cases) {
    taluvo::net::Request r;
    auto out = taluvo::testing::run([&] { return server.call_tool("search_tools", c.args, r); }());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, mcp::tool_ok(c.text));
  }
  taluvo::net::Request r;
  auto all = taluvo::testing::run(server.call_tool("search_tools", std::nullopt, r));
  ASSERT_TRUE(all);
  // Ten line breaks separate eleven entries, with none after the last.
  EXPECT_EQ(std::ranges::count(all->content.front().text, '\n'), 10);
  EXPECT_FALSE(all->content.front().text.ends_with("\n"));
}

}  // namespace
