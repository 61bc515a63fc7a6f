/*
 * Checks the idle clock of a turn, the wait that ends on a stop, a cancel or silence, and the
 * record of how a cancel was delivered. The timing tests put a TurnActivity on a ManualClock that
 * moves only when the test advances it, while the wait runs on a runtime's own threads. Copies of
 * a TurnActivity or TurnCancel share state with the original, so the test and the coroutine act on
 * the same turn.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "taluvo/acp/cancel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::acp {
namespace {

using namespace std::chrono_literals;
using taluvo::testing::run;

TEST(TurnActivity, NeverMovesBackwards) {
  TurnActivity a;
  EXPECT_EQ(a.last_activity_ms(), 0u);
  a.touch_at(500);
  a.touch_at(200);  // a task with an older clock reading
  EXPECT_EQ(a.last_activity_ms(), 500u);
  // The copy is taken before the later touch, so reading 900 through the original shows that both
  // share one timestamp.
  auto clone = a;
  clone.touch_at(900);
  EXPECT_EQ(a.last_activity_ms(), 900u);
}

TEST(Watchdog, ATouchPushesTheDeadline) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  const auto start = clock->steady_now();
  TurnActivity activity(clock);
  auto waiter = boost::asio::co_spawn(rt.context(), activity::wait_idle(1000ms, activity),
                                      boost::asio::use_future);
  // The coroutine registers its sleep on a runtime thread, so the test waits until the first
  // deadline is visible before it moves the clock.
  ASSERT_TRUE(testing::eventually([&] { return clock->next_deadline() == start + 1000ms; }));
  clock->advance(600ms);
  activity.touch();
  // At the first deadline the turn has been idle for 400 ms only: it waits on to 600 + 1000.
  clock->advance(400ms);
  ASSERT_TRUE(testing::eventually([&] { return clock->next_deadline() == start + 1600ms; }));
  // 1000 + 599 = 1599, one millisecond short of the deadline: the sleeper must still be there and
  // the future not ready.
  clock->advance(599ms);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_NE(waiter.wait_for(0ms), std::future_status::ready);
  clock->advance(1ms);
  // The 20 s are real time, a ceiling for the runtime thread to resume the coroutine once virtual
  // time has reached 1600.
  EXPECT_EQ(waiter.wait_for(20s), std::future_status::ready);
}

TEST(Watchdog, CombinedWaitEndsOnEitherToken) {
  base::Runtime rt(2);
  rt.start();
  TurnActivity activity;
  {
    base::CancellationToken outer;
    TurnCancel cancel;
    // Both tokens are cancelled before the wait begins, so it has to notice a state set earlier.
    // Nothing is asserted: a missed token would keep run from returning.
    outer.cancel();
    cancel.cancel();
    run(rt, cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, std::chrono::hours(1)));
  }
  {
    base::CancellationToken outer;
    TurnCancel cancel;
    auto waiter = boost::asio::co_spawn(
        rt.context(),
        cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, std::chrono::hours(1)),
        boost::asio::use_future);
    // A timeout here proves the wait was still pending, so it is the cancel below that ends it.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    cancel.cancel();
    waiter.get();
    // Cancelling the turn must not spread to the outer token.
    EXPECT_FALSE(outer.is_cancelled());
  }
}

TEST(Watchdog, ATurnAlreadySilentForTheWindowEndsTheCombinedWaitAtOnce) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  TurnActivity activity(clock);
  // Two seconds without a touch already exceed the one-second window. Nobody advances the clock
  // again, so a wait that slept first would never return.
  clock->advance(2s);
  base::CancellationToken outer;
  TurnCancel cancel;
  run(rt, cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, 1s));
  EXPECT_FALSE(outer.is_cancelled());
  EXPECT_FALSE(cancel.token().is_cancelled());
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A stop and a cancel at once: the arm that loses is resumed by its own token on one thread while
// the winner cancels it from another.
TEST(Watchdog, AStopAndACancelTogetherEndTheWait) {
  testing::StartedRuntime rt(4);
  auto clock = std::make_shared<base::time::ManualClock>();
  TurnActivity activity(clock);
  base::CancellationToken outer;
  TurnCancel cancel;
  auto waiter = boost::asio::co_spawn(
      rt.context(), cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, 1h),
      boost::asio::use_future);
  // One sleeper means the idle arm is in place, so both tokens fire into a wait that is really
  // under way.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  outer.cancel();
  cancel.cancel();
  EXPECT_EQ(waiter.wait_for(20s), std::future_status::ready);
  // By the time the future is ready, the losing idle arm must have taken its sleeper off the
  // clock.
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A caller that gives up on the wait (a race it lost) sees it abandoned, never a stop or an idle
// turn that did not happen.
TEST(Watchdog, AnAbandonedCombinedWaitIsNoStop) {
  testing::StartedRuntime rt;
  base::CancellationToken outer;
  TurnCancel cancel;
  TurnActivity activity;
  base::CancellationToken elsewhere;
  // Cancelled beforehand, so the second arm of the race is ready from the start and the one-hour
  // wait loses.
  elsewhere.cancel();
  auto ended_by_itself = run(rt, [&]() -> base::Awaitable<bool> {
    auto wait = cancel::wait_for_cancel_or_inactivity(outer, cancel, activity, 1h);
    auto given_up = elsewhere.cancelled();
    auto racing = base::detail::race(std::move(wait), std::move(given_up));
    auto r = co_await std::move(racing);
    co_return r.has_value();
  });
  EXPECT_FALSE(ended_by_itself);
  EXPECT_FALSE(outer.is_cancelled());
  EXPECT_FALSE(cancel.token().is_cancelled());
}

TEST(TurnCancel, FirstDeliveryRecordStays) {
  TurnCancel cancel;
  EXPECT_TRUE(std::holds_alternative<CancelNotAttempted>(cancel.delivery()));
  cancel.record_delivery(CancelFailed{"session/cancel could not be sent to the agent: gone"});
  // The second record is ignored: the failure stored first is what the copy reads back.
  cancel.record_delivery(CancelDelivered{});
  auto clone = cancel;
  ASSERT_TRUE(std::holds_alternative<CancelFailed>(clone.delivery()));
  EXPECT_EQ(std::get<CancelFailed>(clone.delivery()).text,
            "session/cancel could not be sent to the agent: gone");
}

}  // namespace
}  // namespace taluvo::acp
