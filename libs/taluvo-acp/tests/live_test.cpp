/*
 * Checks how one session update in JSON becomes a live update: text, a tool call, a tool
 * notification or nothing. LiveUpdate::from_update returns an empty optional for updates with no
 * live form; otherwise its value holds one of the three types.
 */
#include "taluvo/acp/live.hpp"

#include <gtest/gtest.h>

namespace taluvo::acp {
namespace {

using base::json::Value;

// Wraps a note as the agent would send it, under _meta.toolNotification of a tool_call_update that
// carries nothing else but its id.
Value notification(Value note) {
  return Value{{"sessionUpdate", "tool_call_update"},
               {"toolCallId", "c"},
               {"_meta", {{"toolNotification", std::move(note)}}}};
}

TEST(LiveUpdate, ToolNotificationMessages) {
  struct Case {
    Value note;
    std::optional<std::string> message;  // nullopt: falls back to a ToolCall update
  };
  // A progress note is read from params.message; an untyped object gives its message first, then
  // its text. A note that yields no message is not dropped: the update is passed on as an ordinary
  // tool call.
  const Case cases[] = {
      {Value("plain"), "plain"},
      {Value::parse(R"({"type":"progress","params":{"message":"m"}})"), "m"},
      {Value::parse(R"({"type":"progress"})"), std::nullopt},
      {Value::parse(R"({"message":"x","text":"t"})"), "x"},
      {Value::parse(R"({"text":"t"})"), "t"},
      {Value::parse(R"({"other":1})"), std::nullopt},
      {Value(5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.dump());
    auto live = LiveUpdate::from_update(notification(c.note));
    ASSERT_TRUE(live);
    if (c.message) {
      ASSERT_TRUE(std::holds_alternative<LiveToolNotification>(live->value));
      EXPECT_EQ(std::get<LiveToolNotification>(live->value).message, *c.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<LiveToolCall>(live->value));
    }
  }
}

TEST(LiveUpdate, LongNotificationsAreCutOnACharacterBoundary) {
  auto message = [](Value u) {
    // Only for updates that become notifications: std::get throws on another type.
    return std::get<LiveToolNotification>(LiveUpdate::from_update(u)->value).message;
  };
  auto ascii = message(notification(Value(std::string(3000, 'a'))));
  EXPECT_EQ(ascii.size(), 2048u);
  // The 2048-byte limit includes the suffix: 3 bytes for the ellipsis and 12 for " [truncated]"
  // leave 2048 - 15 = 2033 bytes of text. A message of exactly 2048 bytes stays whole.
  EXPECT_EQ(ascii, std::string(2033, 'a') + "\xE2\x80\xA6 [truncated]");
  EXPECT_EQ(message(notification(Value(std::string(2048, 'b')))), std::string(2048, 'b'));
  // A two-byte character at bytes 2032-2033 does not fit and is left out whole.
  auto wide =
      message(notification(Value(std::string(2032, 'c') + "\xC3\xA9" + std::string(100, 'd'))));
  // 2032 + 15 = 2047 bytes, one below the limit, because half a character must not be kept.
  EXPECT_EQ(wide, std::string(2032, 'c') + "\xE2\x80\xA6 [truncated]");
}

TEST(LiveUpdate, ToolCallFields) {
  auto live = LiveUpdate::from_update(Value::parse(R"({
    "sessionUpdate":"tool_call","toolCallId":"c","title":"Run","status":"in_progress",
    "rawInput":{"cmd":"ls"},"rawOutput":null,
    "content":[{"type":"content","content":{"type":"text","text":"one"}},
               {"type":"diff","path":"/x"},
               {"type":"content","content":{"type":"text","text":"two"}}]})"));
  ASSERT_TRUE(live);
  auto call = std::get<LiveToolCall>(live->value);
  EXPECT_EQ(call.tool_call_id, "c");
  EXPECT_EQ(call.title, "Run");
  EXPECT_EQ(call.status, "in_progress");
  EXPECT_EQ(call.raw_input, Value::parse(R"({"cmd":"ls"})"));
  // With rawOutput null, the output is built from the text blocks, joined by a newline; the diff
  // between them is skipped.
  EXPECT_EQ(call.raw_output, Value("one\ntwo"));

  // A tool call id that is not a string gives no live update, and neither do a plan or an image
  // chunk.
  EXPECT_FALSE(
      LiveUpdate::from_update(Value::parse(R"({"sessionUpdate":"tool_call","toolCallId":3})")));
  EXPECT_FALSE(LiveUpdate::from_update(Value::parse(R"({"sessionUpdate":"plan","entries":[]})")));
  EXPECT_FALSE(LiveUpdate::from_update(Value::parse(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"","mimeType":"image/png"}})")));
  auto text = LiveUpdate::from_update(Value::parse(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"));
  EXPECT_EQ(std::get<LiveText>(text->value).text, "hi");
}

}  // namespace
}  // namespace taluvo::acp
