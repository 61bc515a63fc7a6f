/*
 * Starts the silos endpoint on a real port, then lists and calls a tool over HTTP with the token
 * of a live grant and tries again after that grant has ended. The marker files must exist before
 * the grant is asked for, and the grant must come before the URL is read. One token helper posts
 * every request, so the only thing that changes between the accepted and the refused listing is
 * the state of the grant.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/net/http_client.hpp"
#include "taluvo/silo_lifecycle/silos_server/silos_server.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = taluvo::mcp_server;
namespace net = taluvo::net;
namespace ss = taluvo::silo_lifecycle::silos_server;
using taluvo::base::json::Value;

taluvo::base::Awaitable<mcp::ToolOutcome> echo(const mcp::McpServer&, mcp::NoParams,
                                               mcp::RequestContext&) {
  co_return mcp::tool_ok("delegated");
}

// The endpoint on a real loopback listener, driven over HTTP the way an agent reaches it.
TEST(SilosServerEndpoint, ServesGrantedTurnsOverLoopback) {
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir tmp{"silos-endpoint"};
  const fs::path data = tmp.path() / ".taluvo";
  fs::create_directories(data / "silo_metadata" / "alpha");
  std::ofstream(data / "silo_metadata" / "alpha" / "agent-runtime") << "openclaw";
  std::ofstream(data / "silo_metadata" / "alpha" / "may-delegate") << "true";

  ss::SilosServerRuntime runtime;
  mcp::ToolTable table;
  table.add<mcp::NoParams>("silo_delegate", "delegate", mcp::empty_object_schema(), echo);
  auto server = mcp::McpServer(tmp.path(), data).with_tool_table(std::move(table));
  // The listener is started by the first grant, so url() has an address to give only after this
  // succeeds.
  auto turn = taluvo::testing::run(rt, [&] { return runtime.grant(data, "alpha", server); });
  ASSERT_TRUE(turn);
  const std::string url = runtime.url();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  net::HttpClient client;
  auto post = [&](std::string token, std::string body) {
    net::HttpRequest request("POST", url);
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Authorization", "Bearer " + token}};
    request.body = std::move(body);
    // run() returns once the fetch is done, so the request may stay a local captured by reference.
    return taluvo::testing::run(rt, [&] { return client.fetch(request, 1 << 20); });
  };
  auto listed = post(turn->token(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->head.status, 200u);
  EXPECT_EQ(Value::parse(listed->body)["result"]["tools"][0]["name"], "silo_delegate");
  auto called = post(turn->token(), R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                                    R"("params":{"name":"silo_delegate","arguments":{}}})");
  ASSERT_TRUE(called);
  EXPECT_EQ(Value::parse(called->body)["result"]["content"][0]["text"], "delegated");

  // The token is copied first because the next line destroys the grant that holds it.
  const std::string old = turn->token();
  // Assigning an error replaces the grant inside the expected, which ends the turn; the error's
  // own text plays no part in the test.
  turn = std::unexpected(ss::PromptError::host_tools_unresolved("alpha", "ended"));
  auto refused = post(old, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head.status, 401u);
  EXPECT_TRUE(refused->body.empty());
}

}  // namespace
