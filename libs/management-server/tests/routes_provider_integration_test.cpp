// The provider configuration route against loopback fakes of the providers, Ollama and an
// OpenClaw gateway's configuration endpoint.

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/json.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

class ProviderRouteTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-provider"};
  fakes::FakeServer providers{rt};
  fakes::FakeServer ollama{rt};
  fakes::FakeServer gateway{rt};
  std::shared_ptr<platform::MemorySecretStore> keychain =
      std::make_shared<platform::MemorySecretStore>();
  ManagementState state;
  std::shared_ptr<core::SharedRouteTable> routes = std::make_shared<core::SharedRouteTable>();

  void SetUp() override {
    core::set_keychain_secret_store(keychain);
    fakes::script_providers(providers, "sk-ant-good");
    providers.start();
    ollama.start();
    gateway.start();
    state = make_state(dir.path());
    std::filesystem::create_directories(dir / "ws/silos/Claw");
    state.remote.anthropic = state.remote.openai = state.remote.google = state.remote.openrouter =
        providers.url();
    state.remote.local_ollama = ollama.url();
    std::lock_guard lock(state.runtime_state->mutex);
    state.runtime_state->value.orchestrator =
        orchestrator::OrchestratorHandle::from_route_table(routes);
  }
  void TearDown() override { core::set_keychain_secret_store(nullptr); }
  net::Response send(std::string body) {
    return handle(rt, management_handler(state),
                  request(Method::post, "/api/silo/configure-provider", {bearer(), json_type()},
                          std::move(body)));
  }
  std::filesystem::path config_file() {
    return dir / "ws/silos/Claw/.home/.openclaw/openclaw.json";
  }
};

TEST_F(ProviderRouteTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"name":"claw","provider":"Anthropic","api_key":"sk-ant-good"})", 400,
       "Unsupported provider: Anthropic"},
      {R"({"name":"claw","provider":"openai"})", 400, "Invalid key format: API key is required"},
      {R"({"name":"ghost","provider":"openai","api_key":"sk-x"})", 404, "Silo 'ghost' not found"},
      {R"({"name":"claw","provider":"anthropic","api_key":"sk-ant-bad"})", 400,
       "API key rejected: Anthropic rejected the API key"},
      {R"({"name":"claw","provider":"google","api_key":"AIza/bad+key"})", 400,
       "API key rejected: Google rejected the API key"},
      {R"({"name":"claw","provider":"ollama"})", 400,
       "Provider unreachable: Ollama is running but has no models installed (try `ollama pull "
       "qwen3:4b`)"},
  };
  fakes::script_ollama(ollama, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = send(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_TRUE(keychain->items().empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  bool saw_google = false;
  for (const auto& q : providers.seen())
    if (q.target.starts_with("/v1beta/models")) {
      saw_google = true;
      EXPECT_EQ(q.target, "/v1beta/models?key=AIza%2Fbad%2Bkey");
    }
  EXPECT_TRUE(saw_google);
}

TEST_F(ProviderRouteTest, WithoutRouteTheEntryGoesToDisk) {
  auto r = send(R"({"name":"claw","provider":"anthropic","api_key":"  sk-ant-good  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","provider":"anthropic","silo":"Claw"})");
  auto items = keychain->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->second, "sk-ant-good");
  auto config = *base::json::parse(taluvo::testing::read_file(config_file()));
  EXPECT_TRUE(config["models"]["providers"].contains("anthropic"));
  EXPECT_EQ(taluvo::testing::read_file(config_file()).find("sk-ant-good"), std::string::npos)
      << "never the key";
}

TEST_F(ProviderRouteTest, LiveGatewayIsPatchedAndItsConflictIsTheAnswer) {
  routes->store(core::RouteTable({{"Claw", {"127.0.0.1", gateway.port()}}}));
  int patches = 0;
  gateway.on_json("GET", "/api/config", 200, R"({"hash":"h1","config":{},"valid":true})");
  gateway.on("POST", "/api/config", [&patches](const fakes::Seen& q) {
    ++patches;
    auto v = *base::json::parse(q.body);
    return net::Response::json(v["baseHash"] == "h1" && patches == 1 ? 200 : 409, "{}");
  });
  auto ok = send(R"({"name":"CLAW","provider":"anthropic","api_key":"sk-ant-good"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "the live path wrote it";
  auto conflict = send(R"({"name":"claw","provider":"anthropic","api_key":"sk-ant-good"})");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "Config was modified by another writer. Please retry.");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ProviderRouteTest, UnreachableGatewayFallsBackToDisk) {
  routes->store(core::RouteTable({{"Claw", {"127.0.0.1", gateway.port()}}}));
  gateway.on_json("GET", "/api/config", 401, "{}");
  auto r = send(R"({"name":"claw","provider":"anthropic","api_key":"sk-ant-good"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::filesystem::exists(config_file()));
}

}  // namespace
}  // namespace taluvo::management_server::testing
