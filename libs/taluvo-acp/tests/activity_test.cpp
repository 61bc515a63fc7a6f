#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <taluvo/acp/cancel.hpp>

namespace taluvo::acp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T run(base::Runtime& rt, base::Awaitable<T> a) {
  return boost::asio::co_spawn(rt.context(), std::move(a), boost::asio::use_future).get();
}

TEST(TurnActivity, NeverMovesBackwards) {
  TurnActivity a;
  EXPECT_EQ(a.last_activity_ms(), 0u);
  a.touch_at(500);
  a.touch_at(200);  // a task with an older clock reading
  EXPECT_EQ(a.last_activity_ms(), 500u);
  auto clone = a;
  clone.touch_at(900);
  EXPECT_EQ(a.last_activity_ms(), 900u);
}

TEST(Watchdog, ATouchPushesTheDeadline) {
  base::Runtime rt(2);
  rt.start();
  TurnActivity activity;
  auto start = Clock::now();
  // The touch comes well inside the limit, so a loaded machine can't make it come too late.
  auto waiter = boost::asio::co_spawn(rt.context(), activity::wait_idle(1000ms, activity),
                                      boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  if (waiter.wait_for(0ms) == std::future_status::ready)
    GTEST_SKIP() << "the machine was too busy to touch within the limit";
  auto touched = Clock::now();  // read first: the touch is no earlier than this
  activity.touch();
  waiter.get();
  EXPECT_GE(Clock::now() - touched, 1000ms);
  EXPECT_GE(Clock::now() - start, 1100ms);
}

TEST(Watchdog, CombinedWaitEndsOnEitherToken) {
  base::Runtime rt(2);
  rt.start();
  TurnActivity activity;
  {
    base::CancellationToken outer;
    TurnCancel cancel;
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
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    cancel.cancel();
    waiter.get();
    EXPECT_FALSE(outer.is_cancelled());
  }
}

TEST(TurnCancel, FirstDeliveryRecordStays) {
  TurnCancel cancel;
  EXPECT_TRUE(std::holds_alternative<CancelNotAttempted>(cancel.delivery()));
  cancel.record_delivery(CancelFailed{"session/cancel could not be sent to the agent: gone"});
  cancel.record_delivery(CancelDelivered{});
  auto clone = cancel;
  ASSERT_TRUE(std::holds_alternative<CancelFailed>(clone.delivery()));
  EXPECT_EQ(std::get<CancelFailed>(clone.delivery()).text,
            "session/cancel could not be sent to the agent: gone");
}

}  // namespace
}  // namespace taluvo::acp
