/*
 * Fixes the JSON of session history and the texts of its errors. Records are filled by position,
 * written and compared with literal strings; the transcript, the largest, is also read back and
 * written again. Alongside the records, the shared text-part writer is called directly on a JSON
 * writer.
 */
#include "taluvo/core/records/session_history.hpp"

#include <gtest/gtest.h>

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

TEST(SessionHistory, RecordsAreWrittenByteExact) {
  // Members are set by position, so 3 is the skipped count. The two tool calls cover both sides:
  // the first has array arguments and no output, the second null arguments, an output and a
  // failure.
  core::SessionTranscript transcript{
      "s1",
      "Title",
      "2026-01-01T00:00:00Z",
      3,
      {core::TranscriptMessage{core::TranscriptRole::User, {core::TranscriptText{"hi"}}},
       core::TranscriptMessage{
           core::TranscriptRole::Agent,
           {core::TranscriptThinking{"hmm"},
            core::TranscriptToolCall{"c1", "read", json::Value::array({1, "a"}), std::nullopt,
                                     false},
            core::TranscriptToolCall{"c2", "run", json::Value(), "out", true}}}}};
  struct Case {
    std::string written;
    const char* json;
  };
  // Optionals behave differently by record: a summary leaves out an absent message_count or named,
  // but a tool call writes a missing output as null. A named value of false is still written,
  // since it is present.
  const Case cases[] = {
      {json::write(core::SessionSummary{"s1", "T", "u", std::nullopt, std::nullopt}),
       R"({"id":"s1","title":"T","updated_at":"u"})"},
      {json::write(core::SessionSummary{"s1", "T", "u", 7, false}),
       R"({"id":"s1","title":"T","updated_at":"u","message_count":7,"named":false})"},
      {json::write(core::SessionTranscript{"s2", "", "u", 0, {}}),
       R"({"id":"s2","title":"","updated_at":"u","skipped":0,"messages":[]})"},
      {json::write(transcript),
       R"({"id":"s1","title":"Title","updated_at":"2026-01-01T00:00:00Z","skipped":3,"messages":[)"
       R"({"role":"user","parts":[{"type":"text","text":"hi"}]},)"
       R"({"role":"agent","parts":[{"type":"thinking","text":"hmm"},)"
       R"({"type":"tool_call","id":"c1","name":"read","arguments":[1,"a"],"output":null,"failed":false},)"
       R"({"type":"tool_call","id":"c2","name":"run","arguments":null,"output":"out","failed":true}]}]})"},
      {json::write(core::ThreadSession{"abc"}), R"({"session_id":"abc"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);

  // Comparing the rewritten text stands in for a field-by-field check and shows that the part
  // types survive the reading.
  auto back = json::read<core::SessionTranscript>(json::write(transcript));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(json::write(*back), json::write(transcript));

  // The tag is a parameter, so one function can serve the text and thinking parts, which have the
  // same shape.
  json::Writer w;
  core::serialize_text(w, "thinking", "x");
  EXPECT_EQ(w.take(), R"({"type":"thinking","text":"x"})");
}

TEST(SessionHistory, ErrorTexts) {
  using K = core::SessionHistoryError::Kind;
  // The extra parentheses are needed: the preprocessor would take the comma inside the braces as a
  // separator between macro arguments.
  EXPECT_EQ((core::SessionHistoryError{K::Unavailable, {}}).to_string(),
            "Session history is unavailable");
  EXPECT_EQ((core::SessionHistoryError{K::SiloStopped, {}}).to_string(), "Silo is stopped");
  EXPECT_EQ((core::SessionHistoryError{K::UnknownSilo, {}}).to_string(), "Unknown silo");
  EXPECT_EQ((core::SessionHistoryError{K::UnknownSession, {}}).to_string(), "Unknown session");
  // The other kinds give fixed sentences; failed passes its own message through without a prefix.
  EXPECT_EQ(core::SessionHistoryError::failed("export: bad line 3").to_string(),
            "export: bad line 3");
}

}  // namespace
