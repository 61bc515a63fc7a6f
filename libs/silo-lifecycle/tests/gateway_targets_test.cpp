/*
 * Builds workspaces with silos, MCP servers, LLM endpoints and fake stored secrets, and checks the
 * gateway settings made from them. The resolve functions first collect targets and put environment
 * variable names in place of secret values; the render functions then write the targets and the
 * admitted keys as JSON. Secret values travel apart from that JSON, in a map keyed by variable
 * name, so the rendered text only refers to them as ${NAME}.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "gateway_fixtures.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/llm_targets.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_targets.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/testing/temp_dir.hpp"

using namespace gateway_fixtures;
using taluvo::core::CallerOrigin;
using Value = taluvo::base::json::Value;

TEST(GatewayMcpTargets, SecretsBecomeGatewayVariablesAndBadServersAreSkipped) {
  Workspace ws;
  ws.silo("alpha", {stdio("files", {"API_TOKEN", "HOME"}, {{"PATH", "/opt/bin"}}),
                    remote_sse("events"), stdio("broken", {"API_TOKEN"})});
  ws.silo("beta", {stdio("only")});
  FakeSecrets secrets;
  secrets.put(silo_ref("alpha", "files", "API_TOKEN"), "s3cret");
  secrets.put(silo_ref("alpha", "files", "HOME"), "/home/x");
  // The quote character in this value is what rules the server out; files has an API_TOKEN too and
  // is kept.
  secrets.put(silo_ref("alpha", "broken", "API_TOKEN"), "bad\"quote");
  secrets.failing.insert("beta");
  // The names arrive unsorted with alpha given twice, and the result holds alpha then beta, once
  // each.
  auto state = gw::resolve_gateway_mcp_state(ws.data, secrets, {"beta", "alpha", "alpha"});

  ASSERT_EQ(state.silos.size(), 2u);
  EXPECT_EQ(state.silos[0].silo, "alpha");
  ASSERT_EQ(state.silos[0].targets.size(), 2u);  // "broken" skipped
  const auto& files = std::get<gw::StdioMcpTarget>(state.silos[0].targets[0]);
  const auto var = sec::gateway_secret_env_var(silo_ref("alpha", "files", "API_TOKEN"));
  EXPECT_EQ(files.secret_env.at("API_TOKEN"), var);
  EXPECT_EQ(state.secrets.at(var), "s3cret");
  // The SSE server's secret is not stored: it is called without authentication.
  const auto& events = std::get<gw::RemoteMcpTarget>(state.silos[0].targets[1]);
  EXPECT_TRUE(events.sse);
  EXPECT_FALSE(events.auth.has_value());
  // The two entries are the API_TOKEN and HOME of files; the rejected value of broken must not
  // reach the map.
  EXPECT_EQ(state.secrets.size(), 2u);
  EXPECT_EQ(state.secrets_hash, gw::secret_map_hash(state.secrets));
  // beta's store fails, but its server needs no secret, so it is never asked.
  EXPECT_EQ(state.silos[1].silo, "beta");

  auto rendered = gw::render_mcp_target(files);
  const auto& env = rendered["stdio"]["env"];
  EXPECT_EQ(env["PATH"], "/opt/bin");
  // PATH is rendered as written, while a secret becomes a reference to its gateway variable, so
  // /home/x does not appear here.
  EXPECT_EQ(env["HOME"],
            "${" + sec::gateway_secret_env_var(silo_ref("alpha", "files", "HOME")) + "}");
  auto sse = gw::render_mcp_target(events);
  EXPECT_EQ(sse["sse"]["host"], "https://tools.example/sse");
  EXPECT_FALSE(sse.contains("policies"));
}

// A failing store costs gamma the server that needs a secret, while plain, which needs none, is
// kept. The name nobody has no silo in the workspace and yields no entry, hence one silo from two
// names.
TEST(GatewayMcpTargets, StoreErrorSkipsOnlyThatSilosSecretServers) {
  Workspace ws;
  ws.silo("gamma", {stdio("needs", {"API_TOKEN"}), stdio("plain")});
  FakeSecrets secrets;
  secrets.failing.insert("gamma");
  auto state = gw::resolve_gateway_mcp_state(ws.data, secrets, {"gamma", "nobody"});
  ASSERT_EQ(state.silos.size(), 1u);
  ASSERT_EQ(state.silos[0].targets.size(), 1u);
  EXPECT_EQ(std::get<gw::StdioMcpTarget>(state.silos[0].targets[0]).name, "plain");
}

TEST(GatewayMcpTargets, RouteListsOnlyAdmittedKeysOfItsSiloAndOrigin) {
  gw::GatewayRenderInput in;
  // Only the first key fits the route of my silo: b differs by origin, c by silo, d by its last
  // flag, and e belongs to system.
  in.keys = {{"sha256:a", "agent", "my silo", CallerOrigin::Silo, true, true},
             {"sha256:b", "agent", "my silo", CallerOrigin::Terminal, true, true},
             {"sha256:c", "agent", "other", CallerOrigin::Silo, true, true},
             {"sha256:d", "agent", "my silo", CallerOrigin::Silo, true, false},
             {"sha256:e", "sys", "system", CallerOrigin::System, true, true}};
  gw::RemoteMcpTarget remote{"calendar", "https://x/mcp", false,
                             gw::RemoteMcpAuth{"X-Key", std::nullopt, "TALUVO_MCP_SECRET_1"}};
  auto route = gw::render_silo_mcp_route({"my silo", {remote}}, in);
  // The silo name is percent-encoded in the path and in the rule below, while the keys are matched
  // by the raw name with its space.
  EXPECT_EQ(route["matches"][0]["path"]["exact"], "/silo-mcp/my%20silo");
  ASSERT_EQ(route["policies"]["apiKey"]["keys"].size(), 1u);
  EXPECT_EQ(route["policies"]["apiKey"]["keys"][0]["keyHash"], "sha256:a");
  EXPECT_EQ(route["policies"]["authorization"]["rules"][0],
            R"(apiKey.origin == "silo" && apiKey.silo == "my%20silo")");
  const auto& target = route["backends"][0]["mcp"]["targets"][0];
  EXPECT_EQ(target["policies"]["backendAuth"]["key"]["value"], "${TALUVO_MCP_SECRET_1}");
  EXPECT_FALSE(target["policies"]["backendAuth"]["key"]["location"]["header"].contains("prefix"));
  EXPECT_EQ(route["backends"][0]["mcp"]["prefixMode"], "always");

  // The same target under the name system switches the required origin from silo to system, so key
  // e is admitted in place of a.
  auto system = gw::render_silo_mcp_route({"system", {remote}}, in);
  EXPECT_EQ(system["policies"]["authorization"]["rules"][0],
            R"(apiKey.origin == "system" && apiKey.silo == "system")");
  ASSERT_EQ(system["policies"]["apiKey"]["keys"].size(), 1u);
  EXPECT_EQ(system["policies"]["apiKey"]["keys"][0]["keyHash"], "sha256:e");
}

TEST(GatewayMcpTargets, AuthorizationRules) {
  auto rules = gw::mcp_authorization_rules();
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(
      rules[1],
      R"(apiKey.origin == "outside" && mcp.tool.name in ["silo_create","silo_start","silo_stop","silo_delete","list_silos","get_silo_capabilities","silo_delegate","silo_delegate_load","search_tools"])");
  // Rules 0 and 2 must agree from their first && onward, so only the part before it may differ. If
  // the separator were missing, substr would throw and the test would fail.
  EXPECT_EQ(rules[0].substr(rules[0].find(" && ")), rules[2].substr(rules[2].find(" && ")));
  EXPECT_NE(rules[3].find("\"set_silo_config\",\"repair_machine_goose_runtime\""),
            std::string::npos);
  EXPECT_TRUE(rules[4].starts_with(
      R"(apiKey.origin in ["silo","outside","terminal","system"] && mcp.methodName == "tools/call" && mcp.tool.name in ["get_recent_errors",)"))
      << rules[4];
  EXPECT_EQ(rules[5], R"(apiKey.origin == "operator_retired")");
}

// Four silos cover four outcomes: alpha has an endpoint without a stored key, my silo has one with
// a key, delta has one but its store fails, and beta has none.
TEST(GatewayLlmTargets, EndpointsBecomeModelsAndRefusedSilosAreExcludedFromTheFallback) {
  Workspace ws;
  ws.silo("alpha");
  ws.silo("beta");
  ws.silo("my silo");
  ws.silo("delta");
  ws.endpoint("alpha", "http://127.0.0.1:9000/v1");
  ws.endpoint("my silo", "http://127.0.0.1:9001/v1");
  ws.endpoint("delta", "http://127.0.0.1:9002/v1");
  FakeSecrets secrets;
  secrets.put(le::llm_endpoint_secret_ref("my silo"), "sk-live");
  secrets.failing.insert("delta");
  auto state =
      gw::resolve_gateway_llm_state(ws.data, secrets, taluvo::silo_lifecycle::known_silos(ws.data));
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->targets.size(), 2u);
  EXPECT_EQ(state->targets[0].silo, "alpha");
  EXPECT_FALSE(state->targets[0].api_key_env.has_value());
  EXPECT_EQ(state->targets[1].api_key_env,
            sec::gateway_secret_env_var(le::llm_endpoint_secret_ref("my silo")));
  // delta has no target yet counts as handled, so it is refused instead of falling through to the
  // default model. beta is absent because it has no endpoint, and may still use the default.
  EXPECT_EQ(state->handled_silos, (std::vector<std::string>{"alpha", "delta", "my%20silo"}));
  EXPECT_EQ(state->secrets.size(), 1u);

  gw::GatewayRenderInput in;
  in.llm_targets = state->targets;
  in.llm_handled_silos = state->handled_silos;
  // Only s remains: t has the terminal origin and u has its first flag off.
  in.keys = {{"sha256:s", "a", "alpha", CallerOrigin::Silo, true, true},
             {"sha256:t", "a", "alpha", CallerOrigin::Terminal, true, true},
             {"sha256:u", "a", "beta", CallerOrigin::Silo, false, true}};
  auto llm = gw::render_llm_gateway_section(in);
  ASSERT_EQ(llm["policies"]["apiKey"]["keys"].size(), 1u);
  EXPECT_EQ(llm["policies"]["apiKey"]["keys"][0]["keyHash"], "sha256:s");
  // Two resolved targets plus the fallback, which comes last, give three models.
  ASSERT_EQ(llm["models"].size(), 3u);
  EXPECT_EQ(llm["models"][0]["id"], "silo-" + gw::silo_model_suffix("alpha"));
  EXPECT_FALSE(llm["models"][0]["params"].contains("apiKey"));
  EXPECT_EQ(llm["models"][1]["params"]["apiKey"], "${" + *state->targets[1].api_key_env + "}");
  EXPECT_EQ(
      llm["models"][1]["authorization"]["rules"][0],
      R"((apiKey.origin == "silo" || apiKey.origin == "system") && apiKey.silo == "my%20silo")");
  EXPECT_EQ(llm["models"][2]["id"], "default-omlx");
  EXPECT_EQ(
      llm["models"][2]["authorization"]["rules"][0],
      R"((apiKey.origin == "silo" || apiKey.origin == "system") && !(apiKey.silo in ["alpha","delta","my%20silo"]))");
}

// With nothing handled, the fallback rule has no silo condition; a * among the handled names turns
// the whole rule into false, which admits nobody.
TEST(GatewayLlmTargets, FallbackRules) {
  struct Case {
    std::vector<std::string> handled;
    std::string rule;
  };
  const Case cases[] = {
      {{}, R"((apiKey.origin == "silo" || apiKey.origin == "system"))"},
      {{"a", "*"}, "false"},
  };
  for (const auto& c : cases) {
    gw::GatewayRenderInput in;
    in.llm_handled_silos = c.handled;
    auto llm = gw::render_llm_gateway_section(in);
    ASSERT_EQ(llm["models"].size(), 1u);
    EXPECT_EQ(llm["models"][0]["authorization"]["rules"][0], c.rule);
    EXPECT_EQ(llm["models"][0]["params"]["baseUrl"], "http://127.0.0.1:8000/v1");
  }
  EXPECT_EQ(gw::silo_model_suffix("alpha").size(), 12u);
}
