/*
 * Tests the background task registry alone, then the prompt and delegation tools that build on it.
 * In the registry tests each task waits on a sender kept in `finishers`, so the test decides when
 * and how it ends. The tool tests use the lifecycle fake instead, whose scripted outcome comes
 * back as JSON, at once or through a later load. Both halves rely on the caller's identity, which
 * decides who may prompt, how many tasks may run and who can see a task.
 */
#include <gtest/gtest.h>

#include "taluvo/mcp_server/tools/delegate_tasks.hpp"
#include "taluvo/mcp_server/tools/prompt_tools.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

using namespace std::chrono_literals;
using core::CallerOrigin;
using Outcome = TaskRegistry::Outcome;

core::SiloPromptOutcome concluded(std::string text) {
  return {std::move(text), "s-1", core::SiloPromptTerminal{core::TurnConcluded{"end_turn"}}};
}
// An outcome that has text but a failed ending. It is a value and not an unexpected error, yet the
// registry and the tools must both treat it as a failure.
core::SiloPromptOutcome failed_turn() {
  return {"partial", "s-1", core::SiloPromptTerminal{core::TurnFailed{"model error"}}};
}

// Background tasks whose work the test finishes by hand.
class Registry : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  // At most four running tasks per caller, and finished ones are kept for 3600 seconds by the
  // manual clock.
  std::shared_ptr<TaskRegistry> registry = TaskRegistry::with_limits(4, 3600s, clock);
  // In the order in which held_work() was called, so index 0 belongs to the first spawn of a test.
  std::vector<std::shared_ptr<base::WatchSender<std::optional<Outcome>>>> finishers;

  void SetUp() override { rt.start(); }
  // Work still held ends (its finisher goes) before the runtime does.
  void TearDown() override {
    // Dropping the senders wakes work that still waits and lets it return "never finished".
    // Stopping comes after that, and joining last.
    finishers.clear();
    rt.stop();
    rt.join();
  }

  // Work that ends with whatever the test sends to its finisher.
  base::Awaitable<Outcome> held_work() {
    // This function is not itself a coroutine, so the finisher is in the list as soon as spawn()
    // returns, even if the work has not begun to run.
    auto finisher = std::make_shared<base::WatchSender<std::optional<Outcome>>>(std::nullopt);
    finishers.push_back(finisher);
    // The work holds only its receiver: holding the sender too, it would keep itself waiting.
    auto wait = [](base::WatchReceiver<std::optional<Outcome>> rx) -> base::Awaitable<Outcome> {
      // The value is looked at before waiting, so an outcome sent before the work starts is not
      // lost. changed() gives false once the sender is gone.
      while (!rx.get())
        if (!co_await rx.changed()) co_return std::unexpected(std::string("never finished"));
      co_return *rx.get();
    };
    // The receiver is passed as a parameter and nothing is captured, so the coroutine's frame owns
    // it after this function returns.
    return wait(finisher->subscribe());
  }
  std::expected<std::string, std::string> spawn(const std::string& caller) {
    // held_work() is evaluated before the registry decides, so a refused spawn adds a finisher as
    // well. In the test of four tasks the refused fifth takes index 4 and the other caller's task
    // index 5.
    return registry->spawn(rt.executor(), caller, held_work());
  }
  std::optional<Outcome> load(const std::string& caller, const std::string& id) {
    return taluvo::testing::run(rt, [&] { return registry->load(caller, id); });
  }
};

TEST_F(Registry, FourRunningTasksPerCaller) {
  std::vector<std::string> ids;
  // Each result is dereferenced, so all four have to be accepted.
  for (int i = 0; i < 4; ++i) ids.push_back(*spawn("terminal:t1"));
  EXPECT_EQ(spawn("terminal:t1"),
            std::unexpected(std::string("At most 4 tasks may run concurrently per caller.")));
  EXPECT_TRUE(spawn("terminal:t2")) << "another caller has its own four";
  EXPECT_FALSE(registry->status("terminal:t2", ids[0])) << "tasks are seen only by their caller";

  finishers[0]->send(Outcome(concluded("done")));
  // The work ends on the runtime after send() has returned, so the status has to be polled.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return registry->status("terminal:t1", ids[0]) == "completed"; }));
  EXPECT_TRUE(spawn("terminal:t1")) << "a finished task no longer counts, loaded or not";
}

TEST_F(Registry, LoadConsumesAndPeekDoesNot) {
  const std::string ok_id = *spawn("host");
  const std::string failed_id = *spawn("host");
  const std::string error_id = *spawn("host");
  EXPECT_EQ(registry->status("host", ok_id), "running");
  finishers[0]->send(Outcome(concluded("done")));
  finishers[1]->send(Outcome(failed_turn()));
  // Two ways to fail: the task before this one ran its turn and ended badly, this one never got an
  // outcome. Both must show as "failed".
  finishers[2]->send(Outcome(std::unexpected(std::string("silo 'x' is not running"))));
  // The three end on their own, in any order.
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    for (const auto& id : {ok_id, failed_id, error_id})
      if (registry->status("host", id) == "running") return false;
    return true;
  }));
  EXPECT_EQ(registry->status("host", error_id), "failed");
  EXPECT_EQ(registry->status("host", ok_id), "completed");
  EXPECT_EQ(registry->status("host", failed_id), "failed");
  // Asked a second time to show that reading a status does not use the task up.
  EXPECT_EQ(registry->status("host", ok_id), "completed");

  auto first = load("host", ok_id);
  // Two layers are tested: the optional says whether the task was found, the expected inside it
  // whether the work gave an outcome.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "done");
  EXPECT_FALSE(load("host", ok_id));
  EXPECT_FALSE(registry->status("host", ok_id));
}

// A load that starts while the turn runs waits for it.
TEST_F(Registry, LoadWaitsForARunningTask) {
  const std::string id = *spawn("host");
  auto promise = std::make_shared<std::promise<std::optional<Outcome>>>();
  auto got = promise->get_future();
  auto waiter =
      [](std::shared_ptr<TaskRegistry> r, std::string task,
         std::shared_ptr<std::promise<std::optional<Outcome>>> p) -> base::Awaitable<void> {
    // A local of the coroutine, so it lives across the co_await.
    const std::string caller = "host";
    p->set_value(co_await r->load(caller, task));
  };
  // Started on the side instead of through run(), which would block this thread before it could
  // finish the work.
  boost::asio::co_spawn(rt.context(), waiter(registry, id, promise), boost::asio::detached);
  finishers[0]->send(Outcome(concluded("late")));
  auto loaded = got.get();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->text, "late");
}

TEST_F(Registry, FinishedTasksExpireRunningOnesDoNot) {
  const std::string finished = *spawn("host");
  const std::string running = *spawn("host");
  finishers[0]->send(Outcome(concluded("x")));
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return registry->status("host", finished) == "completed"; }));
  // One second short of the limit the task is still there; the next second makes 3600 and it is
  // gone. The running task has the same age and stays.
  clock->advance(3599s);
  EXPECT_TRUE(registry->status("host", finished));
  clock->advance(1s);
  EXPECT_FALSE(registry->status("host", finished));
  EXPECT_EQ(registry->status("host", running), "running");
}

class PromptTools : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    // Put on the fixture's clock, with the same limits as in the registry tests.
    services.task_registry = TaskRegistry::with_limits(4, 3600s, clock);
    folder("alpha");  // no runtime marker: an OpenClaw silo
    folder("system");
    // This marker is what makes "system" a Goose silo, and so one that can be prompted.
    write_file(data / "silo_metadata" / "system" / "agent-runtime", "goose");
    ops->prompt_answer = concluded("hello");
  }
  static SiloPromptParams prompt(std::string silo, std::string text) {
    SiloPromptParams p;
    p.silo_name = std::move(silo);
    p.prompt = std::move(text);
    return p;
  }
  // Runs in the foreground unless `async` is set; then the answer names a task in place of the
  // outcome.
  static SiloDelegateParams delegate(std::string target, std::string text, bool async = false) {
    SiloDelegateParams p;
    p.target_silo = std::move(target);
    p.prompt = std::move(text);
    p.async = async;
    return p;
  }
};

// The first row has a bad name and a blank prompt, and the name must be reported. The
// operator-only rule holds for a terminal agent and for a silo known just by name. In the last row
// "Alpha" is answered as 'alpha', the name of the folder.
TEST_F(PromptTools, PromptChecksComeInTheirOrder) {
  const std::string openclaw =
      "error: 'silo_prompt' cannot drive silo 'alpha': that silo runs OpenClaw, and 'silo_prompt' "
      "speaks a protocol only the other runtime serves. This is by design, not a fault in the "
      "silo: OpenClaw silos cannot be prompted over the Taluvo MCP; silo_delegate and silo_prompt "
      "need a Goose silo. Nothing is wrong with 'alpha'.";
  const std::string operator_only =
      "error: silo_prompt is operator-only, because prompting a manager would let a silo drive "
      "another silo's tools and delegate onward without bound. Use silo_delegate to hand work to "
      "a leaf worker.";
  struct Case {
    SiloPromptParams params;
    CallContext caller;
    std::string answer;
  };
  const Case cases[] = {
      {prompt(".x", "  "),
       {},
       "error: Invalid silo name: invalid silo name '.x': must not start with '.'"},
      {prompt("system", " \n "), {}, "error: 'prompt' cannot be empty"},
      {prompt("system", "go"), agent_caller(CallerOrigin::Terminal), operator_only},
      {prompt("system", "go"), silo_caller("beta"), operator_only},
      {prompt("Alpha", "go"), {}, openclaw},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(call_p(silo_prompt, c.params, c.caller)), c.answer);
  // No row got as far as a turn.
  EXPECT_TRUE(ops->prompts.empty());
}

TEST_F(PromptTools, PromptRunsTheTurnAsTheCaller) {
  std::vector<AuditTarget> targets;
  CallContext c;
  // Holds a reference to the local list, which is fine because call_p() returns only when the tool
  // is done.
  c.record_audit_target = [&](AuditTarget t) { targets.push_back(t); };
  auto answer = call_p(silo_prompt, prompt("SYSTEM", " go "), c);
  EXPECT_EQ(
      text_of(answer),
      R"(ok: {"text":"hello","session_id":"s-1","terminal":{"kind":"turn_concluded","stop_reason":"end_turn"}})");
  ASSERT_EQ(ops->prompts.size(), 1u);
  // The blanks around the text are kept; trimming serves only to decide whether a prompt is empty.
  EXPECT_EQ(ops->prompts[0].prompt, " go ");
  // An empty context is named "host", and a request without a timeout is given 300 seconds.
  EXPECT_EQ(ops->prompts[0].caller, "host");
  EXPECT_EQ(ops->prompts[0].inactivity_timeout_seconds, 300u);
  EXPECT_FALSE(ops->prompts[0].host_tools);
  // The audit gets the folder's name "system", not the "SYSTEM" that was typed.
  EXPECT_EQ(targets, (std::vector<AuditTarget>{{AuditTarget::Kind::Silo, "system"}}));

  SiloPromptParams zero = prompt("system", "go");
  // A given zero must go through as zero and not be replaced by the default of 300.
  zero.inactivity_timeout_seconds = 0;
  ops->prompt_answer = failed_turn();
  // An agent of origin System may prompt, unlike the terminal agent in the test above. The failed
  // turn comes back as a tool error that still has the partial text and the session id.
  auto failed = call_p(silo_prompt, zero, agent_caller(CallerOrigin::System));
  EXPECT_EQ(
      text_of(failed),
      R"(error: {"text":"partial","session_id":"s-1","terminal":{"kind":"failed","message":"model error"}})");
  EXPECT_EQ(ops->prompts[1].inactivity_timeout_seconds, 0u);
}

TEST_F(PromptTools, DelegationIsScopedByTheCallersIdentity) {
  // The prompt is empty as well, so this also shows that the check for delegating to oneself comes
  // first. It compares names without regard to case.
  EXPECT_EQ(text_of(call_p(silo_delegate, delegate("System", ""), silo_caller("system"))),
            "error: Silo 'system' cannot delegate to itself; name another silo");
  EXPECT_EQ(text_of(call_p(silo_delegate, delegate("alpha", "go"), silo_caller("beta"))),
            "error: 'silo_delegate' cannot drive silo 'alpha': that silo runs OpenClaw, and "
            "'silo_delegate' speaks a protocol only the other runtime serves. This is by design, "
            "not a fault in the silo: OpenClaw silos cannot be prompted over the Taluvo MCP; "
            "silo_delegate and silo_prompt need a Goose silo. Nothing is wrong with 'alpha'.");
  CallContext terminal = agent_caller(CallerOrigin::Terminal);
  // With a terminal id the caller becomes "terminal:t-7", so the stamped agent and silo names do
  // not appear in it.
  terminal.terminal_id = "t-7";
  auto answer = call_p(silo_delegate, delegate("system", "go"), terminal);
  EXPECT_FALSE(answer->is_error) << text_of(answer);
  ASSERT_EQ(ops->prompts.size(), 1u);
  EXPECT_EQ(ops->prompts[0].caller, "terminal:t-7");
}

TEST_F(PromptTools, BackgroundDelegationIsLoadedOnceByItsCaller) {
  CallContext beta = silo_caller("beta");
  auto started = call_p(silo_delegate, delegate("system", "go", true), beta);
  ASSERT_TRUE(started && !started->is_error) << text_of(started);
  const std::string& text = started->texts[0];
  // The id follows "Task ", which is 5 characters long, and a UUID in text form has 36.
  const std::string id = text.substr(5, 36);
  EXPECT_EQ(text, "Task " + id +
                      " started in background. Continue with other work. When you need the "
                      "result, use silo_delegate_load(task_id: \"" +
                      id + "\").");
  // The second value asks for a peek. Another caller gets the same "not found" text as for a task
  // that is gone, so the answer does not reveal that the id exists.
  SiloDelegateLoadParams peek{id, true};
  EXPECT_EQ(text_of(call_p(silo_delegate_load, peek, silo_caller("gamma"))),
            "error: Task '" + id + "' not found.");
  // Without the peek flag a load waits for the task and uses it up, so no polling is needed before
  // it and the second load finds nothing.
  SiloDelegateLoadParams load{id, std::nullopt};
  EXPECT_EQ(
      text_of(call_p(silo_delegate_load, load, beta)),
      R"(ok: {"text":"hello","session_id":"s-1","terminal":{"kind":"turn_concluded","stop_reason":"end_turn"}})");
  EXPECT_EQ(text_of(call_p(silo_delegate_load, load, beta)), "error: Task '" + id + "' not found.");
  EXPECT_EQ(ops->prompts[0].caller, "beta");
}

TEST_F(PromptTools, LoadWithoutTaskListsRoutedSilosButTheCaller) {
  // With no orchestrator set the list is empty, and that is a success and not an error.
  EXPECT_EQ(text_of(call_p(silo_delegate_load, SiloDelegateLoadParams{}, silo_caller("alpha"))),
            "ok: ");
  auto routes = std::make_shared<core::SharedRouteTable>();
  // Stored in another order than the one expected. The answer leaves out the caller "alpha" and
  // puts "Gamma" before "beta", since capitals sort before small letters when bytes are compared.
  routes->store(core::RouteTable(
      {{"alpha", {"127.0.0.1", 1}}, {"beta", {"127.0.0.1", 2}}, {"Gamma", {"127.0.0.1", 3}}}));
  services.orchestrator.emplace(orchestrator::OrchestratorHandle::from_route_table(routes));
  EXPECT_EQ(text_of(call_p(silo_delegate_load, SiloDelegateLoadParams{}, silo_caller("alpha"))),
            "ok: Gamma\nbeta");
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
