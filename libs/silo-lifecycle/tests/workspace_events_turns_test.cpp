/*
 * Checks the turn worker while it has no prompt port and so only waits for its token, with the
 * ledger's retention task running beside it. Each test spawns the worker with a telemetry sender,
 * waits for its first signs of life, cancels it and joins it. The join gives two layers: the outer
 * one says whether the join worked, the inner one how the worker itself ended.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_turns.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace base = taluvo::base;
namespace gc = taluvo::channel_google_chat;
namespace ws = taluvo::silo_lifecycle::workspace_events_setup;
namespace wt = taluvo::silo_lifecycle::workspace_events_turn;
namespace channels = taluvo::silo_lifecycle::channels;
namespace tel = taluvo::silo_lifecycle::channels::telemetry;
using taluvo::testing::eventually;

// Without a prompt port or without a ledger the worker only waits for its token; the ledger's
// retention task, when there is a ledger, still runs and ends with the worker.
TEST(WorkspaceEventsTurns, IdlesWithoutPromptPortOrLedger) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir("we-turns");
  auto opened = taluvo::testing::run(rt, gc::Ledger::open(dir.path() / "ledger.sqlite"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (const bool with_ledger : {false, true}) {
    SCOPED_TRACE(with_ledger);
    // Each round has its own channel, capture and token, so a report or log line from one cannot
    // satisfy the other.
    auto [manager, events] = channels::WorkspaceEventsToggleManager::create();
    ws::WorkspaceEventsSettings settings;
    settings.account = "acct";
    settings.silo = "alpha";
    base::CancellationToken cancel;
    base::log::testing::Capture logs;
    wt::TurnSeams seams;
    // Not advanced in this test, so retention gets no further than its first pass.
    seams.clock = std::make_shared<base::time::ManualClock>();
    seams.telemetry = manager->telemetry_sender();
    auto task = wt::spawn_turn_worker(rt.executor(), settings, with_ledger ? *opened : nullptr,
                                      nullptr, nullptr, cancel, nullptr, seams);
    ASSERT_TRUE(eventually([&] { return !logs.messages(wt::kTurnTarget).empty(); }));
    // The retention pass at start reports itself: only a worker with a ledger has that task.
    if (with_ledger) {
      ASSERT_TRUE(eventually([&] {
        // try_receive() takes the event out of the channel, which is why the channel must be empty
        // at the end of the round.
        auto e = events.try_receive();
        return e && std::holds_alternative<tel::RetentionApplied>(*e);
      }));
    }
    // Idle is not finished: the worker has to stay until its token is cancelled.
    EXPECT_FALSE(task.finished());
    cancel.cancel();
    auto end = taluvo::testing::run(rt, task.join());
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->has_value());
    EXPECT_EQ(logs.messages(wt::kTurnTarget),
              (std::vector<std::string>{
                  "workspace events: turn worker for acct armed but idle — no agent prompt port "
                  "or no durable ledger configured",
                  "workspace events: turn worker for acct stopped"}));
    // Without a ledger this shows that no retention pass was reported; with one, that there was
    // just the pass already taken above.
    EXPECT_FALSE(events.try_receive().has_value());
  }
}

// A clock whose waits fail: the retention task dies after its first pass.
class BrokenClock final : public base::time::Clock {
 public:
  base::time::SystemTime now() const override { return inner_.now(); }
  base::time::SteadyTime steady_now() const override { return inner_.steady_now(); }
  // Time can still be read, so the first pass works as usual; it is the wait for the next one that
  // throws.
  base::Awaitable<void> sleep_until(base::time::SteadyTime) override {
    throw std::runtime_error("clock broke");
    // Never reached, but it makes the function a coroutine: the exception is then raised when the
    // wait is awaited, not when sleep_until is called.
    co_return;
  }

 private:
  base::time::ManualClock inner_;
};

TEST(WorkspaceEventsTurns, ARetentionTaskThatDiesFailsTheWorker) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir("we-turns-retention");
  auto opened = taluvo::testing::run(rt, gc::Ledger::open(dir.path() / "ledger.sqlite"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto [manager, events] = channels::WorkspaceEventsToggleManager::create();
  ws::WorkspaceEventsSettings settings;
  settings.account = "acct";
  settings.silo = "alpha";
  base::CancellationToken cancel;
  wt::TurnSeams seams;
  seams.clock = std::make_shared<BrokenClock>();
  seams.telemetry = manager->telemetry_sender();
  auto task = wt::spawn_turn_worker(rt.executor(), settings, *opened, nullptr, nullptr, cancel,
                                    nullptr, seams);
  // The report proves the first pass succeeded, so the failure found below comes from the wait
  // after it.
  ASSERT_TRUE(eventually([&] {
    auto e = events.try_receive();
    return e && std::holds_alternative<tel::RetentionApplied>(*e);
  }));
  // The worker is joined only after the cancel. The dead retention task turns what would be a
  // normal stop into an error carrying the exception's text.
  cancel.cancel();
  auto end = taluvo::testing::run(rt, task.join());
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->has_value());
  EXPECT_EQ(end->error(), "retention task failed: clock broke");
}

}  // namespace
