// The finance service between two implementations nobody here wrote: finance backends on the MCP
// SDK's stdio server, and an agent on the SDK's streamable HTTP client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace ap = taluvo::app_proxy;
namespace proc = taluvo::base::process;
using Json = nlohmann::json;

// Ends in a slash because script names are appended directly.
const std::string kDir = taluvo::testing::source_dir() + "/tests/fakes/finance-mcp/";
const std::string kNode = "/usr/bin/node";

// Looks just for the package's folder; a broken install shows up later as a failing script.
bool sdk_missing() {
  return !std::filesystem::exists(taluvo::testing::source_dir() +
                                  "/tests/interop/node_modules/@modelcontextprotocol/sdk");
}

// Runs the real SDK on both sides of the service: it starts two SDK backends, then an SDK agent as
// a separate process, and judges the JSON the agent prints.
TEST(FinanceInterop, SdkAgentSeesOnlyGrantedToolsOfAnSdkBackend) {
  if (sdk_missing()) {
    // On CI a missing package is a failure, so the test cannot vanish unnoticed there; elsewhere
    // it is skipped.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "npm package @modelcontextprotocol/sdk is not installed";
    GTEST_SKIP() << "npm package @modelcontextprotocol/sdk is not installed (scripts/setup)";
  }
  // Default timings here, unlike the shortened watchdog of the integration tests.
  ap::FinanceRegistry reg;
  ap::FinanceConfig cfg{
      ap::BackendConfig{kNode, {kDir + "sdk_backend.mjs", "list-invoices,create-invoice"}},
      ap::BackendConfig{kNode, {kDir + "sdk_backend.mjs", "get_balances,send_money"}}};
  taluvo::testing::StartedRuntime rt;
  auto ensure = reg.ensure("s", "f", cfg, [] { return true; });
  auto eps = taluvo::testing::run(rt, std::move(ensure));
  ASSERT_TRUE(eps) << eps.error().to_string();

  proc::SpawnOptions agent;
  agent.program = kNode;
  // The last argument names a tool the backend offers but the service withholds; the agent's
  // attempt to call it comes back as "hidden".
  agent.args = {kDir + "sdk_agent.mjs", (*eps)[0].url, (*eps)[0].token, "create-invoice"};
  agent.stdout_mode = proc::Stdio::Pipe;
  agent.stderr_mode = proc::Stdio::Pipe;
  proc::RunOptions bound;
  // Keeps a hung agent from blocking the test run for good.
  bound.timeout = std::chrono::seconds(60);
  auto run = proc::run_async(agent, bound);
  auto out = taluvo::testing::run(rt, std::move(run));
  // First that the process ran at all, then that it exited with success; its stderr is shown if it
  // did not.
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
  auto result = Json::parse(out->stdout_data);
  EXPECT_EQ(result["tools"], Json::array({"list-invoices"}));
  EXPECT_EQ(result["first"], "sdk list-invoices");
  // The agent prints the error code before the message, so the code is checked as a prefix and the
  // text by search.
  EXPECT_TRUE(result["hidden"].get<std::string>().starts_with("-32602 "));
  EXPECT_NE(result["hidden"].get<std::string>().find("tool is not granted"), std::string::npos);

  auto stop = reg.shutdown_all();
  taluvo::testing::run(rt, std::move(stop));
}

}  // namespace
