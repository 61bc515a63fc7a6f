/*
 * Runs requests through the MCP HTTP router in memory, without a socket, to pin down who is let in
 * and what the tools then see. A request meets the gateway or direct authentication layer first,
 * then the Origin and Host checks, then the MCP transport and the tool. The whoami tool answers
 * with the caller's audit name and the audit actor, which lets a test see the identity that the
 * layer attached. The fixture's registry and tenant setting are shared by the routers of a test,
 * so changing either affects routers that are already built.
 */
#include "taluvo/mcp_server/mcp_http.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace mcp = taluvo::mcp_server;
namespace net = taluvo::net;
namespace core = taluvo::core;
using taluvo::base::json::Value;
using namespace std::chrono_literals;

// A tool that answers with the caller and the audit actor it saw.
taluvo::base::Awaitable<mcp::ToolOutcome> whoami(const mcp::McpServer&, mcp::NoParams,
                                                 mcp::RequestContext& ctx) {
  auto caller = mcp::caller_from_parts(&ctx);
  auto [actor, terminal] = mcp::audit_actor_for_context(caller, &ctx);
  // The answer has the form name/actor, such as "host/terminal:t7". Tests compare it whole or cut
  // it at the slash.
  co_return mcp::tool_ok(caller.audit_name() + "/" + actor);
}

// Holds the runtime, data folder, key registry, clock and gateway secret that the routers are
// built from. googletest makes a new one for each test, so keys and modes do not carry over.
class Http : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir dir{"mcp-http"};
  // Initialised from dir, so it must be declared after it.
  std::filesystem::path data = dir.path();
  mcp::CallerKeyRegistry registry;
  std::shared_ptr<taluvo::base::time::ManualClock> clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  mcp::GatewaySecret secret = mcp::GatewaySecret::generate();

  // Callers without a registered mode follow the tenant setting: on unless a test says not.
  void SetUp() override { tenant(true); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void tenant(bool gateway) {
    ASSERT_TRUE(core::gateway_setting::storage::write_tenant_gateway_setting(data, gateway));
  }

  mcp::McpServer server() {
    mcp::ToolTable table;
    table.add<mcp::NoParams>("whoami", "who am I", mcp::empty_object_schema(), whoami);
    mcp::add_search_tools(table);
    return mcp::McpServer(dir.path(), data).with_tool_table(std::move(table));
  }
  mcp::HealthState health() {
    mcp::HealthState h;
    h.bind = "127.0.0.1:4321";
    h.tools = 2;
    h.clock = clock;
    // The start time is taken when the router is built, so uptime counts from then.
    h.started = clock->steady_now();
    return h;
  }
  net::Router gateway_router() {
    // The state points at the fixture's registry without owning it, so a router must not outlive
    // the test. Keys issued after the router was built are seen at once.
    auto state = std::make_shared<mcp::GatewayEndpointState>(
        mcp::GatewayEndpointState{secret, data, &registry});
    return mcp::mcp_http_router(server(), mcp::gateway_auth_layer(state), health());
  }
  // With accept_operator false the operator token is still recognised, but it is answered with the
  // retired message.
  net::Router direct_router(bool accept_operator = true) {
    auto state = std::make_shared<mcp::DirectEndpointState>(
        mcp::DirectEndpointState{"operator-token-123", data, accept_operator, &registry});
    return mcp::mcp_http_router(server(), mcp::direct_auth_layer(state), health());
  }

  // Builds a valid tools/call for whoami that carries no credentials. Callers add these through
  // the headers, so post({}) is an unauthenticated request.
  static net::Request post(std::vector<std::pair<std::string, std::string>> headers,
                           std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                              R"("params":{"name":"whoami"}})") {
    net::Request r;
    r.method = net::Method::post;
    r.method_token = "POST";
    r.target = r.path = r.nested_path = "/mcp";
    r.headers.set("host", "127.0.0.1:4321");
    r.headers.set("content-type", "application/json");
    // Uses add rather than set, so a name given twice is sent twice. The test with two caller
    // stamps depends on this.
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.body = net::RequestBody::from_string(std::move(body));
    return r;
  }
  net::Response send(const net::Router& router, net::Request r) {
    // Blocks until the router has answered, so the handler may work on the local request by
    // reference.
    return taluvo::testing::run(rt, [&] { return router.handle(r); });
  }
  // The text the whoami tool answered with.
  static std::string answer_text(const net::Response& res) {
    auto v = Value::parse(res.body);
    return v["result"]["content"][0]["text"];
  }
  std::vector<std::pair<std::string, std::string>> gateway_headers(std::string stamp) {
    return {{"x-taluvo-gateway-secret", secret.text()}, {"x-taluvo-caller", std::move(stamp)}};
  }
};

TEST_F(Http, HealthAnswersWithoutCredentialsAndOtherPathsAre404) {
  auto router = direct_router();
  // The router took its start time from the same clock a line earlier, so moving it by 75 seconds
  // gives an uptime of exactly 75.
  clock->advance(75s);
  net::Request r;
  r.method = net::Method::get;
  r.target = r.path = r.nested_path = "/health";
  // A foreign origin gets 403 on /mcp, but the health answer does not depend on it.
  r.headers.set("origin", "https://evil.example");
  auto res = send(router, std::move(r));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok","tools":2,"uptime_secs":75,"bind":"127.0.0.1:4321"})");
  net::Request other;
  other.target = other.path = other.nested_path = "/elsewhere";
  auto missing = send(router, std::move(other));
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
}

TEST_F(Http, GatewayLayerRefusals) {
  auto router = gateway_router();
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string retired = std::string(mcp::kRetiredOperatorToken);
  // Every refusal is a 401, and only the retired operator stamp explains itself in the body. Two
  // stamps are refused even when they are equal, since there must be exactly one caller.
  const std::vector<Case> cases{
      {"no secret", {{"x-taluvo-caller", "host|host|operator"}}, 401, ""},
      {"wrong secret",
       {{"x-taluvo-gateway-secret", std::string(64, 'a')},
        {"x-taluvo-caller", "host|host|operator"}},
       401,
       ""},
      {"no stamp", {{"x-taluvo-gateway-secret", secret.text()}}, 401, ""},
      {"two stamps",
       {{"x-taluvo-gateway-secret", secret.text()},
        {"x-taluvo-caller", "host|host|operator"},
        {"x-taluvo-caller", "host|host|operator"}},
       401,
       ""},
      {"retired", gateway_headers("unnamed|outside|operator_retired"), 401, retired},
      {"invalid stamp", gateway_headers("Bob|alpha|silo"), 401, ""},
  };
  for (const auto& c : cases) {
    auto res = send(router, post(c.headers));
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
  }
  // The good case shows that the refusals above come from the headers and not from the router's
  // setup.
  auto ok = send(router, post(gateway_headers("host|host|operator")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(answer_text(ok), "host/host");
}

TEST_F(Http, GatewayLayerAdmitsOnlyGatewayModeCallers) {
  auto router = gateway_router();
  // The folder says direct: the gateway endpoint refuses, the direct one admits with a key.
  tenant(false);
  // Both the tenant and the folder say direct, so the valid stamp for alpha is not enough to get
  // in here.
  ASSERT_TRUE(core::gateway_setting::storage::write_folder_gateway_setting(data, "alpha", false));
  auto res = send(router, post(gateway_headers("local|alpha|silo")));
  EXPECT_EQ(res.status, 401);
  auto key = *registry.issue_silo_key("alpha", "local");
  auto direct = send(direct_router(), post({{"authorization", "Bearer " + key}}));
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(answer_text(direct), "alpha/alpha");
  // Registered gateway: the gateway endpoint admits whatever the folder says.
  EXPECT_FALSE(registry.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), true));
  // The registration wins over the folder setting and flips both endpoints: the gateway one now
  // admits alpha, and the direct one refuses the same key that it took before.
  EXPECT_EQ(send(router, post(gateway_headers("local|alpha|silo"))).status, 200);
  EXPECT_EQ(send(direct_router(), post({{"authorization", "Bearer " + key}})).status, 401);
}

TEST_F(Http, GatewayLayerRefusesARevokedKeyTheGatewayMayStillKnow) {
  auto router = gateway_router();
  EXPECT_FALSE(
      registry.register_caller_gateway_mode(mcp::CallerModeKey::terminal("bob", "alpha"), true));
  ASSERT_TRUE(registry.issue_terminal_key("t1", "bob", "alpha"));
  EXPECT_EQ(send(router, post(gateway_headers("bob|alpha|terminal"))).status, 200);
  // From here on each publish fails, so the revocation cannot reach the gateway and bob is marked
  // as revoked but unpublished.
  registry.set_on_change([](const auto&) { return std::optional<std::string>("down"); });
  EXPECT_FALSE(registry.try_revoke_terminal_key("t1"));
  // Puts bob in gateway mode again, so that the 401 below comes from the revocation and not from
  // his mode.
  EXPECT_FALSE(
      registry.register_caller_gateway_mode(mcp::CallerModeKey::terminal("bob", "alpha"), true));
  EXPECT_EQ(send(router, post(gateway_headers("bob|alpha|terminal"))).status, 401);
}

TEST_F(Http, DirectLayerBearerForms) {
  // The direct layer admits only callers in direct mode, and laptop has no mode of its own, so it
  // follows the tenant.
  tenant(false);
  auto key = *registry.issue_outside_key("laptop");
  struct Case {
    std::string authorization;
    int status;
    std::string who;
  };
  // The scheme must be written "Bearer" with exactly one space after it; a second space becomes
  // part of the key and matches nothing. The operator token is admitted here as an outside caller,
  // not as the host.
  const std::vector<Case> cases{
      {"Bearer " + key, 200, "outside/outside"},
      {"bearer " + key, 401, ""},
      {"Bearer ", 401, ""},
      {"Bearer  " + key, 401, ""},
      {"Bearer unknown", 401, ""},
      {"Bearer operator-token-123", 200, "outside/outside"},
  };
  auto router = direct_router();
  for (const auto& c : cases) {
    auto res = send(router, post({{"authorization", c.authorization}}));
    EXPECT_EQ(res.status, c.status) << c.authorization;
    if (c.status == 200) {
      EXPECT_EQ(answer_text(res), c.who);
    }
  }
  EXPECT_EQ(send(router, post({})).status, 401);
  // The same token that was admitted above now gets 401 with the retired message, so its holder
  // can tell this from a wrong key.
  auto retired = send(direct_router(false), post({{"authorization", "Bearer operator-token-123"}}));
  EXPECT_EQ(retired.status, 401);
  EXPECT_EQ(retired.body, mcp::kRetiredOperatorToken);
}

TEST_F(Http, TerminalAttributionIsRecordedOnlyForOperatorAndTerminalAgents) {
  auto router = gateway_router();
  // Terminal agents may only name the terminal of their own key, so bob needs a key for t7 to have
  // the header accepted.
  ASSERT_TRUE(registry.issue_terminal_key("t7", "bob", "alpha"));
  struct Case {
    std::string stamp;
    std::string answer;
  };
  // All four callers send the same terminal header. The silo and outside callers are not refused
  // for it: the call goes through and is audited under their folder.
  for (const auto& c :
       {Case{"host|host|operator", "host/terminal:t7"},
        Case{"bob|alpha|terminal", "host/terminal:t7"}, Case{"local|alpha|silo", "alpha/alpha"},
        Case{"laptop|outside|outside", "outside/outside"}}) {
    auto headers = gateway_headers(c.stamp);
    // The mixed case and the spaces are deliberate: header names match in any case, and the id is
    // trimmed.
    headers.emplace_back("X-Taluvo-Terminal-Id", " t7 ");
    auto res = send(router, post(headers));
    ASSERT_EQ(res.status, 200) << c.stamp;
    EXPECT_EQ(answer_text(res), c.answer) << c.stamp;
  }
}

// A terminal agent acts only as the terminal its key was issued for, on either endpoint.
TEST_F(Http, TerminalCallersAreBoundToTheTerminalOfTheirKey) {
  // Bob's key belongs to t1 and carol's to t2, so t2 is a real terminal that bob still may not
  // speak for.
  auto own = *registry.issue_terminal_key("t1", "bob", "alpha");
  ASSERT_TRUE(registry.issue_terminal_key("t2", "carol", "alpha"));
  struct Case {
    std::string what;
    bool operator_caller;
    std::optional<std::string> header;
    int status;
    std::string actor;
  };
  // An agent that sends no header is still audited as t1, which is taken from its key. A wrong
  // terminal gives 403, not 401, because the caller is known but may not act as that terminal. The
  // operator may name a terminal that is not its own.
  const std::vector<Case> cases{
      {"its own terminal", false, "t1", 200, "terminal:t1"},
      {"another terminal's", false, "t2", 403, ""},
      {"an unkeyed terminal", false, "t9", 403, ""},
      {"no header", false, std::nullopt, 200, "terminal:t1"},
      {"operator on behalf of a terminal", true, "t2", 200, "terminal:t2"},
      {"operator without a terminal", true, std::nullopt, 200, "host"},
  };
  for (bool gateway : {false, true}) {
    // The tenant setting has to follow the endpoint, or every caller would be refused for being in
    // the wrong mode.
    tenant(gateway);
    auto router = gateway ? gateway_router() : direct_router();
    for (const auto& c : cases) {
      if (!gateway && c.operator_caller) continue;  // the direct endpoint has no operator
      std::vector<std::pair<std::string, std::string>> headers;
      if (gateway)
        headers = gateway_headers(c.operator_caller ? "host|host|operator" : "bob|alpha|terminal");
      else
        headers = {{"authorization", "Bearer " + own}};
      if (c.header) headers.emplace_back("x-taluvo-terminal-id", *c.header);
      auto res = send(router, post(headers));
      const std::string where = (gateway ? "gateway: " : "direct: ") + c.what;
      ASSERT_EQ(res.status, c.status) << where << " " << res.body;
      if (c.status == 200) {
        auto text = answer_text(res);
        // Keeps what follows the first slash: "host/terminal:t1" gives "terminal:t1".
        EXPECT_EQ(text.substr(text.find('/') + 1), c.actor) << where;
      }
    }
  }
}

TEST_F(Http, OriginGuardRunsAfterAuthentication) {
  auto router = gateway_router();
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases{
      {std::nullopt, 200},
      {"http://localhost:5173", 200},
      {"http://127.0.0.1", 200},
      {"http://[::1]:8080", 200},
      {"http://host.docker.internal:3000", 200},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://localhost.evil.example", 403},
      {"http://127.0.0.1.evil.com", 403},
      {"http://localhost:.attacker.example", 403},
  };
  for (const auto& c : cases) {
    auto headers = gateway_headers("host|host|operator");
    if (c.origin) headers.emplace_back("origin", *c.origin);
    auto res = send(router, post(headers));
    EXPECT_EQ(res.status, c.status) << c.origin.value_or("none");
    if (c.status == 403) {
      EXPECT_TRUE(res.body.empty());
    }
  }
  // No credentials: 401 before the Origin and Host checks.
  auto r = post({{"origin", "https://evil.example"}});
  // Both headers are bad here, so a 401 shows that neither check ran before authentication.
  r.headers.set("host", "evil.example");
  EXPECT_EQ(send(router, std::move(r)).status, 401);
}

TEST_F(Http, HostCheckOfTheTransport) {
  auto router = gateway_router();
  struct Case {
    std::optional<std::string> host;
    int status;
    std::string body;
  };
  // The port is optional, and IPv6 addresses stand in brackets. A missing or malformed header
  // gives 400, while a well-formed host that is not on the list gives 403.
  const std::vector<Case> cases{
      {"localhost:9", 200, ""},
      {"[::1]:8080", 200, ""},
      {"host.docker.internal", 200, ""},
      {std::nullopt, 400, "Bad Request: missing Host header"},
      {"127.0.0.1:port", 400, "Bad Request: Invalid Host header"},
      {"example.com", 403, "Forbidden: Host header is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = post(gateway_headers("host|host|operator"));
    // post() has already set a good host, so the case without one must remove it.
    if (c.host)
      r.headers.set("host", *c.host);
    else
      r.headers.remove("host");
    auto res = send(router, std::move(r));
    EXPECT_EQ(res.status, c.status) << c.host.value_or("none");
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(Http, ListingAndInitializeThroughTheTransport) {
  auto router = gateway_router();
  auto init = send(router, post(gateway_headers("host|host|operator"),
                                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                                R"("clientInfo":{"name":"t","version":"1"}}})"));
  auto v = Value::parse(init.body);
  // The exact dump shows that tools is the only capability offered and that its object is empty.
  EXPECT_EQ(v["result"]["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(v["result"]["instructions"],
            "Taluvo OS hypervisor \xE2\x80\x94 file access, transcripts, containers, telemetry.");
  auto list = send(router, post(gateway_headers("host|host|operator"),
                                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  auto tools = Value::parse(list.body)["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // search_tools comes first although whoami was added to the table before it, so the list does
  // not follow the order of adding.
  EXPECT_EQ(tools[0]["name"], "search_tools");
  EXPECT_EQ(tools[0]["inputSchema"]["type"], "object");
  // A protocol error keeps its data.
  auto unknown = send(router, post(gateway_headers("host|host|operator"),
                                   R"({"jsonrpc":"2.0","id":3,"method":"tools/call",)"
                                   R"("params":{"name":"nope","arguments":{}}})"));
  // Comparing the dumped object pins the whole error: the code, the message and no further fields.
  EXPECT_EQ(Value::parse(unknown.body)["error"].dump(),
            R"({"code":-32602,"message":"tool not found"})");
}

// Every content item reaches the agent, and text that is not UTF-8 is answered (and audited)
// decoded lossily instead of failing the whole answer.
TEST_F(Http, ToolAnswersReachTheWireWhole) {
  namespace obs = taluvo::observability;
  auto sink = std::make_shared<obs::ObservabilitySink>();
  // The test holds the receiving end, so it can read the audit events that the server writes to
  // the sink.
  auto [tx, rx] = obs::make_event_channel(16);
  sink->set(std::move(tx));
  mcp::ToolTable table;
  table.add<mcp::NoParams>("two", "two items", mcp::empty_object_schema(),
                           [](const mcp::McpServer&, mcp::NoParams,
                              mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
                             // The outer braces fill the list of content items and the isError
                             // flag, here two texts and no error.
                             co_return mcp::CallToolResult{{{"first"}, {"second"}}, false};
                           });
  table.add<mcp::NoParams>("raw", "bytes", mcp::empty_object_schema(),
                           [](const mcp::McpServer&, mcp::NoParams,
                              mcp::RequestContext&) -> taluvo::base::Awaitable<mcp::ToolOutcome> {
                             // The literal is split because a hex escape takes all the hex digits
                             // that follow: in "\xFEb" the b would be read as part of the escape.
                             co_return mcp::tool_ok(
                                 "a\xFF\xFE"
                                 "b");
                           });
  auto router = mcp::mcp_http_router(
      mcp::McpServer(dir.path(), data).with_tool_table(std::move(table)).with_observability(sink),
      mcp::gateway_auth_layer(std::make_shared<mcp::GatewayEndpointState>(
          mcp::GatewayEndpointState{secret, data, &registry})),
      health());
  // The tool name is pasted into the JSON without escaping, so it must be a plain word.
  auto call = [&](std::string tool) {
    return send(router, post(gateway_headers("host|host|operator"),
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                 tool + R"("}})"));
  };
  auto two = call("two");
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(Value::parse(two.body)["result"]["content"],
            Value::parse(R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])"));
  (void)rx.try_recv();

  // The event of the first call has been taken off the channel, so the next one read belongs to
  // this call.
  auto raw = call("raw");
  ASSERT_EQ(raw.status, 200) << raw.body;
  // Each bad byte is replaced by itself: FF and FE give two replacement characters of three bytes
  // each, with a and b left as they were.
  EXPECT_EQ(answer_text(raw),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  auto row = rx.try_recv();
  ASSERT_TRUE(row);
  // std::get throws if the event is of another kind, which fails the test as well.
  const auto& audit = std::get<obs::ToolExecutionEvent>(*row);
  EXPECT_EQ(audit.exit_code, 0);
  // The audit record holds the same decoded text as the answer, and the call counts as a success
  // with exit code 0.
  EXPECT_EQ(audit.result_summary,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

}  // namespace
