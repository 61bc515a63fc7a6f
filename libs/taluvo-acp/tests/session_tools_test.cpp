/*
 * Checks how session data from the agent is read, mostly through tables of JSON text and expected
 * results. One test feeds tool lists to parse_tools_response and compares the error texts word for
 * word, so rewording a message breaks it. The other derives a session's message count and named
 * flag from its metadata, then checks the order of a session list. The tests share no state and
 * need no running agent.
 */
#include "taluvo/acp/session_tools.hpp"

#include <gtest/gtest.h>

#include "taluvo/acp/history.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;

TEST(ToolsResponse, Parsing) {
  // The three tools cover the tolerated variations: an unknown member is ignored, a permission may
  // be a plain string or an object with a null value, a null permission counts as none, and
  // inputSchema may be any of {}, true or null as long as it is present.
  auto ok = parse_tools_response(R"({"tools":[
      {"name":"a","description":"d","parameters":["x"],"permission":{"ask_before":null},"inputSchema":{},"extra":1},
      {"name":"b","description":"d","parameters":[],"permission":null,"inputSchema":true,"outputSchema":{}},
      {"name":"c","description":"d","parameters":[],"permission":"never_allow","inputSchema":null}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->tools.size(), 3u);
  EXPECT_EQ(ok->tools[0].permission, ToolPermissionLevel::ask_before);
  EXPECT_FALSE(ok->tools[1].permission);
  EXPECT_TRUE(ok->tools[1].output_schema);
  EXPECT_EQ(ok->tools[2].permission, ToolPermissionLevel::never_allow);
  // An empty array is a valid answer, unlike the missing array in the first bad case.
  EXPECT_TRUE(parse_tools_response(R"({"tools":[]})")->tools.empty());

  struct Bad {
    const char* text;
    const char* error;
  };
  // Each text breaks just one rule, so the expected message does not depend on the order in which
  // fields are checked.
  const Bad bad[] = {
      {R"({})", "missing field `tools`"},
      {R"({"tools":[{"name":"a","parameters":[],"inputSchema":{}}]})",
       "missing field `description`"},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{}}]})",
       "missing field `parameters`"},
      {R"({"tools":[{"description":"d","parameters":[],"inputSchema":{}}]})",
       "missing field `name`"},
      {R"({"tools":[{"name":"a","description":"d","parameters":[]}]})",
       "missing field `inputSchema`"},
      {R"({"tools":[{"name":"a","name":"b","description":"d","parameters":[],"inputSchema":{}}]})",
       "duplicate field `name`"},
      {R"({"tools":[{"name":"a","description":"d","parameters":[],"inputSchema":{},"permission":"sometimes"}]})",
       "unknown variant `sometimes`, expected one of `always_allow`, `ask_before`, `never_allow`"},
  };
  for (const auto& b : bad) {
    auto r = parse_tools_response(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(ListedSessions, MetadataAndOrder) {
  struct Case {
    const char* info;
    std::optional<std::uint64_t> count;
    std::optional<bool> named;
  };
  // A title other than "New Chat" makes a session named even when userSetName is false, as "Budget
  // review" shows. Without a boolean userSetName the flag stays unset. A count must be a
  // non-negative JSON integer: -1, 12.0 and "12" all leave it empty rather than failing the read.
  const Case cases[] = {
      {R"({"sessionId":"a","title":"New Chat","_meta":{"messageCount":12,"userSetName":false}})",
       12, false},
      {R"({"sessionId":"a","title":"Budget review","_meta":{"messageCount":12,"userSetName":false}})",
       12, true},
      {R"({"sessionId":"a","_meta":{"userSetName":false}})", std::nullopt, false},
      {R"({"sessionId":"a","_meta":{"userSetName":true}})", std::nullopt, true},
      {R"({"sessionId":"a","_meta":{"messageCount":-1}})", std::nullopt, std::nullopt},
      {R"({"sessionId":"a","_meta":{"messageCount":12.0,"userSetName":"yes"}})", std::nullopt,
       std::nullopt},
      {R"({"sessionId":"a","_meta":{"messageCount":"12"}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = listed_session(Value::parse(c.info));
    EXPECT_EQ(s.message_count, c.count) << c.info;
    EXPECT_EQ(s.named, c.named) << c.info;
  }
  // Two equal timestamps and two empty ones test for stability: old stays before old2 and none1
  // before none2, with the undated sessions last.
  std::vector<ListedSession> list{{"none1", "", "", {}, {}},
                                  {"old", "", "2026-05-01T10:00:00Z", {}, {}},
                                  {"none2", "", "", {}, {}},
                                  {"new", "", "2026-05-02T09:00:00Z", {}, {}},
                                  {"old2", "", "2026-05-01T10:00:00Z", {}, {}}};
  transport::history::sort_newest_first(list);
  std::vector<std::string> ids;
  for (auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "old2", "none1", "none2"}));
}

}  // namespace
}  // namespace taluvo::acp
