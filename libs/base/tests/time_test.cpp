/*
 * Checks timers on a manually driven clock, then the reading and writing of RFC 3339 text. In the
 * timer tests coroutines run on a started runtime while the test thread moves the clock, so they
 * first wait until the expected sleepers are registered and only then advance. Results come back
 * through atomics or futures. The text tests need no runtime and compare tables of instants,
 * strings and error messages.
 */
#include "taluvo/base/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>

#include "taluvo/base/channel.hpp"
#include "taluvo/testing/run.hpp"

namespace {

using namespace std::chrono_literals;
namespace base = taluvo::base;
namespace tm = taluvo::base::time;
using taluvo::testing::eventually;
using taluvo::testing::run;

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  taluvo::testing::StartedRuntime rt;
  tm::ManualClock clock;
  std::atomic<int> woke{0};
  auto sleeper = [&](tm::Duration d) -> base::Awaitable<void> {
    co_await clock.sleep_for(d);
    ++woke;
  };
  boost::asio::co_spawn(rt.context(), sleeper(10s), boost::asio::detached);
  boost::asio::co_spawn(rt.context(), sleeper(20s), boost::asio::detached);
  // The coroutines start on the runtime, not in this thread. Advancing before both have registered
  // would leave it open which time their sleeps count from.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 2u);
  // 9s leaves both sleeping; one more second makes exactly 10s, which is enough for the first
  // deadline. The final 10s reaches 20s and wakes the other.
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return woke == 1; }));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return woke == 2; }));
}

TEST(ManualClock, TimeoutOnTheClockCancelsTheOperation) {
  taluvo::testing::StartedRuntime rt;
  tm::ManualClock clock;
  std::atomic<bool> cancelled{false};
  auto never = [&]() -> base::Awaitable<int> {
    try {
      co_await clock.sleep_for(1h);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      // Rethrowing lets the cancellation end the operation; swallowing it would go on to return 1
      // as if the sleep had finished.
      throw;
    }
    co_return 1;
  };
  auto f = boost::asio::co_spawn(rt.context(), tm::with_timeout(clock, never(), 5s),
                                 boost::asio::use_future);
  // The two sleepers are the operation's own 1h sleep and the 5s deadline. Both must be gone at
  // the end, though the clock never comes near 1h.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(5s);
  auto r = f.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Which arms of a deadline race have ended when the race's strand next runs.
enum class Ends { Value, Deadline, Both, Failure };

TEST(ManualClock, TimeoutKeepsAValueThatEndedWithTheDeadline) {
  struct Case {
    const char* name;
    Ends ends;
    std::optional<int> value;  // none: TimedOut
  } cases[] = {
      {"the value alone", Ends::Value, 7},
      {"the deadline alone", Ends::Deadline, std::nullopt},
      {"both in one turn, the deadline seen first", Ends::Both, 7},
      {"the operation fails", Ends::Failure, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taluvo::testing::StartedRuntime rt;
    tm::ManualClock clock;
    auto strand = boost::asio::make_strand(rt.executor());
    auto [tx, rx] = base::channel<int>(1);
    auto op = [](base::Receiver<int>& from, bool fail) -> base::Awaitable<int> {
      auto v = co_await from.receive();
      if (fail) throw std::runtime_error("the operation failed");
      co_return v.value_or(-1);
    };
    // On a strand of its own, the race runs both arms there: one handler on it can end both
    // before either resumes.
    auto f =
        boost::asio::co_spawn(strand, tm::with_timeout(clock, op(rx, c.ends == Ends::Failure), 5s),
                              boost::asio::use_future);
    // Only the deadline sleeps on the clock here, since the operation waits on the channel; hence
    // one sleeper.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    boost::asio::post(strand, [&clock, &tx, ends = c.ends] {
      // For Both, the clock moves before the value is sent, within one handler. The strand can't
      // resume either arm in between, so the race finds both ended, and the value 7 must still
      // win.
      if (ends == Ends::Deadline || ends == Ends::Both) clock.advance(5s);
      // Failure needs the send as well, because the operation throws only after its receive
      // returns.
      if (ends != Ends::Deadline) (void)tx.try_send(7);
    });
    if (c.ends == Ends::Failure) {
      EXPECT_THROW(f.get(), std::runtime_error);
      continue;
    }
    auto r = f.get();
    if (!c.value) {
      EXPECT_FALSE(r.has_value());
      // The abandoned receive took nothing: a value sent afterwards stays queued.
      ASSERT_TRUE(tx.try_send(8));
      EXPECT_EQ(rx.try_receive(), 8);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    }
    // The deadline's sleeper must also be gone when the value won without the clock moving.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(ManualClock, WallClockStepsLeaveDeadlinesAlone) {
  tm::ManualClock clock;
  auto steady = clock.steady_now();
  clock.set_now(tm::SystemTime(std::chrono::seconds(0)));
  EXPECT_EQ(clock.steady_now(), steady);
  // The wall clock now stands at the Unix epoch, while the steady reading is unchanged.
  EXPECT_EQ(tm::unix_seconds(clock.now()), 0);
}

TEST(Rfc3339, FormatsAndReadsBack) {
  using namespace std::chrono;
  struct Case {
    tm::SystemTime t;
    tm::Rfc3339Format f;
    const char* text;
  } cases[] = {
      {tm::SystemTime(seconds(1'700'000'000)), {}, "2023-11-14T22:13:20Z"},
      {tm::SystemTime(seconds(1'700'000'000)),
       {tm::Fraction::millis, true},
       "2023-11-14T22:13:20.000Z"},
      {tm::SystemTime(milliseconds(1'700'000'000'120)),
       {tm::Fraction::shortest_nonzero, false},
       "2023-11-14T22:13:20.120+00:00"},
      {tm::SystemTime(microseconds(1'700'000'000'000'001)),
       {tm::Fraction::shortest_nonzero, true},
       "2023-11-14T22:13:20.000001Z"},
      {tm::SystemTime(milliseconds(-1)), {tm::Fraction::millis, true}, "1969-12-31T23:59:59.999Z"},
  };
  // Each format keeps enough digits for its instant, so parsing the text gives back the same time.
  // One millisecond before the epoch must borrow from the date and read 23:59:59.999 on the
  // previous day, not a negative fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(tm::format_rfc3339(c.t, c.f), c.text);
    EXPECT_EQ(tm::parse_rfc3339(c.text), c.t) << c.text;
  }
  // The storage form: space separator, no offset.
  EXPECT_EQ(tm::format_rfc3339(tm::SystemTime(milliseconds(1'700'000'000'120)),
                               {tm::Fraction::millis, true, ' ', false}),
            "2023-11-14 22:13:20.120");
  // The offset is subtracted: 00:13:20 at +02:00 is 22:13:20 UTC on the day before.
  EXPECT_EQ(tm::parse_rfc3339("2023-11-15T00:13:20+02:00"), tm::SystemTime(seconds(1'700'000'000)));
  // Parsing is stricter than formatting: the space separator that the storage form writes is
  // refused here. A well-formed but impossible date, such as 30 February, is reported as out of
  // range and not as bad characters.
  const std::pair<const char*, const char*> bad[] = {
      {"2023-11-14 22:13:20Z", "input contains invalid characters"},
      {"2023-02-30T00:00:00Z", "input is out of range"},
      {"2023-11-14T22:13:20", "premature end of input"},
      {"2023-11-14T22:13:20.Z", "input contains invalid characters"},
      {"2023-11-14T22:13:20+2:00", "input contains invalid characters"},
      {"2023-11-14T22:13:20+24:00", "input is out of range"},
      {"2023-11-14T22:13:20Z ", "trailing input"},
      {"2023-11", "premature end of input"},
      {"yesterday", "input contains invalid characters"},
  };
  for (const auto& [text, why] : bad) {
    EXPECT_FALSE(tm::parse_rfc3339(text)) << text;
    auto read = tm::read_rfc3339(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), why) << text;
  }
}

}  // namespace
