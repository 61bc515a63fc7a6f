/*
 * Drives the tools through the server's own table instead of calling their functions directly. A
 * test builds a server from the fixture's workspace, data directory and fake lifecycle, fills a
 * request's extensions to say who is calling, then lists or calls tools by name. The fake
 * lifecycle is shared with the server, so a test can afterwards read from it what reached the tool
 * bodies.
 */
#include <gtest/gtest.h>

#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/server.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

// The tool modules as the server's table serves them: listing, decoding and the caller taken
// from the request.
class Registration : public ToolsFixture {
 protected:
  McpServer server() {
    McpServer s(workspace, data);
    return std::move(s).with_silo_lifecycle_ops(ops);
  }
  ToolOutcome call_tool(const McpServer& s, std::string name, std::string args,
                        net::Request& request) {
    auto parsed = base::json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return taluvo::testing::run(rt, [&] { return s.call_tool(name, *parsed, request); });
  }
  static std::vector<std::string> names(const std::vector<const ToolRecord*>& records) {
    std::vector<std::string> out;
    for (const auto* r : records) out.push_back(r->name);
    return out;
  }
};

TEST_F(Registration, ListingsByCaller) {
  const McpServer s = server();
  // With no caller in its extensions, a request gets the operator tools too, such as
  // set_silo_config.
  net::Request op;
  EXPECT_EQ(names(s.list_tools(op)),
            (std::vector<std::string>{
                "get_silo_capabilities", "list_silos", "repair_machine_goose_runtime",
                "search_tools", "set_silo_config", "silo_create", "silo_delegate",
                "silo_delegate_load", "silo_delete", "silo_prompt", "silo_start", "silo_stop",
                "terminal_assign", "terminal_children", "terminal_handoff", "terminal_send"}));
  // An outside caller loses seven of the sixteen names: the four terminal tools, silo_prompt,
  // set_silo_config and the Goose repair.
  net::Request outside;
  outside.extensions.insert(core::McpCaller::stamped("a", "b", core::CallerOrigin::Outside));
  EXPECT_EQ(names(s.list_tools(outside)),
            (std::vector<std::string>{"get_silo_capabilities", "list_silos", "search_tools",
                                      "silo_create", "silo_delegate", "silo_delegate_load",
                                      "silo_delete", "silo_start", "silo_stop"}));
  // These names are in neither listing above, yet the router still finds them.
  for (const char* diagnostic : {"get_recent_errors", "query_observability",
                                 "get_google_chat_silo_overrides", "get_silo_restart_history"})
    EXPECT_TRUE(s.tool_router().find(diagnostic)) << diagnostic;
}

TEST_F(Registration, CallsReachTheToolBodies) {
  folder("alpha");
  const McpServer s = server();
  net::Request request;
  auto stopped = call_tool(s, "silo_stop", R"({"silo_name":"ALPHA"})", request);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->is_error);
  ASSERT_EQ(stopped->content.size(), 1u);
  EXPECT_EQ(stopped->content[0].text, "Silo 'alpha' stopped");

  // A wrong argument type comes back as a tool answer with is_error set, not as a protocol error.
  // The record checked below still holds just the first stop.
  auto bad = call_tool(s, "silo_stop", R"({"silo_name":5})", request);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->is_error);
  EXPECT_TRUE(bad->content[0].text.starts_with("failed to deserialize parameters: "))
      << bad->content[0].text;
  EXPECT_EQ(ops->recorded(), (std::vector<std::string>{"stop alpha", "stop done"}));
}

TEST_F(Registration, TheTerminalAttributionScopesDelegation) {
  folder("system");
  write_file(data / "silo_metadata" / "system" / "agent-runtime", "goose");
  ops->prompt_answer =
      core::SiloPromptOutcome{"hi", "s", core::SiloPromptTerminal{core::TurnConcluded{"end_turn"}}};
  const McpServer s = server();
  net::Request request;
  // The attribution becomes the delegation's caller with a prefix: "t-7" arrives as
  // "terminal:t-7".
  request.extensions.insert(TerminalAttribution{"t-7"});
  auto answer = call_tool(s, "silo_delegate", R"({"target_silo":"system","prompt":"go"})", request);
  ASSERT_TRUE(answer && !answer->is_error);
  ASSERT_EQ(ops->prompts.size(), 1u);
  EXPECT_EQ(ops->prompts[0].caller, "terminal:t-7");

  const McpServer delegation = server().delegation_only();
  net::Request other;
  // A tool outside the delegation set fails the call itself with the JSON-RPC invalid-params code,
  // so there is no answer to inspect.
  auto refused = call_tool(delegation, "silo_start", R"({"silo_name":"system"})", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
