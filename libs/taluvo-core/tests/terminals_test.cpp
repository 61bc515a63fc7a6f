/*
 * Pins the JSON contract of the terminal and harness agent records. Answers are compared as whole
 * strings, so key order, null against a left-out key, and enum words all count. Requests are read
 * the other way, checking defaults, accepted nulls and the wording of errors. The last test maps a
 * daemon's state text to the enum. The tests share no state, but within the first one the two
 * agent summaries feed several checks.
 */
#include "taluvo/core/records/control_plane_contract/terminals.hpp"

#include <gtest/gtest.h>

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

TEST(TerminalRecords, AnswersAreWrittenByteExact) {
  // The sparse summary: no parent, the Harness kind, no silo and a false last flag are all left
  // out of the JSON, while the absent terminal id is still written as null.
  core::HarnessAgentSummary top{std::nullopt,
                                "planner",
                                core::TerminalProgram::ClaudeCode,
                                core::AgentKind::Harness,
                                "/home/u/proj",
                                std::nullopt,
                                5,
                                false,
                                std::nullopt,
                                false};
  // The full summary: each of its ten fields differs from what would be left out, so all ten keys
  // appear. That makes it the one to use for the round trip at the end.
  core::HarnessAgentSummary local{"planner",
                                  "local",
                                  core::TerminalProgram::Goose,
                                  core::AgentKind::Local,
                                  "/w/silos/alpha",
                                  "t9",
                                  6,
                                  true,
                                  "alpha",
                                  true};
  // `written` is a `std::string`, so comparing it with the `json` pointer compares the text and
  // not addresses.
  struct Case {
    std::string written;
    const char* json;
  };
  // Order matters: `cases[3]` is used by index after the loop, so a case added before it shifts
  // those checks. Empty optionals go two ways, fixed per field: a terminal's `name` or `exit_code`
  // is written as null, while a state event's `title` or a detection's `install` disappears. A
  // detection without an offer thus ends at `"version":null`, and one with an offer gains the
  // `install` object after it.
  const Case cases[] = {
      {json::write(core::TerminalSummary{
           "t1", {}, {}, {"bash"}, "/", core::TerminalLifecycleState::Live, 80, 24, "", {}, {}}),
       R"({"id":"t1","name":null,"program":null,"argv":["bash"],"cwd":"/","state":"live",)"
       R"("cols":80,"rows":24,"title":"","parent":null,"exit_code":null})"},
      {json::write(core::TerminalSummary{"t2",
                                         "n",
                                         core::TerminalProgram::ClaudeCode,
                                         {},
                                         "/",
                                         core::TerminalLifecycleState::Finished,
                                         1,
                                         2,
                                         "x",
                                         "t1",
                                         -1}),
       R"({"id":"t2","name":"n","program":"claude_code","argv":[],"cwd":"/","state":"finished",)"
       R"("cols":1,"rows":2,"title":"x","parent":"t1","exit_code":-1})"},
      {json::write(top),
       R"({"name":"planner","harness":"claude_code","folder":"/home/u/proj","terminal_id":null,)"
       R"("created_at_ms":5,"live":false})"},
      {json::write(local),
       R"({"parent":"planner","name":"local","harness":"goose","kind":"local","folder":"/w/silos/alpha",)"
       R"("terminal_id":"t9","created_at_ms":6,"live":true,"silo":"alpha","folder_missing":true})"},
      {json::write(core::TerminalStateEvent{std::nullopt, 1, "t1", "working", 2}),
       R"({"version":1,"terminal_id":"t1","state":"working","pending_messages":2})"},
      {json::write(core::TerminalStateEvent{
           "vim", 1, "t1", std::string(core::wire_word(core::DetectedAgentState::Blocked)), 0}),
       R"({"title":"vim","version":1,"terminal_id":"t1","state":"blocked","pending_messages":0})"},
      {json::write(core::TerminalErrorResponse{"terminal_not_found", "no such terminal", {}, {}}),
       R"({"error":"terminal_not_found","message":"no such terminal"})"},
      {json::write(core::HarnessDetection{core::TerminalProgram::Copilot, false, {}, {}, {}}),
       R"({"harness":"copilot","found":false,"path":null,"version":null})"},
      {json::write(core::HarnessDetection{core::TerminalProgram::Codex,
                                          false,
                                          {},
                                          {},
                                          core::HarnessInstallOffer{"v", "npm i -g x"}}),
       R"({"harness":"codex","found":false,"path":null,"version":null,"install":{"vendor":"v","command":"npm i -g x"}})"},
      {json::write(core::HarnessInstallStatusResponse{
           core::TerminalProgram::Antigravity, core::HarnessInstallState::Running, {}, "..."}),
       R"({"harness":"antigravity","state":"running","exit_code":null,"output":"..."})"},
      {json::write(core::TerminalTicketResponse{"tk", "t1", "/ws/terminals/t1", 30}),
       R"({"ticket":"tk","terminal_id":"t1","ws_path":"/ws/terminals/t1","expires_in_secs":30})"},
      {json::write(core::OperatorTerminalSendResponse{"t1", "queued", false, 1}),
       R"({"terminal_id":"t1","status":"queued","delivered":false,"pending_messages":1})"},
      {json::write(core::TerminalEndingResponse{"t1", {}, {}, "bye"}),
       R"({"terminal_id":"t1","exit_code":null,"output":"bye"})"},
      {json::write(core::LayoutDocConflictResponse{"conflict", "stale", json::Value::object(), 4}),
       R"({"error":"conflict","message":"stale","value":{},"version":4})"},
      {json::write(core::HarnessAgentOpenResponse{
           top, std::nullopt, core::HarnessAgentOpenOutcome::StartedFresh, {}}),
       R"({"agent":{"name":"planner","harness":"claude_code","folder":"/home/u/proj","terminal_id":null,)"
       R"("created_at_ms":5,"live":false},"outcome":"started_fresh"})"},
      {json::write(core::AgentMemoryResponse{core::MemoryPressure::Elevated, {{"a", {}, {}, 10}}}),
       R"({"pressure":"elevated","agents":[{"name":"a","memory_bytes":null,"idle_ms":10}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
  // Building a value tree first and then writing it must give the same bytes as the direct writer,
  // including the key order.
  EXPECT_EQ(json::write_value(core::to_value(local)), cases[3].json);
  // Reads the text back and writes it again: a field that the reader dropped or misread would
  // change the bytes.
  auto back = json::read<core::HarnessAgentSummary>(cases[3].json);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(*back), cases[3].json);
}

TEST(TerminalRecords, Requests) {
  // `program` is enough; the other four members stay empty instead of taking a default size or
  // folder.
  auto t = json::read<core::CreateTerminalRequest>(R"({"program":"codex"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->program, core::TerminalProgram::Codex);
  EXPECT_FALSE(t->cwd || t->name || t->cols || t->rows);
  // Variant names match case-sensitively, and the message lists the accepted words in a fixed
  // order, so a new program changes this text.
  EXPECT_EQ(json::read<core::CreateTerminalRequest>(R"({"program":"Codex"})").error().message,
            "unknown variant `Codex`, expected one of `claude_code`, `codex`, `antigravity`, "
            "`goose`, `copilot`");
  // An enum can also arrive as an object with the variant as its single key and null as its value.
  EXPECT_EQ(json::read<core::TerminalProgram>(R"({"goose":null})").value(),
            core::TerminalProgram::Goose);

  // With just `harness` given, the view falls back to Terminal, the name to an empty string and
  // folder creation to off.
  auto h = json::read<core::CreateHarnessAgentRequest>(R"({"harness":"goose"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->view, core::AgentView::Terminal);
  EXPECT_EQ(h->name, "");
  EXPECT_FALSE(h->silo);
  EXPECT_FALSE(h->create_folder);
  // A null name counts as a missing one and gives the empty string.
  EXPECT_EQ(json::read<core::CreateHarnessAgentRequest>(R"({"harness":"goose","name":null})")->name,
            "");
  EXPECT_EQ(json::read<core::CreateHarnessAgentRequest>(R"({"harness":"goose","name":"x"})")->name,
            "x");
  // `view` has a default for a missing key but, unlike `name`, does not take null. The path names
  // the field, and column 27 is where the null begins: the 26 characters before it end with the
  // colon after `"view"`.
  EXPECT_EQ(json::read<core::CreateHarnessAgentRequest>(R"({"harness":"goose","view":null})")
                .error()
                .to_string_with_path(),
            "view: expected value at line 1 column 27");
  // The leniency for `name` covers null alone; a number is still a type error.
  EXPECT_EQ(json::read<core::CreateHarnessAgentRequest>(R"({"harness":"goose","name":3})")
                .error()
                .message,
            "invalid type: integer `3`, expected a string");
  EXPECT_TRUE(json::read<core::OperatorTerminalSendRequest>(R"({"text":"hi","immediate":null})"));
  // `value` takes arbitrary JSON, here an array, but `version` is required: the same body without
  // it is rejected.
  EXPECT_TRUE(json::read<core::LayoutDocPutRequest>(R"({"value":[1],"version":2})"));
  EXPECT_FALSE(json::read<core::LayoutDocPutRequest>(R"({"value":[1]})"));
}

TEST(TerminalRecords, LifecycleStateFromDaemonText) {
  EXPECT_EQ(core::terminal_lifecycle_state_from("live"), core::TerminalLifecycleState::Live);
  EXPECT_EQ(core::terminal_lifecycle_state_from("finished"),
            core::TerminalLifecycleState::Finished);
  // Matching is exact, and text that is not recognised, even an empty string, becomes Unknown
  // instead of an error.
  EXPECT_EQ(core::terminal_lifecycle_state_from("LIVE"), core::TerminalLifecycleState::Unknown);
  EXPECT_EQ(core::terminal_lifecycle_state_from(""), core::TerminalLifecycleState::Unknown);
}

}  // namespace
