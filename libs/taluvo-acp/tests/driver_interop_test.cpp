// The driver and the listings against the fake agent server on the published protocol library.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "taluvo/acp/driver.hpp"
#include "taluvo/acp/history.hpp"
#include "taluvo/acp/session_tools.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/fake_acp_agent.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;
using testing::FakeAgent;
using testing::run;
using namespace std::chrono_literals;

// Spaces, ampersands and a tilde: the form-encoded spelling differs from the raw one.
const std::string kToken = "s3cret tok&en~1";

// What one run leaves behind: the final report and the live updates in the order the sink received
// them.
struct Turn {
  RunReport report;
  std::vector<LiveUpdate> live;
};

class DriverInterop : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  void SetUp() override { rt.start(); }

  // Drives one request to its end and blocks the test thread meanwhile, so the updates are copied
  // out only after the driver has finished. The vector is held by shared pointer because the
  // sink's callback keeps its own reference. A failed turn comes back in report.error, which is
  // why callers check that before any other field.
  Turn turn(FakeAgent& agent, DriverRequest request) {
    auto live = std::make_shared<std::vector<LiveUpdate>>();
    auto sink =
        transport::accumulating_sink([live](LiveUpdate u) { live->push_back(std::move(u)); });
    auto report = run(rt, driver::drive_request(HttpTransport::loopback(agent.port(), kToken),
                                                std::move(request), {}, sink));
    return Turn{std::move(report), *live};
  }
  // Starts from an enumerate request for the directory and adds the prompt, which makes it a run
  // with a turn.
  static DriverRequest prompt(std::string text) {
    DriverRequest r = DriverRequest::enumerate("/tmp/silo");
    r.prompt = std::move(text);
    return r;
  }
};

TEST_F(DriverInterop, FullTurnStreamsTextToolCallsAndAnswersPermission) {
  FakeAgent agent("turn", kToken);
  auto request = prompt("hi");
  request.recipe_deeplink = "goose://recipe?x";
  auto [report, live] = turn(agent, std::move(request));

  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(report.text, "Hello, world");
  EXPECT_EQ(report.session_id, "sess-1");
  EXPECT_EQ(report.stop_reason_token(), "end_turn");
  EXPECT_EQ(report.tool_calls, 1u);
  // An update for a call that was not announced is counted here and does not raise tool_calls.
  EXPECT_EQ(report.unmatched_tool_call_updates, 1u);
  EXPECT_EQ(report.permission_requests, 1u);
  EXPECT_EQ(report.thought_size, 3u);
  // Seven updates are counted although only five reach the sink below: the counter also takes in
  // updates that have no live form.
  EXPECT_EQ(report.updates, 7u);
  EXPECT_TRUE(report.prompt_duration_ms.has_value());
  EXPECT_TRUE(report.first_text_latency_ms.has_value());
  EXPECT_TRUE(report.available_commands.empty());  // kept by enumerate runs only

  // Text, text, the tool call, its completion (output from its text content), the stray update.
  ASSERT_EQ(live.size(), 5u);
  EXPECT_EQ(std::get<LiveText>(live[0].value).text, "Hello, ");
  auto done = std::get<LiveToolCall>(live[3].value);
  EXPECT_EQ(done.tool_call_id, "call-1");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.raw_output, Value("file body"));

  // An allow-always grant is never given on the user's behalf.
  bool answered_once = false;
  // The flag starts as false, so the test fails both when another option was chosen and when no
  // answer was recorded.
  for (auto& r : agent.records())
    if (r.contains("permission_answer"))
      answered_once = r["permission_answer"]["outcome"]["optionId"] == "once";
  EXPECT_TRUE(answered_once);

  // The recipe link travels in the _meta member of session/new, and one turn creates exactly one
  // session.
  auto created = agent.received("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["_meta"]["recipeDeeplink"], "goose://recipe?x");
  EXPECT_EQ(agent.received("session/close").size(), 1u);
  // The agent notes the closed connection on its own side, possibly after the driver has returned,
  // so this polls its records.
  EXPECT_TRUE(agent.wait_for([](auto& records) {
    for (auto& r : records)
      if (r.contains("closed")) return true;
    return false;
  }));
}

TEST_F(DriverInterop, DurationsAreMeasuredOnTheRequestsClock) {
  // Virtual time that nobody moves: the whole turn takes no time on it.
  FakeAgent agent("turn", kToken);
  auto request = prompt("hi");
  request.clock = std::make_shared<base::time::ManualClock>();
  auto [report, live] = turn(agent, std::move(request));
  ASSERT_FALSE(report.error) << report.error->message;
  // Both fields are optional, and an empty optional is not equal to 0u, so this also checks that
  // the durations were measured at all.
  EXPECT_EQ(report.prompt_duration_ms, 0u);
  EXPECT_EQ(report.first_text_latency_ms, 0u);
}

TEST_F(DriverInterop, CancelledTurnTellsTheAgent) {
  FakeAgent agent("cancel", kToken);
  auto request = prompt("long job");
  TurnCancel cancel;
  // The request gets a copy that shares state with the local handle, so the sink can cancel the
  // turn and the test can read the delivery afterwards.
  request.cancel = cancel;
  auto live = std::make_shared<std::vector<LiveUpdate>>();
  // Cancel once the agent is visibly working.
  auto sink = transport::accumulating_sink([cancel](LiveUpdate) { cancel.cancel(); });
  auto report = run(rt, driver::drive_request(HttpTransport::loopback(agent.port(), kToken),
                                              std::move(request), {}, sink));
  ASSERT_FALSE(report.error) << report.error->message;
  // A cancelled turn is a normal ending: it has a stop reason and no error.
  EXPECT_EQ(report.stop_reason, StopReason::Cancelled);
  EXPECT_TRUE(std::holds_alternative<CancelDelivered>(cancel.delivery()));
  EXPECT_EQ(agent.received("session/cancel").size(), 1u);
}

TEST_F(DriverInterop, WatchdogEndsSilentTurnAndAgentIsToldToStop) {
  FakeAgent agent("silent", kToken);
  auto request = prompt("anyone?");
  TurnCancel cancel;
  TurnActivity activity;
  request.cancel = cancel;
  // The request and the watchdog hold the same activity, so the watchdog measures the silence of
  // this very turn.
  request.activity = activity;
  base::CancellationToken outer;
  auto transport = HttpTransport::loopback(agent.port(), kToken);
  // The silence is watched from the prompt on: the set-up before it takes what a busy machine
  // gives it, and a watchdog firing earlier has no prompt to cancel.
  auto watchdog = [&]() -> base::Awaitable<void> {
    while (agent.received("session/prompt").empty()) co_await base::sleep(20ms);
    co_await cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, 300ms);
  };
  auto body = [&]() -> base::Awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator ends with the first arm to succeed and cancels the other. Index 1 of the
    // resulting variant is the watchdog, so a true result means that silence ended the turn and
    // the driver was dropped.
    auto r = co_await (
        driver::drive_request(transport, std::move(request), {}, transport::accumulating_sink()) ||
        watchdog());
    co_return r.index() == 1;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(rt, body()));
  // Set-up time is included in this measurement, so only the lower bound of 300 ms can be
  // asserted.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Neither token was cancelled, which leaves inactivity as the reason the watchdog returned.
  EXPECT_FALSE(outer.is_cancelled());
  EXPECT_FALSE(cancel.token().is_cancelled());
  // Dropping the driver mid-prompt still stops the agent's turn, then the socket goes.
  auto seen = [&](const char* key) {
    // Polls the agent's records, because the cancel and the closing of the socket can reach it
    // after the race has ended.
    return agent.wait_for([key](auto& records) {
      for (auto& r : records)
        if (r.contains(key)) return true;
      return false;
    });
  };
  EXPECT_TRUE(seen("cancel"));
  EXPECT_TRUE(seen("closed"));
  // The delivery is recorded on the shared handle even though nobody called cancel() on it.
  EXPECT_TRUE(std::holds_alternative<CancelDelivered>(cancel.delivery()));
}

TEST_F(DriverInterop, ReplayedUpdatesDoNotUseUpTheTurnLimit) {
  // The agent takes either the name of a scenario or, as here, the path of a scenario file.
  FakeAgent agent(taluvo::testing::source_dir() + "/libs/taluvo-acp/tests/data/long_replay.json",
                  kToken);
  auto request = prompt("resume");
  // With a session to load, the driver sends session/load and reports that session's id.
  request.session_to_load = "sess-9";
  request.recipe_deeplink = "goose://ignored";
  auto [report, live] = turn(agent, std::move(request));
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(report.session_id, "sess-9");
  EXPECT_EQ(report.text, "Hello, world");
  // The same count as in the plain turn: updates replayed while the session loads are left out of
  // it.
  EXPECT_EQ(report.updates, 7u);
  auto loads = agent.received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  // The recipe link set above must not be sent when an existing session is loaded.
  EXPECT_FALSE(loads[0].contains("_meta"));
}

TEST_F(DriverInterop, SetupFailuresAreMarkedAndRedacted) {
  // Started before both blocks so that the loop at the end covers the log output of both failures.
  base::log::testing::Capture logs;
  {
    FakeAgent agent("reject-initialize", kToken);
    auto [report, live] = turn(agent, prompt("hi"));
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->detail->kind, TurnFailureKind::Setup);
    EXPECT_EQ(report.error->detail->code, codes::auth_required);
    EXPECT_EQ(report.error->message.find(kToken), std::string::npos);
    // The marker proves that the agent's answer did repeat the token; without this check, the
    // search above would also pass on a message that never held it.
    EXPECT_NE(report.error->message.find("[redacted]"), std::string::npos);
    EXPECT_EQ(report.error->detail->data->dump().find(kToken), std::string::npos);
    // The failure comes before a session exists, so there is neither an id nor a stop reason.
    EXPECT_FALSE(report.session_id.size());
    EXPECT_FALSE(report.stop_reason);
  }
  {
    FakeAgent agent("turn", kToken);
    auto request = prompt("hi");
    // The agent refuses this session id. That counts as a set-up failure, and the prompt must not
    // be sent after it.
    request.session_to_load = "missing";
    auto [report, live] = turn(agent, std::move(request));
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->detail->kind, TurnFailureKind::Setup);
    EXPECT_TRUE(agent.received("session/prompt").empty());
  }
  // Both spellings are searched, since a token logged in form-encoded shape would slip past a
  // search for the raw one.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(kToken), std::string::npos);
    EXPECT_EQ(r.message.find(transport::http::form_urlencode(kToken)), std::string::npos);
  }
}

TEST_F(DriverInterop, BadPeersEndTheTurnWithAClearError) {
  struct Case {
    std::string scenario;
    std::string error;  // empty: the turn succeeds
    std::string text;
  };
  // The first two scenarios are survivable: the turn goes on past the bad message and succeeds.
  // The others end it with an error, and text received before the failure stays in the report,
  // such as "partial" when the connection closes mid-turn.
  const Case cases[] = {
      {"malformed", "", "before after"},
      {"unknown-method", "", "done"},
      {"oversize", "response to `session/prompt` never received: WebSocket message exceeds",
       "start "},
      {"flood", "session accumulation Notifications limit exceeded: limit 10000, observed 10001",
       ""},
      {"close-mid-turn", "response to `session/prompt` never received", "partial"},
      {"error-turn", "Internal error", "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeAgent agent(c.scenario, kToken);
    auto [report, live] = turn(agent, prompt("go"));
    if (c.error.empty()) {
      ASSERT_FALSE(report.error) << report.error->message;
    } else {
      ASSERT_TRUE(report.error);
      EXPECT_NE(report.error->message.find(c.error), std::string::npos) << report.error->message;
      // A failed turn has no stop reason, even if some text had already arrived.
      EXPECT_FALSE(report.stop_reason);
    }
    // A case without an expected text leaves the report's text unchecked.
    if (!c.text.empty()) {
      EXPECT_EQ(report.text, c.text);
    }
    if (c.scenario == "flood") {
      EXPECT_EQ(report.error->message,
                "session accumulation Notifications limit exceeded: limit 10000, observed 10001");
      // The update that crosses the limit is itself counted: number 10001 is the first above
      // 10000, and it ends the turn.
      EXPECT_EQ(report.updates, 10001u);
    }
    if (c.scenario == "error-turn") {
      EXPECT_EQ(report.error->detail->kind, TurnFailureKind::AgentFailed);
    }
    if (c.scenario == "unknown-method") {
      bool refused = false;
      // -32601 is the JSON-RPC code for an unknown method. The request has to be answered with it,
      // not ignored, while the turn still reaches its normal end.
      for (auto& r : agent.records())
        if (r.contains("unknown_request")) refused = r["unknown_request"]["code"] == -32601;
      EXPECT_TRUE(refused);
    }
  }
}

TEST_F(DriverInterop, SessionCloseIsBoundedAndOnlyWhenAdvertised) {
  const std::string data = taluvo::testing::source_dir() + "/libs/taluvo-acp/tests/data/";
  // The first scenario expects one session/close and the second none; the turn itself must succeed
  // in both.
  for (auto [file, closes] : {std::pair{"close_hangs.json", 1u}, std::pair{"no_close.json", 0u}}) {
    SCOPED_TRACE(file);
    FakeAgent agent(data + file, kToken);
    auto started = std::chrono::steady_clock::now();
    auto [report, live] = turn(agent, prompt("hi"));
    ASSERT_FALSE(report.error) << report.error->message;
    EXPECT_EQ(report.text, "Hello, world");
    // The bound covers the whole run, so an agent that is slow to answer the close cannot hold the
    // finished turn for longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(agent.received("session/close").size(), closes);
  }
}

TEST_F(DriverInterop, SessionListingFollowsCursorsNewestFirst) {
  FakeAgent agent("paging", kToken);
  auto listing = run(rt, transport::history::list_sessions(
                             HttpTransport::loopback(agent.port(), kToken), "/tmp/silo"));
  auto* sessions = std::get_if<std::vector<ListedSession>>(&listing);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].id, "new");
  EXPECT_EQ((*sessions)[0].message_count, 12u);
  EXPECT_EQ((*sessions)[0].named, true);
  EXPECT_EQ((*sessions)[1].id, "old");
  EXPECT_EQ((*sessions)[2].id, "undated");
  auto pages = agent.received("session/list");
  ASSERT_EQ(pages.size(), 3u);
  // The first request carries no cursor, and each later one sends the cursor from the answer
  // before it: "a", then "b". The third answer ends the listing.
  EXPECT_FALSE(pages[0].contains("cursor"));
  EXPECT_EQ(pages[1]["cursor"], "a");
  EXPECT_EQ(pages[2]["cursor"], "b");
}

TEST_F(DriverInterop, SessionListingOutcomes) {
  {
    FakeAgent agent("repeat-cursor", kToken);
    auto listing = run(rt, transport::history::list_sessions(
                               HttpTransport::loopback(agent.port(), kToken), "/tmp/silo"));
    ASSERT_TRUE(std::holds_alternative<SessionListError>(listing));
    EXPECT_EQ(std::get<SessionListError>(listing).text, "session/list repeated a cursor");
    // The second answer brings back a cursor that was already used. The listing stops there with
    // an error, since following it would request the same page again and again.
    EXPECT_EQ(agent.received("session/list").size(), 2u);
  }
  {
    FakeAgent agent("turn", kToken);  // advertises no listing
    auto listing = run(rt, transport::history::list_sessions(
                               HttpTransport::loopback(agent.port(), kToken), "/tmp/silo"));
    EXPECT_TRUE(std::holds_alternative<SessionsUnsupported>(listing));
    // Lack of support is found before any session/list is sent, and it is an outcome of its own,
    // separate from an error.
    EXPECT_TRUE(agent.received("session/list").empty());
  }
  {
    FakeAgent agent("paging", kToken);
    auto listing = run(rt, transport::history::list_sessions(
                               HttpTransport::loopback(agent.port(), "wrong token"), "/tmp/silo"));
    // A refused connection must show up as an error, not as an unsupported or empty listing.
    ASSERT_TRUE(std::holds_alternative<SessionListError>(listing));
  }
}

TEST_F(DriverInterop, ToolListing) {
  {
    FakeAgent agent("turn", kToken);
    // Listing tools loads the session first and hands the given MCP servers to the agent in that
    // request, headers included, as the check on session/load shows.
    auto tools = run(rt, transport::tools::list_tools_task(
                             HttpTransport::loopback(agent.port(), kToken), "/tmp/silo", "sess-1",
                             {HttpMcpServer::new_("silos", "http://127.0.0.1:1/mcp")
                                  .header("Authorization", "Bearer k")}));
    ASSERT_TRUE(tools) << tools.error().to_string();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].name, "developer__shell");
    EXPECT_EQ((*tools)[0].permission, ToolPermissionLevel::ask_before);
    auto loads = agent.received("session/load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["mcpServers"][0]["headers"][0]["value"], "Bearer k");
    // The session loaded for the listing is closed again afterwards.
    EXPECT_EQ(agent.received("session/close").size(), 1u);
  }
  {
    FakeAgent agent("no-tools", kToken);
    auto tools =
        run(rt, transport::tools::list_tools_task(HttpTransport::loopback(agent.port(), kToken),
                                                  "/tmp/silo", "sess-1", {}));
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().to_string(), "tools list unavailable");
  }
  {
    FakeAgent agent("turn", kToken);
    auto tools =
        run(rt, transport::tools::list_tools_task(HttpTransport::loopback(agent.port(), kToken),
                                                  "/tmp/silo", "missing", {}));
    ASSERT_FALSE(tools);
    // A session that cannot be loaded has its own error kind, so callers can tell it from an agent
    // without a tools list.
    EXPECT_EQ(tools.error().kind, ListToolsError::Kind::SessionLoad);
  }
}

}  // namespace
}  // namespace taluvo::acp
