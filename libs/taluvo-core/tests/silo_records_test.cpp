/*
 * Pins the exact text of the control-plane records, for request bodies coming in and for responses
 * going out. Incoming cases go through outcome, which builds a request in memory, runs the body
 * extractor on it and flattens the result to one string, so success and failure compare the same
 * way. Outgoing cases fill a record by hand and compare the written JSON as whole strings, which
 * makes key order, nulls and absent keys part of the check. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include "taluvo/core/records/capability_report.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/outside_sessions.hpp"
#include "taluvo/core/records/control_plane_contract/silo_config.hpp"
#include "taluvo/core/records/control_plane_contract/silo_rename.hpp"
#include "taluvo/core/records/control_plane_contract/silo_trash.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/testing/run.hpp"

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

constexpr std::string_view kJson = "application/json";

// What the management API's body extractor answers for this body and content type.
template <class T>
std::string outcome(std::string_view body, std::optional<std::string_view> type = kJson) {
  taluvo::net::Request req;
  // An empty optional sends no content-type header at all, which the extractor answers with the
  // same 415 as a wrong type.
  if (type) req.headers.set("content-type", std::string(*type));
  req.body = taluvo::net::RequestBody::from_string(std::string(body));
  // The coroutine takes the request as a parameter and captures nothing, because captures live in
  // the lambda object and not in the coroutine frame. The parameter is a reference, so req has to
  // stay alive until run has returned the string.
  auto read = [](taluvo::net::Request& r) -> taluvo::base::Awaitable<std::string> {
    auto v = co_await taluvo::net::read_json<T>(r);
    if (v) co_return "ok";
    co_return std::to_string(v.error().status) + " " + v.error().body;
  };
  return taluvo::testing::run(read(req));
}

TEST(SiloRecords, RequestBodiesAndExtractorTexts) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Broken JSON syntax gives 400, well-formed JSON of the wrong shape gives 422. The column is
  // where reading stopped: the refused null ends at column 47, while a missing field is noticed
  // only at the closing brace, column 17 of a 17-character body.
  const Case cases[] = {
      {outcome<core::SiloRequest>(R"({"name":"a","force":true})"), "ok"},
      {outcome<core::SiloRequest>(R"({"name":"a"})", "text/plain"),
       "415 Expected request with `Content-Type: application/json`"},
      {outcome<core::SiloRequest>(R"({"name":"a"})", std::nullopt),
       "415 Expected request with `Content-Type: application/json`"},
      {outcome<core::SiloRequest>(R"({"name":"a"})", "application/vnd.x+json; charset=utf-8"),
       "ok"},
      {outcome<core::SiloRequest>(R"({"name":)"),
       "400 Failed to parse the request body as JSON: name: EOF while parsing a value at line 1 "
       "column 8"},
      {outcome<core::SiloPromptRequest>(R"({"thread_id":"t"})"),
       "422 Failed to deserialize the JSON body into the target type: missing field `prompt` at "
       "line 1 column 17"},
      {outcome<core::SiloPromptRequest>(R"({"prompt":"p","inactivity_timeout_seconds":null})"),
       "422 Failed to deserialize the JSON body into the target type: inactivity_timeout_seconds: "
       "invalid type: null, expected u32 at line 1 column 47"},
      {outcome<core::SiloPromptRequest>(R"({"prompt":"p","host_tools":"yes"})"),
       "422 Failed to deserialize the JSON body into the target type: host_tools: invalid type: "
       "string \"yes\", expected a boolean at line 1 column 32"},
      {outcome<core::ConfigureProviderRequest>(R"({"name":"a"})"),
       "422 Failed to deserialize the JSON body into the target type: missing field `provider` at "
       "line 1 column 12"},
      {outcome<core::ConfigureProviderRequest>(R"({"name":"a","provider":"openai"})"), "ok"},
      // Positional form: every key up to the last one without a default must be there.
      {outcome<core::SiloPromptRequest>(R"(["p",null,null,null])"), "ok"},
      {outcome<core::ConfigureProviderRequest>(R"(["a"])"),
       "422 Failed to deserialize the JSON body into the target type: invalid length 1, expected "
       "struct ConfigureProviderRequest with 3 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(SiloRecords, RequestDefaults) {
  // An omitted timeout becomes 300, while an explicit 0 stays 0 and is not taken as absent. Null
  // for caller reads as an empty value, unlike null for the timeout, which the extractor cases
  // above expect to be refused.
  auto p = json::read<core::SiloPromptRequest>(R"({"prompt":"p","caller":null})").value();
  EXPECT_EQ(p.inactivity_timeout_seconds, 300u);
  EXPECT_FALSE(p.caller);
  EXPECT_EQ(json::read<core::SiloPromptRequest>(R"({"prompt":"p","inactivity_timeout_seconds":0})")
                ->inactivity_timeout_seconds,
            0u);
  auto c =
      json::read<core::ConnectOutsideSessionRequest>(R"({"name":"bob","client":null})").value();
  EXPECT_FALSE(c.create_if_missing);
  EXPECT_FALSE(c.client);
  auto cfg = json::read<core::SiloConfigRequest>(R"({"name":"a","developer_shell":true})").value();
  EXPECT_EQ(cfg.developer_shell, true);
  EXPECT_FALSE(cfg.routing_mode);
  EXPECT_EQ(json::read<core::RenameSiloRequest>(R"({"name":"b"})")->name, "b");
}

TEST(SiloRecords, PromptOutcomeCompactAndPretty) {
  // Each form of terminal is written as an object that starts with a kind key and goes on with its
  // own field, message for failed and stop_reason for turn_concluded.
  core::SiloPromptOutcome failed{"", "s1", core::TurnFailed{"agent crashed"}};
  core::SiloPromptOutcome done{"hi", "s1", core::TurnConcluded{"end_turn"}};
  EXPECT_EQ(
      json::write(failed),
      R"({"text":"","session_id":"s1","terminal":{"kind":"failed","message":"agent crashed"}})");
  EXPECT_EQ(
      json::write(done),
      R"({"text":"hi","session_id":"s1","terminal":{"kind":"turn_concluded","stop_reason":"end_turn"}})");
  EXPECT_EQ(json::write_pretty(done),
            "{\n  \"text\": \"hi\",\n  \"session_id\": \"s1\",\n  \"terminal\": {\n    \"kind\": "
            "\"turn_concluded\",\n    \"stop_reason\": \"end_turn\"\n  }\n}");
  // The round trip is judged by writing again, so the records need no equality operator. The texts
  // match only if kind leads the reader back to the same alternative.
  auto back = json::read<core::SiloPromptOutcome>(json::write(failed));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(*back), json::write(failed));
}

TEST(SiloRecords, CapabilityReport) {
  // A tool's group is the text before its first double underscore, so a__b__c lands under a, and
  // search, which has none, goes to other. Groups come out sorted, but names inside a group keep
  // their input order, calendar__list before calendar__add.
  const std::vector<std::string> tools = {"calendar__list", "search", "calendar__add", "a__b__c"};
  auto grouped = core::group_tools(tools);
  core::SiloCapabilityReport r;
  r.silo = "alpha";
  r.running = true;
  r.sandbox_posture = core::SandboxPosture::Enforce;
  // The report carries this route as text in the marker spelling, direct-openai, and not in the
  // form the enum itself has in JSON.
  r.routing_mode = std::string(core::marker_spelling(core::SiloRoutingMode::DirectOpenAI));
  // The extra 999 milliseconds are cut off and not rounded: the expected time ends in 20 seconds,
  // where rounding would give 21.
  r.timestamp = core::rfc3339_utc_seconds(std::chrono::system_clock::time_point{} +
                                          std::chrono::milliseconds(1700000000999));
  r.tools = grouped;
  EXPECT_EQ(
      json::write(r),
      R"({"silo":"alpha","running":true,"profile":null,"sandbox_posture":"Enforce",)"
      R"("host_tools":null,"developer_shell":false,"may_delegate":false,)"
      R"("routing_mode":"direct-openai","inference_model":null,"timestamp":"2023-11-14T22:13:20Z",)"
      R"("tools":{"a":["a__b__c"],"calendar":["calendar__list","calendar__add"],"other":["search"]}})");
  r.running = false;
  // An empty tools drops its key altogether, whereas an empty profile or host_tools is written as
  // null. The reason key shows up only once it is set, and then comes last.
  r.tools.reset();
  r.tools_absent_reason = "silo is stopped";
  auto text = json::write(r);
  // The quotes belong to the search text; without them host_tools and tools_absent_reason would
  // match too.
  EXPECT_EQ(text.find("\"tools\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("tools_absent_reason":"silo is stopped"})"));
  EXPECT_TRUE(json::write_pretty(r).starts_with("{\n  \"silo\": \"alpha\",\n"));
}

TEST(SiloRecords, TrashRenameAndOutsideSessions) {
  struct Case {
    std::string written;
    const char* json;
  };
  // The braces fill the records by position, so swapping two members of the same type would show
  // up here as swapped values. Empty lists are written as [] and an empty client_updated as null,
  // and deleted_at_ms keeps its sign.
  const Case cases[] = {
      {json::write(std::vector<core::SiloTrashEntry>{{"e1", "alpha", -5, 29}}),
       R"([{"id":"e1","original_name":"alpha","deleted_at_ms":-5,"days_left":29}])"},
      {json::write(core::EmptySiloTrashResponse{3}), R"({"purged":3})"},
      {json::write(core::RestoreSiloTrashResponse{"e1", "alpha", {"x"}}),
       R"({"id":"e1","name":"alpha","skipped_agents":["x"]})"},
      {json::write(core::SiloTrashErrorResponse{"not_found", "gone"}),
       R"({"error":"not_found","message":"gone"})"},
      {json::write(core::RenameSiloResponse{"a", "b", {}}),
       R"({"old_name":"a","name":"b","repointed_agents":[]})"},
      {json::write(core::ConnectOutsideSessionResponse{
           {"bob", true}, "/k/agent-keys/outside/bob", "TALUVO_AGENT_NAME", std::nullopt}),
       R"({"session":{"name":"bob","connected":true},"key_path":"/k/agent-keys/outside/bob",)"
       R"("env_var":"TALUVO_AGENT_NAME","client_updated":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
}

}  // namespace
