// The terminal routes and the state observer against the fake terminal-core daemon.

#include <gtest/gtest.h>

#include "taluvo/base/json.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

namespace kc = kc_client;
using kc_test::FakeDaemon;
using net::Method;
using taluvo::testing::eventually;

// ---- Pure answers --------------------------------------------------------------------------

TEST(TerminalAnswers, CoreFailuresAnswerByKind) {
  struct Case {
    const char* name;
    KcError error;
    int status;
    std::string code;
    bool has_start_command;
    bool has_session;
  };
  // The status follows the kind of failure, not its code. Two rows carry the same code -32004 and
  // message, and only the one whose kind is not_found becomes a 404; the other stays a 502 like a
  // lost connection. A core that is not running and one that failed to install both give 503 and
  // differ in the error text.
  const std::vector<Case> cases = {
      {"not running",
       kc::kc_errors::SessionNotRunning{"taluvo-app", "/tmp/kc.sock", "korvo-core server start"},
       503, "core_not_running", true, true},
      {"install failed", kc::kc_errors::InstallFailed{"taluvo-app", "no disk"}, 503,
       "core_install_failed", false, true},
      {"terminal gone", kc::kc_errors::Rpc{-32004, "gone", std::string("not_found"), std::nullopt},
       404, "terminal_not_found", false, false},
      {"other rpc kind", kc::kc_errors::Rpc{-32004, "gone", std::string("terminal_not_found"), {}},
       502, "terminal_backend_error", false, false},
      {"lost", KcError::connection_closed(), 502, "terminal_backend_error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend_error(c.error);
    EXPECT_EQ(r.status, c.status);
    auto body = base::json::parse(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["error"], c.code);
    EXPECT_EQ((*body)["message"], c.error.to_string());
    EXPECT_EQ(body->contains("start_command"), c.has_start_command);
    EXPECT_EQ(body->contains("session"), c.has_session);
    if (c.has_start_command) {
      EXPECT_EQ((*body)["start_command"], "korvo-core server start");
    }
  }
}

TEST(TerminalAnswers, SummaryNamesProgramsAndStatesTheRoutesKnow) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::string state;
    std::optional<core::TerminalProgram> program;
    core::TerminalLifecycleState summary_state;
  };
  using P = core::TerminalProgram;
  using S = core::TerminalLifecycleState;
  // Label text and program are matched by fixed names: "agy" and "claude" are known, while
  // "claude_code" and "shell" leave the program empty instead of failing. States work alike: live
  // and finished are known, and "exited" and "running" become Unknown.
  const std::vector<Case> cases = {
      {{{"program", "agy"}}, "live", P::Antigravity, S::Live},
      {{{"program", "claude"}}, "finished", P::ClaudeCode, S::Finished},
      {{{"program", "claude_code"}}, "live", std::nullopt, S::Live},
      {{}, "exited", std::nullopt, S::Unknown},
      {{{"program", "shell"}}, "running", std::nullopt, S::Unknown},
  };
  for (const auto& c : cases) {
    kc::TerminalRecord r;
    r.address = "t1";
    r.labels = c.labels;
    r.state = c.state;
    auto s = summary(r);
    EXPECT_EQ(s.program, c.program) << c.state;
    EXPECT_EQ(s.state, c.summary_state) << c.state;
  }
}

TEST(TerminalAnswers, OnlyFullHexColoursReachTheDisplay) {
  EXPECT_EQ(valid_color("#A0b1C2"), "#A0b1C2");
  // Accepted is a # followed by exactly six hex digits. The list misses that in different ways: no
  // #, three digits, seven characters after the #, letters beyond f, and a trailing space that
  // brings the length to seven.
  for (const char* bad : {"red", "#abc", "#abcdefg", "abcdefg", "#ggggggg", "#12345 "})
    EXPECT_EQ(valid_color(std::string_view(bad)), std::nullopt) << bad;
  // The two displays treat a missing or bad colour differently. For attaching, "blue" and the
  // absent cursor both fall back to the default #1A1D2E; for a viewer, the absent background and
  // the short "#12" stay unset, so no default is forced on it.
  auto d = attach_display("#000000", "blue", std::nullopt);
  EXPECT_EQ(d.bg, "#000000");
  EXPECT_EQ(d.fg, "#1A1D2E");
  EXPECT_EQ(d.cursor, "#1A1D2E");
  auto v = viewer_display(std::nullopt, "#111111", "#12");
  EXPECT_FALSE(v.bg);
  EXPECT_EQ(v.fg, "#111111");
  EXPECT_FALSE(v.cursor);
}

// ---- Over the fake daemon ------------------------------------------------------------------

// Withdraws nothing and says so when asked to fail.
class RecordingTeardown final : public AgentTeardown {
 public:
  std::mutex mutex;
  std::vector<std::string> revoked;
  std::optional<std::string> fail;
  base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(std::string) override {
    co_return std::expected<void, TerminalKillError>();
  }
  // The id is recorded before the failure is returned, so a test sees the attempt even when the
  // key could not be withdrawn.
  base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo t) override {
    std::lock_guard lock(mutex);
    revoked.push_back(t.id);
    if (fail) co_return std::unexpected(*fail);
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord) override { co_return; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return revoked;
  }
};

class TerminalRoutes : public ::testing::Test {
 protected:
  void TearDown() override {
    // The coordinator's and the observer's tasks end while the runtime and the daemon still
    // run; parked, they would keep the stack and its daemon connection past the runtime.
    if (stack.coordinator) stack.coordinator->stop();
    if (stack.observer) {
      stack.observer->stop();
      EXPECT_TRUE(eventually([&] { return !stack.observer->observing(); }));
    }
  }
  // Each test calls this before anything else, as the stack, the daemon and the handler are empty
  // until then. The extra arguments are added behind the defaults. The handler is built last, once
  // the state holds the terminals and the teardown.
  void start(std::vector<std::string> extra = {}, bool with_coordinator = true,
             std::shared_ptr<base::time::Clock> clock = base::time::system_clock()) {
    std::vector<std::string> args = {"--states",       "live",     "--not-found-kind", "not_found",
                                     "--credit-bytes", "--window", "1048576"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<FakeDaemon>(kcdir.path() / "kc.sock", args);
    kc::SocketEnv env;
    env.kc_socket = kcdir.path() / "kc.sock";
    stack = build_terminal_stack(KcTerminalBackend::create(std::string(kc::kAppSession), env),
                                 rt.context().get_executor(), clock);
    // This takes the coordinator away from the routes alone; the stack keeps its own pointer,
    // which TearDown uses to stop it.
    if (!with_coordinator) stack.services->coordinator.reset();
    state.terminals = stack.services;
    state.agent_teardown = teardown;
    stack.observer->set_key_teardown(teardown);
    handler = management_handler(state);
  }
  // A header list given by the caller replaces the default one, so a request that needs the token
  // must name bearer() again; tests use this to send requests without it.
  net::Response send(Method m, std::string path, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {bearer(),
                                                                                 json_type()}) {
    return handle(rt, handler, request(m, std::move(path), std::move(headers), std::move(body)));
  }
  base::json::Value body_of(const net::Response& r) {
    auto v = base::json::parse(r.body);
    return v ? *v : base::json::Value();
  }
  // Talks to the daemon over a connection of its own, past the stack under test, both for reading
  // the log and for steering the daemon. A failure is recorded and a default value returned, so
  // the test goes on.
  base::json::Value rpc(std::string method, base::json::Value params) {
    return taluvo::testing::run(rt, [&]() -> base::Awaitable<base::json::Value> {
      auto client = co_await kc::KcClient::connect(kc::kAppSession, kcdir.path() / "kc.sock");
      if (!client) {
        ADD_FAILURE() << client.error().to_string();
        co_return base::json::Value();
      }
      auto reply = co_await client->call(method, params, false);
      if (!reply) ADD_FAILURE() << method << ": " << reply.error().to_string();
      co_return reply ? *reply : base::json::Value();
    });
  }
  std::vector<base::json::Value> calls(std::string_view method) {
    std::vector<base::json::Value> out;
    const auto log = rpc("fake.log", base::json::Value::object());
    for (const auto& e : log["log"])
      if (e.value("method", "") == method) out.push_back(e["params"]);
    return out;
  }
  // The labels given here come on top of the one the backend sets itself: terminals run with an
  // empty map still count as the application's. A failed launch throws, because the ASSERT macros
  // cannot be used in a function that returns a value; the framework turns the exception into a
  // test failure.
  kc::TerminalRecord run_labelled(std::map<std::string, std::string> labels,
                                  kc::AgentCliProgram program = kc::AgentCliProgram::Codex) {
    auto r = taluvo::testing::run(rt, [&] {
      kc::RunRequest req;
      req.program = program;
      req.labels = labels;
      return stack.backend->run_terminal(req);
    });
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }

  // The order matters at both ends. The state is built from dir, so dir has to come first; on
  // destruction the handler and the stack go before the daemon, and the runtime goes last.
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir dir{"mgmt-terminals"};
  kc_test::TempDir kcdir;
  ManagementState state = make_state(dir.path());
  std::shared_ptr<RecordingTeardown> teardown = std::make_shared<RecordingTeardown>();
  std::unique_ptr<FakeDaemon> daemon;
  TerminalStack stack;
  net::Handler handler;
};

TEST_F(TerminalRoutes, CreateListsTheTerminalAndSizesOnlyWithBothDimensions) {
  start();
  // Columns without rows are dropped without an error: the terminal is still created with 201, and
  // the logged launch has no size at all. The second request has both, so its 100 by 30 reaches
  // the daemon.
  auto made = send(Method::post, "/api/terminals", R"({"program":"antigravity","cols":120})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(body_of(made)["program"], "antigravity");
  auto sized = send(Method::post, "/api/terminals",
                    R"({"program":"codex","cols":100,"rows":30,"name":"n"})");
  ASSERT_EQ(sized.status, 201) << sized.body;
  auto runs = calls("terminal.run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].contains("size")) << runs[0].dump();
  EXPECT_EQ(runs[1]["size"], (base::json::Value{{"cols", 100}, {"rows", 30}})) << runs[1].dump();

  auto listed = send(Method::get, "/api/terminals");
  ASSERT_EQ(listed.status, 200);
  auto list = body_of(listed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["state"], "live");
  EXPECT_EQ(list[1]["name"], "n");
}

TEST_F(TerminalRoutes, CreateRefusesBadBodiesBeforeTheCore) {
  start();
  struct Case {
    std::string body;
    std::string message_part;
  };
  // The three bodies fail in turn on a blank folder, an unknown program and broken JSON with its
  // closing brace missing. All must be refused as invalid_request, and the log must show that no
  // launch went out.
  for (const auto& c :
       std::vector<Case>{{R"({"program":"codex","cwd":"   "})", "cwd must not be blank"},
                         {R"({"program":"vim"})", "unknown variant"},
                         {R"({"program":"codex")", "parse"}}) {
    auto r = send(Method::post, "/api/terminals", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_of(r)["error"], "invalid_request");
    EXPECT_NE(body_of(r)["message"].get<std::string>().find(c.message_part), std::string::npos)
        << r.body;
  }
  EXPECT_TRUE(calls("terminal.run").empty());
}

TEST_F(TerminalRoutes, ShellChecksTokenThenOriginThenNameThenFolder) {
  start();
  const std::pair<std::string, std::string> foreign{"origin", "http://evil.example"};
  const std::pair<std::string, std::string> page{"origin", "http://localhost:3335"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string error;
  };
  // The order shows in the first rows: with both a missing token and a foreign origin the answer
  // is 401, and once the token is there it turns into 403, also when no origin is sent. A name
  // with a slash is a 400 and not a missing folder, so the name is checked before a folder is
  // looked for.
  const std::vector<Case> cases = {
      {"no token, foreign origin", {foreign, json_type()}, R"({"silo":"alpha"})", 401, ""},
      {"token, foreign origin", {bearer(), foreign, json_type()}, R"({"silo":"alpha"})", 403, ""},
      {"token, no origin", {bearer(), json_type()}, R"({"silo":"alpha"})", 403, ""},
      {"bad silo name", {bearer(), page, json_type()}, R"({"silo":"a/b"})", 400, "invalid_request"},
      {"no folder", {bearer(), page, json_type()}, R"({"silo":"ghost"})", 404, "folder_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(Method::post, "/api/terminals/shell", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(body_of(r)["error"], c.error);
    }
  }
  auto ghost = send(Method::post, "/api/terminals/shell", R"({"silo":"ghost"})",
                    {bearer(), page, json_type()});
  EXPECT_EQ(body_of(ghost)["message"], "no Folder ghost");
}

TEST_F(TerminalRoutes, KillTouchesOnlyTheApplicationsTerminalsAndReportsAKeyLeftBehind) {
  start({"--seed-foreign"});
  auto foreign = send(Method::post, "/api/terminals/f1/kill");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body_of(foreign)["message"], "no Taluvo terminal f1");
  EXPECT_TRUE(calls("terminal.kill").empty());

  auto t = run_labelled({{"agent", "bob"}});
  // The kill succeeds but the key cannot be withdrawn, so the answer is a 500 with the teardown's
  // own text. The log still holds one kill, so a failed withdrawal neither prevents nor repeats
  // it.
  teardown->fail = "agent key file busy";
  auto r = send(Method::post, "/api/terminals/" + t.address + "/kill");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "agent_key_error");
  EXPECT_EQ(body_of(r)["message"], "agent key file busy");
  ASSERT_EQ(calls("terminal.kill").size(), 1u) << "the terminal stays killed";
  EXPECT_EQ(teardown->seen(), std::vector<std::string>{t.address});

  teardown->fail.reset();
  auto other = run_labelled({{"agent", "ann"}});
  auto ok = send(Method::post, "/api/terminals/" + other.address + "/kill");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok)["id"], other.address);
  EXPECT_EQ(body_of(ok)["state"], "finished");
}

TEST_F(TerminalRoutes, TicketsNameTheSocketPathOfTheTerminalItself) {
  start();
  auto t = run_labelled({});
  auto r = send(Method::post, "/api/terminals/" + t.address + "/tickets");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body_of(r);
  EXPECT_EQ(b["ws_path"], "/ws/terminals/" + t.address);
  EXPECT_EQ(b["terminal_id"], t.address);
  EXPECT_EQ(b["expires_in_secs"], 30);
  EXPECT_TRUE(state.terminal_tickets->consume(t.address, b["ticket"].get<std::string>()));
  EXPECT_EQ(send(Method::post, "/api/terminals/nope/tickets").status, 404);
}

TEST_F(TerminalRoutes, EndingTellsOnlyFinishedAgentTerminals) {
  start();
  auto agent = run_labelled({});
  // The install label takes this one out of the agent terminals, so it gets a 404 at the end even
  // though it has finished as well.
  auto installer = run_labelled({{"install", "claude"}});
  rpc("fake.emit", {{"terminal", agent.address}, {"data", "one\r\ntwo\r\nbye\n"}});
  EXPECT_EQ(send(Method::get, "/api/terminals/" + agent.address + "/ending").status, 404)
      << "still running";
  rpc("fake.end", {{"terminal", agent.address}, {"exit_code", 3}, {"reason", "exited"}});
  rpc("fake.end", {{"terminal", installer.address}, {"exit_code", 0}});
  auto r = send(Method::get, "/api/terminals/" + agent.address + "/ending");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is compared as text, so the order of the fields counts. The output differs from what
  // was emitted: the carriage returns are gone and so is the final newline, which leaves one, two
  // and bye on three lines.
  EXPECT_EQ(r.body, R"({"terminal_id":")" + agent.address +
                        R"(","exit_code":3,"reason":"exited","output":"one\ntwo\nbye"})");
  EXPECT_EQ(send(Method::get, "/api/terminals/" + installer.address + "/ending").status, 404);
}

TEST_F(TerminalRoutes, SendWithoutACoordinatorIsUnavailableWhateverTheTerminal) {
  start({}, false);
  // The terminal does not exist, yet the answer is 503 and not 404, so the coordinator is looked
  // for before the terminal.
  auto r = send(Method::post, "/api/terminals/nope/send", R"({"text":"hi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"({"error":"terminal_delegation_unavailable","message":"terminal delivery is not available in this Taluvo session"})");
  EXPECT_EQ(send(Method::post, "/api/terminals/nope/send", R"({"txt":"hi"})").status, 422)
      << "the framework's own rejection comes first";
}

TEST_F(TerminalRoutes, SendToAnUnknownTerminalIsNotFound) {
  start();
  auto r = send(Method::post, "/api/terminals/nope/send", R"({"text":"hi"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "terminal_not_found");
}

TEST_F(TerminalRoutes, SocketChecksOriginThenQueryThenTicketThenUpgrade) {
  start();
  auto t = run_labelled({});
  const std::pair<std::string, std::string> page{"origin", "http://127.0.0.1:3334"};
  auto ws = [&](std::string query, std::vector<std::pair<std::string, std::string>> headers) {
    return send(Method::get, "/ws/terminals/" + t.address + query, {}, std::move(headers));
  };
  // One ticket serves all rows but the last two, which is possible because a request refused
  // before the ticket check does not use it up.
  auto ticket = state.terminal_tickets->mint(t.address);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Rows with a bad size or a repeated key carry a valid ticket and still get 400, so the query is
  // read before the ticket is tried. The last ticket is real but minted for t999, and a ticket
  // counts for its own terminal alone.
  const std::vector<Case> cases = {
      {"no origin", "?ticket=" + ticket, {}, 403},
      {"foreign port", "?ticket=" + ticket, {{"origin", "http://localhost:8080"}}, 403},
      {"unreadable size", "?ticket=" + ticket + "&cols=wide", {page}, 400},
      {"repeated key", "?ticket=" + ticket + "&ticket=" + ticket, {page}, 400},
      {"size too large", "?ticket=" + ticket + "&rows=70000", {page}, 400},
      {"no ticket", "?cols=80", {page}, 401},
      {"ticket of another terminal",
       "?ticket=" + state.terminal_tickets->mint("t999"),
       {page},
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ws(c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(body_of(r)["error"], "invalid_request");
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  // The refusals above left the ticket usable; a plain GET then uses it up before the
  // upgrade is refused.
  auto plain = ws("?ticket=" + ticket, {page});
  // Neither an upgrade nor a ticket refusal: the ticket was accepted and the request failed later,
  // with the exact status left open. The second use of the same ticket then gives 401.
  EXPECT_NE(plain.status, 101);
  EXPECT_NE(plain.status, 401);
  EXPECT_EQ(ws("?ticket=" + ticket, {page}).status, 401);
}

TEST_F(TerminalRoutes, SendTypesAtOnceUnlessAskedToQueue) {
  start();
  auto t = run_labelled({});
  // Without an immediate field the text is typed at once. With it set to false the text is queued:
  // the answer counts one pending message and the daemon's log still holds just the first send.
  auto now = send(Method::post, "/api/terminals/" + t.address + "/send", R"({"text":"hi"})");
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(body_of(now)["terminal_id"], t.address);
  EXPECT_EQ(body_of(now)["delivered"], true);
  ASSERT_EQ(calls("terminal.send").size(), 1u);

  auto later = send(Method::post, "/api/terminals/" + t.address + "/send",
                    R"({"text":"later","immediate":false})");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(body_of(later)["status"], "queued");
  EXPECT_EQ(body_of(later)["delivered"], false);
  EXPECT_EQ(body_of(later)["pending_messages"], 1);
  EXPECT_EQ(calls("terminal.send").size(), 1u) << "a queued text is not typed yet";
}

// ---- The observer --------------------------------------------------------------------------

TEST_F(TerminalRoutes, ObserverWatchesDetectableAgentsAndShellsOnceEach) {
  start();
  auto goose = run_labelled({}, kc::AgentCliProgram::Goose);
  auto codex = run_labelled({});
  // This program is not watched, but the caller still gets a receiver, which holds the unknown
  // state and no second value, so callers need no special case.
  auto rx = stack.observer->observe_record(goose);
  EXPECT_FALSE(stack.observer->is_observed(goose.address));
  EXPECT_EQ(rx.current().first, agent_detect::DetectedAgentState::unknown);
  EXPECT_EQ(rx.current().second, std::nullopt);

  (void)stack.observer->observe_record(codex);
  (void)stack.observer->observe_record(codex);
  EXPECT_TRUE(stack.observer->is_observed(codex.address));
  // Two requests to observe the second terminal and one to observe the first must give a single
  // attach. The attach happens on the runtime, so the test has to wait for it.
  ASSERT_TRUE(eventually([&] { return calls("terminal.attach").size() == 1; }));
  auto attach = calls("terminal.attach").front();
  EXPECT_EQ(attach["caller"], "taluvo-detect");
  EXPECT_EQ(attach["observe"], true);
}

TEST_F(TerminalRoutes, AnAgentTerminalThatEndsLosesItsKeyAndIsAnnounced) {
  start();
  auto t = run_labelled({{"agent", "bob"}});
  ASSERT_TRUE(mcp_server::key_registry().issue_terminal_key(t.address, "bob", "host"));
  auto events = stack.observer->events()->subscribe();
  (void)stack.observer->observe_record(t);
  ASSERT_TRUE(eventually([&] { return calls("terminal.attach").size() == 1; }));
  rpc("fake.end", {{"terminal", t.address}, {"exit_code", 0}, {"close", {{"code", 0}}}});
  // The key is checked right after this wait, so the test relies on the observer removing the key
  // before it stops counting the terminal as observed.
  ASSERT_TRUE(eventually([&] { return !stack.observer->is_observed(t.address); }));
  EXPECT_FALSE(mcp_server::key_registry().has_terminal_key(t.address));
  auto ev = taluvo::testing::run(rt, [&] { return events.receive(); });
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "terminal_ended");
  EXPECT_TRUE(teardown->seen().empty()) << "a close is seen: the registry entry is enough";
}

TEST_F(TerminalRoutes, ATerminalThatEndedWhileTheStreamWasLostHasItsKeyWithdrawn) {
  start();
  auto ended = run_labelled({{"agent", "ann"}});
  auto alive = run_labelled({{"agent", "bob"}});
  (void)stack.observer->observe_record(ended);
  (void)stack.observer->observe_record(alive);
  // Both streams must be up before the program ends, or the observer would have no stream to lose.
  ASSERT_TRUE(eventually([&] { return calls("terminal.attach").size() == 2; }));
  // The program ends unseen, then the connection goes.
  rpc("fake.end", {{"terminal", ended.address}, {"exit_code", 1}, {"silent", true}});
  rpc("fake.drop_all", base::json::Value::object());
  // With the connection gone the observer has seen no close for either terminal and has to find
  // out which one ended. Losing the stream is not proof of an end: only the ended terminal's key
  // is withdrawn, and the teardown is used here, unlike when a close is seen.
  ASSERT_TRUE(eventually([&] {
    return !stack.observer->is_observed(ended.address) &&
           !stack.observer->is_observed(alive.address);
  }));
  ASSERT_TRUE(eventually([&] { return !teardown->seen().empty(); }));
  EXPECT_EQ(teardown->seen(), std::vector<std::string>{ended.address})
      << "the terminal still running keeps its key";
}

TEST_F(TerminalRoutes, AScreenChangedJustBeforeTheCloseIsStillPublished) {
  // Time stands still: the second screen comes within the throttle and is never due.
  start({}, true, std::make_shared<base::time::ManualClock>());
  auto t = run_labelled({}, kc::AgentCliProgram::ClaudeCode);
  auto rx = stack.hub->subscribe(t.address);
  (void)stack.observer->observe_record(t);
  ASSERT_TRUE(eventually([&] { return calls("terminal.attach").size() == 1; }));
  rpc("fake.emit", {{"terminal", t.address}, {"fixture", "claude/idle"}});
  ASSERT_TRUE(eventually([&] {
    auto r = stack.hub->current(t.address);
    return r && r->state == agent_detect::DetectedAgentState::idle;
  }));
  // Clears the screen and sends the cursor home, so the next fixture is drawn on an empty screen
  // and not over the idle one.
  rpc("fake.emit", {{"terminal", t.address}, {"data", "\x1b[2J\x1b[H"}});
  rpc("fake.emit", {{"terminal", t.address}, {"fixture", "claude/blocked"}});
  rpc("fake.end", {{"terminal", t.address}, {"exit_code", 0}});
  auto states = taluvo::testing::run(rt, [&]() -> base::Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // The loop ends when the hub's sender for this terminal is gone, so the last state collected
    // is the final one published. Empty values are skipped.
    while (co_await rx.changed()) {
      auto r = rx.get_and_mark_seen();
      if (r) seen.emplace_back(agent_detect::to_string(r->state));
    }
    co_return seen;
  });
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "blocked") << "the final screen is evaluated before the observer ends";
  EXPECT_FALSE(stack.observer->is_observed(t.address));
}

TEST_F(TerminalRoutes, StateStreamAnswersNotFoundForOtherTerminals) {
  start({"--seed-foreign"});
  EXPECT_EQ(send(Method::get, "/api/terminals/f1/state").status, 404);
  auto t = run_labelled({});
  auto r = send(Method::get, "/api/terminals/" + t.address + "/state");
  EXPECT_EQ(r.status, 200);
  // The answer is a live stream: it must not be stored by a cache, and the second header asks a
  // reverse proxy to pass it on without buffering.
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(r.headers.get("x-accel-buffering"), "no");
}

}  // namespace
}  // namespace taluvo::management_server::testing
