/*
 * Checks the accumulator, the event path and RunReport with hand-built JSON updates. No connection
 * or coroutine runs: events go straight into observe_event and updates into observe_borrowed. The
 * limit tests sit exactly on the boundary, so they pin both the last accepted update and the first
 * refused one, along with the error wording.
 */
#include <gtest/gtest.h>

#include "taluvo/acp/output.hpp"
#include "taluvo/acp/protocol.hpp"
#include "taluvo/acp/transport.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;
using std::chrono::nanoseconds;

// Leaving out the id produces an update with no messageId at all, which the grouping test relies
// on for its thought chunks.
Value chunk(std::string text, std::optional<std::string> id = std::nullopt,
            std::string kind = "agent_message_chunk") {
  Value u{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  if (id) u["messageId"] = *id;
  return u;
}

TEST(SessionAccumulator, UpdateLimitTripsOnTheNextUpdate) {
  auto acc = SessionAccumulator::with_limits(kDefaultByteLimit, kDefaultUpdateLimit);
  Value plan{{"sessionUpdate", "plan"}, {"entries", Value::array()}};
  // Landing exactly on the limit of 10000 must still succeed, because the check refuses only
  // counts above it.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(acc.observe_borrowed(plan, nanoseconds{0}));
  EXPECT_EQ(acc.bytes, 0u);  // plans are not accounted
  auto r = acc.observe_borrowed(plan, nanoseconds{0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "session accumulation Notifications limit exceeded: limit 10000, observed 10001");
  EXPECT_EQ(r.error().limit, AccumulationLimit::Notifications);
  // The refused update is counted as well, matching the observed figure in the message.
  EXPECT_EQ(acc.updates, 10001u);
}

TEST(SessionAccumulator, TextCountsTwiceAgainstTheByteLimit) {
  auto acc = SessionAccumulator::with_limits(kDefaultByteLimit, kDefaultUpdateLimit);
  // 8,388,608 bytes count double and give 16,777,216, exactly the limit. One more character costs
  // 2, hence the 16,777,218 in the error.
  ASSERT_TRUE(acc.observe_borrowed(chunk(std::string(8388608, 'a')), nanoseconds{5}));
  EXPECT_EQ(acc.bytes, 16777216u);
  auto r = acc.observe_borrowed(chunk("b"), nanoseconds{6});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "session accumulation Bytes limit exceeded: limit 16777216, observed 16777218");
  // The refused chunk must leave the byte total and the text untouched, and the first offset must
  // remain that of the accepted chunk.
  EXPECT_EQ(acc.bytes, 16777216u);
  EXPECT_EQ(acc.text.size(), 8388608u);
  EXPECT_EQ(acc.first_text_offset, nanoseconds{5});
}

TEST(SessionAccumulator, ChunksGroupByConsecutiveMessageId) {
  SessionAccumulator acc;
  // Each id doubles as the chunk's text, so the joined "aaba" shows arrival order while the groups
  // come out as a a, b, a.
  for (auto id : {"a", "a", "b", "a"})
    ASSERT_TRUE(acc.observe_borrowed(chunk(id, id), nanoseconds{0}));
  ASSERT_TRUE(
      acc.observe_borrowed(chunk("t1", std::nullopt, "agent_thought_chunk"), nanoseconds{0}));
  ASSERT_TRUE(
      acc.observe_borrowed(chunk("t2", std::nullopt, "agent_thought_chunk"), nanoseconds{0}));
  ASSERT_EQ(acc.message_chunks.size(), 3u);
  EXPECT_EQ(acc.message_chunks[0].blocks.size(), 2u);
  EXPECT_EQ(acc.message_chunks[1].message_id, "b");
  EXPECT_EQ(acc.message_chunks[2].message_id, "a");
  EXPECT_EQ(acc.text, "aaba");
  // Neither thought chunk has an id, and two missing ids count as equal, so both land in one
  // group.
  EXPECT_EQ(acc.thought_chunks.size(), 1u);
  EXPECT_EQ(acc.thought_text, "t1t2");
}

TEST(SessionAccumulator, ToolCallUpdatesApplyToTheFirstMatch) {
  SessionAccumulator acc;
  Value call{
      {"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "one"}, {"status", "pending"}};
  ASSERT_TRUE(acc.observe_borrowed(call, nanoseconds{0}));
  // The second call keeps the same id and changes only the title, which lets the checks tell the
  // two records apart.
  call["title"] = "two";
  ASSERT_TRUE(acc.observe_borrowed(call, nanoseconds{0}));
  ASSERT_TRUE(acc.observe_borrowed(
      Value{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}, {"status", "completed"}},
      nanoseconds{0}));
  ASSERT_TRUE(acc.observe_borrowed(
      Value{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "nobody"}, {"status", "failed"}},
      nanoseconds{0}));
  ASSERT_EQ(acc.tool_calls.size(), 2u);
  // Only the first record becomes completed. It keeps its title because the update carries none,
  // and the second record stays pending.
  EXPECT_EQ(acc.tool_calls[0]["status"], "completed");
  EXPECT_EQ(acc.tool_calls[0]["title"], "one");
  EXPECT_EQ(acc.tool_calls[1]["status"], "pending");
  // An update for an unknown id is kept aside rather than dropped or treated as an error.
  ASSERT_EQ(acc.unmatched_updates.size(), 1u);
  EXPECT_EQ(acc.unmatched_updates[0]["toolCallId"], "nobody");
  EXPECT_GT(acc.bytes, 0u);
}

TEST(TransportEvents, ReplayedUpdatesCountApartFromTheTurn) {
  auto sink = transport::accumulating_sink();
  // The update limit of 2 is below the five replayed events, so the loop would fail if those were
  // charged against it.
  auto acc = SessionAccumulator::with_limits(kDefaultByteLimit, 2);
  std::uint64_t permissions = 0;
  auto commands = std::make_shared<std::pair<std::mutex, std::vector<Value>>>();
  transport::SinkContext ctx{acc, permissions};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(transport::observe_event(transport::CountedEvent{}, commands, sink, ctx));
  // The extra braces make availableCommands an array that holds one object.
  Value list{{"sessionUpdate", "available_commands_update"},
             {"availableCommands", {{{"name", "compact"}, {"description", "d"}}}}};
  ASSERT_TRUE(transport::observe_event(transport::UpdateEvent{list, {}}, commands, sink, ctx));
  ASSERT_TRUE(transport::observe_event(transport::PermissionRequestEvent{}, commands, sink, ctx));
  EXPECT_EQ(acc.replayed, 5u);
  EXPECT_EQ(acc.updates, 1u);
  EXPECT_EQ(permissions, 1u);
  ASSERT_EQ(commands->second.size(), 1u);
  EXPECT_EQ(commands->second[0]["name"], "compact");
  // Only the encoded command list is charged, without the tag or the enclosing object.
  EXPECT_EQ(acc.bytes, list["availableCommands"].dump().size());
}

TEST(RunReport, MaxActionsSentenceTurnsEndTurnIntoMaxTurnRequests) {
  const std::string sentence(kMaxActionsSentence);
  // Pins the sentence's length, so an accidental edit to the constant shows up here.
  ASSERT_EQ(sentence.size(), 102u);
  struct Case {
    std::string text;
    StopReason reported;
    StopReason expected;
  };
  // The cases cover a trailing newline, a trailing ideographic space that needs Unicode trimming,
  // words after the sentence, a sentence missing its first character, and a reason other than
  // EndTurn, which must stay unchanged.
  const Case cases[] = {
      {"Done. " + sentence + "\n", StopReason::EndTurn, StopReason::MaxTurnRequests},
      {sentence + " \xE3\x80\x80", StopReason::EndTurn, StopReason::MaxTurnRequests},
      {sentence + " more", StopReason::EndTurn, StopReason::EndTurn},
      {sentence.substr(1), StopReason::EndTurn, StopReason::EndTurn},
      {sentence, StopReason::MaxTokens, StopReason::MaxTokens},
  };
  for (const auto& c : cases) {
    SessionAccumulator acc;
    // 1,500,000 ns must be reported as 1 ms, and the prompt's 2,999,999 ns as 2 ms, since both
    // round down.
    ASSERT_TRUE(acc.observe_borrowed(chunk(c.text), nanoseconds{1500000}));
    SessionOutcome outcome{"s", {}, nanoseconds{2'999'999}, c.reported};
    auto r = RunReport::from_session("s", acc, outcome, outcome.prompt_duration, 0);
    EXPECT_EQ(r.stop_reason, c.expected) << c.text;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.prompt_duration_ms, 2u);
    EXPECT_EQ(r.first_text_latency_ms, 1u);
  }
}

TEST(RunReport, FromErrorKeepsWhatWasGathered) {
  SessionAccumulator acc;
  ASSERT_TRUE(acc.observe_borrowed(chunk("partial"), nanoseconds{0}));
  // Text and counts gathered before the failure survive, while the fields that need a finished
  // session stay unset rather than zero.
  auto r = RunReport::from_error(acc, TurnError::new_("lost"), 2);
  EXPECT_EQ(r.text, "partial");
  EXPECT_EQ(r.updates, 1u);
  EXPECT_EQ(r.permission_requests, 2u);
  EXPECT_EQ(r.error->message, "lost");
  EXPECT_FALSE(r.stop_reason_token());
  EXPECT_FALSE(r.prompt_duration_ms);
  EXPECT_TRUE(r.session_id.empty());
}

}  // namespace
}  // namespace taluvo::acp
