// Model policy against the fake agent: provider and model confirmation, extension reconciling.
#include <gtest/gtest.h>

#include "taluvo/acp/driver.hpp"
#include "taluvo/acp/model_policy.hpp"
#include "taluvo/testing/fake_acp_agent.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;
using testing::FakeAgent;

// Each test starts one FakeAgent, runs one turn against it through this fixture and then inspects
// what the agent recorded. SetUp starts the runtime first, because turn() drives its request on
// it.
class ModelPolicyInterop : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  void SetUp() override { rt.start(); }

  // The token "tok" must match the one each test gives its FakeAgent. The policy is taken by value
  // because it is moved into the transport, so a test can go on using its own copy.
  RunReport turn(FakeAgent& agent, ModelPolicy policy) {
    auto request = DriverRequest::enumerate("/tmp/silo");
    request.prompt = "hi";
    auto transport =
        HttpTransport::loopback(agent.port(), "tok").with_model_policy(std::move(policy));
    return testing::run(rt, driver::drive_request(std::move(transport), std::move(request), {},
                                                  transport::accumulating_sink()));
  }
  // The extension requests the client made, as "method key-or-name".
  static std::vector<std::string> extension_calls(const FakeAgent& agent) {
    std::vector<std::string> out;
    for (auto& r : agent.records()) {
      // Records that are not incoming calls with a method are skipped; the rest keep the order of
      // the agent's log, so tests can compare whole sequences.
      if (!r.contains("in") || !r["in"].contains("method")) continue;
      std::string m = r["in"]["method"];
      auto& p = r["in"]["params"];
      // dump() keeps the JSON form, so a string key appears with its quotes (remove "k2") and a
      // null key as remove null. Names and option values below are unquoted.
      if (m.ends_with("extensions/remove")) out.push_back("remove " + p["extensionKey"].dump());
      if (m.ends_with("extensions/add"))
        out.push_back("add " + p["extension"]["name"].get<std::string>());
      if (m.ends_with("extensions/list")) out.push_back("list");
      if (m == "session/set_config_option") out.push_back("set " + p["value"].get<std::string>());
    }
    return out;
  }
};

TEST_F(ModelPolicyInterop, ReconcilesExtensionsThenPrompts) {
  FakeAgent agent("policy", "tok");
  ModelPolicy policy{"goose", "m1", {}};
  // Matched case-insensitively; a differing timeout alone keeps the entry.
  policy.extensions["Developer"] = Value{{"type", "builtin"}, {"name", "developer"}};
  policy.extensions["memory"] = std::nullopt;
  policy.extensions["todo"] =
      Value{{"type", "builtin"}, {"name", "todo"}, {"available_tools", {"a"}}};
  auto report = turn(agent, policy);
  ASSERT_FALSE(report.error) << report.error->message;
  // Neither "k1" nor developer appears, which shows that the entry was kept. Removals come before
  // the addition, and the list is fetched again at the end.
  EXPECT_EQ(extension_calls(agent), (std::vector<std::string>{"set goose", "list", "remove \"k2\"",
                                                              "remove null", "add todo", "list"}));
  EXPECT_EQ(agent.received("session/prompt").size(), 1u);
}

TEST_F(ModelPolicyInterop, UnconfirmedSettingsStopTheTurnBeforeThePrompt) {
  // An empty error means that the turn must succeed; calls is checked either way.
  struct Case {
    ModelPolicy policy;
    std::string error;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases;
  // No "list" follows the set call, so an unconfirmed model also stops the turn before extensions
  // are touched.
  cases.push_back(
      {ModelPolicy{"goose", "m2", {}},
       "Internal error: \"Running model could not be confirmed; conversation retained\"",
       {"set goose"}});
  // The expected call is still "set goose" although the policy names openai, so the value sent
  // does not simply echo that field.
  cases.push_back(
      {ModelPolicy{"openai", "m1", {}},
       "Internal error: \"Running provider could not be confirmed; conversation retained\"",
       {"set goose"}});
  // The type differs here, not just the timeout, so the entry is removed by its key and added
  // again. "k2" stays, since entries the policy does not name are left alone.
  cases.push_back(
      {ModelPolicy{"goose", "m1", {{"developer", Value{{"type", "stdio"}, {"name", "developer"}}}}},
       "",
       {"set goose", "list", "remove \"k1\"", "add developer", "list"}});
  // A fresh agent for each case keeps one case's records out of the next.
  for (auto& c : cases) {
    FakeAgent agent("policy", "tok");
    auto report = turn(agent, c.policy);
    if (c.error.empty()) {
      EXPECT_FALSE(report.error);
    } else {
      // ASSERT leaves the test function, so a missing error ends the loop before the dereferences
      // below.
      ASSERT_TRUE(report.error);
      EXPECT_EQ(report.error->message, c.error);
      EXPECT_EQ(report.error->detail->kind, TurnFailureKind::Setup);
      EXPECT_EQ(report.error->detail->code, codes::internal_error);
      EXPECT_TRUE(agent.received("session/prompt").empty());
    }
    EXPECT_EQ(extension_calls(agent), c.calls);
  }
}

}  // namespace
}  // namespace taluvo::acp
