// Model endpoint and gateway setting routes over a lifecycle fake that answers a programmed
// error text.

#include <gtest/gtest.h>

#include "../src/routes.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

class SettingsOps : public RefusingOps {
 public:
  std::optional<std::string> fail;
  std::vector<std::string> calls;
  std::optional<llm_endpoint::FolderLlmEndpointUpsertRequest> saved;

  template <class T>
  Result<T> reply(std::string call, T value) {
    calls.push_back(std::move(call));
    if (fail) return std::unexpected(*fail);
    return value;
  }
  static gateway_setting::GatewaySettingView view(std::optional<bool> v) {
    return {v, v.value_or(true), gateway_setting::GatewaySettingSource::Default};
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> get_silo_llm_endpoint(
      const SiloId& s) override {
    co_return reply("get " + s.as_str(), llm_endpoint::default_llm_endpoint_view());
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> save_silo_llm_endpoint(
      const SiloId& s, llm_endpoint::FolderLlmEndpointUpsertRequest r) override {
    saved = r;
    co_return reply("save " + s.as_str(),
                    llm_endpoint::default_llm_endpoint_view(r.api_key.has_value()));
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> delete_silo_llm_endpoint(
      const SiloId& s) override {
    co_return reply("delete " + s.as_str(), llm_endpoint::default_llm_endpoint_view());
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> get_tenant_gateway_setting()
      override {
    co_return reply("tenant get", view(std::nullopt));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_tenant_gateway_setting(
      std::optional<bool> e) override {
    co_return reply("tenant set " + std::string(e ? (*e ? "true" : "false") : "null"), view(e));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> get_silo_gateway_setting(
      const SiloId& s) override {
    co_return reply("silo get " + s.as_str(), view(std::nullopt));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_silo_gateway_setting(
      const SiloId& s, std::optional<bool> e) override {
    co_return reply("silo set " + s.as_str(), view(e));
  }
  base::Awaitable<Result<sandbox_settings::SandboxView>> sandbox_settings(
      const SiloId& s) override {
    co_return reply("sandbox get " + s.as_str(), sandbox_settings::SandboxView{});
  }
  base::Awaitable<Result<sandbox_settings::SandboxView>> save_sandbox_settings(
      const SiloId& s, sandbox_settings::SandboxUpdate u) override {
    co_return reply("sandbox save " + s.as_str() + " " + u.expected_revision,
                    sandbox_settings::SandboxView{});
  }
  base::Awaitable<Result<agent_settings::SettingsView>> agent_settings(const SiloId& s) override {
    co_return reply("agent get " + s.as_str(), agent_settings::SettingsView{});
  }
  base::Awaitable<Result<agent_settings::SettingsView>> save_agent_settings(
      const SiloId& s, agent_settings::SettingsUpdate) override {
    co_return reply("agent save " + s.as_str(), agent_settings::SettingsView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> list_silo_mcp_servers(
      const SiloId& s) override {
    co_return reply("mcp list " + s.as_str(), mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_silo_mcp_server(
      const SiloId& s, mcp_servers::McpServerUpsertRequest r) override {
    co_return reply("mcp put " + s.as_str() + " " + r.spec.name, mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> remove_silo_mcp_server(
      const SiloId& s, std::string_view server) override {
    co_return reply("mcp delete " + s.as_str() + " " + std::string(server),
                    mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> list_profile_mcp_servers(
      std::string_view p) override {
    co_return reply("profile list " + std::string(p), mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_profile_mcp_server(
      std::string_view p, mcp_servers::McpServerUpsertRequest) override {
    co_return reply("profile put " + std::string(p), mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> remove_profile_mcp_server(
      std::string_view p, std::string_view) override {
    co_return reply("profile delete " + std::string(p), mcp_servers::McpServerListView{});
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> delete_silo_gateway_setting(
      const SiloId& s) override {
    co_return reply("silo delete " + s.as_str(), view(std::nullopt));
  }
};

class SettingsRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-settings"};
  std::shared_ptr<SettingsOps> ops = std::make_shared<SettingsOps>();
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.silo_ops = ops;
    return s;
  }();
  net::Response call(const ManagementState& st, Method m, std::string path, std::string body = {}) {
    auto h = management_handler(st);
    std::vector<std::pair<std::string, std::string>> headers = {bearer()};
    if (!body.empty()) headers.push_back(json_type());
    return handle(rt, h, request(m, std::move(path), headers, std::move(body)));
  }
  net::Response call(Method m, std::string path, std::string body = {}) {
    return call(state, m, std::move(path), std::move(body));
  }
};

TEST(SettingsFailureTest, CodeWords) {
  struct Row {
    std::string_view text;
    int status;
  } rows[] = {{"invalid: silo name", 400},     {"not_found: silo_not_found", 404},
              {"conflict: silo changed", 409}, {"conflict without colon", 500},
              {"not_found silo", 500},         {"invalid_current_config: x", 500},
              {"corrupt setting: a: b", 500},  {"", 500}};
  for (const auto& row : rows)
    EXPECT_EQ(routes::settings_failure_status(row.text), row.status) << row.text;
}

TEST_F(SettingsRoutesTest, EveryRouteAnswersTheOperationsTextInItsForm) {
  struct Route {
    Method m;
    std::string path, body;
  } routes_[] = {
      {Method::get, "/api/silos/Helper/llm-endpoint", ""},
      {Method::put, "/api/silos/Helper/llm-endpoint", R"({"address":"http://10.0.0.2:8080"})"},
      {Method::delete_, "/api/silos/Helper/llm-endpoint", ""},
      {Method::get, "/api/gateway-setting", ""},
      {Method::put, "/api/gateway-setting", R"({"enabled":true})"},
      {Method::get, "/api/silos/Helper/gateway-setting", ""},
      {Method::put, "/api/silos/Helper/gateway-setting", R"({"enabled":false})"},
      {Method::delete_, "/api/silos/Helper/gateway-setting", ""},
  };
  for (const auto& r : routes_) {
    ops->fail.reset();
    EXPECT_EQ(call(r.m, r.path, r.body).status, 200) << r.path;
    ops->fail = "not_found: silo_not_found";
    auto nf = call(r.m, r.path, r.body);
    EXPECT_EQ(nf.status, 404) << r.path;
    EXPECT_EQ(nf.body, R"({"error":"not_found: silo_not_found"})") << r.path;
    ops->fail = "conflict silo changed";
    EXPECT_EQ(call(r.m, r.path, r.body).status, 500) << r.path;
  }
  ManagementState none = state;
  none.silo_ops.reset();
  for (const auto& r : routes_) {
    auto resp = call(none, r.m, r.path, r.body);
    EXPECT_EQ(resp.status, 500) << r.path;
    bool endpoint = r.path.find("llm-endpoint") != std::string::npos;
    EXPECT_EQ(resp.body, endpoint ? R"({"error":"llm endpoint unavailable"})"
                                  : R"({"error":"gateway setting unavailable"})")
        << r.path;
  }
}

TEST_F(SettingsRoutesTest, EndpointRequestChecksAndKeyHandling) {
  ManagementState none = state;
  none.silo_ops.reset();
  auto both =
      call(none, Method::put, "/api/silos/Helper/llm-endpoint",
           R"({"address":"http://10.0.0.2:8080","api_key":"sk-secret","clear_api_key":true})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body,
            R"({"error":"invalid: invalid secret: a key cannot be set and cleared at once"})");
  EXPECT_EQ(
      call(Method::put, "/api/silos/Helper/llm-endpoint", R"({"address":"http://x","extra":1})")
          .status,
      422);
  EXPECT_EQ(call(Method::put, "/api/silos/Helper/llm-endpoint", R"({"api_key":"k"})").status, 422);
  auto saved = call(Method::put, "/api/silos/Helper/llm-endpoint",
                    R"({"address":" http://10.0.0.2:8080 ","api_key":"sk-secret"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("sk-secret"), std::string::npos) << saved.body;
  ASSERT_TRUE(ops->saved);
  EXPECT_EQ(ops->saved->api_key, "sk-secret");
}

TEST_F(SettingsRoutesTest, GatewayBodies) {
  EXPECT_EQ(call(Method::put, "/api/gateway-setting", "{}").status, 200);
  EXPECT_EQ(ops->calls.back(), "tenant set null");
  EXPECT_EQ(call(Method::put, "/api/gateway-setting", R"({"enabled":true,"other":1})").status, 200);
  EXPECT_EQ(ops->calls.back(), "tenant set true");
  EXPECT_EQ(call(Method::put, "/api/gateway-setting", R"({"enabled":"yes"})").status, 422);
  ManagementState none = state;
  none.silo_ops.reset();
  // The body is refused before the missing operations are noticed.
  EXPECT_EQ(call(none, Method::put, "/api/gateway-setting", "{").status, 400);
}

constexpr std::string_view kStdio =
    R"({"name":"ctx","enabled":true,"transport":{"kind":"stdio","command":"/bin/true","args":[],"env":{},"secret_env_keys":["TOKEN"]}})";

TEST(SettingsFailureTest, RevisionedAndMcpCodeWords) {
  struct Row {
    std::string_view text;
    int revisioned, mcp;
  } rows[] = {{"conflict: stale_revision", 409, 409},
              {"invalid: silo name", 422, 422},
              {"not_found: silo_not_found", 404, 404},
              {"commit_outcome_unknown: reload Sandbox", 503, 500},
              {"unavailable: secret store unavailable: locked", 500, 503},
              {"invalid_current_config: x", 500, 500},
              {"conflict ", 500, 500}};
  for (const auto& row : rows) {
    EXPECT_EQ(routes::revisioned_failure_status(row.text), row.revisioned) << row.text;
    EXPECT_EQ(routes::mcp_failure_status(row.text), row.mcp) << row.text;
  }
}

TEST_F(SettingsRoutesTest, SandboxBodyAlwaysAnswersTheFixedRefusal) {
  const std::string fixed = R"({"error":"invalid: expected a revision and enforce/off posture"})";
  for (std::string body :
       {R"({"expected_revision":"r1","desired":"maybe"})", R"({"expected_revision":"r1"})",
        R"({"expected_revision":"r1","desired":"off","x":1})", "{"}) {
    auto r = call(Method::put, "/api/silos/Helper/sandbox-settings", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.body, fixed) << body;
  }
  auto h = management_handler(state);
  auto untyped = handle(rt, h,
                        request(Method::put, "/api/silos/Helper/sandbox-settings", {bearer()},
                                R"({"expected_revision":"r1","desired":"off"})"));
  EXPECT_EQ(untyped.body, fixed);
  EXPECT_TRUE(ops->calls.empty());
  EXPECT_EQ(call(Method::put, "/api/silos/Helper/sandbox-settings",
                 R"({"expected_revision":"r1","desired":"off"})")
                .status,
            200);
  EXPECT_EQ(ops->calls.back(), "sandbox save Helper r1");
  ops->fail = "conflict: stale_revision";
  auto stale = call(Method::put, "/api/silos/Helper/sandbox-settings",
                    R"({"expected_revision":"r0","desired":"off"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"conflict: stale_revision"})");
  auto bare = handle(rt, h, request(Method::get, "/api/silos/Helper/sandbox-settings"));
  EXPECT_EQ(bare.status, 401);
  ManagementState none = state;
  none.silo_ops.reset();
  EXPECT_EQ(call(none, Method::get, "/api/silos/Helper/sandbox-settings").body,
            R"({"error":"Sandbox settings unavailable"})");
  EXPECT_EQ(call(none, Method::get, "/api/silos/Helper/agent-settings").body,
            R"({"error":"agent settings unavailable"})");
}

TEST_F(SettingsRoutesTest, AgentSettingsBodyAndCatalogue) {
  EXPECT_EQ(call(Method::put, "/api/silos/Helper/agent-settings",
                 R"({"expected_revision":"r1","identity_action":{"kind":"keep"}})")
                .status,
            422);
  EXPECT_TRUE(ops->calls.empty());
  ops->fail = "invalid_current_config: broken";
  EXPECT_EQ(call(Method::get, "/api/silos/Helper/agent-settings").status, 500);
  struct Row {
    std::string query;
    int status;
    std::string error_prefix;
  } rows[] = {{"?runtime=claw", 422, "invalid: unknown runtime"},
              {"?engine=docker", 422, "invalid: unknown engine"},
              {"?flavour=x", 400, ""},
              {"?routing_mode=Nonsense", 400, ""},
              {"?runtime=openclaw&routing_mode=Ollama", 200, ""}};
  for (const auto& row : rows) {
    auto r = call(Method::get, "/api/agents/catalogue" + row.query);
    EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
    if (!row.error_prefix.empty()) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":")" + row.error_prefix)) << r.body;
    }
  }
  auto claw = call(Method::get, "/api/agents/catalogue?runtime=openclaw&routing_mode=Ollama");
  EXPECT_NE(claw.body.find("Agent selection requires host Goose with local inference"),
            std::string::npos)
      << claw.body;
}

TEST_F(SettingsRoutesTest, McpServerBodiesAreCheckedAgainstThePath) {
  ManagementState none = state;
  none.silo_ops.reset();
  auto mismatch = call(none, Method::put, "/api/silos/Helper/mcp-servers/Ctx",
                       R"({"spec":)" + std::string(kStdio) + "}");
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.body, R"({"error":"invalid: server name 'ctx' does not match the path"})");
  EXPECT_EQ(call(none, Method::get, "/api/silos/Helper/mcp-servers").body,
            R"({"error":"mcp servers unavailable"})");
  auto unused = call(Method::put, "/api/silos/Helper/mcp-servers/ctx",
                     R"({"spec":)" + std::string(kStdio) + R"(,"secrets":{"OTHER":"v"}})");
  EXPECT_EQ(unused.status, 422) << unused.body;
  EXPECT_TRUE(ops->calls.empty());
  auto ok = call(Method::put, "/api/silos/Helper/mcp-servers/ctx",
                 R"({"spec":)" + std::string(kStdio) + R"(,"secrets":{"TOKEN":"hunter2"}})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(ops->calls.back(), "mcp put Helper ctx");
  EXPECT_EQ(call(Method::delete_, "/api/profiles/dev/mcp-servers/ctx").status, 200);
  EXPECT_EQ(ops->calls.back(), "profile delete dev");
  ops->fail = "unavailable: secret store unavailable: locked";
  EXPECT_EQ(call(Method::get, "/api/profiles/dev/mcp-servers").status, 503);
}

}  // namespace
}  // namespace taluvo::management_server::testing
