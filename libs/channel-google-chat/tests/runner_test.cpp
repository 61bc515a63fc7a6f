/*
 * Drives a binding supervisor with scripted pull sources and a manual clock to check restarts,
 * backoff, health reports and shutdown. A test pushes messages or errors into a shared script, the
 * binding pulls and dispatches them on the runtime, and the test reads the effect from the delay
 * the binding sleeps for, the recorded acks or the health entry. Virtual time stands still until
 * the test advances it, so a parked binding stays parked while the test prepares the next step.
 */
#include "taluvo/channel_google_chat/runner.hpp"

#include <gtest/gtest.h>

#include "dispatch_fakes.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::channel_google_chat {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing_fakes::DispatchFixture;
using testing_fakes::FakeAck;

TEST(BackoffPolicyTest, DoublesFromTheBaseUpToTheCap) {
  BackoffPolicy p;
  struct Case {
    std::uint32_t attempt;
    std::chrono::milliseconds delay;
  };
  // Attempt 0 is treated like attempt 1, and from there the delay is 250 ms doubled attempt - 1
  // times. Attempt 7 gives 250 * 64 = 16000 ms; attempt 8 would give 32000 ms and is cut to 30 s.
  // The largest attempt number checks that the doubling does not overflow.
  Case cases[] = {{0, 250ms}, {1, 250ms}, {2, 500ms},
                  {3, 1s},    {4, 2s},    {7, 16s},
                  {8, 30s},   {40, 30s},  {std::numeric_limits<std::uint32_t>::max(), 30s}};
  for (auto c : cases) EXPECT_EQ(p.delay_for(c.attempt), c.delay) << c.attempt;
  // A base this large overflows 64 bits after a few doublings, so the cap has to win before the
  // product can wrap.
  BackoffPolicy huge{std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 4),
                     std::chrono::milliseconds(7)};
  EXPECT_EQ(huge.delay_for(10), 7ms);
}

// A pull source over a shared script: messages are handed out in order; when the script is
// empty the source waits until it is given more or told to end.
struct Script {
  // Guards both fields below, which the test changes while a source on the runtime reads them. The
  // script outlives any single source, so a restarted binding carries on with the items that
  // remain.
  std::mutex mutex;
  std::deque<PullResult> items;
  bool end_when_empty = false;
};

class ScriptedSource final : public PullSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  base::Awaitable<PullResult> pull_next() override {
    for (;;) {
      {
        // The lock lives in an inner scope so that it is released before the coroutine suspends;
        // otherwise push would block while the source sleeps.
        std::lock_guard g(script_->mutex);
        if (!script_->items.empty()) {
          auto r = std::move(script_->items.front());
          script_->items.pop_front();
          co_return r;
        }
        // Checked only once the items are gone, so queued messages are still delivered before the
        // stream ends. An empty optional inside a successful result means the end of the stream.
        if (script_->end_when_empty) co_return PullResult{std::nullopt};
      }
      // This sleep takes no clock, so the polling does not count among the manual clock's
      // sleepers, which parked_delay relies on.
      co_await base::sleep(std::chrono::milliseconds(2));
    }
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedFactory final : public PullSourceFactory {
 public:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Counts attempts, including those that fail, so a test can tell a new source from continued use
  // of the old one.
  std::atomic<int> creates{0};
  std::atomic<int> failures_left{0};
  base::Awaitable<std::expected<std::unique_ptr<PullSource>, std::string>> create() override {
    ++creates;
    if (failures_left > 0) {
      --failures_left;
      co_return std::unexpected(std::string("no credential stored for binding 'spaces/A'"));
    }
    co_return std::make_unique<ScriptedSource>(script);
  }
};

class FixedSenders final : public ChatSenderFactory {
 public:
  explicit FixedSenders(std::shared_ptr<OutboundSender> s) : sender_(std::move(s)) {}
  base::Awaitable<std::expected<std::shared_ptr<OutboundSender>, std::string>> create() override {
    co_return sender_;
  }

 private:
  std::shared_ptr<OutboundSender> sender_;
};

class RunnerTest : public DispatchFixture {
 protected:
  // The ack handle writes into the shared acks list under the message id, which is how tests see
  // what became of the message.
  void push(std::string id, std::string text) {
    PulledMessage m{id, event(text), std::make_unique<FakeAck>(acks, id)};
    std::lock_guard g(factory->script->mutex);
    factory->script->items.emplace_back(std::optional<PulledMessage>(std::move(m)));
  }
  void start() {
    supervisor.spawn("spaces/A", factory, std::make_shared<FixedSenders>(sender), context());
  }
  // Waits until the binding parks in a backoff sleep and returns its length.
  std::chrono::milliseconds parked_delay() {
    // Exactly one sleeper means the binding is in its backoff. As virtual time has not moved since
    // it parked, deadline minus now is the full delay.
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    auto deadline = clock->next_deadline();
    EXPECT_TRUE(deadline);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock->steady_now());
  }
  // Stops the binding while the fixture's runtime is still there to run it. After the shutdown
  // test this is a second call, so shutdown has to be repeatable.
  void TearDown() override { testing::run(rt, supervisor.shutdown()); }

  std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
  BindingSupervisor supervisor{rt.executor(), clock};
};

TEST_F(RunnerTest, AFailingFactoryIsRetriedWithAGrowingDelayAndRecorded) {
  // Installed before start so that the first failure is already captured.
  base::log::testing::Capture logs;
  factory->failures_left = 3;
  start();
  for (auto expected : {250ms, 500ms, 1000ms}) {
    EXPECT_EQ(parked_delay(), expected);
    auto h = supervisor.health("spaces/A").value();
    EXPECT_FALSE(h.running);
    EXPECT_EQ(h.last_error,
              "pull source factory failed: could not open a new pull source: no "
              "credential stored for binding 'spaces/A'");
    // Moves time exactly to the deadline, which wakes the supervisor for the next attempt at
    // creating a source.
    clock->advance(expected);
  }
  EXPECT_TRUE(eventually([&] { return supervisor.health("spaces/A")->running; }));
  auto h = supervisor.health("spaces/A").value();
  // Once the fourth creation succeeds, the last error is cleared but the total of failures is
  // kept.
  EXPECT_EQ(h.failures, 3u);
  EXPECT_EQ(h.last_error, std::nullopt);
  const auto lines = logs.messages("channel_google_chat::runner");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "binding for 'spaces/A' failed, restarting: pull source factory failed: could not "
            "open a new pull source: no credential stored for binding 'spaces/A'");
}

TEST_F(RunnerTest, FailedOutcomesSlowTheRunnerAndASuccessResetsIt) {
  prompt->set_failure(channel_core::AgentPromptError{channel_core::AgentPromptError::Kind::Failed,
                                                     "alpha", "down"});
  start();
  push("m1", "one");
  EXPECT_EQ(parked_delay(), 250ms);
  // Queued while the runner is parked, so m2 is ready as soon as the clock moves.
  push("m2", "two");
  clock->advance(250ms);
  // Waiting for the second prompt first makes sure the delay read next belongs to m2's failure.
  EXPECT_TRUE(eventually([&] { return prompt->prompt_count() == 2; }));
  EXPECT_EQ(parked_delay(), 500ms);
  prompt->set_failure(std::nullopt);
  push("m3", "three");
  clock->advance(500ms);
  // The list holds only m3, so the failed messages m1 and m2 were not acknowledged.
  EXPECT_TRUE(eventually([&] { return acks->get() == std::vector<std::string>{"ack m3"}; }));
  prompt->set_failure(channel_core::AgentPromptError{channel_core::AgentPromptError::Kind::Failed,
                                                     "alpha", "down"});
  push("m4", "four");
  // Two failures had brought the delay to 500 ms. After the success of m3 the next failure starts
  // again at 250 ms instead of going on to 1 s.
  EXPECT_EQ(parked_delay(), 250ms);
}

TEST_F(RunnerTest, PullErrorsAreRetriedOnTheSameSourceAndAnEndedStreamRestarts) {
  {
    std::lock_guard g(factory->script->mutex);
    factory->script->items.emplace_back(std::unexpected(std::string("stream broke")));
  }
  start();
  EXPECT_EQ(parked_delay(), 250ms);
  // Still one creation: a pull error makes the runner wait and pull again from the source it has.
  EXPECT_EQ(factory->creates, 1);
  {
    std::lock_guard g(factory->script->mutex);
    factory->script->end_when_empty = true;
  }
  clock->advance(250ms);
  // The stream ends: the supervisor restarts the binding with a fresh source.
  EXPECT_EQ(parked_delay(), 250ms);
  auto h = supervisor.health("spaces/A").value();
  EXPECT_EQ(h.last_exit_restarting, true);
  // Only the ended stream counts as a failure of the binding; the earlier pull error was handled
  // inside the runner and is not included.
  EXPECT_EQ(h.failures, 1u);
  {
    std::lock_guard g(factory->script->mutex);
    // Cleared before time moves, or the second source would find the script empty and end at once
    // too.
    factory->script->end_when_empty = false;
  }
  clock->advance(250ms);
  EXPECT_TRUE(eventually([&] { return factory->creates == 2; }));
}

// A prompt that waits until the test lets it answer.
class GatedPrompt final : public channel_core::AgentPrompt {
 public:
  // Cancellation tokens serve as one-shot signals here: started tells the test that the prompt was
  // entered, and gate lets the prompt answer.
  base::CancellationToken started, gate;
  base::Awaitable<std::expected<std::string, channel_core::AgentPromptError>> prompt_with_resources(
      std::string, std::string, std::string, std::string,
      std::vector<channel_core::PromptResource>) override {
    started.cancel();
    co_await gate.cancelled();
    co_return std::string("late answer");
  }
  base::Awaitable<std::expected<Resolved, channel_core::AgentPromptError>> resolve_silo(
      std::string) override {
    co_return Resolved{};
  }
  base::Awaitable<std::expected<void, channel_core::AgentPromptError>> cancel(
      std::string, std::string, std::string) override {
    co_return std::expected<void, channel_core::AgentPromptError>{};
  }
};

TEST_F(RunnerTest, ShutdownWaitsForTheMessageInHand) {
  auto gated = std::make_shared<GatedPrompt>();
  auto ctx = context();
  ctx.prompt = gated;
  supervisor.spawn("spaces/A", factory, std::make_shared<FixedSenders>(sender), ctx);
  push("m1", "slow");
  // Shutdown must begin with the message already in dispatch; any earlier and it could stop the
  // binding before m1 was pulled.
  EXPECT_TRUE(eventually([&] { return gated->started.is_cancelled(); }));
  std::atomic<bool> finished{false};
  std::vector<std::string> acks_at_finish;
  auto stop = [&]() -> base::Awaitable<void> {
    co_await supervisor.shutdown();
    // The acks are copied the moment shutdown returns, so a late ack could not slip in. The atomic
    // flag is set last, which makes the copy visible to the test thread once it sees true.
    acks_at_finish = acks->get();
    finished = true;
  };
  boost::asio::co_spawn(rt.context(), stop(), boost::asio::detached);
  // The gate is still closed, so shutdown cannot have completed.
  EXPECT_FALSE(finished);
  gated->gate.cancel();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(acks_at_finish, std::vector<std::string>{"ack m1"});
  // The health entry stays readable after shutdown and tells a requested stop from an exit that
  // leads to a restart.
  EXPECT_EQ(supervisor.health("spaces/A")->last_exit_restarting, false);
}

TEST(BindingSupervisorTest, ShutdownWithoutTasksReturns) {
  testing::StartedRuntime rt;
  BindingSupervisor s(rt.executor());
  // With nothing spawned there is no task to wait for, and the call must still complete.
  testing::run(rt, s.shutdown());
}

}  // namespace
}  // namespace taluvo::channel_google_chat
