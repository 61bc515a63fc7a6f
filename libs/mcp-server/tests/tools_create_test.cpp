/*
 * Runs silo_create against a scripted local model server and a lifecycle fake, and checks both the
 * exact answer text and the creation intent that reached the fake. Tests vary the model list, the
 * cloud session, the stored Google accounts and the caller, then read the recorded intents to see
 * whether a call got past the tool's own checks. The service callbacks read fixture members when
 * they are called, so a change made in a test takes effect with the next call. Two tests leave
 * that pattern: one starts the tool on its own coroutine to move the clock while it waits, and one
 * only decodes parameters.
 */
#include <gtest/gtest.h>

#include "taluvo/mcp_server/tools/silo_create_tool.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

using core::CallerOrigin;

// A local model server whose model list the test sets; an empty list text closes the door.
class CreateTool : public ToolsFixture {
 protected:
  // Guards `models`, which the server's handler reads and serve() replaces.
  std::mutex omlx_mutex;
  // The default list holds the `taluvo` model, so a test that changes nothing gets the local route
  // and its intent says Omlx.
  std::string models = R"({"object":"list","data":[{"id":"taluvo","object":"model"}]})";
  // Declared after the mutex and the list because the handler uses both through `this`. Members
  // are destroyed in reverse order, so the server goes while they still exist.
  taluvo::testing::ScriptedHttpServer omlx{[this](taluvo::testing::ScriptedPeer& peer) {
    if (peer.read_request().empty()) return;
    std::string body;
    {
      // The list is copied under the lock and sent after its release, so a slow peer cannot hold
      // up serve(). The length header is then counted from the same copy that is sent.
      std::lock_guard g(omlx_mutex);
      body = models;
    }
    peer.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }};
  // No value stands for a lookup that worked and found no session. The callback in SetUp never
  // returns the keychain error itself.
  std::optional<std::string> cloud_token;
  // The stored address is in mixed case so that the account test can show that matching ignores
  // case.
  std::vector<core::GogAccount> gog{{"Ops@Example.com", "2024-01-01T00:00:00Z"}};

  // The base SetUp comes first because it fills `services` and starts the runtime; this one adds
  // only what creation needs. Both callbacks capture `this` rather than values, which lets a test
  // set `cloud_token` or `gog` later.
  void SetUp() override {
    ToolsFixture::SetUp();
    services.omlx_base_url = omlx.url("/");
    services.cloud_token = [this] {
      return std::expected<std::optional<std::string>, core::KeychainError>(cloud_token);
    };
    services.gog_accounts = [this]()
        -> base::Awaitable<std::expected<std::vector<core::GogAccount>, core::GogAuthCheckError>> {
      // `gog` is a member and not a local, so this copies it and the list is still there for the
      // next call.
      co_return gog;
    };
  }
  void serve(std::string list) {
    std::lock_guard g(omlx_mutex);
    models = std::move(list);
  }
  // Only the address changes; the scripted server keeps running. The change lasts until a test
  // puts the server's own URL back.
  void omlx_down() { services.omlx_base_url = "http://127.0.0.1:1"; }

  // A context left at its default has no stamped caller and counts as the operator. Pass
  // agent_caller() to be treated as an agent.
  ToolAnswer create(SiloCreateParams p, CallContext c = {}) {
    return call_p(silo_create, std::move(p), std::move(c));
  }
  static SiloCreateParams named(std::string name) {
    SiloCreateParams p;
    p.silo_name = std::move(name);
    return p;
  }
};

// Each row spoils an otherwise good request for "fresh". Rows that carry two faults at once pin
// the order of the checks, because only the earlier check's text may come back.
TEST_F(CreateTool, RefusalsComeInTheirOrder) {
  // Gives the last row something to collide with: "ALPHA" differs from this folder by case alone.
  folder("alpha");
  const CallContext agent = agent_caller(CallerOrigin::Silo);
  struct Case {
    std::string what;
    std::function<void(SiloCreateParams&)> set;
    // False runs the row as a stamped silo agent, true with an empty context, that is as the
    // operator.
    bool operator_call;
    std::string answer;
  };
  // Shared by two rows. One of them sets host_tools to false and is still refused, so what counts
  // for an agent is that the field was given, not its value.
  const std::string agents_may_not =
      "Permission denied: agents cannot specify runtime, host_tools, google_workspace, or "
      "google_workspace_account at creation";
  const Case cases[] = {
      {"grants before agent",
       [](auto& p) {
         // The agent set below would be refused too, as the next row shows, so getting the grants
         // text proves that grants are checked first.
         p.grants = std::vector<std::string>{"finance"};
         p.agent = core::AgentIdentity{"vexa", "1", "00"};
       },
       false, "Permission denied: agents cannot specify grants at creation"},
      {"agent selection",
       [](auto& p) {
         p.agent = core::AgentIdentity{"vexa", "1", "00"};
       },
       false, "Permission denied: agent selection is operator-only"},
      {"a given false counts", [](auto& p) { p.host_tools = false; }, false, agents_may_not},
      {"account", [](auto& p) { p.google_workspace_account = "a@b.c"; }, false, agents_may_not},
      {"doubled grant",
       [](auto& p) {
         // A single "finance" is accepted from the operator in a later test, so it is the
         // repetition that is refused here.
         p.grants = std::vector<std::string>{"finance", "finance"};
       },
       true, "invalid silo capability grants"},
      {"unknown grant", [](auto& p) { p.grants = std::vector<std::string>{"mail"}; }, true,
       "invalid silo capability grants"},
      {"finance on openclaw before the name",
       [](auto& p) {
         // Three settings meet here: the grant and the runtime do not go together, and the name is
         // bad as well. The grant text must win over the name text.
         p.grants = std::vector<std::string>{"finance"};
         p.runtime = "openclaw";
         p.silo_name = "bad/name";
       },
       true, "Finance grants require the Goose host runtime"},
      {"bad name", [](auto& p) { p.silo_name = "bad/name"; }, true,
       "Invalid silo name: invalid silo name 'bad/name': must not contain '/', '\\', or control "
       "characters"},
      {"reserved", [](auto& p) { p.silo_name = "System"; }, true, "Silo name 'System' is reserved"},
      {"account without opt-in", [](auto& p) { p.google_workspace_account = "a@b.c"; }, true,
       "google_workspace_account requires google_workspace: true — an account without the opt-in "
       "would have no effect"},
      {"case-only conflict", [](auto& p) { p.silo_name = "ALPHA"; }, true,
       "creation_conflict: workspace or metadata already exists ('alpha')"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no setting carries over from the row before.
    SiloCreateParams p = named("fresh");
    c.set(p);
    // text_of() puts "error: " before a tool error and "rpc" before a protocol error, so this also
    // checks which of the two kinds came back.
    EXPECT_EQ(text_of(create(p, c.operator_call ? CallContext{} : agent)), "error: " + c.answer)
        << c.what;
  }
  // One check after the loop covers all rows: had any refusal come after the lifecycle was asked,
  // a "create ..." entry would stand here.
  EXPECT_TRUE(ops->recorded().empty());
}

// An agent that sets none of the operator's fields may create a silo, but the intent is marked
// Legacy and carries neither an agent identity nor grants.
TEST_F(CreateTool, AnAgentCreatesALegacySiloWithoutAgentIdentity) {
  auto answer = create(named("fresh"), agent_caller(CallerOrigin::Silo));
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  // A success has two texts in a fixed order: the JSON receipt, then a sentence for the reader.
  ASSERT_EQ(answer->texts.size(), 2u);
  auto receipt = base::json::parse(answer->texts[0]);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["name"], "fresh");
  EXPECT_EQ((*receipt)["state"], "ready");
  EXPECT_EQ(answer->texts[1], "Silo 'fresh' created at silos/fresh/");
  ASSERT_EQ(ops->intents.size(), 1u);
  const auto& intent = ops->intents[0];
  EXPECT_EQ(intent.authority, core::silo_creation::CreationAuthority::Legacy);
  EXPECT_FALSE(intent.agent);
  EXPECT_EQ(intent.context.routing_mode, core::SiloRoutingMode::Omlx);
  // The request named no creation id, so the tool has to make one. The fake relies on this too,
  // since it dereferences the id for its receipt.
  EXPECT_TRUE(intent.request.creation_id);
  EXPECT_TRUE(intent.grants.empty());
}

// The request names no agent, yet the intent must carry one, unlike the agent's call above. The
// grant that an agent may not give passes through unchanged.
TEST_F(CreateTool, TheOperatorGetsTheCataloguesDefaultAgent) {
  SiloCreateParams p = named("fresh");
  p.grants = std::vector<std::string>{"finance"};
  auto answer = create(p);
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  ASSERT_EQ(ops->intents.size(), 1u);
  EXPECT_EQ(ops->intents[0].authority, core::silo_creation::CreationAuthority::Operator);
  EXPECT_TRUE(ops->intents[0].agent);
  EXPECT_EQ(ops->intents[0].grants, std::vector<std::string>{"finance"});
}

// The local model server is tried first. The cloud stands in for it only when it is enabled and a
// session token is stored; otherwise the call is refused, with a text that depends on whether the
// cloud is off.
TEST_F(CreateTool, TheModelRouteFallsBackToTheCloudOrIsRefused) {
  const std::string no_route_cloud_off =
      "error: No intelligence route available: cloud is off in this build. Install and start "
      "omlx with the `taluvo` model.";
  const std::string no_route =
      "error: No intelligence route available. Install and start omlx with the `taluvo` model, "
      "or configure a cloud session.";
  struct Case {
    std::string what;
    std::optional<std::string> models;  // none: the server is down
    bool cloud;
    std::optional<std::string> token;
    std::string answer;
  };
  // The row with "name" in place of "id" shows that an entry counts only by its id: the server
  // answers, but the list is taken as having no `taluvo` model.
  const Case cases[] = {
      {"down, cloud off", std::nullopt, false, std::nullopt, no_route_cloud_off},
      {"down, no session", std::nullopt, true, std::nullopt, no_route},
      {"no taluvo model", R"({"data":[{"id":"other"}]})", true, std::nullopt, no_route},
      {"not a model list", R"({"data":[{"name":"taluvo"}]})", false, std::nullopt,
       no_route_cloud_off},
      {"down, session stored", std::nullopt, true, "tok",
       "ok: Silo 'fresh' created at silos/fresh/"},
  };
  for (const auto& c : cases) {
    // Undoes omlx_down() from an earlier row. Without it the "no taluvo model" row would still
    // point at the dead address and pass without its list being read.
    services.omlx_base_url = omlx.url("/");
    if (c.models)
      serve(*c.models);
    else
      omlx_down();
    services.cloud_enabled = c.cloud;
    cloud_token = c.token;
    auto answer = create(named("fresh"));
    std::string shown = text_of(answer);
    // On success only the closing sentence is compared, because the receipt before it holds a
    // creation id made anew for each call.
    if (answer && !answer->is_error) shown = "ok: " + answer->texts.back();
    EXPECT_EQ(shown, c.answer) << c.what;
  }
  // Five rows and one intent: the four refused rows never reached the lifecycle, and the last was
  // routed to the cloud.
  ASSERT_EQ(ops->intents.size(), 1u);
  EXPECT_EQ(ops->intents[0].context.routing_mode, core::SiloRoutingMode::TaluvoCloud);
}

// The server is up with its default list, so the local route is chosen, and that route does not go
// with the openclaw runtime.
TEST_F(CreateTool, OmlxRouteRefusesOpenClaw) {
  SiloCreateParams p = named("fresh");
  p.runtime = "openclaw";
  EXPECT_EQ(text_of(create(p)),
            "error: invalid: the omlx inference route is available to Goose silos only; runtime "
            "'openclaw' cannot use it");
}

// Without an account, any stored credential is enough. A given account is trimmed and must then
// match a stored one, ignoring case.
TEST_F(CreateTool, GoogleWorkspaceNeedsAStoredCredentialForTheAccount) {
  const std::string prefix =
      "error: Google Workspace opt-in requires `gog auth add <email>` to be run first (with "
      "GOG_KEYRING_BACKEND=keychain): ";
  struct Case {
    std::optional<std::string> account;
    std::string answer;  // empty: created
  };
  // The row of blanks trims to an empty account, which is still an account that was given. That is
  // why its text has two spaces after "for" and nothing after "gog auth add".
  const Case cases[] = {
      {std::nullopt, ""},
      {" OPS@example.COM ", ""},
      {"   ", prefix +
                  "no stored credential for  — run `gog auth add ` first (currently authorized: "
                  "Ops@Example.com)"},
      {"other@example.com", prefix +
                                "no stored credential for other@example.com — run `gog auth add "
                                "other@example.com` first (currently authorized: Ops@Example.com)"},
  };
  for (const auto& c : cases) {
    // The fake makes no folder, so each row can use the name "fresh" again without a conflict.
    SiloCreateParams p = named("fresh");
    p.google_workspace = true;
    p.google_workspace_account = c.account;
    auto answer = create(p);
    if (c.answer.empty()) {
      EXPECT_TRUE(answer && !answer->is_error) << text_of(answer);
    } else {
      EXPECT_EQ(text_of(answer), c.answer);
    }
  }
  ASSERT_EQ(ops->intents.size(), 2u);
  // With no account given, the opt-in stays at its default instead of taking the one stored
  // address.
  EXPECT_EQ(ops->intents[0].google_workspace, core::GoogleWorkspaceOptIn{});
  EXPECT_EQ(ops->intents[1].google_workspace,
            (core::GoogleWorkspaceOptIn{std::string("OPS@example.COM")}));
  // With nothing stored even a request without an account is refused, and the reason differs from
  // that of an unknown account.
  gog.clear();
  SiloCreateParams p = named("fresh");
  p.google_workspace = true;
  EXPECT_EQ(text_of(create(p)),
            prefix + "gog auth list reports no stored Google account credential");
}

// After ten (virtual) minutes the caller is pointed at the creation's inspection route; the
// creation itself goes on.
TEST_F(CreateTool, ACreationThatOutlastsTheWaitIsReportedAsUnknown) {
  // Starts closed, so create_silo_intent() records the call and then suspends until true is sent.
  ops->gate = std::make_shared<base::WatchSender<bool>>(false);
  SiloCreateParams p = named("fresh");
  // A fixed id, so that the inspection path in the answer can be written out in full.
  p.creation_id = *core::silo_creation::CreationId::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");
  ToolServices s = ready();
  auto promise = std::make_shared<std::promise<ToolAnswer>>();
  auto done = promise->get_future();
  // Captures nothing and takes its arguments by value, so the coroutine's frame owns all it needs
  // once this closure is out of the picture.
  auto body = [](ToolServices sv, SiloCreateParams params,
                 std::shared_ptr<std::promise<ToolAnswer>> out) -> base::Awaitable<void> {
    const CallContext c;
    out->set_value(co_await silo_create(sv, c, params));
  };
  boost::asio::co_spawn(rt.context(), body(s, p, promise), boost::asio::detached);
  // Time may move only once the tool sleeps on the clock. Moved earlier, the ten minutes would be
  // counted from the new time and the get() below would never return.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(600));
  EXPECT_EQ(text_of(done.get()),
            "error: creation_outcome_unknown: inspect "
            "/api/silos/fresh/creation/7d444840-9dc0-11d1-b245-5ffdce74fad2");
  // The fake stores an intent only after its gate opens, so the entry awaited below proves that
  // the creation outlived the call that had already been answered.
  ops->gate->send(true);
  EXPECT_TRUE(taluvo::testing::eventually([&] {
    std::lock_guard g(ops->mutex);
    return ops->intents.size() == 1;
  }));
}

// No tool runs here; the refusal comes from decoding alone. Leaving `agent` out is fine, as other
// tests do, but an explicit null is not.
TEST_F(CreateTool, ParametersRefuseUnknownFieldsAndNullAgent) {
  for (std::string args :
       {R"({"silo_name":"x","color":"red"})", R"({"silo_name":"x","agent":null})",
        R"({"silo_name":"x","creation_id":"not-a-uuid"})"}) {
    auto parsed = base::json::parse(args);
    // Each text is well-formed JSON, so what fails next is the decoding and not the parsing.
    ASSERT_TRUE(parsed);
    auto decoded = decode_params<SiloCreateParams>(*parsed);
    ASSERT_FALSE(decoded) << args;
    EXPECT_TRUE(decoded.error().is_error);
    // Only the shared opening is compared, since the rest depends on the field at fault.
    EXPECT_TRUE(decoded.error().texts[0].starts_with("failed to deserialize parameters: "))
        << decoded.error().texts[0];
  }
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
