// Prompt turns and browser chats driven against the fake agent server built on the published
// protocol library.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taluvo/silo_lifecycle/prompt/client.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/fake_acp_agent.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace core = taluvo::core;
namespace fs = std::filesystem;

namespace {

using taluvo::testing::write_file;

// The real driver and server list; only the creation journal and settings of this bare folder
// are taken as given.
class BareFolder : public sp::TurnEnvironment {
 public:
  // Readiness is granted without looking at the folder, because start() writes no creation
  // journal.
  std::expected<void, std::string> creation_ready(const fs::path&, const fs::path&,
                                                  const std::string&) override {
    return {};
  }
  std::expected<sp::TurnSettings, std::string> settings(const fs::path&, const fs::path&,
                                                        const std::string&) override {
    return sp::TurnSettings{};
  }
  bool is_goose(const fs::path&, const fs::path&) override { return true; }
  // One turn at a time here: nothing to hold against.
  std::expected<std::shared_ptr<void>, sp::PromptError> gateway_lease(const std::string&,
                                                                      bool) override {
    // A non-null pointer is all that stands for a held lease here. Dropping the last copy frees
    // the int and has no other effect.
    return std::make_shared<int>(0);
  }
};

class PromptInterop : public ::testing::Test {
 protected:
  // Every test calls this first: until it runs, agent is null and deps is empty. It gives the
  // agent and the silo's token file the same secret, then points the "work" route at the agent.
  void start(const std::string& scenario) {
    TALUVO_REQUIRE(fs::exists(taluvo::testing::source_dir() +
                              "/tests/interop/node_modules/@agentclientprotocol/sdk"),
                   "npm package @agentclientprotocol/sdk (scripts/setup)");
    agent = std::make_unique<taluvo::acp::testing::FakeAgent>(scenario, "secret-123");
    fs::create_directories(tmp / "silos/work");
    // The file ends in a newline that the agent's copy of the secret lacks, so the turns also
    // cover a token saved with a line end.
    write_file(tmp / ".taluvo/tokens/work.token", "secret-123\n");
    // The port is known only once the agent exists, so the route is stored after the agent is
    // made.
    routes->store(core::RouteTable({{"work", core::SiloRoute{"127.0.0.1", agent->port()}}}));
    client.set_bus(bus);
    deps = sp::PromptDeps{tmp.path(), tmp / ".taluvo", routes, nullptr};
  }

  // Members are destroyed in reverse order, so the client goes before the agent, and the runtime
  // and temp folder outlast both.
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir tmp{"prompt-interop-"};
  std::unique_ptr<taluvo::acp::testing::FakeAgent> agent;
  std::shared_ptr<core::SharedRouteTable> routes = std::make_shared<core::SharedRouteTable>();
  sp::SiloPromptClient client{std::make_shared<BareFolder>()};
  sp::TurnBusRegistry bus;
  sp::PromptDeps deps;
};

}  // namespace

TEST_F(PromptInterop, TurnAnswersAndTheNextOneContinuesItsSession) {
  start("turn");
  core::SiloPromptRequest request;
  request.prompt = "hello";
  auto first =
      taluvo::testing::run(rt, sp::prompt_with_failure_detail(client, deps, "work", request, {}));
  ASSERT_TRUE(first.outcome) << first.outcome.error().to_string();
  EXPECT_EQ(first.outcome->text, "Hello, world");
  EXPECT_EQ(first.outcome->session_id, "sess-1");
  EXPECT_EQ(std::get<core::TurnConcluded>(first.outcome->terminal).stop_reason, "end_turn");
  // The id is remembered per silo under the data folder. The request carries no session id, so
  // this entry is what the second turn has to go on.
  EXPECT_EQ(sp::remembered_session(deps.data_dir, "work", "host", "main"), "sess-1");

  auto second =
      taluvo::testing::run(rt, sp::prompt_with_failure_detail(client, deps, "work", request, {}));
  ASSERT_TRUE(second.outcome) << second.outcome.error().to_string();
  auto loads = agent->received("session/load");
  // received() covers both turns, so one load means that the first turn opened a new session and
  // only the second loaded "sess-1".
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "sess-1");
}

TEST_F(PromptInterop, CancelledBrowserChatEndsCancelledAndCanGoOn) {
  start("cancel");
  auto stream = taluvo::testing::run(
      rt, sp::start_chat(client, deps, "work",
                         core::ChatRequest{"hi", "chat-1", "turn-1", core::ChatMode::New}));
  ASSERT_TRUE(stream) << stream.error().message;
  auto accepted = taluvo::testing::run(rt, stream->events.receive());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(std::holds_alternative<core::ChatAccepted>(accepted->kind));
  // Waiting for this text makes sure the turn is already running at the agent, so the cancel below
  // meets a live turn and not one still starting.
  auto working = taluvo::testing::run(rt, stream->events.receive());
  ASSERT_TRUE(working);
  EXPECT_EQ(std::get<core::ChatText>(working->kind).text, "working");

  // The turn id selects what to cancel, not the chat id "chat-1".
  EXPECT_TRUE(client.cancel_browser_chat("work", "turn-1"));
  // Drains what is left until receive() yields nothing. The outcome does not come from this loop
  // but through final_event.
  while (taluvo::testing::run(rt, stream->events.receive())) {
  }
  auto end = stream->final_event.get();
  ASSERT_TRUE(end);
  const auto& terminal = std::get<core::ChatTerminalEvent>(end->kind);
  EXPECT_EQ(terminal.outcome, core::ChatTerminal::Cancelled);
  EXPECT_TRUE(terminal.continuation_available);
  // A local stop would not be enough: the agent itself must have been told to cancel.
  EXPECT_FALSE(agent->received("session/cancel").empty());
}
