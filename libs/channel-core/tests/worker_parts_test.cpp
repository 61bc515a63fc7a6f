/*
 * Checks the turn worker's building blocks one at a time: lane scheduling, retry backoff and
 * failure classes, Retry-After parsing, the registry of running turns, command parsing, and the
 * notice and error texts. No worker loop takes part, and where a rule depends on the current time
 * the test passes that time in as a value. Much of it is tables of input and expected output. The
 * lane and active-turn tests are sequences instead, where a step relies on the state the earlier
 * steps left behind.
 */
#include <gtest/gtest.h>

#include "taluvo/channel_core/active_turns.hpp"
#include "taluvo/channel_core/commands.hpp"
#include "taluvo/channel_core/lanes.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_core {
namespace {

using namespace std::chrono_literals;
using Time = base::time::SystemTime;
Time at(std::int64_t s) {
  return Time(std::chrono::seconds(s));
}

// A lane gives out its next message only after finish() for the one before: a2 stays waiting while
// a1 runs, even though nothing else is left to start. A message is known from enqueue() until
// finish(), whether it waits or runs.
TEST(LaneTable, OneRunningTurnPerLaneAndTheLongestWaitingLaneFirst) {
  LaneTable t(8);
  ASSERT_TRUE(t.enqueue("A", "a1"));
  ASSERT_TRUE(t.enqueue("A", "a2"));
  ASSERT_TRUE(t.enqueue("B", "b1"));
  EXPECT_EQ(t.start_next(), std::pair(std::string("A"), std::string("a1")));
  EXPECT_EQ(t.start_next(), std::pair(std::string("B"), std::string("b1")));
  EXPECT_EQ(t.start_next(), std::nullopt);  // A is running a1
  EXPECT_TRUE(t.is_known("a2"));
  EXPECT_TRUE(t.finish("A", "a1"));
  EXPECT_FALSE(t.is_known("a1"));
  EXPECT_EQ(t.start_next(), std::pair(std::string("A"), std::string("a2")));

  // Feeding a lane again moves it behind the others.
  LaneTable u(8);
  u.enqueue("A", "a1");
  u.enqueue("B", "b1");
  u.enqueue("A", "a2");
  // A was fed with a1, then B with b1, then A again with a2. B has now gone longest without being
  // fed, so it starts first although a1 arrived before b1.
  EXPECT_EQ(u.start_next()->first, "B");
  EXPECT_FALSE(u.is_busy("nobody"));
  EXPECT_TRUE(u.is_busy("A"));
  EXPECT_FALSE(u.finish("unknown-lane", "zzz"));
}

// With room for one lane, B gets in only once A has neither a waiting nor a running message. A
// refused enqueue() leaves no trace, so b1 is not known afterwards and can be offered again later.
TEST(LaneTable, AFullTableEvictsOnlyAnIdleEmptyLane) {
  LaneTable t(1);
  ASSERT_TRUE(t.enqueue("A", "a1"));
  EXPECT_FALSE(t.enqueue("B", "b1"));  // A still has a waiting message
  EXPECT_FALSE(t.is_known("b1"));
  t.start_next();
  EXPECT_FALSE(t.enqueue("B", "b1"));  // A is running
  t.finish("A", "a1");
  EXPECT_TRUE(t.enqueue("B", "b1"));  // A is idle and empty: evicted
  EXPECT_FALSE(t.is_busy("A"));
}

TEST(RetryPolicy, BackoffGrowsToItsCapWithClampedSettings) {
  // The pause is 5 s doubled for each attempt after the first, up to 300 s. Attempt 5 gives 5 *
  // 2^4 = 80 s; attempt 7 would give 320 s and is cut to 300 s. Attempt 0 counts as attempt 1, and
  // attempt 40 must reach the cap without overflowing.
  WorkerRetryPolicy p;
  p.jitter = 0;
  struct Case {
    std::uint32_t attempt;
    std::chrono::nanoseconds pause;
  } cases[] = {{0, 5s}, {1, 5s}, {2, 10s}, {5, 80s}, {6, 160s}, {7, 300s}, {40, 300s}};
  for (const auto& c : cases) EXPECT_EQ(p.backoff_for(c.attempt), c.pause) << c.attempt;
  WorkerRetryPolicy low;
  low.jitter = 0;
  // A multiplier below one would shrink the pause with each attempt; it is clamped so that attempt
  // 9 still waits 5 s.
  low.multiplier = 0.5;
  EXPECT_EQ(low.backoff_for(9), 5s);
  WorkerRetryPolicy jittered;  // ±20 %
  // The second argument stands in for the random draw: 0.0 is the low end, 5 s less 20 %, and 0.5
  // the middle. Jitter is applied after the cap, so a pause capped at 300 s may come out between
  // 240 s and 360 s.
  EXPECT_EQ(jittered.backoff_for(1, 0.0), 4s);
  EXPECT_EQ(jittered.backoff_for(1, 0.5), 5s);
  for (int i = 0; i < 100; ++i) {
    auto d = jittered.backoff_for(40);
    EXPECT_GE(d, 240s);
    EXPECT_LE(d, 360s);
  }
  // Five attempts and an age of exactly 3600 s are still allowed; the sixth attempt or one second
  // more is not.
  EXPECT_FALSE(p.exhausted(5, at(0), at(3600)));
  EXPECT_TRUE(p.exhausted(6, at(0), at(1)));
  EXPECT_TRUE(p.exhausted(1, at(0), at(3601)));
  EXPECT_FALSE(p.exhausted(1, at(100), at(0)));  // a first attempt in the future
}

TEST(RetryPolicy, FailureClasses) {
  auto prompt = [](PromptError::Kind k) {
    TurnWorkerError e;
    e.kind = TurnWorkerError::Kind::Prompt;
    e.prompt = PromptError{k, "x"};
    return e;
  };
  auto fetch = [](FetchError::Kind k) {
    TurnWorkerError e;
    e.kind = TurnWorkerError::Kind::Fetch;
    e.fetch = FetchError{k, "x"};
    return e;
  };
  // The kind is left at its default, which classifies as cancelled.
  TurnWorkerError cancelled;
  EXPECT_EQ(failure_class(prompt(PromptError::Kind::TargetUnavailable)),
            FailureClass::TargetUnavailable);
  EXPECT_EQ(failure_class(prompt(PromptError::Kind::TargetNotRunning)), FailureClass::Retryable);
  EXPECT_EQ(failure_class(fetch(FetchError::Kind::Transient)), FailureClass::Retryable);
  EXPECT_EQ(failure_class(fetch(FetchError::Kind::NotFound)), FailureClass::Terminal);
  EXPECT_EQ(failure_class(fetch(FetchError::Kind::Permanent)), FailureClass::Terminal);
  EXPECT_EQ(failure_class(TurnWorkerError::of_ledger(LedgerError::storage("x"))),
            FailureClass::Retryable);
  EXPECT_EQ(failure_class(cancelled), FailureClass::Cancelled);
}

// A value is read as whole seconds or as a date relative to now, and the pause is held between 0 s
// and 300 s. A number too long for an integer still means the cap rather than a parse failure.
// 09:28:00 +0200 is 07:28:00 GMT, ten seconds after now. A leading plus sign or a fraction is no
// valid value.
TEST(RetryAfter, SecondsAndDates) {
  auto now = at(1'445'412'470);  // 2015-10-21T07:27:50Z
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> pause;
  } cases[] = {
      {"120", 120s},
      {"86400", 300s},
      {"99999999999999999999999", 300s},
      {"-3", 0s},
      {" 7 ", 7s},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 10s},
      {"21 Oct 2015 07:28:00 +0000", 10s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},
      {"Wed, 21 Oct 2015 09:28:00 +0200", 10s},
      {"Thu, 22 Oct 2015 07:28:00 GMT", 300s},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after::parse(c.value, now), c.pause) << c.value;
}

TEST(ActiveTurns, StopsSettleFromTheFirstStopAndStaleGuardsLeaveNewEntries) {
  auto turns = ActiveTurns::create();
  auto guard = std::make_unique<ActiveTurns::Guard>(
      turns->register_turn("lane", "m1", {"space", "thread"}, "ops"));
  auto turn = turns->get("lane");
  ASSERT_TRUE(turn);
  // Before any stop the full 30 s are left. The first stop at 100 fixes the end at 130, so the
  // second stop at 110 leaves 20 s instead of starting over. A time before the stop gives no more
  // than 30 s, and one past the end gives zero.
  EXPECT_EQ(turn->settle_remaining(at(100)), 30s);
  turn->stop(at(100));
  turn->stop(at(110));
  EXPECT_TRUE(turn->cancellation().is_cancelled());
  EXPECT_EQ(turn->settle_remaining(at(110)), 20s);
  EXPECT_EQ(turn->settle_remaining(at(50)), 30s);
  EXPECT_EQ(turn->settle_remaining(at(200)), 0s);

  // Registering m2 replaces m1 under the same lane while the guard of m1 is still alive.
  // Destroying that guard may remove only its own entry, or the running m2 could no longer be
  // found and stopped.
  auto newer = turns->register_turn("lane", "m2", {"space", "thread"}, "ops");
  guard.reset();  // the stale guard
  ASSERT_TRUE(turns->get("lane"));
  EXPECT_EQ(turns->get("lane")->message(), "m2");
}

TEST(ActiveTurns, TheSiloSeesTheGenerationInTheConversation) {
  ConversationKey k{"spaces/a", "threads/b"};
  EXPECT_EQ(silo_conversation(k, 0), k);
  EXPECT_EQ(silo_conversation(k, 1).second, "threads/b:g1");
  EXPECT_EQ((ConversationKey{"a", ""}).lane_key(), std::string("a\x1F"));
  // The separator keeps the two parts apart; joined without it, both keys would read "abc" and two
  // conversations would share a lane.
  EXPECT_NE((ConversationKey{"a", "bc"}).lane_key(), (ConversationKey{"ab", "c"}).lane_key());
}

// A command must be the whole message or its first word, so "please stop" and "/silos" are plain
// text. Case, outer blanks and a closing punctuation mark do not matter.
TEST(Commands, Grammar) {
  using namespace commands;
  struct Case {
    const char* text;
    Command command;
  } cases[] = {
      {"Stop!", Stop{}},
      {"CANCEL.", Stop{}},
      {"  /STOP  ", Stop{}},
      {"abort", Stop{}},
      {"please stop", std::monostate{}},
      {"/New", Reset{}},
      {"/reset please summarise", Reset{std::string("please summarise")}},
      {"/new    ", Reset{}},
      {"/silo", Silo{Silo::Kind::Show, {}}},
      {"/silo   ", Silo{Silo::Kind::Show, {}}},
      {"/silo   Ops", Silo{Silo::Kind::Name, "Ops"}},
      {"/silo my silo", Silo{Silo::Kind::Name, "my silo"}},
      {"/silo DEFAULT", Silo{Silo::Kind::Default, {}}},
      {"/silo ../x", Silo{Silo::Kind::Invalid, {}}},
      {"/silos", std::monostate{}},
      {"hello", std::monostate{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.command) << c.text;
}

TEST(Commands, NoticeTexts) {
  using namespace commands;
  // Waits are rounded up to whole minutes with a minimum of one, so the user is never told to come
  // back too early.
  EXPECT_EQ(budget_wait(59s), "1 minute");
  EXPECT_EQ(budget_wait(0s), "1 minute");
  EXPECT_EQ(budget_wait(61s), "2 minutes");
  EXPECT_EQ(budget_wait(120s), "2 minutes");
  EXPECT_EQ(budget_notice(61s),
            "You've sent more messages than I can handle at once, so this one wasn't processed. "
            "Please send it again in 2 minutes.");
  EXPECT_EQ(silo_report_notice("ops", true), "This conversation uses silo 'ops'. (the default)");
  EXPECT_EQ(target_unavailable_notice("ops", true),
            "ops isn't running. Send /silo default to switch, or start ops.");
  EXPECT_EQ(target_unavailable_notice("{name}", false),
            "{name} isn't running. Start it to get a reply.");

  std::vector<RecentPair> pairs;
  // Of eight pairs the last six are kept, so the block starts at q2; a text is cut to 500
  // characters.
  for (int i = 0; i < 8; ++i) pairs.push_back({"q" + std::to_string(i), "a" + std::to_string(i)});
  pairs.back().prompt = std::string(600, 'x');
  auto block = render_context_block(pairs);
  EXPECT_TRUE(block.starts_with("Recent context from the previous conversation\nuser: q2\n"));
  EXPECT_TRUE(block.ends_with("\nuser: " + std::string(500, 'x') + "\nassistant: a7"));
  EXPECT_EQ(render_context_block({}), "");
  // Characters, not bytes.
  auto cut = render_context_block(
      {{std::string(600, 'x') + "", "\xC3\xA9" + std::string(499, 'e') + "z"}});
  // The answer has 501 characters, and the first takes two bytes. Keeping 500 characters drops
  // just the final z; cutting at 500 bytes would lose an e as well.
  EXPECT_TRUE(cut.ends_with("assistant: \xC3\xA9" + std::string(499, 'e')));
}

TEST(PortErrors, Texts) {
  ReplyError limited{ReplyError::Kind::RateLimited, 30, {}};
  EXPECT_EQ(limited.to_string(), "Rate limit exceeded: retry after 30s");
  DeliveryError d{DeliveryError::Kind::Reply, std::nullopt,
                  ReplyError{ReplyError::Kind::Api, std::nullopt, "file sending is unsupported"}};
  EXPECT_EQ(d.to_string(),
            "delivery reply failure: Outbound API error: file sending is unsupported");
  auto mapped = to_prompt_error({AgentPromptError::Kind::Unavailable, "ops", "stopped"});
  TurnWorkerError w;
  w.kind = TurnWorkerError::Kind::Prompt;
  w.message = "m1";
  w.prompt = mapped;
  EXPECT_EQ(w.to_string(), "prompt for 'm1' failed: Target silo is unavailable: ops");
  EXPECT_EQ(to_prompt_error({AgentPromptError::Kind::Unsupported, {}, "steer"}, true).kind,
            PromptError::Kind::Unsupported);
}

}  // namespace
}  // namespace taluvo::channel_core
