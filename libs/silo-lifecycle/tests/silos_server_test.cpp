/*
 * Checks who may use the silos endpoint, which tools they see and under which silo's name their
 * calls run. Most tests take a grant from a SilosServerRuntime and pass hand-built requests
 * straight to a router over the same runtime.grants(), so no socket is involved and a grant made
 * or ended after the router was built still counts. The lifetime of the grant object is the
 * lifetime of its token, and the marker files in the temporary data folder are consulted again
 * while a grant is live. Later tests cover the listener's start, the helpers that prepare a turn,
 * and delegation granted through stored settings.
 */
#include "taluvo/silo_lifecycle/silos_server/silos_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "taluvo/base/proc.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

using taluvo::testing::write_file;

namespace fs = std::filesystem;
namespace mcp = taluvo::mcp_server;
namespace net = taluvo::net;
namespace ss = taluvo::silo_lifecycle::silos_server;
using taluvo::base::json::Value;

// Answers with the caller the request was stamped with.
taluvo::base::Awaitable<mcp::ToolOutcome> whoami(const mcp::McpServer&, mcp::NoParams,
                                                 mcp::RequestContext& ctx) {
  co_return mcp::tool_ok("caller=" + mcp::caller_from_parts(&ctx).audit_name());
}

class SilosServer : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir tmp{"silos-server"};
  // Built from tmp, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path data = tmp.path() / ".taluvo";

  void SetUp() override {
    // Only alpha and beta start with a marker. The tests use gamma as a silo with no grant, so it
    // must not be added here.
    allow("alpha", "true");
    allow("beta", "true");
  }
  // The silo's may-delegate marker (an OpenClaw silo keeps it in its metadata folder).
  void allow(const std::string& silo, std::string_view value) {
    // Both files are rewritten on each call, which lets a test flip the marker while a grant is
    // live.
    write_file(data / "silo_metadata" / silo / "agent-runtime", "openclaw");
    write_file(data / "silo_metadata" / silo / "may-delegate", value);
  }

  // A host server with the two delegation tools and one that must not survive the cut.
  mcp::McpServer host() {
    mcp::ToolTable table;
    // All three tools share whoami, so a call's answer shows the caller whichever tool was picked.
    // list_silos is there to be filtered out: the listing in AuthorizationRefusals expects just
    // the other two names.
    for (const char* name : {"silo_delegate", "silo_delegate_load", "list_silos"})
      table.add<mcp::NoParams>(name, std::string(name) + " tool", mcp::empty_object_schema(),
                               whoami);
    return mcp::McpServer(tmp.path(), data).with_tool_table(std::move(table));
  }

  ss::SilosTurnGrant grant(ss::SilosServerRuntime& runtime, const std::string& silo) {
    // host() builds a fresh server for each grant, so two turns never share one through this
    // helper.
    auto got = taluvo::testing::run(rt, [&] { return runtime.grant(data, silo, host()); });
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }

  static net::Request post(std::string body, std::vector<std::pair<std::string, std::string>> h) {
    net::Request r;
    r.method = net::Method::post;
    r.method_token = "POST";
    r.target = r.path = r.nested_path = "/mcp";
    // The host has to be the loopback address. A request naming localhost is refused with 403 even
    // with a good token, as the initialize test shows.
    r.headers.set("host", "127.0.0.1:4711");
    r.headers.set("content-type", "application/json");
    r.headers.set("accept", "application/json, text/event-stream");
    // The caller's headers are added rather than set, so a case can send two authorization headers
    // and find out which one counts.
    for (auto& [k, v] : h) r.headers.add(k, v);
    r.body = net::RequestBody::from_string(std::move(body));
    return r;
  }
  static constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  static constexpr std::string_view kCall =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"silo_delegate"}})";

  net::Response send(const net::Router& router, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    // The request is a local captured by reference, which works because run() returns only after
    // the router has answered.
    net::Request r = post(std::string(body), std::move(headers));
    return taluvo::testing::run(rt, [&] { return router.handle(r); });
  }
  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
  }
  static std::vector<std::string> tool_names(const net::Response& res) {
    std::vector<std::string> names;
    // Kept in a named variable so the parsed document outlives the loop that walks into its nested
    // values.
    const Value parsed = Value::parse(res.body);
    for (const auto& t : parsed["result"]["tools"]) names.push_back(t["name"]);
    return names;
  }
};

TEST_F(SilosServer, AuthorizationRefusals) {
  ss::SilosServerRuntime runtime;
  auto turn = grant(runtime, "alpha");
  const std::string token = turn.token();
  auto router = ss::silos_router(runtime.grants());
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The scheme must match exactly as "Bearer " and the rest must equal the token, so a second
  // space or a trailing one already makes it a different token. The two origin cases fix the order
  // of the checks: a good token with an empty Origin gives 403, and so does a bad token with a
  // loopback one, so the presence of the header decides before the token is looked at. In the last
  // case the second header is valid, yet the first one settles it.
  const std::vector<Case> cases{
      {"no authorization", {}, 401},
      {"lower-case scheme", {{"authorization", "bearer " + token}}, 401},
      {"two spaces", {{"authorization", "Bearer  " + token}}, 401},
      {"trailing space", {{"authorization", "Bearer " + token + " "}}, 401},
      {"scheme only", {{"authorization", "Bearer "}}, 401},
      {"short", {{"authorization", "Bear"}}, 401},
      {"unknown token", bearer("00000000-0000-4000-8000-000000000000"), 401},
      {"control byte", {{"authorization", "Bearer " + token + "\x01"}}, 401},
      {"origin beats a good token", {{"authorization", "Bearer " + token}, {"origin", ""}}, 403},
      {"loopback origin too", {{"origin", "http://127.0.0.1"}, {"authorization", "Bearer x"}}, 403},
      {"first authorization header counts",
       {{"authorization", "Bearer nope"}, {"authorization", "Bearer " + token}},
       401},
  };
  // Every case goes through the same router while the grant is live. The 200 after the loop
  // therefore shows that the token was good all along and that refused requests did not use it up.
  for (const auto& c : cases) {
    auto res = send(router, kList, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_TRUE(res.body.empty()) << c.what;
  }
  auto ok = send(router, kList, bearer(token));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(tool_names(ok), (std::vector<std::string>{"silo_delegate", "silo_delegate_load"}));
}

TEST_F(SilosServer, CallsRunAsTheGrantedSiloAndStopWhenTheGrantGoes) {
  ss::SilosServerRuntime runtime;
  auto router = ss::silos_router(runtime.grants());
  // Declared outside the block so the token text is still at hand after the grant has been
  // destroyed.
  std::string token;
  {
    auto turn = grant(runtime, "alpha");
    token = turn.token();
    // A caller stamp already on the request gives way to the grant's silo.
    auto res = send(router, kCall, bearer(token));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Value::parse(res.body)["result"]["content"][0]["text"], "caller=alpha");
  }
  // The grant went out of scope with the block, so the very request that just got 200 is now
  // refused, and the runtime no longer offers a token for the silo.
  EXPECT_EQ(send(router, kCall, bearer(token)).status, 401);
  EXPECT_EQ(runtime.token_for("alpha"), std::nullopt);
}

TEST_F(SilosServer, RevokedMarkerShutsOutALiveGrantUntilItReturns) {
  ss::SilosServerRuntime runtime;
  auto router = ss::silos_router(runtime.grants());
  auto turn = grant(runtime, "alpha");
  EXPECT_EQ(runtime.token_for("alpha"), turn.token());
  // Only the file changes here; the grant object stays alive. The refusal that follows shows that
  // the marker is read again for a request and for token_for, not just when the grant is made.
  allow("alpha", "false");
  EXPECT_EQ(send(router, kList, bearer(turn.token())).status, 401);
  EXPECT_EQ(runtime.token_for("alpha"), std::nullopt);
  allow("alpha", "true");
  // The same token works again, so a revoked marker suspends a grant without removing it.
  EXPECT_EQ(send(router, kList, bearer(turn.token())).status, 200);
  EXPECT_EQ(runtime.token_for("alpha"), turn.token());
}

TEST_F(SilosServer, TwoTurnsOfOneSiloEachKeepTheirOwnToken) {
  ss::SilosServerRuntime runtime;
  auto router = ss::silos_router(runtime.grants());
  // Held in an optional so that this one grant can be ended by reset() while the second one lives
  // on.
  std::optional<ss::SilosTurnGrant> first = grant(runtime, "alpha");
  auto second = grant(runtime, "alpha");
  auto other = grant(runtime, "beta");
  EXPECT_NE(first->token(), second.token());
  auto found = runtime.token_for("alpha");
  ASSERT_TRUE(found);
  // With two live turns either token is a right answer, so callers must not count on getting a
  // particular one.
  EXPECT_TRUE(*found == first->token() || *found == second.token());
  EXPECT_EQ(runtime.token_for("beta"), other.token());
  EXPECT_EQ(runtime.token_for("gamma"), std::nullopt);
  // Silo names are compared with their case: "Alpha" finds nothing although alpha has two live
  // grants.
  EXPECT_EQ(runtime.token_for("Alpha"), std::nullopt);

  const std::string old = first->token();
  // Ending one turn must take away its own token only. The silo's other turn keeps working, and
  // token_for now has a single answer left.
  first.reset();
  EXPECT_EQ(send(router, kList, bearer(old)).status, 401);
  EXPECT_EQ(send(router, kList, bearer(second.token())).status, 200);
  EXPECT_EQ(runtime.token_for("alpha"), second.token());
}

TEST_F(SilosServer, TokensAreHyphenatedVersionFourUuids) {
  const auto token = ss::new_token();
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  ASSERT_EQ(token.size(), 36u);
  auto parsed = taluvo::base::Uuid::parse(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4u);
  // Parsing and printing again gives the same text, so the token is already in the form
  // hyphenated() produces.
  EXPECT_EQ(parsed->hyphenated(), token);
  EXPECT_NE(ss::new_token(), token);
}

TEST_F(SilosServer, RequestsWithoutATurnServerGetAnInternalError) {
  // This router mounts the MCP service without the layer that checks the token and attaches the
  // turn's server. That is why the requests carry no authorization header and still reach the
  // service.
  net::Router bare;
  bare.nest_service("/mcp", ss::mcp_service());
  for (auto body : {kList, kCall}) {
    auto res = send(bare, body, {});
    // The failure is a JSON-RPC one: HTTP answers 200 and the error object carries -32603, the
    // protocol's code for an internal error.
    ASSERT_EQ(res.status, 200);
    auto error = Value::parse(res.body)["error"];
    EXPECT_EQ(error["code"], -32603) << body;
    EXPECT_EQ(error["message"], "missing turn grant") << body;
    EXPECT_FALSE(error.contains("data"));
  }
}

TEST_F(SilosServer, InitializeAnnouncesToolsOnlyAndOtherHostsAreRefused) {
  ss::SilosServerRuntime runtime;
  auto turn = grant(runtime, "alpha");
  auto router = ss::silos_router(runtime.grants());
  auto res = send(router,
                  R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                  R"("protocolVersion":"2025-03-26","capabilities":{},)"
                  R"("clientInfo":{"name":"t","version":"1"}}})",
                  bearer(turn.token()));
  ASSERT_EQ(res.status, 200);
  auto result = Value::parse(res.body)["result"];
  // Compared as a whole object, so announcing a further capability, or a setting inside tools,
  // would fail the test.
  EXPECT_EQ(result["capabilities"], Value::parse(R"({"tools":{}})"));
  EXPECT_FALSE(result.contains("instructions"));
  auto ping = send(router, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", bearer(turn.token()));
  EXPECT_EQ(Value::parse(ping.body)["result"], Value::object());

  net::Request r = post(std::string(kList), bearer(turn.token()));
  // Replaces the loopback host that post() put in. Token and port stay as they were, so the 403
  // can only come from the host name.
  r.headers.set("host", "localhost:4711");
  auto refused = taluvo::testing::run(rt, [&] { return router.handle(r); });
  EXPECT_EQ(refused.status, 403);
}

TEST_F(SilosServer, GrantFailures) {
  {
    ss::SilosServerRuntime runtime;
    // The marker is neither "true" nor "false". Such a value is reported as an error that names
    // the silo, not quietly taken as a no.
    allow("alpha", "maybe");
    auto got = taluvo::testing::run(rt, [&] { return runtime.grant(data, "alpha", host()); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "silo 'alpha' was granted the host tool surface, but its may-delegate grant could "
              "not be resolved");
  }
  // A failed start is never retried, even once binding would work.
  bool fail = true;
  // The lambda reads fail by reference, so the flag is declared before the runtime and outlives
  // it.
  ss::SilosServerRuntime runtime(
      [&](boost::asio::any_io_executor ex) -> std::expected<net::Listener, net::ServerError> {
        if (fail) return std::unexpected(net::ServerError{"Address already in use (os error 98)"});
        return ss::SilosServerRuntime::bind_loopback_any(std::move(ex));
      });
  EXPECT_EQ(runtime.url(), "");
  // The first pass fails inside the binder and then clears the flag. The second pass could bind,
  // yet it gets the same error, because the outcome of the first start is kept.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = taluvo::testing::run(rt, [&] { return runtime.grant(data, "beta", host()); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "silo 'beta' was granted the host tool surface, but the silos MCP endpoint could "
              "not be resolved");
    fail = false;
  }
  // endpoint() hands out the binder's own text, while the error from grant() only says that the
  // endpoint could not be resolved.
  auto recorded = taluvo::testing::run(rt, [&] { return runtime.endpoint(); });
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "Address already in use (os error 98)");
  EXPECT_EQ(runtime.url(), "");
}

TEST_F(SilosServer, ConcurrentFirstGrantsBindOneListener) {
  // Atomic because the runtime has two threads and the binder may run on either.
  std::atomic<int> binds = 0;
  ss::SilosServerRuntime runtime([&](boost::asio::any_io_executor ex) {
    ++binds;
    return ss::SilosServerRuntime::bind_loopback_any(std::move(ex));
  });
  using Outcome = std::optional<std::expected<ss::SilosTurnGrant, ss::PromptError>>;
  // The optional gives the outcome a default value, which co_spawn needs for the case that the
  // coroutine throws. The lambda is a named variable because its coroutines use the captures
  // stored in it, so it must live until the futures have been collected.
  auto one = [&]() -> taluvo::base::Awaitable<Outcome> {
    co_return co_await runtime.grant(data, "alpha", host());
  };
  std::vector<std::future<Outcome>> pending;
  for (int i = 0; i < 6; ++i)
    pending.push_back(boost::asio::co_spawn(rt.context(), one(), boost::asio::use_future));
  // Keeps all the grants alive until the end of the test, so the one bind is counted with six
  // turns open.
  std::vector<ss::SilosTurnGrant> turns;
  for (auto& p : pending) {
    auto got = p.get();
    ASSERT_TRUE(got && *got);
    turns.push_back(std::move(**got));
  }
  EXPECT_EQ(binds.load(), 1);
  const auto url = runtime.url();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/mcp")) << url;
  // Port 0 only asks the system to choose a port, so the URL must show the port that was actually
  // assigned.
  EXPECT_NE(url, "http://127.0.0.1:0/mcp");
}

TEST_F(SilosServer, TurnGrantSkipsDelegatedTurnsAndSilosThatMayNotDelegate) {
  ss::SilosServerRuntime runtime;
  auto routes = std::make_shared<taluvo::core::SharedRouteTable>();
  using taluvo::core::TurnOrigin;
  allow("beta", "false");
  struct Case {
    std::string silo;
    TurnOrigin origin;
    bool grants;
  };
  // Each refusal has its own cause: alpha may delegate but the turn is itself a delegated one,
  // beta's marker says false, and gamma has no marker at all. The last two rows show that alpha
  // does get a grant from other origins.
  for (const auto& c : std::vector<Case>{{"alpha", TurnOrigin::Delegate, false},
                                         {"beta", TurnOrigin::Browser, false},
                                         {"gamma", TurnOrigin::Operator, false},
                                         {"alpha", TurnOrigin::Channel, true},
                                         {"alpha", TurnOrigin::Browser, true}}) {
    auto got = taluvo::testing::run(rt, [&] {
      return ss::turn_grant_on(runtime, data, tmp.path() / "silos" / c.silo, c.silo, routes,
                               c.origin);
    });
    // A turn that gets no grant is still a success with an empty optional. An error would mean
    // that the question could not be settled.
    ASSERT_TRUE(got) << c.silo;
    EXPECT_EQ(got->has_value(), c.grants) << c.silo;
    if (*got) {
      EXPECT_EQ(runtime.token_for(c.silo), (*got)->token());
    }
  }
  // got dies at the end of each pass, so the grants handed out in the loop have ended by now.
  EXPECT_EQ(runtime.token_for("alpha"), std::nullopt);
}

TEST_F(SilosServer, PromptGrantHandsTheAgentTheSilosEntry) {
  ss::SilosServerRuntime runtime;
  auto routes = std::make_shared<taluvo::core::SharedRouteTable>();
  auto got = taluvo::testing::run(rt, [&] {
    return ss::prompt_silos_grant(runtime, data, tmp.path() / "silos" / "alpha", "alpha", routes);
  });
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->server.name, "silos");
  EXPECT_EQ(got->server.url, runtime.url());
  // The token is not a field of the result, so it is fetched from the runtime and compared with
  // the header the agent would send.
  const auto token = runtime.token_for("alpha");
  ASSERT_TRUE(token);
  EXPECT_EQ(
      got->server.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + *token}}));
  // The hold is what keeps the grant alive: dropping it ends the token even though the server
  // entry with its header still exists.
  got->hold.reset();
  EXPECT_EQ(runtime.token_for("alpha"), std::nullopt);

  allow("beta", "false");
  auto refused = taluvo::testing::run(rt, [&] {
    return ss::prompt_silos_grant(runtime, data, tmp.path() / "silos" / "beta", "beta", routes);
  });
  ASSERT_FALSE(refused);
  // Unlike turn_grant_on, which answers a "false" marker with an empty result, this path treats it
  // as an error.
  EXPECT_EQ(refused.error().kind(), ss::PromptError::Kind::HostToolsUnresolved);
}

TEST_F(SilosServer, EachPromptGrantCarriesItsOwnToken) {
  ss::SilosServerRuntime runtime;
  auto routes = std::make_shared<taluvo::core::SharedRouteTable>();
  auto router = ss::silos_router(runtime.grants());
  // Erasing from the front moves the later elements down, so the fourth grant is moved three times
  // before it stands alone: A B C D, then B C D, C D, D. Its hold has to travel with its header
  // for the token to stay live.
  std::vector<taluvo::silo_lifecycle::silo_prompt::SilosGrant> turns;
  for (int i = 0; i < 4; ++i) {
    auto got = taluvo::testing::run(rt, [&] {
      return ss::prompt_silos_grant(runtime, data, tmp.path() / "silos" / "alpha", "alpha", routes);
    });
    ASSERT_TRUE(got) << got.error().to_string();
    turns.push_back(std::move(*got));
  }
  // Every turn but the last ends: the last one's token must still be its own and live.
  while (turns.size() > 1) turns.erase(turns.begin());
  const auto& header = turns.back().server.headers.at(0);
  ASSERT_EQ(header.first, "Authorization");
  // The header value already begins with "Bearer ", so it is sent as it is and not through
  // bearer().
  EXPECT_EQ(send(router, kList, {{"authorization", header.second}}).status, 200);
}

// A silo whose running agent was launched with stored settings carries its grant in them; its
// metadata folder then holds the recorded agent-active.json.
TEST_F(SilosServer, StoredSettingsGrantDelegation) {
  namespace as = taluvo::core::agent_settings;
  namespace pm = taluvo::process_manager;
  // No may-delegate file is written for gamma, so the grant can come only from the settings
  // recorded below.
  const fs::path meta = data / "silo_metadata" / "gamma";
  write_file(meta / "agent-runtime", "openclaw");
  as::SettingsEnvelope envelope;
  envelope.config_profile = "taluvo";
  envelope.default_route = "ollama";
  envelope.default_models = {{"ollama", "qwen3:8b"}};
  envelope.overrides.may_delegate = true;
  ASSERT_TRUE(as::record_active(meta, envelope));
  auto digest = as::launch_digest(envelope);
  ASSERT_TRUE(digest);

  auto conn = pm::open_process_db(data / "processes.db");
  ASSERT_TRUE(conn);
  pm::ProcessRecord record;
  record.silo_id = "gamma";
  // The record describes the test process itself, with its real pid, start time and boot time, so
  // it matches a process that is running while the grant is checked.
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.birth_time = taluvo::base::proc::start_time_secs(::getpid()).value();
  record.boot_time = pm::boot_time_secs();
  record.config.silo_id = "gamma";
  // Ties the running process to the settings: the digest in its environment is the one computed
  // from the envelope that was recorded as active.
  record.config.env_vars.push_back({"TALUVO_AGENT_SETTINGS_REVISION", *digest});
  ASSERT_TRUE(pm::save_process_record(*conn, record));

  EXPECT_TRUE(ss::granted(data, "gamma"));
  ss::SilosServerRuntime runtime;
  auto got = taluvo::testing::run(rt, [&] { return runtime.grant(data, "gamma", host()); });
  ASSERT_TRUE(got) << got.error().to_string();
  auto router = ss::silos_router(runtime.grants());
  EXPECT_EQ(send(router, kList, bearer(got->token())).status, 200);
}

}  // namespace
