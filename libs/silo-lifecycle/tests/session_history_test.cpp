/*
 * Turns the JSON of an exported session into a transcript, and checks which session ids and silos
 * are accepted. The export tests build a conversation from msg() and text(), wrap it with doc()
 * into the string that the mapper parses, and compare the kept messages through roles(). No goose
 * program or agent runs here. The listing test works with an empty route table.
 */
#include "taluvo/silo_lifecycle/session_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace sh = taluvo::silo_lifecycle::session_history;
namespace core = taluvo::core;
using Json = nlohmann::ordered_json;

// Without a visible argument the metadata is left out altogether, which is not the same input as
// an explicit false. Messages built that way must count as visible.
Json msg(const char* role, Json content, std::optional<bool> visible = std::nullopt) {
  Json m{{"role", role}, {"content", std::move(content)}};
  if (visible) m["metadata"] = Json{{"userVisible", *visible}};
  return m;
}
Json text(const char* t) {
  return Json{{"type", "text"}, {"text", t}};
}
std::string doc(Json conversation) {
  return Json{{"id", "s1"},
              {"name", "Title"},
              {"updated_at", "2026-01-01"},
              {"conversation", std::move(conversation)}}
      .dump();
}
// Packs the order of the messages into a string: a user and then an assistant give "ua". Any role
// other than User becomes 'a'.
std::string roles(const core::SessionTranscript& t) {
  std::string out;
  for (const auto& m : t.messages) out += m.role == core::TranscriptRole::User ? 'u' : 'a';
  return out;
}

TEST(SessionExport, MapsToolCallsToTheirResults) {
  // Json::array is spelled out because nlohmann reads a braced list of string-keyed pairs as an
  // object.
  Json conversation = Json::array({
      msg("user", Json::array({text("hi")})),
      msg("assistant",
          Json::array({Json{{"type", "thinking"}, {"thinking", "hmm"}},
                       Json{{"type", "toolRequest"},
                            {"id", "t1"},
                            {"toolCall", {{"value", {{"name", "ls"}, {"arguments", {{"p", 1}}}}}}}},
                       Json{{"type", "toolRequest"},
                            {"id", "t2"},
                            {"toolCall", {{"value", {{"name", "cat"}}}}}}})),
      msg("user", Json::array({Json{{"type", "toolResponse"},
                                    {"id", "t1"},
                                    {"toolResult", {{"status", "error"}, {"error", "denied"}}}},
                               Json{{"type", "toolResponse"},
                                    {"id", "t2"},
                                    {"toolResult",
                                     {{"value",
                                       {{"content", Json::array({text("a"), Json{{"type", "image"}},
                                                                 text("b")})}}}}}}})),
      msg("assistant", Json::array({text("hidden")}), false),
      msg("system", Json::array({text("ignored")})),
  });
  // Five messages go in and two come out. The tool responses move into the calls with the same id,
  // while the hidden message and the one with the system role are dropped.
  auto t = sh::map_session_export(doc(conversation), 0);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->title, "Title");
  ASSERT_EQ(roles(*t), "ua");  // the message of tool responses alone keeps no part
  const auto& parts = t->messages[1].parts;
  // The parts keep their order: the thinking text, then the call "ls" (t1), then "cat" (t2).
  ASSERT_EQ(parts.size(), 3u);
  const auto& failed = std::get<core::TranscriptToolCall>(parts[1]);
  EXPECT_EQ(failed.name, "ls");
  EXPECT_TRUE(failed.failed);
  // An error status marks the call as failed, and the error text takes the place of the output.
  EXPECT_EQ(failed.output, "denied");
  EXPECT_EQ(failed.arguments, (Json{{"p", 1}}));
  const auto& joined = std::get<core::TranscriptToolCall>(parts[2]);
  EXPECT_FALSE(joined.failed);
  // The text items are joined with a newline and the image between them leaves no trace, so "a",
  // image, "b" becomes "a\nb".
  EXPECT_EQ(joined.output, "a\nb");
  // The request t2 had no arguments, which stays null and does not become an empty object.
  EXPECT_TRUE(joined.arguments.is_null());
}

TEST(SessionExport, TailStartsAtAUserMessage) {
  struct Case {
    std::vector<const char*> roles;
    std::size_t tail;
    std::string kept;
    std::uint64_t skipped;
  };
  // In the first case the last two messages would begin with an assistant, so the cut moves back
  // to the user at index 0 and skips nothing. In the second it falls on the user at index 2, so
  // two are skipped. A tail of 0 means no limit, and 5 is more than there is.
  std::vector<Case> cases{{{"user", "assistant", "assistant"}, 2, "uaa", 0},
                          {{"user", "assistant", "user", "assistant"}, 2, "ua", 2},
                          {{"user", "assistant"}, 0, "ua", 0},
                          {{"user", "assistant"}, 5, "ua", 0}};
  for (const auto& c : cases) {
    Json conversation = Json::array();
    for (const char* r : c.roles) conversation.push_back(msg(r, Json::array({text("x")})));
    auto t = sh::map_session_export(doc(conversation), c.tail);
    ASSERT_TRUE(t);
    EXPECT_EQ(roles(*t), c.kept);
    EXPECT_EQ(t->skipped, c.skipped);
  }
}

TEST(SessionExport, RefusesMalformedAndOversizedExports) {
  Json full = Json::array();
  for (int i = 0; i < 4096; ++i) full.push_back(msg("user", Json::array({text("x")})));
  // Exactly 4096 messages are still accepted.
  EXPECT_TRUE(sh::map_session_export(doc(full), 0));
  // The extra message is hidden and would not appear in the transcript, yet it breaks the limit:
  // messages are counted before the hidden ones are dropped.
  full.push_back(msg("user", Json::array({text("x")}), false));
  EXPECT_EQ(sh::map_session_export(doc(full), 0).error(), "session export exceeds 4096 events");

  struct Case {
    std::string text;
    std::string error;
  };
  // Each export lacks one required field, and the error names it. An empty conversation is not
  // what fails in the last case; the missing name is.
  std::vector<Case> cases{
      {R"({"id":"a","name":"b","updated_at":"c"})", "missing conversation"},
      {doc(Json::array({Json{{"role", "user"}}})), "missing content"},
      {doc(Json::array({msg("user", Json::array({Json{{"type", "text"}}}))})),
       "missing string text"},
      {R"({"id":"a","updated_at":"c","conversation":[]})", "missing string name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sh::map_session_export(c.text, 0).error(), c.error) << c.text;
}

TEST(SessionExport, SessionIdsAreShortAndPlain) {
  // Digits, letters, underscore, dot and hyphen may be mixed. Below, an empty id, one of 65
  // characters and one with a slash are refused.
  EXPECT_TRUE(sh::valid_session_id("20260101_1.a-b"));
  EXPECT_FALSE(sh::valid_session_id(""));
  EXPECT_FALSE(sh::valid_session_id(std::string(65, 'a')));
  EXPECT_FALSE(sh::valid_session_id("a/b"));
}

TEST(SessionListing, StoppedOrUnknownSilos) {
  taluvo::testing::TempDir tmp{"history-"};
  std::filesystem::create_directories(tmp / "silos" / "Work");
  taluvo::silo_lifecycle::LifecycleContext ctx;
  ctx.workspace_dir = tmp.path();
  ctx.data_dir = tmp / ".taluvo";
  // The silo's folder exists but has no route, which is reported as stopped. A name without a
  // folder is reported as unknown instead.
  ctx.orchestrator = taluvo::orchestrator::OrchestratorHandle::from_route_table(
      std::make_shared<core::SharedRouteTable>());
  auto stopped = taluvo::testing::run(sh::list_sessions(ctx, "work"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Silo is stopped");
  auto unknown = taluvo::testing::run(sh::session_transcript(ctx, "nobody", "s1", 0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Unknown silo");
}

}  // namespace
