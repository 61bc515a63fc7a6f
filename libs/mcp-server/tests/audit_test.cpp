/*
 * Pins down how audit text is shortened, which tool names are gated, and how terminal arguments
 * and results are reduced to bounded JSON. The later tests cover the own-folder verdict, both
 * merged into existing arguments and carried through a request by a slot. Many expectations
 * compare whole strings, so key order and the marker's exact bytes are part of what is tested.
 */
#include "taluvo/mcp_server/audit.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/json.hpp"

namespace {

namespace mcp = taluvo::mcp_server;
using taluvo::base::json::Value;
// Holds the UTF-8 bytes of the ellipsis character followed by the tag, 14 bytes in all. Cuts to 3,
// 256 or 512 bytes count the kept text; the marker comes on top.
const std::string kMarker = "\xE2\x80\xA6[truncated]";

TEST(Audit, TruncationCutsAtACharacterBoundary) {
  EXPECT_EQ(mcp::truncate_with_marker("abc", 3), "abc");
  EXPECT_EQ(mcp::truncate_with_marker("abcd", 3), "abc" + kMarker);
  // "é" is two bytes: a cut inside it keeps only the "a".
  EXPECT_EQ(mcp::truncate_with_marker("a\xC3\xA9z", 2), "a" + kMarker);
}

// Matching is case-sensitive: "list_silos" is free, but "List_Silos" counts as unknown and is
// therefore gated.
TEST(Audit, GatedToolsAreTheMutatingOnesAndUnknownNames) {
  for (const char* gated : {"silo_create", "silo_start", "silo_stop", "silo_delete",
                            "repair_machine_goose_runtime", "set_silo_config", "whatever"})
    EXPECT_TRUE(mcp::classify_mcp_tool(gated)) << gated;
  for (const char* free :
       {"list_silos", "silo_prompt", "terminal_send", "search_tools", "get_recent_errors"})
    EXPECT_FALSE(mcp::classify_mcp_tool(free)) << free;
  EXPECT_TRUE(mcp::classify_mcp_tool("List_Silos"));
}

TEST(Audit, TerminalArgumentsCarryTheCallerAndStayBounded) {
  const Value big{{"prompt", std::string(5000, 'p')}, {"agent", "bob"}};
  auto text = mcp::terminal_audit_args("terminal_send", &big, "t1");
  auto v = Value::parse(text);
  EXPECT_EQ(v["prompt"], std::string(512, 'p') + kMarker);
  EXPECT_EQ(v["caller_terminal_id"], "t1");
  EXPECT_FALSE(v.contains("parent_terminal_id"));

  // Too big even after the cut: only the caller survives.
  Value many = Value::object();
  // Forty short values dump to about 1,950 bytes. None reaches the 512-byte cut, so shortening
  // strings cannot help and the whole set is dropped.
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(i)] = std::string(40, 'x');
  EXPECT_EQ(mcp::terminal_audit_args("terminal_assign", &many, std::nullopt),
            R"({"caller_terminal_id":null,"arguments_truncated":true,"parent_terminal_id":null})");

  // terminal_children: the caller stands in for a missing or blank parent only.
  const Value blank{{"parent_terminal_id", "  "}};
  const Value given{{"parent_terminal_id", "p7"}};
  EXPECT_EQ(mcp::terminal_audit_args("terminal_children", &blank, "t1"),
            R"({"parent_terminal_id":"t1","caller_terminal_id":"t1"})");
  EXPECT_EQ(mcp::terminal_audit_args("terminal_children", &given, "t1"),
            R"({"parent_terminal_id":"p7","caller_terminal_id":"t1"})");
  // Null arguments still produce an object, with the caller as parent.
  EXPECT_EQ(mcp::terminal_audit_args("terminal_handoff", nullptr, "t1"),
            R"({"parent_terminal_id":"t1","caller_terminal_id":"t1"})");
}

TEST(Audit, TerminalResultsAreShrunkToJson) {
  struct Case {
    std::string result;
    std::string summary;
  };
  const std::string long_text(3000, 'e');
  // Dumps to 1,091 bytes: 790 digits, 299 commas and two brackets. An array has no named fields to
  // keep, so just the marker remains.
  Value long_array = Value::array();
  for (int i = 0; i < 300; ++i) long_array.push_back(i);
  // The same size of string under two keys: text is cut to 256 bytes, while blob is dropped and
  // status and terminal_id remain.
  Value busy{{"status", "sent"}, {"text", std::string(2000, 't')}, {"terminal_id", "t1"}};
  Value huge{{"status", "sent"}, {"blob", std::string(2000, 'b')}, {"terminal_id", "t1"}};
  const std::vector<Case> cases{
      {"agent is busy", R"({"error":"agent is busy"})"},
      {long_text, Value{{"error", std::string(512, 'e') + kMarker}}.dump()},
      {R"({"status":"ok"})", R"({"status":"ok"})"},
      {long_array.dump(), R"({"result_truncated":true})"},
      {busy.dump(),
       Value{{"status", "sent"}, {"text", std::string(256, 't') + kMarker}, {"terminal_id", "t1"}}
           .dump()},
      {huge.dump(), R"({"status":"sent","terminal_id":"t1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::terminal_audit_result(c.result), c.summary);
}

TEST(Audit, OwnFolderCheckIsMergedWithinTheLimit) {
  const auto alpha = mcp::SessionTarget::silo("alpha");
  // With no target the arguments come back untouched.
  EXPECT_EQ(mcp::merge_own_folder_audit_args(R"({"a":1})", std::nullopt, 1024), R"({"a":1})");
  EXPECT_EQ(mcp::merge_own_folder_audit_args(R"({"a":1})", alpha, 1024),
            R"({"a":1,"own_folder_check":{"target":"silo:alpha","verdict":"allow"}})");
  // Plain text arguments (a cut JSON text) are replaced by the marker.
  EXPECT_EQ(
      mcp::merge_own_folder_audit_args(R"({"a":"cut)", alpha, 1024),
      R"({"arguments_truncated":true,"own_folder_check":{"target":"silo:alpha","verdict":"allow"}})");
  // Long prompts are cut to make room.
  const Value args{{"prompt", std::string(1000, 'p')}, {"caller_terminal_id", "t1"}};
  // The arguments alone dump to 1,039 bytes, past the 1024 limit before the check is added, so the
  // prompt is cut to 256 bytes.
  auto merged = Value::parse(mcp::merge_own_folder_audit_args(args.dump(), alpha, 1024));
  EXPECT_EQ(merged["prompt"], std::string(256, 'p') + kMarker);
  EXPECT_EQ(merged["own_folder_check"]["target"], "silo:alpha");
  // A label of any length ends up within the limit.
  const auto long_target = mcp::SessionTarget::terminal(std::string(3000, 'z'));
  auto text = mcp::merge_own_folder_audit_args(std::nullopt, long_target, 1024);
  EXPECT_LE(text.size(), 1024u);
  auto v = Value::parse(text);
  // Dumping counts the quotes and any escapes too, so the bound applies to the label as written in
  // JSON.
  EXPECT_LE(Value(v["own_folder_check"]["target"]).dump().size(), 256u);
  EXPECT_TRUE(v["own_folder_check"]["target"].get<std::string>().ends_with(kMarker));
}

TEST(Audit, OwnFolderSlotKeepsTheLastTargetUntilTaken) {
  taluvo::net::Request with_slot;
  mcp::OwnFolderAuditSlot slot;
  // The target is recorded through the request but read through the local slot, so both must share
  // the same stored value.
  with_slot.extensions.insert(slot);
  mcp::record_own_folder_target(with_slot, mcp::SessionTarget::silo("a"));
  mcp::record_own_folder_target(with_slot, mcp::SessionTarget::terminal_agent("bob"));
  EXPECT_EQ(slot.take(), mcp::SessionTarget::terminal_agent("bob"));
  // The first take empties the slot.
  EXPECT_EQ(slot.take(), std::nullopt);
  taluvo::net::Request without;
  mcp::record_own_folder_target(without, mcp::SessionTarget::silo("a"));  // no effect, no fault
  EXPECT_EQ(mcp::SessionTarget::terminal_program("codex").audit_label(), "terminal_program:codex");
}

}  // namespace
