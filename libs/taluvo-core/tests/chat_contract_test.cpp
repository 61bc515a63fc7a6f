/*
 * Fixes the JSON form of chat events, chat errors and chat requests. Each event is written through
 * both the buffer and the sink form, compared with literal text, then read back and written again.
 * Requests are only read, and the tests pin which bodies are refused and with what message, path
 * and column.
 */
#include "taluvo/core/records/chat_contract.hpp"

#include <gtest/gtest.h>

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

// Version and turn id are constant, so the expected texts differ only from "type" onwards.
core::ChatEvent ev(core::ChatEventKind k) {
  return {1, "t1", std::move(k)};
}

TEST(ChatContract, EventsAreWrittenByteExact) {
  struct Case {
    core::ChatEvent event;
    const char* json;
  };
  // The gap count is larger than 32 bits can hold. Absent tool and terminal fields are written as
  // null rather than dropped, and the "b" before "a" input shows that object keys keep their order
  // instead of being sorted.
  const Case cases[] = {
      {ev(core::ChatAccepted{}), R"({"version":1,"turn_id":"t1","type":"accepted"})"},
      {ev(core::ChatStarted{"alpha", "web", core::TurnOrigin::Browser}),
       R"({"version":1,"turn_id":"t1","type":"started","silo":"alpha","caller":"web","origin":"browser"})"},
      {ev(core::ChatGap{5000000000ull}),
       R"({"version":1,"turn_id":"t1","type":"gap","missed":5000000000})"},
      {ev(core::ChatToolProgress{"c1", "50%"}),
       R"({"version":1,"turn_id":"t1","type":"tool_progress","tool_call_id":"c1","text":"50%"})"},
      {ev(core::ChatText{"hi \"x\"\n"}),
       R"({"version":1,"turn_id":"t1","type":"text","text":"hi \"x\"\n"})"},
      {ev(core::ChatTool{"c1", std::nullopt, std::nullopt, json::Value::object(), json::Value()}),
       R"({"version":1,"turn_id":"t1","type":"tool","id":"c1","title":null,"status":null,"input":{},"output":null})"},
      {ev(core::ChatTool{"c2", "Read", "done", json::Value::parse(R"({"b":1,"a":[2]})"), "ok"}),
       R"({"version":1,"turn_id":"t1","type":"tool","id":"c2","title":"Read","status":"done","input":{"b":1,"a":[2]},"output":"ok"})"},
      {ev(core::ChatTerminalEvent{core::ChatTerminal::TurnLimit, false, std::nullopt}),
       R"({"version":1,"turn_id":"t1","type":"terminal","outcome":"turn_limit","continuation_available":false,"message":null})"},
  };
  for (const auto& c : cases) {
    std::string buf;
    core::append_chat_event(buf, c.event);
    EXPECT_EQ(buf, c.json);
    // The sink form gives the same bytes.
    std::string sunk;
    // Appends instead of assigning, so the result is right however many pieces the writer
    // delivers.
    auto sink = [&](std::string_view b) -> std::expected<void, core::IoError> {
      sunk.append(b);
      return {};
    };
    ASSERT_TRUE(core::write_chat_event(sink, c.event));
    EXPECT_EQ(sunk, c.json);
    // And the text reads back to the same event.
    auto back = json::read<core::ChatEvent>(buf);
    ASSERT_TRUE(back) << back.error().to_string();
    // Compares the rewritten text, so a field lost while reading would show up as different bytes.
    EXPECT_EQ(json::write(*back), c.json);
  }
}

TEST(ChatContract, SinkFailureIsReturned) {
  auto sink = [](std::string_view) -> std::expected<void, core::IoError> {
    return std::unexpected(core::IoError::other("broken pipe"));
  };
  // The sink's own error must come back unchanged, so that callers can see why the write stopped.
  auto r = core::write_chat_event(sink, ev(core::ChatAccepted{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "broken pipe");
}

TEST(ChatContract, ErrorBody) {
  std::string buf;
  core::append_chat_error(buf, core::ChatError::make(core::ChatErrorKind::Busy, "turn running"));
  EXPECT_EQ(buf, R"({"kind":"busy","message":"turn running"})");
  // The function appends, so the earlier body has to be cleared first.
  buf.clear();
  core::append_chat_error(buf,
                          core::ChatError::make(core::ChatErrorKind::ContinuationUnavailable, "x"));
  EXPECT_EQ(buf, R"({"kind":"continuation_unavailable","message":"x"})");
}

TEST(ChatContract, RequestReadingIsStrict) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  };
  // Field order is free, but unknown, missing and repeated fields are refused. The unknown key is
  // reported at its closing quote, column 65, before its value is read. A missing field is noticed
  // at the closing brace, column 45. Mode words are case-sensitive.
  const Case cases[] = {
      {R"({"prompt":"p","thread_id":"th","turn_id":"t","mode":"new"})", nullptr},
      {R"({"mode":"resume","turn_id":"t","thread_id":"th","prompt":"p"})", nullptr},
      {R"({"prompt":"p","thread_id":"th","turn_id":"t","mode":"new","model":"x"})",
       "model: unknown field `model`, expected one of `prompt`, `thread_id`, `turn_id`, `mode` at "
       "line 1 "
       "column 65"},
      {R"({"prompt":"p","thread_id":"th","turn_id":"t","mode":"New"})",
       "mode: unknown variant `New`, expected `new` or `resume` at line 1 column 57"},
      {R"({"prompt":"p","thread_id":"th","turn_id":"t"})",
       "missing field `mode` at line 1 column 45"},
      {R"({"prompt":"p","prompt":"q","thread_id":"th","turn_id":"t","mode":"new"})",
       "duplicate field `prompt` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = core::read_chat_request(c.body);
    if (!c.error) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string_with_path();
      EXPECT_EQ(r->prompt, "p");
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string_with_path(), c.error);
  }
}

TEST(ChatContract, RequestMustBeAnObject) {
  // The array holds the right values in field order, yet it is still refused: fields are matched
  // by name only.
  auto r = core::read_chat_request(R"(["p","th","t","new"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: sequence, expected struct ChatRequest");
}

}  // namespace
