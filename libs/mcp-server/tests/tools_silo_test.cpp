/*
 * Calls the silo tools directly and compares their whole answer as text. In that text "ok:" marks
 * a result, "error:" a failure the tool reports, and "rpc" with a code a protocol error. Tests
 * steer the outcome through the fake lifecycle in ops and through the optional parts of services,
 * such as the orchestrator and the terminal coordinator, which they set or clear before a call.
 * Where it matters that a refusal came early, they check that the lifecycle recorded nothing.
 */
#include <gtest/gtest.h>

#include "taluvo/mcp_server/tools/silo_tools.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/testing/fake_delegation.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

using namespace std::chrono_literals;

class SiloTools : public ToolsFixture {
 protected:
  ToolAnswer stop(const std::string& name, CallContext c = {}) {
    return call_p(silo_stop, SiloNameParams{name}, std::move(c));
  }
};

// A typed name resolves without regard to case; no match goes on with the typed name; two
// matches and a bad name are refused before the lifecycle is asked.
TEST_F(SiloTools, NamesResolveAgainstTheSiloFolders) {
  // Alpha and alpha must be two folders for the ambiguous case, so this needs a file system that
  // tells case apart.
  folder("Alpha");
  folder("alpha");
  folder("beta");
  struct Case {
    std::string typed;
    std::string answer;
    std::vector<std::string> calls;
  };
  // "BETA" reaches the lifecycle as "beta", the folder's own spelling. The two refusals differ in
  // kind: an ambiguous name is a tool error, while a malformed one is a protocol error.
  const Case cases[] = {
      {"BETA", "ok: Silo 'beta' stopped", {"stop beta", "stop done"}},
      {"gamma", "ok: Silo 'gamma' stopped", {"stop gamma", "stop done"}},
      {"ALPHA", "error: ambiguous silo name 'ALPHA': matches both 'Alpha' and 'alpha'", {}},
      {"a/b",
       "rpc -32603: Invalid silo name: invalid silo name 'a/b': must not contain '/', '\\', or "
       "control characters",
       {}},
  };
  for (const auto& c : cases) {
    // The record grows across calls, so it is emptied for each case; otherwise "gamma" would also
    // see the calls made for "BETA".
    ops->calls.clear();
    EXPECT_EQ(text_of(stop(c.typed)), c.answer) << c.typed;
    EXPECT_EQ(ops->recorded(), c.calls) << c.typed;
  }
}

TEST_F(SiloTools, StartReportsTheLifecycleOutcome) {
  folder("alpha");
  auto start = [&] { return call_p(silo_start, SiloNameParams{"alpha"}); };
  ops->lifecycle_answer = std::unexpected(std::string("no such silo on disk"));
  EXPECT_EQ(text_of(start()), "error: Failed to start silo 'alpha': no such silo on disk");
  // An empty std::expected holds success, so this takes back the error set above.
  ops->lifecycle_answer = {};
  EXPECT_EQ(text_of(start()), "ok: Silo 'alpha' started");
  // An exception from the lifecycle is caught and worded as a tool error, so it does not escape
  // from the call.
  ops->throw_on_lifecycle = true;
  EXPECT_EQ(text_of(start()), "error: silo 'alpha' start task panicked: boom");
  // Without a lifecycle there is nothing to ask, and that is a protocol error rather than a failed
  // start.
  services.silo_lifecycle_ops = nullptr;
  EXPECT_EQ(text_of(start()), "rpc -32603: silo lifecycle operations not configured");
}

// The call stops waiting after 30 s of (virtual) time; the start itself goes on.
TEST_F(SiloTools, SlowStartAnswersInProgressAndKeepsRunning) {
  folder("alpha");
  // The gate starts closed and holds the fake start until true is sent, which keeps the start
  // unfinished for as long as the test needs.
  ops->gate = std::make_shared<base::WatchSender<bool>>(false);
  ToolServices s = ready();
  auto promise = std::make_shared<std::promise<ToolAnswer>>();
  auto done = promise->get_future();
  // Services and promise come in by value because a coroutine keeps its parameters in its own
  // frame. The context and params are locals of that frame for the same reason: they must stay
  // alive while silo_start is suspended.
  auto body = [](ToolServices sv,
                 std::shared_ptr<std::promise<ToolAnswer>> p) -> base::Awaitable<void> {
    const CallContext c;
    const SiloNameParams params{"alpha"};
    p->set_value(co_await silo_start(sv, c, params));
  };
  // Spawned detached so that the test thread stays free to move the clock while the call waits.
  boost::asio::co_spawn(rt.context(), body(s, promise), boost::asio::detached);
  // The clock may move only once the call is sleeping on it. If it moved earlier, the wait would
  // be counted from the later time and the advances below would fall short of its deadline.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() > 0; }));
  // 29 s leaves the call waiting; the one second added next makes exactly 30 and releases it.
  clock->advance(29s);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_EQ(text_of(done.get()),
            "ok: Silo 'alpha' start in progress; lifecycle continues in the background (still "
            "running after 30s)");
  // The gate opens only after the answer was read, so a "start done" in the record proves that the
  // start outlived the call. It finishes on its own time, hence the polling.
  ops->gate->send(true);
  EXPECT_TRUE(taluvo::testing::eventually([&] {
    auto calls = ops->recorded();
    return std::find(calls.begin(), calls.end(), "start done") != calls.end();
  }));
}

TEST_F(SiloTools, DeleteRefusesProtectedNamesBeforeAnythingElse) {
  // With no lifecycle configured, a later check would answer "not configured". Getting the
  // protected-name error instead shows which check comes first. The message repeats the name as
  // typed, not in lower case.
  services.silo_lifecycle_ops = nullptr;
  for (std::string name : {"System", "SYSTEM", "system"}) {
    auto answer = call_p(silo_delete, SiloNameParams{name});
    EXPECT_EQ(text_of(answer), "error: Cannot delete protected silo '" + name + "'");
  }
}

TEST_F(SiloTools, DeleteWithoutAgentDirectoryChecksTheHarnessStore) {
  folder("alpha");
  auto del = [&] { return call_p(silo_delete, SiloNameParams{"ALPHA"}); };
  // There is neither an agent directory nor a store file yet, so nothing stands in the way and the
  // lifecycle deletes the folder.
  EXPECT_EQ(text_of(del()), "ok: Silo 'alpha' deleted");
  EXPECT_EQ(ops->recorded(), (std::vector<std::string>{"delete alpha", "delete done"}));

  // The store lists no agents, but its mere existence is enough to block the deletion while no
  // directory can check it.
  write_file(data / "harness-agents.json", "{\"agents\":[]}");
  ops->calls.clear();
  EXPECT_EQ(text_of(del()), "error: Cannot delete silo 'alpha': a harness agent store exists at " +
                                (data / "harness-agents.json").string() +
                                " but no agent directory is installed to check it");
  EXPECT_TRUE(ops->recorded().empty());
}

TEST_F(SiloTools, DeletePassesTheLifecycleErrorUnchanged) {
  folder("alpha");
  // Unlike a failed start, which gets a "Failed to start silo" prefix, this text must come out
  // just as the lifecycle gave it.
  ops->lifecycle_answer = std::unexpected(std::string("trash_failed: disk full"));
  auto answer = call_p(silo_delete, SiloNameParams{"alpha"});
  EXPECT_EQ(text_of(answer), "error: trash_failed: disk full");
}

// Named agents bound to a folder: the deletion runs inside the directory, which may refuse.
class FolderDirectory final : public agent_detect::HarnessAgentDirectory {
 public:
  // When set, this is returned as the error and the deletion is not run.
  std::optional<std::string> refusal;
  // The folder last handed over for deletion, kept so that the test can compare the path.
  std::filesystem::path folder;
  std::string debug_string() const override { return "FolderDirectory"; }
  agent_detect::Task<std::expected<agent_detect::TaskReopen, std::string>> reopen_for_task(
      std::string) override {
    // The deletion tests depend on delete_folder_with_agents alone; the other overrides give fixed
    // answers.
    co_return std::unexpected(std::string("unused"));
  }
  agent_detect::Task<std::expected<std::optional<std::string>, std::string>> chat_address_of(
      std::string) override {
    co_return std::nullopt;
  }
  agent_detect::Task<std::expected<std::optional<std::string>, std::string>> parent_of(
      std::string) override {
    co_return std::nullopt;
  }
  agent_detect::Task<std::expected<agent_detect::TerminalRecord, std::string>> start_child(
      agent_detect::AgentCliProgram, agent_detect::ChildAgent,
      std::optional<std::string>) override {
    co_return std::unexpected(std::string("unused"));
  }
  agent_detect::Task<std::expected<agent_detect::TerminalRecord, std::string>> reopen(
      std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
  agent_detect::Task<agent_detect::LiveAgent> live_terminal(std::string) override {
    co_return agent_detect::LiveAgent::unknown();
  }
  agent_detect::Task<std::expected<std::vector<std::string>, std::string>> agents_in_folder(
      std::filesystem::path) override {
    co_return std::vector<std::string>{};
  }
  // Receives the real deletion as a callback and decides whether it runs, so the directory stands
  // between the tool and the lifecycle.
  agent_detect::Task<std::expected<void, std::string>> delete_folder_with_agents(
      std::filesystem::path f, agent_detect::FolderDeletion deletion) override {
    // Stored before the refusal is looked at, so a refused call leaves its path here too.
    folder = f;
    if (refusal) co_return std::unexpected(*refusal);
    std::vector<base::json::Value> agents{base::json::Value{{"name", "helper"}}};
    // The callback gets a list with one agent and its result is passed on, so a lifecycle error
    // would travel out through the directory.
    co_return co_await deletion(std::move(agents));
  }
};

TEST_F(SiloTools, DeleteWithAgentDirectoryRunsInsideIt) {
  folder("alpha");
  write_file(data / "harness-agents.json", "{}");  // checked by the directory, not by the tool
  // The hub takes its time from the fixture's clock, the same one the coordinator gets, so both
  // agree on what time it is.
  auto hub =
      std::make_shared<agent_detect::TerminalStateHub>([c = clock] { return c->steady_now(); });
  agent_detect::TerminalDelegationCoordinator coordinator{
      std::make_shared<agent_detect::fake::Backend>(), hub, clock};
  auto directory = std::make_shared<FolderDirectory>();
  // The directory is installed before the coordinator is copied into services, so the copy the
  // tool uses is made from one that already has it.
  coordinator.set_agent_directory(directory);
  services.terminal_coordinator = coordinator;

  EXPECT_EQ(text_of(call_p(silo_delete, SiloNameParams{"Alpha"})), "ok: Silo 'alpha' deleted");
  // The typed "Alpha" was resolved first: the directory gets the full path of the existing folder,
  // not the bare name.
  EXPECT_EQ(directory->folder, workspace / "silos" / "alpha");
  EXPECT_EQ(ops->recorded(), (std::vector<std::string>{"delete alpha", "delete done"}));

  // The directory's own words become the tool error, with no further prefix.
  directory->refusal = "Cannot delete silo 'alpha': failed to stop its agents: busy";
  EXPECT_EQ(text_of(call_p(silo_delete, SiloNameParams{"alpha"})),
            "error: Cannot delete silo 'alpha': failed to stop its agents: busy");
  services.terminal_coordinator.reset();
  coordinator.stop();
}

TEST_F(SiloTools, CapabilitiesReportTheLifecycleError) {
  folder("alpha");
  // A good name gets as far as the lifecycle, whose error is wrapped as a tool error. The empty
  // name below fails the name check and ends as a protocol error.
  EXPECT_EQ(text_of(call_p(get_silo_capabilities, SiloNameParams{"alpha"})),
            "error: failed to get silo capabilities: get_silo_capabilities unavailable");
  EXPECT_EQ(text_of(call_p(get_silo_capabilities, SiloNameParams{""})),
            "rpc -32603: Invalid silo name: invalid silo name '': must not be empty");
}

TEST_F(SiloTools, ListWithoutOrchestratorShowsEveryFolderStopped) {
  // Created in reverse order on purpose: the answer must list alpha first, so the rows are sorted
  // by name.
  folder("beta");
  folder("alpha");
  auto answer = call([](const ToolServices& s, const CallContext& c) { return list_silos(s, c); });
  EXPECT_EQ(text_of(answer),
            "ok: [\n  {\n    \"name\": \"alpha\",\n    \"engine\": \"HostProcess\",\n    "
            "\"status\": \"Stopped\"\n  },\n  {\n    \"name\": \"beta\",\n    \"engine\": "
            "\"HostProcess\",\n    \"status\": \"Stopped\"\n  }\n]");
}

// The orchestrator's view replaces the scanned rows and adds silos without a folder.
TEST_F(SiloTools, ListMergesTheOrchestratorsStatuses) {
  folder("alpha");
  folder("beta");
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(8);
  // Stands in for the orchestrator: it takes one command, expected to be ListStatuses, sends the
  // statuses on the command's reply channel and ends. A second listing in this test would find
  // nobody to answer.
  auto actor = [](base::Receiver<orchestrator::OrchestratorCommand> in) -> base::Awaitable<void> {
    auto command = co_await in.receive();
    auto* list = std::get_if<orchestrator::cmd::ListStatuses>(&*command);
    orchestrator::StatusList statuses;
    auto add = [&](const char* name, orchestrator::SiloStatus status) {
      orchestrator::SiloRuntime r;
      r.silo = name;
      r.status = std::move(status);
      statuses.emplace_back(core::SiloId(name), std::move(r));
    };
    // The quotes inside the message check the escaping: exit "1" must be shown as Failed("exit
    // \"1\"").
    add("beta", {orchestrator::SiloStatus::Failed{"exit \"1\""}});
    // The two numbers come out as the named fields count and window_seconds.
    add("Zed", {orchestrator::SiloStatus::Paused{{orchestrator::PauseReason::CrashLoop{3, 300}}}});
    list->reply.send(std::move(statuses));
  };
  boost::asio::co_spawn(rt.context(), actor(std::move(rx)), boost::asio::detached);
  services.orchestrator.emplace(std::move(tx), std::make_shared<core::SharedRouteTable>());
  auto answer = call([](const ToolServices& s, const CallContext& c) { return list_silos(s, c); });
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  auto rows = base::json::parse(answer->texts[0]);
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *rows) got.emplace_back(r["name"], r["status"]);
  // Zed has no folder and comes from the orchestrator alone; alpha is unknown to the orchestrator
  // and keeps its scanned Stopped; beta's scanned row gives way to Failed. Zed stands first
  // because the order is by character code, where capitals precede small letters.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Zed", "Paused { reason: CrashLoop { count: 3, window_seconds: 300 } }"},
                     {"alpha", "Stopped"},
                     {"beta", "Failed(\"exit \\\"1\\\"\")"}}));
}

TEST_F(SiloTools, ListReportsAClosedOrchestrator) {
  // The receiver is moved into a block of its own and destroyed there, so the channel is already
  // closed when the tool sends its command.
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(8);
  { auto drop = std::move(rx); }
  services.orchestrator.emplace(std::move(tx), std::make_shared<core::SharedRouteTable>());
  // A dead orchestrator fails the whole listing; the tool does not fall back to showing scanned
  // folders as Stopped.
  auto answer = call([](const ToolServices& s, const CallContext& c) { return list_silos(s, c); });
  EXPECT_EQ(text_of(answer),
            "error: failed to read orchestrator state: orchestrator channel closed");
}

TEST_F(SiloTools, SetConfigIsForTheOperatorAndShowsTheErrorWithoutItsCode) {
  folder("alpha");
  auto configure = [&](CallContext c) {
    return call_p(set_silo_config, SiloConfigParams{"Alpha", "dev", {}, {}, true}, std::move(c));
  };
  const std::string refusal =
      "rpc -32603: Permission denied: setting a silo's configuration is operator-only";
  // A silo may not change even its own configuration, and a terminal agent is refused with the
  // same words.
  EXPECT_EQ(text_of(configure(silo_caller("alpha"))), refusal);
  EXPECT_EQ(text_of(configure(agent_caller(core::CallerOrigin::Terminal))), refusal);
  EXPECT_TRUE(ops->recorded().empty());

  struct Case {
    std::optional<std::string> error;
    std::string answer;
  };
  // One leading "conflict: " or "invalid: " is cut off, and no more: "conflict: invalid: both"
  // becomes "invalid: both". The match respects case, so "Conflict: case matters" stays whole.
  const Case cases[] = {
      {std::nullopt, "ok: Silo 'alpha' configuration updated"},
      {"conflict: lifecycle_busy", "error: lifecycle_busy"},
      {"invalid: unknown profile", "error: unknown profile"},
      {"conflict: invalid: both", "error: invalid: both"},
      {"Conflict: case matters", "error: Conflict: case matters"},
  };
  for (const auto& c : cases) {
    ops->config_error = c.error;
    EXPECT_EQ(text_of(configure(agent_caller(core::CallerOrigin::System))), c.answer);
  }
}

TEST_F(SiloTools, SetConfigReportsNameProblemsAsToolErrors) {
  // Here a bad name is a tool error, although silo_stop and get_silo_capabilities turn the same
  // check into a protocol error. The default context passes the operator check, or the name would
  // not be reached.
  auto answer = call_p(set_silo_config, SiloConfigParams{".hidden", {}, {}, {}, {}});
  EXPECT_EQ(text_of(answer),
            "error: Invalid silo name: invalid silo name '.hidden': must not start with '.'");
}

TEST_F(SiloTools, RepairDescribesTheReport) {
  struct Case {
    GooseRepairOutcome report;
    std::string answer;
  };
  // A report holds the new hash, the silos found, the old hash if there was one, and whether the
  // binary was replaced. The last flag picks the wording: with false, "same" is reported as
  // already matching. An absent old hash and an empty silo list each have their own phrase.
  const Case cases[] = {
      {{"new1", {"a", "b"}, "old1", true},
       "Repaired the shared Goose runtime binary for this machine — this affects every Goose silo "
       "on the host, not just one. Old hash: old1. New hash: new1. Goose silos on this host: a, "
       "b."},
      {{"new1", {}, std::nullopt, true},
       "Repaired the shared Goose runtime binary for this machine — this affects every Goose silo "
       "on the host, not just one. Old hash: none (no binary was previously installed). New hash: "
       "new1. Goose silos on this host: none found on disk."},
      {{"same", {"a"}, "same", false},
       "The shared Goose runtime binary already matched the build's pin (hash: same); nothing was "
       "re-fetched. Goose silos on this host: a."},
  };
  for (const auto& c : cases) {
    ops->repair_answer = c.report;
    auto answer = call([](const ToolServices& s, const CallContext& cc) {
      return repair_machine_goose_runtime(s, cc);
    });
    EXPECT_EQ(text_of(answer), "ok: " + c.answer);
  }
  // A failed repair is a tool error. This answer is still in place for the refused call below,
  // whose text shows the permission message instead.
  ops->repair_answer = std::unexpected(std::string("signature mismatch"));
  auto failed = call([](const ToolServices& s, const CallContext& cc) {
    return repair_machine_goose_runtime(s, cc);
  });
  EXPECT_EQ(text_of(failed), "error: Failed to repair the Goose runtime: signature mismatch");
  auto refused = call([](const ToolServices& s,
                         const CallContext& cc) { return repair_machine_goose_runtime(s, cc); },
                      agent_caller(core::CallerOrigin::Outside));
  EXPECT_EQ(text_of(refused),
            "rpc -32603: Permission denied: repairing the machine's shared Goose runtime is "
            "operator-only");
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
