/*
 * Tests TerminalStateHub, which keeps the latest state record per terminal id, a counter of busy
 * publications, the start of recognised idleness and a set of subscribers. Publishing updates
 * these together and wakes receivers, whose changed() resumes with true for an update and false
 * once the terminal is removed. The fixture injects a clock it can move by hand, and the
 * subscriber test polls an io_context step by step to run the waiting coroutine.
 */
#include "taluvo/agent_detect/state_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace taluvo::agent_detect {
namespace {

using namespace std::chrono_literals;
using S = DetectedAgentState;

struct HubFixture : testing::Test {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100s;
  // The lambda reads the field on every call, so a test moves the hub's time by changing now. The
  // field is declared first and is therefore initialised before the hub.
  TerminalStateHub hub{[this] { return now; }};

  void publish(std::string id, S state, bool recognised = false) {
    hub.publish_with_recognition(
        TerminalStateRecord{std::move(id), 1, state, TerminalProgram::codex}, recognised);
  }
};

TEST_F(HubFixture, BusyCounterCountsWorkingAndBlocked) {
  EXPECT_EQ(hub.busy_seq("t"), 0u);
  publish("t", S::working);
  publish("t", S::idle);
  publish("t", S::blocked);
  publish("t", S::unknown);
  // Working and blocked add one each, idle and unknown none, so four publications give 2.
  EXPECT_EQ(hub.busy_seq("t"), 2u);
  EXPECT_EQ(hub.current("t")->state, S::unknown);
}

TEST_F(HubFixture, RecognisedIdleKeepsEarliestStart) {
  publish("t", S::idle, true);
  now += 1s;
  publish("t", S::idle, true);
  now += 500ms;
  // The second recognised idle does not restart the measurement: 1s + 500ms since the first one.
  EXPECT_EQ(hub.recognised_idle_for("t"), 1500ms);
  // An idle publication without recognition forgets the start.
  publish("t", S::idle, false);
  EXPECT_EQ(hub.recognised_idle_for("t"), std::nullopt);
  hub.set_recognised_idle("t", true);
  now += 2s;
  EXPECT_EQ(hub.recognised_idle_for("t"), 2s);
  hub.set_recognised_idle("t", false);
  EXPECT_EQ(hub.recognised_idle_for("t"), std::nullopt);
}

TEST_F(HubFixture, RecognitionNeedsAnIdleRecord) {
  publish("t", S::working);
  // Recognition sticks only to a terminal whose current record is idle; for a working or unknown
  // one the call has no effect.
  hub.set_recognised_idle("t", true);
  EXPECT_EQ(hub.recognised_idle_for("t"), std::nullopt);
  publish("t", S::working, true);
  EXPECT_EQ(hub.recognised_idle_for("t"), std::nullopt);
  hub.set_recognised_idle("unknown-terminal", true);
  EXPECT_EQ(hub.recognised_idle_for("unknown-terminal"), std::nullopt);
  // A clock reading before the start gives none.
  publish("u", S::idle, true);
  now -= 1s;
  EXPECT_EQ(hub.recognised_idle_for("u"), std::nullopt);
}

TEST_F(HubFixture, SubscribersSeeChangesAndRemoval) {
  auto early = hub.subscribe("t");
  EXPECT_EQ(hub.current("t"), std::nullopt);  // known only through subscribe
  EXPECT_EQ(early.get(), std::nullopt);

  boost::asio::io_context io;
  std::vector<std::optional<S>> seen;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (co_await early.changed()) {
          const auto v = early.get();
          seen.push_back(v ? std::optional(v->state) : std::nullopt);
        }
        closed = true;
      },
      boost::asio::detached);
  // Runs the coroutine up to its first wait, so the publications below are seen as changes.
  io.poll();
  publish("t", S::idle);
  // Polling after each step matters because the receiver reads the current value when it wakes;
  // several changes in a row could otherwise show up as one.
  io.poll();
  // Marking recognised idle wakes receivers without changing the record.
  hub.set_recognised_idle("t", true);
  io.poll();
  hub.set_recognised_idle("t", true);  // already recorded: no wake
  io.poll();
  hub.set_recognised_idle("t", false);  // a start was deleted while idle: wake
  io.poll();
  publish("t", S::working);
  io.poll();
  // Four wakes: the idle record, recognition set, recognition removed and the working record. The
  // repeated set adds none.
  EXPECT_EQ(seen, (std::vector<std::optional<S>>{S::idle, S::idle, S::idle, S::working}));

  auto late = hub.subscribe("t");  // the present value counts as seen
  hub.remove("t");
  io.poll();
  EXPECT_TRUE(closed);
  EXPECT_EQ(hub.current("t"), std::nullopt);
  // The busy counter outlives the removal, so the single working publication still counts.
  EXPECT_EQ(hub.busy_seq("t"), 1u);
  auto fresh = hub.subscribe("t");
  EXPECT_EQ(fresh.get(), std::nullopt);

  std::optional<bool> late_result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { late_result = co_await late.changed(); },
      boost::asio::detached);
  // The context stops when a poll finds no work left, and run would return at once without this
  // restart.
  io.restart();
  io.run();
  // An unset optional differs from false, so this also proves that the coroutine finished.
  EXPECT_EQ(late_result, false);
}

TEST(UnixMillis, SaturatesAtTheEpoch) {
  using namespace std::chrono;
  // The result is unsigned; a time before 1970 gives 0 instead of wrapping to a huge number.
  EXPECT_EQ(unix_millis(system_clock::time_point{} - 5s), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point{} + 1234ms), 1234u);
}

}  // namespace
}  // namespace taluvo::agent_detect
