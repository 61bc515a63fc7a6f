// Workers and tasks in virtual time: assign, handoff, startup screens, notices, recovery.

#include <gtest/gtest.h>

#include "../src/coordinator/state.hpp"
#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/testing/fake_delegation.hpp"
#include "taluvo/testing/outcome.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::agent_detect {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Result = std::expected<TerminalDelegationResult, std::string>;

// Wires a real coordinator and state hub to a fake backend, a fake directory and a manual clock.
// Virtual time moves only when a test advances the clock, while coroutines run in the background
// on the runtime, so tests poll with `eventually` before they assert on anything a coroutine does.
struct Fixture {
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  // The lambda holds its own share of the clock, so the hub can read the time for as long as the
  // hub lives.
  std::shared_ptr<TerminalStateHub> hub =
      std::make_shared<TerminalStateHub>([c = clock] { return c->steady_now(); });
  std::shared_ptr<fake::Backend> backend = std::make_shared<fake::Backend>();
  std::shared_ptr<fake::Directory> directory = std::make_shared<fake::Directory>();
  TerminalDelegationCoordinator coordinator{backend, hub, clock};
  // A reference, not a second shared_ptr: the destructor waits for use_count() to fall to 1, which
  // another owner here would prevent.
  detail::Shared& shared = *coordinator.shared();
  // Declared last, so it is destroyed first, while the coordinator, hub and clock that its
  // coroutines use still exist.
  testing::StartedRuntime rt{2};

  Fixture() { backend->set_records({fake::record("lead")}); }
  // The coordinator's watchers and timers would stay parked on the clock and the hub; once
  // stopped they end on the runtime, which must not stop before they have.
  ~Fixture() {
    coordinator.stop();
    // A count of 1 leaves the coordinator as sole owner, so no background coroutine still holds
    // the shared state; zero sleepers means none is parked on the clock.
    EXPECT_TRUE(eventually(
        [&] { return coordinator.shared().use_count() == 1 && clock->sleepers() == 0; }));
  }

  // The record names claude_code even in tests whose worker runs another program; only the
  // terminal, the state and the recognition flag vary.
  void publish(const std::string& terminal, DetectedAgentState state, bool recognised = true) {
    hub->publish_with_recognition(
        TerminalStateRecord{terminal, 0, state, TerminalProgram::claude_code}, recognised);
  }
  // Locks shared.mutex itself, because coroutines change the queue from the runtime. Call it
  // before a test takes that mutex, not while holding it.
  std::size_t queued(std::string_view terminal) {
    std::lock_guard g(shared.mutex);
    return shared.inner.queue_length(terminal);
  }
  std::vector<std::string> sent_to(const std::string& terminal) {
    std::vector<std::string> out;
    for (const auto& s : backend->sent_texts()) {
      if (s.terminal == terminal) out.push_back(s.text);
    }
    return out;
  }
  // Starts an operation in the background; its result lands in `out`.
  void start(std::function<Task<Result>()> op, testing::Outcome<Result>& out) {
    // The lambda captures nothing and takes the operation as a parameter, so it is kept in the
    // coroutine frame; captures would die with the temporary lambda while the coroutine still ran.
    // `o` stays a reference, so the caller's Outcome must outlive the operation.
    rt.spawn([](std::function<Task<Result>()> f, testing::Outcome<Result>& o) -> Task<void> {
      auto a = f();
      o.set(co_await std::move(a));
    }(std::move(op), out));
  }
  // Waits until the code under test parks on the clock, then moves it.
  void advance_when_waiting(std::chrono::milliseconds d, std::size_t sleepers = 1) {
    // Advancing too early would be lost: a coroutine that parks afterwards counts its deadline
    // from the already moved clock. ASSERT_TRUE leaves only this helper on failure, so the calling
    // test carries on with the clock unmoved.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= sleepers; }));
    clock->advance(d);
  }
  // set_records replaces the whole list, so the current records are read, extended and written
  // back.
  void add_worker_record(const std::string& id, const std::string& program = "claude") {
    auto records = backend->terminal_records();
    records.push_back(fake::record(id, program, "lead"));
    backend->set_records(records);
  }
};

// The parent "lead" matches the record the fixture sets up and the id inside kSuffix. The label is
// what appears as "From Lead:" in the text typed to the Claude worker.
DelegationRequest program_request(AgentCliProgram program,
                                  std::optional<std::uint64_t> timeout = std::nullopt) {
  DelegationRequest r;
  r.program = program;
  r.prompt = "summarise the log";
  r.parent = "lead";
  r.label = "Lead";
  r.timeout_seconds = timeout;
  return r;
}

// Compared word for word with what the coordinator appends to a prompt, so a change of wording
// there must be made here too. It fits only requests whose parent is "lead".
const std::string kSuffix =
    "\n\nWhen you have finished, report your final answer to your parent terminal by calling the "
    "Taluvo MCP tool terminal_send with terminal_id \"lead\" and message set to your complete "
    "answer.";

TEST(DelegationAssign, AGooseWorkerIsAssignedAndTypedAtOnce) {
  Fixture f;
  auto r = testing::run(f.rt, [&]() -> Task<Result> {
    auto a = f.coordinator.assign(program_request(AgentCliProgram::Goose));
    co_return co_await std::move(a);
  });
  ASSERT_TRUE(r) << r.error();
  // `replied` is false and `source` null because assign returns without waiting for the worker's
  // answer.
  EXPECT_EQ(
      to_json(*r),
      R"({"child_terminal_id":"w1","parent_terminal_id":"lead","replied":false,"source":null,"status":"assigned","text":""})");
  // No state is published and the clock never moves, so the text can arrive only if a Goose worker
  // is typed to without waiting for a prompt or a dwell.
  ASSERT_TRUE(eventually([&] { return f.sent_to("w1").size() == 1; }));
  // The request carries a label, yet no "From Lead:" line is expected here, unlike in the Claude
  // handoff below.
  EXPECT_EQ(f.sent_to("w1")[0], "summarise the log" + kSuffix);
  ASSERT_EQ(f.backend->run_requests().size(), 1u);
  EXPECT_EQ(f.backend->run_requests()[0].parent, "lead");
  EXPECT_EQ(f.backend->run_requests()[0].labels,
            (std::map<std::string, std::string>{{"taluvo", "1"}}));
  EXPECT_TRUE(f.backend->run_requests()[0].outlive_parent);
}

// A named child is started by the directory in the delegating agent's Folder, not by the
// coordinator in whatever folder the parent terminal happens to be in.
TEST(DelegationAssign, ANamedChildGoesToTheDirectoryWithItsParentsFolder) {
  Fixture f;
  f.coordinator.set_agent_directory(f.directory);
  auto request = program_request(AgentCliProgram::Codex);
  request.name = "scout";
  request.placement = ChildPanePlacement::tab;
  request.parent_agent = "lead-agent";
  request.parent_silo = "work";
  auto r = testing::run(f.rt, [&]() -> Task<Result> {
    auto a = f.coordinator.assign(request);
    co_return co_await std::move(a);
  });
  // The fake directory has no scripted answer for this child, so an error is the expected result;
  // its text coming back unchanged shows that the call reached the directory.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not scripted");
  EXPECT_TRUE(f.backend->run_requests().empty());
  ASSERT_EQ(f.directory->children.size(), 1u);
  // The parent's details travel two ways: parent_silo becomes the child's own silo, while the
  // parent terminal id is passed beside the child as a separate value.
  const auto& [child, parent] = f.directory->children[0];
  EXPECT_EQ(child.name, "scout");
  EXPECT_EQ(child.placement, ChildPanePlacement::tab);
  EXPECT_EQ(child.label, "Lead");
  EXPECT_EQ(child.parent_agent, "lead-agent");
  EXPECT_EQ(child.silo, "work");
  EXPECT_EQ(parent, std::optional<std::string>("lead"));
}

TEST(DelegationAssign, RefusalsAndAStartupQuestion) {
  Fixture f;
  auto copilot = testing::run(f.rt, [&]() -> Task<Result> {
    auto a = f.coordinator.assign(program_request(AgentCliProgram::Copilot));
    co_return co_await std::move(a);
  });
  EXPECT_EQ(copilot.error(),
            "copilot is excluded as a delegation target until dogfooding confirms its terminal "
            "asks before tool calls; delegate to claude, codex, agy or goose instead");

  // A claude worker that shows a startup question (blocked) before its prompt.
  f.backend->screen = "  Do you trust the files in this folder?\n  1. Yes  \n";
  testing::Outcome<Result> r;
  f.start([&]() { return f.coordinator.assign(program_request(AgentCliProgram::ClaudeCode)); }, r);
  ASSERT_TRUE(eventually([&] { return f.backend->run_requests().size() == 1; }));
  f.add_worker_record("w1");
  // A blocked state ends the wait for the prompt by itself; the clock is not moved in this test.
  f.publish("w1", DetectedAgentState::blocked);
  ASSERT_TRUE(eventually([&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ((*r)->status, "needs_attention");
  EXPECT_EQ((*r)->source, "screen");
  // The quoted screen is trimmed at its outer ends only: the two leading spaces, the trailing
  // spaces and the last newline go, but the indent before "1. Yes" stays.
  EXPECT_EQ((*r)->text,
            "worker w1 has not reached its input prompt: it is on a startup prompt or showing a "
            "screen Taluvo cannot read. Its task has not been typed and stays queued until w1 "
            "reaches its input prompt:\nDo you trust the files in this folder?\n  1. Yes");
  // needs_attention is not a failure of the task: it is still in the queue, and nothing has been
  // typed into the startup question, where it could be taken as an answer.
  EXPECT_EQ(f.queued("w1"), 1u);
  EXPECT_TRUE(f.sent_to("w1").empty());
  ASSERT_EQ(f.backend->read_requests().size(), 1u);
  EXPECT_EQ(f.backend->read_requests()[0].lines, std::nullopt);  // the daemon's own default
}

TEST(DelegationHandoff, AProgramWorkerTypedAfterItsDwellThenRepliesOrEndsItsTurn) {
  enum class Ending { replies, unreplied, long_read_hangs };
  for (Ending ending : {Ending::replies, Ending::unreplied, Ending::long_read_hangs}) {
    const bool replies = ending == Ending::replies;
    Fixture f;
    f.backend->screen = "final screen";
    // Reads that ask for 100 lines never finish, which is the size the coordinator asks for first;
    // a read of any other size still answers.
    if (ending == Ending::long_read_hangs) f.backend->hang_reads_of = 100u;
    testing::Outcome<Result> r;
    f.start(
        [&]() {
          return f.coordinator.handoff_to_program(program_request(AgentCliProgram::ClaudeCode));
        },
        r);
    ASSERT_TRUE(eventually([&] { return f.backend->run_requests().size() == 1; }));
    f.add_worker_record("w1");
    f.publish("w1", DetectedAgentState::idle, true);  // reaches its prompt
    // Counting sleepers would not be enough, since a longer timer may already be parked. A next
    // deadline at most 600 ms away shows that the dwell itself has begun, so the advance below
    // completes it.
    ASSERT_TRUE(eventually([&] {
      return f.clock->next_deadline() && *f.clock->next_deadline() - f.clock->steady_now() <= 600ms;
    }));
    f.clock->advance(600ms);  // the dwell
    ASSERT_TRUE(eventually([&] { return f.sent_to("w1").size() == 1; }));
    EXPECT_EQ(f.sent_to("w1")[0], "From Lead:\nsummarise the log" + kSuffix);
    if (replies) {
      // The reply is an ordinary message from w1 to its parent. The waiting handoff takes it as
      // its result, so it must not also be typed into the parent terminal.
      auto sent =
          testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
            auto s = f.coordinator.send_message("w1", "lead", "all done", false, std::nullopt);
            co_return co_await std::move(s);
          });
      ASSERT_TRUE(sent);
      ASSERT_TRUE(eventually([&] { return r.has_value(); }));
      ASSERT_TRUE(*r);
      EXPECT_EQ(
          to_json(**r),
          R"({"child_terminal_id":"w1","parent_terminal_id":"lead","replied":true,"source":"reply","status":"replied","text":"all done"})");
      EXPECT_TRUE(f.sent_to("lead").empty());  // captured, not typed
    } else {
      // The worker was already idle when it was typed to, so a working state comes first to give
      // the next idle a turn to end.
      f.publish("w1", DetectedAgentState::working);
      f.publish("w1", DetectedAgentState::idle, true);  // the turn ended without a reply
      if (ending == Ending::long_read_hangs) {
        // The first read hangs until its limit passes.
        ASSERT_TRUE(eventually([&] {
          // The predicate itself moves time, one second per poll, until the second read shows up.
          // It leaves the clock alone until the first read has been made, so the time spent counts
          // against that read's limit.
          if (f.backend->read_requests().size() >= 2) return true;
          if (!f.backend->read_requests().empty()) f.clock->advance(1s);
          return false;
        }));
      }
      ASSERT_TRUE(eventually([&] { return r.has_value(); }));
      ASSERT_TRUE(*r) << r->error();
      EXPECT_EQ((*r)->status, "unreplied");
      EXPECT_EQ((*r)->source, "screen");
      EXPECT_EQ((*r)->text, "final screen");
      ASSERT_FALSE(f.backend->read_requests().empty());
      EXPECT_EQ(f.backend->read_requests()[0].lines, std::optional<std::uint32_t>(100));
      EXPECT_EQ(f.backend->read_requests()[0].caller, "lead");
      if (ending == Ending::long_read_hangs) {
        // The second read asks for no history: 0 is sent, not left out.
        ASSERT_EQ(f.backend->read_requests().size(), 2u);
        EXPECT_EQ(f.backend->read_requests()[1].lines, std::optional<std::uint32_t>(0));
      }
    }
    std::lock_guard g(f.shared.mutex);
    // Each ending must remove the waiter entry; one left behind would make a later handoff to the
    // same terminal be refused as already busy.
    EXPECT_TRUE(f.shared.inner.handoff_waiters.empty());
  }
}

TEST(DelegationHandoff, AWorkerThatNeverReachesItsPromptNeedsAttentionAfter12Seconds) {
  Fixture f;
  testing::Outcome<Result> r;
  f.start(
      [&]() { return f.coordinator.handoff_to_program(program_request(AgentCliProgram::Codex)); },
      r);
  ASSERT_TRUE(eventually([&] { return f.backend->run_requests().size() == 1; }));
  f.add_worker_record("w1", "codex");
  // Two check-interval ticks and then the 12-second window.
  for (int i = 0; i < 6 && !r; ++i) {
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() >= 1 || r.has_value(); }));
    if (r) break;
    f.clock->advance(2s);
    // A real pause that lets the woken coroutine run and park again before the next round looks at
    // the sleepers.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ((*r)->status, "needs_attention");
  // rfind with position 0 can match only at the start, so this checks the prefix and ignores the
  // screen text after it.
  EXPECT_EQ((*r)->text.rfind("worker w1 has not reached its input prompt", 0), 0u);
  EXPECT_EQ(f.queued("w1"), 1u);  // stays queued for when it is ready
  std::lock_guard g(f.shared.mutex);
  EXPECT_TRUE(f.shared.inner.handoff_waiters.empty());
}

TEST(DelegationHandoff, AWorkerThatExitsDuringItsStartupLeavesNothingQueued) {
  Fixture f;
  f.backend->screen = "segmentation fault";
  testing::Outcome<Result> r;
  f.start(
      [&]() {
        return f.coordinator.handoff_to_program(program_request(AgentCliProgram::ClaudeCode));
      },
      r);
  ASSERT_TRUE(eventually([&] { return f.backend->run_requests().size() == 1; }));
  f.backend->set_records({fake::record("lead")});  // gone before the first exit check
  f.advance_when_waiting(2s);
  ASSERT_TRUE(eventually([&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << r->error();
  // An exit is reported as unreplied, not as an error, and the text is the last screen, so the
  // parent can see why the worker died.
  EXPECT_EQ((*r)->status, "unreplied");
  EXPECT_EQ((*r)->text, "segmentation fault");
  // Unlike a worker that is merely slow, one that is gone can never take its task, so the task
  // must leave the queue with it.
  EXPECT_EQ(f.queued("w1"), 0u);
  std::lock_guard g(f.shared.mutex);
  // Dropping the task must also clear its bookkeeping: neither a reservation nor an undelivered
  // entry may remain for it.
  EXPECT_EQ(f.shared.inner.reserved, 0u);
  EXPECT_TRUE(f.shared.inner.undelivered.empty());
}

TEST(DelegationHandoff, ABusyAgentAtTimeoutZeroAndACancelledHandoffBothWithdrawTheTask) {
  for (bool cancel : {false, true}) {
    Fixture f;
    f.coordinator.set_agent_directory(f.directory);
    f.backend->set_records({fake::record("lead"), fake::record("a1")});
    f.directory->reopened["scout"] = ReopenedTerminal{fake::record("a1"), false};
    f.publish("a1", DetectedAgentState::working);  // busy: the task waits in its queue
    DelegationRequest req;
    req.agent = "scout";
    req.prompt = "look";
    req.parent = "lead";
    if (!cancel) req.timeout_seconds = 0;
    // The outer optional tells the two cases apart: empty means the handoff was given up,
    // otherwise it holds the handoff's own result or error.
    auto r = testing::run(f.rt, [&]() -> Task<std::optional<Result>> {
      auto h = f.coordinator.handoff_to_agent(req);
      if (!cancel) co_return co_await std::move(h);
      // The clock is never advanced here, so only a sleep of zero length can finish; it wins the
      // race while the handoff is still waiting on the busy agent.
      auto give_up = f.clock->sleep_for(0ms);
      // A race of the app's own kind, on one strand: the arm given up on is not running elsewhere.
      auto racing = base::detail::race(std::move(h), std::move(give_up));
      (void)co_await std::move(racing);
      co_return std::nullopt;
    });
    if (!cancel) {
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error(),
                "agent scout did not take the task within the timeout; the task was withdrawn");
    } else {
      EXPECT_FALSE(r);
    }
    // The queued task took number 1, so the next id ends in 2. Without this check, the empty queue
    // below could also mean that the task was never queued.
    EXPECT_EQ(f.coordinator.next_message_id(), "msg-1700000000000-2");  // the task was queued
    EXPECT_EQ(f.queued("a1"), 0u);
    std::lock_guard g(f.shared.mutex);
    EXPECT_TRUE(f.shared.inner.handoff_waiters.empty());
    EXPECT_TRUE(f.shared.inner.tracked.empty());
  }
}

TEST(DelegationHandoff, ASecondHandoffToABusyAgentIsRefused) {
  Fixture f;
  f.coordinator.set_agent_directory(f.directory);
  f.backend->set_records({fake::record("lead"), fake::record("a1")});
  f.directory->reopened["scout"] = ReopenedTerminal{fake::record("a1"), false};
  {
    std::lock_guard g(f.shared.mutex);
    // Plants the waiter by hand instead of running a first handoff. The null pointer is enough
    // because the refusal rests on a1 having an entry. The inner scope frees the mutex before the
    // coordinator needs it.
    f.shared.inner.handoff_waiters["a1"] = {"other", nullptr};
  }
  DelegationRequest req;
  req.agent = "scout";
  req.prompt = "look";
  req.parent = "lead";
  auto r = testing::run(f.rt, [&]() -> Task<Result> {
    auto h = f.coordinator.handoff_to_agent(req);
    co_return co_await std::move(h);
  });
  EXPECT_EQ(r.error(),
            "agent scout is already handling a handoff; wait for it or use terminal_assign");
  // The refusal comes before anything is queued, so there is no task to withdraw.
  EXPECT_EQ(f.queued("a1"), 0u);
}

TEST(DelegationWorkers, RecoveredWorkersNotifyTheirParent) {
  Fixture f;
  f.coordinator.set_agent_directory(f.directory);
  // Atomic because the hook runs on the runtime while the test thread reads the count.
  std::atomic<int> revoked{0};
  f.coordinator.set_worker_hooks(WorkerHooks{{}, [&revoked](std::string) -> Task<void> {
                                               ++revoked;
                                               co_return;
                                             }});
  auto w1 = fake::record("w1", "codex", "lead");
  w1.labels["agent"] = "scout";
  auto w2 = fake::record("w2", "codex", "lead");
  w2.labels["agent"] = "ranger";
  auto plain = fake::record("w3", "codex", "lead");  // no agent label: lineage only
  f.backend->set_records({fake::record("lead"), w1, w2, plain});
  // A notice finds its way in steps: w1 carries the label scout, scout's parent is lead-agent, and
  // lead-agent is live in terminal "lead".
  f.directory->parents = {{"scout", "lead-agent"}, {"ranger", "lead-agent"}};
  f.directory->agents = {{"lead-agent", LiveAgent::terminal("lead")}};
  // With the parent idle at a recognised prompt, notices can be typed to it instead of waiting in
  // its queue.
  f.publish("lead", DetectedAgentState::idle, true);

  testing::run(f.rt, [&]() -> Task<void> {
    // Recovery needs an executor to start its monitors on, so it is called from inside a coroutine
    // that can supply the runtime's own.
    auto ex = co_await boost::asio::this_coro::executor;
    f.coordinator.recover_adopted_children(ex, f.backend->terminal_records());
  });
  {
    std::lock_guard g(f.shared.mutex);
    EXPECT_EQ(f.shared.inner.workers.size(), 2u);
    EXPECT_EQ(f.shared.inner.lineage.at("w3"), "lead");
    // This is what later sets the two end notices apart: ranger's says "(no reply)", while scout,
    // which owes nothing, just "ended".
    f.shared.inner.arm_reply("w2");  // ranger still owes an answer
  }
  // Monitors wake every 500 ms; time moves on until what they report has arrived.
  auto until_sent = [&](std::size_t n) {
    for (int round = 0; round < 20 && f.sent_to("lead").size() < n; ++round) {
      f.advance_when_waiting(500ms);
      // The result is ignored on purpose, since a round that brings no notice is normal; the loop
      // tries up to 20 rounds, which is 10 s of virtual time.
      eventually([&] { return f.sent_to("lead").size() >= n; }, 200ms);
    }
    // Compares for equality, so a surplus notice fails the test just as a missing one does.
    return f.sent_to("lead").size() == n;
  };
  f.publish("w1", DetectedAgentState::blocked);
  ASSERT_TRUE(until_sent(1));
  EXPECT_EQ(f.sent_to("lead")[0], "From Taluvo: scout is blocked and waiting for input");

  f.backend->set_records({fake::record("lead"), plain});  // both workers end
  ASSERT_TRUE(until_sent(3));
  auto texts = f.sent_to("lead");
  // The two workers are watched separately and may report in either order. Sorting from the second
  // text on puts ranger before scout and leaves the earlier blocked notice in first place.
  std::sort(texts.begin() + 1, texts.end());
  EXPECT_EQ(texts[1], "From Taluvo: ranger ended (no reply)");
  EXPECT_EQ(texts[2], "From Taluvo: scout ended");
  EXPECT_EQ(revoked, 2);
  std::lock_guard g(f.shared.mutex);
  EXPECT_TRUE(f.shared.inner.workers.empty());
}

}  // namespace
}  // namespace taluvo::agent_detect

namespace taluvo::agent_detect {
namespace {

// A chat agent reached through an installed delivery that hands back each turn's outcome.
struct ChatFixture : Fixture {
  // Guards `delivered`, `turn` and `ready`, which the delivery callback uses on the runtime while
  // the test thread reads or changes them.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> delivered;
  // The sending end of the latest accepted turn. A test ends the turn by sending an outcome, or
  // drops it by resetting this.
  std::optional<base::OneShotSender<ChatTurnOutcome>> turn;
  bool ready = true;

  ChatFixture() {
    coordinator.set_agent_directory(directory);
    directory->agents["helper"] = LiveAgent::chat();
    directory->reopened["helper"] = ChatAgentFolder{"/work/helper"};
    coordinator.set_chat_delivery(
        [this](std::string address,
               std::string text) -> Task<std::expected<ChatDeliveryAck, std::string>> {
          // Held to the end of the coroutine, which is fine only because nothing here suspends; a
          // co_await added below would keep the mutex locked across it.
          std::lock_guard g(m);
          // A refused delivery is not recorded, so deliveries() counts accepted turns only.
          if (!ready) co_return ChatDeliveryAck::not_ready();
          delivered.emplace_back(address, text);
          auto [tx, rx] = base::one_shot<ChatTurnOutcome>();
          // Replaces the sender of the previous turn, which relies on the coordinator not
          // delivering again until that turn has ended.
          turn.emplace(std::move(tx));
          ChatDeliveryAck ack;
          ack.started.emplace(std::move(rx));
          co_return ack;
        });
  }
  std::size_t deliveries() {
    // std::mutex is not recursive, so this must not be called while the test already holds `m`.
    std::lock_guard g(m);
    return delivered.size();
  }
};

TEST(DelegationChat, AHandoffToAChatAgentEndsWithItsTurn) {
  struct Case {
    std::optional<ChatTurnOutcome> outcome;  // none: the runtime drops the turn
    std::string text;
  };
  const Case cases[] = {
      {ChatTurnOutcome(std::string("the summary")), "the summary"},
      {ChatTurnOutcome(std::unexpected(std::string("model unavailable"))), "model unavailable"},
      {std::nullopt, "turn ended without an outcome"},
  };
  for (const auto& c : cases) {
    ChatFixture f;
    DelegationRequest req;
    req.agent = "helper";
    req.prompt = "summarise";
    req.parent = "lead";
    testing::Outcome<Result> r;
    f.start([&]() { return f.coordinator.handoff_to_agent(req); }, r);
    ASSERT_TRUE(eventually([&] { return f.deliveries() == 1; }));
    {
      std::lock_guard g(f.m);
      EXPECT_EQ(f.delivered[0].first, "chat/helper");
      EXPECT_EQ(f.delivered[0].second, "summarise" + kSuffix);
      if (c.outcome) {
        f.turn->send(*c.outcome);
      } else {
        // Destroying the sender without sending closes the channel, and the coordinator turns that
        // into its own fixed text instead of waiting forever.
        f.turn.reset();
      }
    }
    ASSERT_TRUE(eventually([&] { return r.has_value(); }));
    ASSERT_TRUE(*r) << r->error();
    // All three cases end as unreplied, even the failed turn: no message was sent back to the
    // parent, so the answer or the error travels in the text, with "turn" as its source.
    EXPECT_EQ((*r)->status, "unreplied");
    EXPECT_EQ((*r)->source, "turn");
    EXPECT_EQ((*r)->text, c.text);
    EXPECT_EQ((*r)->child_terminal_id, "chat/helper");
  }
}

TEST(DelegationChat, ANotReadyChatAgentIsRetriedAndOneTurnRunsAtATime) {
  ChatFixture f;
  f.ready = false;
  auto send = [&](std::string text) {
    return testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
      auto s = f.coordinator.send_message("lead", "chat/helper", text, false, std::nullopt);
      co_return co_await std::move(s);
    });
  };
  auto first = send("one");
  ASSERT_TRUE(first) << first.error();
  // An agent that is not ready does not fail the send; the message is kept and tried again later.
  EXPECT_EQ(first->status, "queued");
  {
    std::lock_guard g(f.m);
    f.ready = true;
  }
  f.advance_when_waiting(150ms);  // the retry
  ASSERT_TRUE(eventually([&] { return f.deliveries() == 1; }));
  auto second = send("two");  // waits behind the running turn
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "queued");
  EXPECT_EQ(f.deliveries(), 1u);
  {
    std::lock_guard g(f.m);
    // Ending the turn is what releases "two": the clock is not moved again. The lock keeps the
    // callback from replacing `turn` while it is being used.
    f.turn->send(ChatTurnOutcome(std::string("done")));
  }
  ASSERT_TRUE(eventually([&] { return f.deliveries() == 2; }));
  std::lock_guard g(f.m);
  EXPECT_EQ(f.delivered[1].second, "two");
}

TEST(DelegationChat, AChatAgentThatStaysBusyIsAskedLessAndLessOften) {
  ChatFixture f;
  f.ready = false;
  auto sent = testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
    auto s = f.coordinator.send_message("lead", "chat/helper", "one", false, std::nullopt);
    co_return co_await std::move(s);
  });
  ASSERT_TRUE(sent) << sent.error();
  // The pause doubles from 150 ms after each refusal up to 4800 ms; the next doubling would give
  // 9600 ms, so it is capped at 5000 ms and stays there.
  for (auto pause : {150ms, 300ms, 600ms, 1200ms, 2400ms, 4800ms, 5000ms, 5000ms}) {
    // Exactly one sleeper means that only the retry timer is parked, so the next deadline read
    // below must be its own.
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
    EXPECT_EQ(*f.clock->next_deadline() - f.clock->steady_now(), pause);
    f.clock->advance(pause);
  }
  // Waits until the last refused attempt has parked again before `ready` changes; otherwise that
  // attempt could already succeed and the final pause would go untested.
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
  {
    std::lock_guard g(f.m);
    f.ready = true;
  }
  f.clock->advance(5000ms);
  ASSERT_TRUE(eventually([&] { return f.deliveries() == 1; }));
}

}  // namespace
}  // namespace taluvo::agent_detect
