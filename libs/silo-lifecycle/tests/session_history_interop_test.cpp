// Session history against the protocol library's agent (listing) and a fake goose program
// (export, through the goose fake).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "taluvo/silo_lifecycle/session_history.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/fake_acp_agent.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sh = taluvo::silo_lifecycle::session_history;
namespace core = taluvo::core;

// Creates missing parent folders and replaces earlier content, so a test can call it again to
// change a token or a mode. Binary mode keeps the bytes exactly as given.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SessionHistory : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"history-io-"};
  std::unique_ptr<taluvo::acp::testing::FakeAgent> agent;
  taluvo::silo_lifecycle::LifecycleContext ctx;

  // Sets up both sources that the history code draws on: a routed agent with a matching token for
  // listing, and a goose program in the runtime folder for exports.
  void SetUp() override {
    TALUVO_REQUIRE(fs::exists(taluvo::testing::source_dir() +
                              "/tests/interop/node_modules/@agentclientprotocol/sdk"),
                   "npm package @agentclientprotocol/sdk (scripts/setup)");
    agent = std::make_unique<taluvo::acp::testing::FakeAgent>("paging", "secret-123");
    fs::create_directories(tmp / "silos" / "Work");
    write(tmp / ".taluvo" / "tokens" / "Work.token", "secret-123\n");
    fs::create_directories(tmp / ".taluvo" / "runtime");
    // Copying the file, rather than writing a new one, carries its permissions along, which it
    // needs to be run as a program.
    fs::copy_file(taluvo::testing::source_dir() + "/tests/fakes/goose/goose",
                  tmp / ".taluvo" / "runtime" / "goose");
    auto routes = std::make_shared<core::SharedRouteTable>();
    routes->store(core::RouteTable({{"Work", core::SiloRoute{"127.0.0.1", agent->port()}}}));
    ctx.workspace_dir = tmp.path();
    ctx.data_dir = tmp / ".taluvo";
    ctx.orchestrator = taluvo::orchestrator::OrchestratorHandle::from_route_table(routes);
    auto settings = std::make_shared<taluvo::silo_lifecycle::LifecycleSettings>();
    // Short enough that the "slow" export below ends in about two seconds.
    settings->session_export_timeout = std::chrono::seconds(2);
    ctx.settings = settings;
  }
  // Chooses how the fake goose behaves on the next export. The file stays in place, so a mode
  // holds until another is written.
  void mode(std::string_view m) { write(tmp / "silos" / "Work" / "export-mode", m); }
};

TEST_F(SessionHistory, ListsTheAgentsSessionsAndExportsOne) {
  // The folder and the route are both named "Work"; the lower-case name must still find them.
  auto listed = taluvo::testing::run(sh::list_sessions(ctx, "work"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);

  mode("valid");
  auto t = taluvo::testing::run(sh::session_transcript(ctx, "Work", "new", 0));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->title, "Budget review");
  ASSERT_EQ(t->messages.size(), 3u);
  const auto& tool = std::get<core::TranscriptToolCall>(t->messages[1].parts[0]);
  EXPECT_EQ(tool.output, "42");

  // The fake leaves a record of its arguments and environment in the silo's folder, which shows
  // how it was really started.
  std::ifstream call_file(tmp / "silos" / "Work" / "export-call.json");
  auto call = nlohmann::json::parse(call_file);
  EXPECT_EQ(call["args"],
            (nlohmann::json{"session", "export", "--session-id", "new", "--format", "json"}));
  auto folder = fs::absolute(tmp / "silos" / "Work").string();
  // The home folder lies inside the silo, so goose works on the silo's own data and not on that of
  // the user running the tests.
  EXPECT_EQ(call["env"]["HOME"], folder + "/.home");
  EXPECT_EQ(call["env"]["GOOSE_DISABLE_KEYRING"], "1");
  EXPECT_FALSE(call["env"].contains("CI"));

  // The fake is still in "valid" mode, so the refusal comes from the session id and not from a
  // failed export.
  auto unknown = taluvo::testing::run(sh::session_transcript(ctx, "Work", "elsewhere", 0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Unknown session");
}

TEST_F(SessionHistory, ExportFailuresAreBounded) {
  struct Case {
    const char* mode;
    std::string error;
  };
  // Each mode breaks a different limit: 5242880 bytes of output (5 × 1024 × 1024), 4096 events, or
  // the two seconds set in SetUp.
  std::vector<Case> cases{
      {"big", "Goose stdout exceeds 5242880 byte cap"},
      {"events", "session export exceeds 4096 events"},
      {"slow", "Goose session export timeout"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    auto t = taluvo::testing::run(sh::session_transcript(ctx, "Work", "new", 0));
    ASSERT_FALSE(t) << c.mode;
    EXPECT_EQ(t.error().to_string(), c.error);
  }
  mode("fail");
  auto failed = taluvo::testing::run(sh::session_transcript(ctx, "Work", "new", 0));
  ASSERT_FALSE(failed);
  // The doubled "exit status" is part of the expected text. After it come exactly 512 characters
  // of what the program reported.
  EXPECT_EQ(failed.error().to_string(),
            "Goose exit status exit status: 3: " + std::string(512, 'E'));
}

TEST_F(SessionHistory, ListingErrorsNeverCarryTheSecret) {
  // The new agent is started before the old one is destroyed, so it has another port. The route
  // table and the handle must therefore be built again.
  agent = std::make_unique<taluvo::acp::testing::FakeAgent>("repeat-cursor", "secret-123");
  auto routes = std::make_shared<core::SharedRouteTable>();
  routes->store(core::RouteTable({{"Work", core::SiloRoute{"127.0.0.1", agent->port()}}}));
  ctx.orchestrator = taluvo::orchestrator::OrchestratorHandle::from_route_table(routes);
  auto listed = taluvo::testing::run(sh::list_sessions(ctx, "Work"));
  ASSERT_FALSE(listed);
  // A listing that kept following a repeated cursor would never end, so the repeat is an error.
  EXPECT_EQ(listed.error().to_string(), "session/list repeated a cursor");
  // A wrong secret is refused by the agent; the text shows no secret.
  write(tmp / ".taluvo" / "tokens" / "Work.token", "wrong-secret");
  // Only the token file has changed since the last call, so this also shows that the token is read
  // anew for each listing.
  auto refused = taluvo::testing::run(sh::list_sessions(ctx, "Work"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().find("wrong-secret"), std::string::npos)
      << refused.error().to_string();
}

}  // namespace
