// The published MCP client drives the direct-mode endpoint over a real socket.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/mcp_server/mcp_http.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/command.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace mcp = taluvo::mcp_server;
using taluvo::base::json::Value;

using taluvo::testing::interop_root;
using taluvo::testing::run_command;

// Needs node, curl and the installed npm package.
TEST(McpHttpInterop, PublishedClientListsAndCallsToolsOnTheDirectEndpoint) {
  TALUVO_REQUIRE(std::filesystem::exists(interop_root() +
                                         "/node_modules/@modelcontextprotocol/sdk/package.json"),
                 "npm package @modelcontextprotocol/sdk (scripts/setup)");
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir dir{"mcp-interop"};
  // The tenant is set to direct mode, as callers without a mode of their own follow this setting
  // and the direct endpoint admits only direct callers.
  ASSERT_TRUE(
      taluvo::core::gateway_setting::storage::write_tenant_gateway_setting(dir.path(), false));
  // Port 0 lets the system pick a free port. It has to be read before the listener is moved into
  // the server.
  auto listener = taluvo::net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  taluvo::base::CancellationToken stop;
  mcp::McpServer server(dir.path(), dir.path());
  auto served = mcp::serve_direct_mode(std::move(server), std::move(*listener), stop,
                                       "operator-token-xyz", dir.path());
  // The server runs detached on the runtime's threads while this thread blocks in run_command.
  // Nothing waits for its result, so the test ends it through the stop token and then polls.
  boost::asio::co_spawn(rt.context(), std::move(served), boost::asio::detached);

  const std::string script =
      taluvo::testing::source_dir() + "/libs/mcp-server/tests/interop/mcp_client.mjs";
  // The client script gets the package root, the endpoint and the token, and prints one JSON
  // object. That output is checked only after the server has stopped.
  auto out = run_command("node " + script + " " + interop_root() +
                         " http://127.0.0.1:" + std::to_string(port) + "/mcp operator-token-xyz");
  // Without a key the endpoint refuses before the transport.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(
      run_command("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X POST " + base + "/mcp"),
      "401");
  stop.cancel();
  // curl prints 000 as the status when it got no HTTP response, which shows that the port no
  // longer answers. Polling is needed because the server notices the cancel in its own time.
  EXPECT_TRUE(taluvo::testing::eventually([&] {
    return run_command("curl -s --max-time 2 -o /dev/null -w '%{http_code}' " + base + "/health") ==
           "000";
  }));

  // Parsing without exceptions gives a discarded value for bad output, so the assertion can show
  // what the script printed.
  auto v = Value::parse(out, nullptr, false);
  ASSERT_FALSE(v.is_discarded()) << out;
  ASSERT_FALSE(v.contains("failure")) << v["failure"];
  EXPECT_EQ(v["instructions"],
            "Taluvo OS hypervisor \xE2\x80\x94 file access, transcripts, containers, telemetry.");
  EXPECT_TRUE(v["capabilities"].contains("tools"));
  EXPECT_FALSE(v["capabilities"].contains("prompts"));
  // The operator token is an outside caller: no diagnostics and no terminal tools.
  ASSERT_TRUE(v["tools"].is_array());
  for (const auto& name : v["tools"]) {
    const auto text = name.get<std::string>();
    EXPECT_FALSE(text.starts_with("terminal_") || text.starts_with("get_recent")) << text;
  }
  // Proves that the list is not just empty, which the loop above would accept.
  EXPECT_NE(std::ranges::find(v["tools"], Value("search_tools")), v["tools"].end());
  EXPECT_EQ(v["search"]["isError"], false);
  EXPECT_EQ(v["search"]["text"],
            "query_runtime_traces_db: Run a read-only SQL SELECT against traces.db (sql).\n"
            "query_observability: Run a read-only SQL SELECT against observability.db (sql).");
  // Bad parameters come back as a normal result with isError set, which the agent can read. An
  // unknown tool is a protocol error with a code instead.
  EXPECT_EQ(v["bad"]["isError"], true);
  EXPECT_TRUE(v["bad"]["text"].get<std::string>().starts_with("failed to deserialize parameters: "))
      << v["bad"];
  EXPECT_EQ(v["unknown"]["code"], -32602) << v["unknown"];
}

// Both endpoints, as the published client sees them: every content item of an answer arrives,
// and text that is not UTF-8 arrives decoded lossily instead of failing the call.
TEST(McpHttpInterop, PublishedClientGetsWholeToolAnswersOnBothEndpoints) {
  TALUVO_REQUIRE(std::filesystem::exists(interop_root() +
                                         "/node_modules/@modelcontextprotocol/sdk/package.json"),
                 "npm package @modelcontextprotocol/sdk (scripts/setup)");
  taluvo::testing::StartedRuntime rt{2};
  // Builds a new table on each call, as each pass of the loop moves one into its server.
  auto tools = [] {
    mcp::ToolTable table;
    table.add<mcp::NoParams>(
        "two", "two items", mcp::empty_object_schema(),
        [](const mcp::McpServer&, mcp::NoParams,
           mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
          co_return mcp::CallToolResult{{{"Silo 'alpha' created."}, {"second item"}}, false};
        });
    table.add<mcp::NoParams>("raw", "bytes", mcp::empty_object_schema(),
                             [](const mcp::McpServer&, mcp::NoParams,
                                mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
                               // The lone byte E9 is not valid UTF-8, so this answer cannot be put
                               // into JSON as it is.
                               co_return mcp::tool_ok("caf\xE9");
                             });
    return table;
  };
  const auto gateway_secret = mcp::GatewaySecret::generate();
  // The same tools and script run against both endpoints. Only the tenant setting, the serve
  // function and the headers differ.
  for (bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "gateway mode" : "direct mode");
    taluvo::testing::TempDir dir{"mcp-interop-answers"};
    ASSERT_TRUE(
        taluvo::core::gateway_setting::storage::write_tenant_gateway_setting(dir.path(), gateway));
    auto listener = taluvo::net::Listener::bind_loopback(rt.executor(), 0);
    ASSERT_TRUE(listener);
    const auto port = listener->port();
    taluvo::base::CancellationToken stop;
    auto server = mcp::McpServer(dir.path(), dir.path()).with_tool_table(tools());
    Value headers = Value::object();
    if (gateway) {
      // What the agent gateway adds to a call it forwards.
      headers["X-Taluvo-Gateway-Secret"] = gateway_secret.text();
      // On the gateway endpoint the secret shows that the call came through the gateway, and the
      // stamp says for whom. The direct endpoint takes a bearer key instead.
      headers["X-Taluvo-Caller"] = "host|host|operator";
      // Wraps the call to drop its result. The arguments are taken by value, so they live in the
      // coroutine's own frame after this block has ended.
      auto served = [](mcp::McpServer s, taluvo::net::Listener l, taluvo::base::CancellationToken t,
                       mcp::GatewaySecret g,
                       std::filesystem::path d) -> taluvo::base::Awaitable<void> {
        (void)co_await mcp::serve_gateway_mode(std::move(s), std::move(l), std::move(t),
                                               std::move(g), std::move(d));
      };
      boost::asio::co_spawn(
          rt.context(),
          served(std::move(server), std::move(*listener), stop, gateway_secret, dir.path()),
          boost::asio::detached);
    } else {
      headers["Authorization"] = "Bearer operator-token-xyz";
      boost::asio::co_spawn(rt.context(),
                            mcp::serve_direct_mode(std::move(server), std::move(*listener), stop,
                                                   "operator-token-xyz", dir.path()),
                            boost::asio::detached);
    }
    const std::string script =
        taluvo::testing::source_dir() + "/libs/mcp-server/tests/interop/mcp_tool_answers.mjs";
    // The headers travel as one JSON argument in single quotes, so no header value here may hold a
    // single quote.
    auto out = run_command("node " + script + " " + interop_root() + " http://127.0.0.1:" +
                           std::to_string(port) + "/mcp '" + headers.dump() + "'");
    stop.cancel();
    auto v = Value::parse(out, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << out;
    ASSERT_FALSE(v.contains("failure")) << v["failure"];
    // Compares parsed JSON, so the order of fields does not matter but the number and order of
    // items do.
    EXPECT_EQ(v["two"]["content"],
              Value::parse(R"([{"type":"text","text":"Silo 'alpha' created."},)"
                           R"({"type":"text","text":"second item"}])"));
    EXPECT_EQ(v["raw"]["isError"], false);
    // The bad byte arrives as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(v["raw"]["content"][0]["text"], "caf\xEF\xBF\xBD");
    // Let the server see its stop before the folder goes.
    EXPECT_TRUE(taluvo::testing::eventually([&] {
      return run_command("curl -s --max-time 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                         std::to_string(port) + "/health") == "000";
    }));
  }
}

}  // namespace
