// Shared answers of the harness agent routes, runtime statuses and Folder checks.

#include "taluvo/management_server/harness_agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/json.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;
namespace kc = taluvo::kc_client;

using harness_agents::join_error;
using orchestrator::SiloStatus;

// A body that does not parse fails the calling test without stopping it and yields a default
// Value, so later lookups never dereference an empty parse result.
base::json::Value body(const net::Response& r) {
  auto v = base::json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : base::json::Value();
}

// Compares status and exact body text for each error kind, so field order and the lack of spaces
// in the JSON are part of what is checked, not just the parsed values.
TEST(HarnessAnswers, BackendErrorsByKind) {
  struct Case {
    const char* what;
    kc::KcError error;
    int status;
    std::string json;
  };
  const kc::KcError not_running =
      kc::kc_errors::SessionNotRunning{"taluvo-app", "/tmp/kc.sock", "korvo-core server start"};
  const kc::KcError install = kc::kc_errors::InstallFailed{"taluvo-app", "digest differs"};
  // Shares its code and message with other_rpc and differs only in the kind string. One must give
  // 404 and the other 502, which shows that the kind "not_found" decides, not the number -32004 or
  // the wording.
  const kc::KcError gone =
      kc::kc_errors::Rpc{-32004, "terminal t9 not found", std::string("not_found"), std::nullopt};
  const kc::KcError other_rpc = kc::kc_errors::Rpc{-32004, "terminal t9 not found",
                                                   std::string("terminal_not_found"), std::nullopt};
  // The expected bodies splice to_string() in without JSON escaping, so they match only while
  // those messages hold no quote, backslash or control character.
  const Case cases[] = {
      {"not running", not_running, 503,
       R"({"error":"core_not_running","message":")" + not_running.to_string() +
           R"(","start_command":"korvo-core server start","session":"taluvo-app"})"},
      {"install failed", install, 503,
       R"({"error":"core_install_failed","message":")" + install.to_string() +
           R"(","session":"taluvo-app"})"},
      {"rpc not_found", gone, 404,
       R"({"error":"terminal_not_found","message":")" + gone.to_string() + R"("})"},
      {"any other rpc kind", other_rpc, 502,
       R"({"error":"terminal_backend_error","message":")" + other_rpc.to_string() + R"("})"},
      {"connection closed", kc::KcError::connection_closed(), 502,
       R"({"error":"terminal_backend_error","message":")" +
           kc::KcError::connection_closed().to_string() + R"("})"},
  };
  for (const auto& c : cases) {
    auto r = backend_error(c.error);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.json) << c.what;
  }
}

// join_error picks status and code from the word before the first colon, while the message keeps
// the full text, prefix included.
TEST(HarnessAnswers, JoinErrorByLeadingCodeWord) {
  struct Case {
    std::string text;
    int status;
    std::string code;
  };
  // The answered code is not always the leading word: creation_conflict becomes
  // creation_in_progress, and not_found becomes a 400 invalid_request rather than a 404. Text
  // without a colon falls back to 500 even when it starts with a known word, as "invalid no colon"
  // does.
  const Case cases[] = {
      {"runtime_exists: Folder already has a runtime", 409, "runtime_exists"},
      {"creation_conflict: x", 409, "creation_in_progress"},
      {"creation_in_progress: x", 409, "creation_in_progress"},
      {"agent_exists: a already exists", 409, "agent_exists"},
      {"not_found: x", 400, "invalid_request"},
      {"invalid: no installed Ollama model", 422, "inference_unavailable"},
      {"invalid no colon", 500, "agent_store_error"},
      {"silo lifecycle operations not configured", 500, "agent_store_error"},
  };
  for (const auto& c : cases) {
    auto r = join_error(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(body(r)["error"], c.code) << c.text;
    EXPECT_EQ(body(r)["message"], c.text) << c.text;
  }
}

// Follows one subscriber that falls behind: it first gets a single "lagged" notice, then the
// oldest event still held, then the rest in order, and an empty result once the sender is gone.
TEST(HarnessChangeStream, LagsThenFollowsAndEndsWithTheSender) {
  taluvo::testing::StartedRuntime rt{1};
  // Held by pointer so the sender can be destroyed in mid-test while the stream made from it lives
  // on.
  auto events = std::make_unique<HarnessAgentEvents>();
  auto next = harness_agents::change_stream(events->subscribe());
  // Nothing reads during these 20 publishes, so the reader overruns. The first event kept is r4,
  // meaning r0 to r3 were dropped and 16 remain.
  for (int i = 0; i < 20; ++i) events->publish("r" + std::to_string(i));
  auto take = [&] { return taluvo::testing::run(rt, [&]() { return next(); }); };
  auto lagged = take();
  ASSERT_TRUE(lagged);
  EXPECT_EQ(lagged->event, "changed");
  EXPECT_EQ(lagged->data, R"({"type":"changed","reason":"lagged"})");
  auto first_kept = take();
  ASSERT_TRUE(first_kept);
  EXPECT_EQ(first_kept->data, R"({"type":"changed","reason":"r4"})");
  // Drains the remaining 15 events, r5 to r19. Only with nothing left queued can the take after
  // the reset show the end of the stream instead of a leftover event.
  for (int i = 5; i < 20; ++i) ASSERT_TRUE(take());
  events.reset();
  EXPECT_FALSE(take());
}

// Both calls get the same time value, 42, and run in the same process, so the shared prefix
// "pi-42-<pid>-" is equal and the part after it has to make the ids differ.
TEST(HarnessAnswers, PaneIntentIdsDifferWithinOneMillisecond) {
  auto a = harness_agents::pane_intent_id(42);
  auto b = harness_agents::pane_intent_id(42);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("pi-42-" + std::to_string(::getpid()) + "-")) << a;
}

// A terminal is picked only if its agent label, program label and state all match. Records 1, 2
// and 3 each break exactly one of these, so dropping any single condition would let one of them
// through.
TEST(HarnessAnswers, LiveTerminalsNeedNameProgramAndALiveState) {
  core::HarnessAgentRecord alpha{std::nullopt, "alpha", core::TerminalProgram::ClaudeCode, "/w", 0};
  auto t = [](std::string id, std::string state, std::string agent, std::string program) {
    kc::TerminalRecord r;
    r.address = std::move(id);
    r.state = std::move(state);
    r.labels = {{"agent", agent}, {"program", program}};
    return r;
  };
  // The ClaudeCode program is matched by the label "claude", and "starting" counts as live just
  // like "live". Matches keep their listed order, hence 4 before 5.
  std::vector<kc::TerminalRecord> listed = {
      t("1", "finished", "alpha", "claude"), t("2", "live", "alpha", "codex"),
      t("3", "live", "beta", "claude"),      t("4", "live", "alpha", "claude"),
      t("5", "starting", "alpha", "claude"),
  };
  std::vector<std::string> ids;
  for (const auto& r : harness_agents::live_terminals(alpha, listed)) ids.push_back(r.address);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "5"}));
}

// Covers how the route set and the status map combine. A route alone makes a silo running,
// whatever its status says; live is stricter, since a paused status overrides the route.
TEST(RuntimeStatusesTest, RunningAndLiveReadRoutesAndStatuses) {
  RuntimeStatuses s;
  s.routed = {"routed-paused", "routed-unknown", "routed-only"};
  s.statuses = {
      {"routed-paused", SiloStatus{SiloStatus::Paused{}}},
      {"routed-unknown", SiloStatus{SiloStatus::Unknown{}}},
      {"running", SiloStatus{SiloStatus::Running{}}},
      {"starting", SiloStatus{SiloStatus::Starting{}}},
      {"stopped", SiloStatus{SiloStatus::Stopped{}}},
  };
  struct Case {
    const char* silo;
    bool running;
    bool live;
  };
  // A starting silo without a route is running but not yet live. "routed-only" has no status entry
  // and still counts as both, while "absent" is in neither collection and counts as neither.
  const Case cases[] = {
      {"routed-paused", true, false}, {"routed-unknown", true, true}, {"routed-only", true, true},
      {"running", true, true},        {"starting", true, false},      {"stopped", false, false},
      {"absent", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.is_running(c.silo), c.running) << c.silo;
    EXPECT_EQ(s.live(c.silo), c.live) << c.silo;
  }
}

// folder_target turns a record's stored folder into a path and label, and folder_gone then judges
// the metadata of that path. Both are checked on the same cases because the second works on the
// first one's result.
TEST(HarnessFolders, TargetAndGone) {
  taluvo::testing::TempDir dir("folders");
  const fs::path silos = dir.path() / "silos";
  fs::create_directories(silos / "a");
  fs::create_directories(dir.path() / "elsewhere" / "b");
  // Points at an existing directory, so a check that followed links would report the folder as
  // present. The expected answer is gone, because the entry itself is a link.
  fs::create_symlink(silos / "a", silos / "link");
  std::ofstream(dir.path() / "file") << "x";
  auto rec = [](std::string folder) {
    return core::HarnessAgentRecord{std::nullopt, "n", core::TerminalProgram::Codex,
                                    std::move(folder), 0};
  };
  struct Case {
    std::string folder;
    fs::path path;
    std::string label;
    bool gone;
  };
  // Path comparison goes element by element: a doubled slash compares equal anyway, but a trailing
  // slash adds an empty last element, so the first and third cases fail unless it is stripped. The
  // label is the last element, also for folders outside silos. In the last case a plain file
  // stands where a parent directory is needed, which counts as gone and not as an error.
  const Case cases[] = {
      {(silos / "a").string() + "/", silos / "a", "a", false},
      {silos.string() + "//a", silos / "a", "a", false},
      {(dir.path() / "elsewhere" / "b").string() + "/", dir.path() / "elsewhere" / "b", "b", false},
      {(silos / "link").string(), silos / "link", "link", true},
      {(silos / "missing").string(), silos / "missing", "missing", true},
      {(dir.path() / "file" / "under").string(), dir.path() / "file" / "under", "under", true},
  };
  for (const auto& c : cases) {
    auto t = folder_target(rec(c.folder), silos);
    EXPECT_EQ(t.path, c.path) << c.folder;
    EXPECT_EQ(t.label, c.label) << c.folder;
    auto gone = folder_gone(own_metadata(t.path));
    ASSERT_TRUE(gone) << c.folder;
    EXPECT_EQ(*gone, c.gone) << c.folder;
  }
  // Permission denied does not tell whether the folder exists, so the result must be an error and
  // not a yes or no; a caller could otherwise treat an unreadable folder as deleted.
  auto denied = folder_gone(OwnMetadata{EACCES, 0});
  ASSERT_FALSE(denied);
}

}  // namespace
}  // namespace taluvo::management_server
