/*
 * Fixes the JSON form of the status and preflight records and of the enums they use, comparing
 * whole strings so that key order, nulls and absent keys all count. Most cases fill a record in
 * memory and write it; some read text and write it again, which checks reader and writer against
 * each other. The enum cases add the input spellings that are accepted and the exact error texts
 * for those that are not. The tests share no state.
 */
#include <gtest/gtest.h>

#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/settings/sandbox_types.hpp"

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

TEST(StatusRecords, SiloRowsAndStates) {
  // Empty members do not all look alike in JSON: instance_id through engine become null, whereas
  // an empty developer_shell loses its key, and so does can_chat when it is false.
  core::SandboxInfo bare{"alpha", core::SandboxRunning{},    {}, {}, {}, {}, {},
                         {},      {true, true, false, false}};
  // Here developer_shell is set to false and is still written, so being empty, not being false, is
  // what drops that key.
  core::SandboxInfo full{"system",
                         core::SandboxPaused{"idle"},
                         "host:42:1700",
                         "paused",
                         12,
                         "http://127.0.0.1:9/",
                         "host",
                         false,
                         {true, false, true, true}};
  struct Case {
    std::string written;
    const char* json;
  };
  // A state without data is a bare string such as "Running". One with data is an object keyed by
  // the state's name, holding either named fields, as for Paused, or the value directly, as for
  // Error.
  const Case cases[] = {
      {json::write(bare),
       R"({"name":"alpha","status":"Running","instance_id":null,"health":null,"uptime_secs":null,)"
       R"("dashboard_url":null,"engine":null,"capabilities":{"has_runtime":true,"can_delete":true,)"
       R"("can_open_dashboard":false}})"},
      {json::write(full),
       R"({"name":"system","status":{"Paused":{"reason":"idle"}},"instance_id":"host:42:1700",)"
       R"("health":"paused","uptime_secs":12,"dashboard_url":"http://127.0.0.1:9/","engine":"host",)"
       R"("developer_shell":false,"capabilities":{"has_runtime":true,"can_delete":false,)"
       R"("can_open_dashboard":true,"can_chat":true}})"},
      {json::write(core::SandboxStatus{core::SandboxError{"boom"}}), R"({"Error":"boom"})"},
      {json::write(core::SandboxStatus{core::SandboxNotCreated{}}), R"("NotCreated")"},
      {json::write(core::SandboxStatus{core::SandboxDaemonUnavailable{}}),
       R"("DaemonUnavailable")"},
      {json::write(core::DaemonStatus::Unavailable), R"("Unavailable")"},
      {json::write(core::OllamaStatus{true, std::nullopt}), R"({"connected":true,"version":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
  // One text for each of the three shapes a state can take: bare string, object with fields and
  // object with a plain value.
  for (const char* text :
       {R"("Running")", R"({"Paused":{"reason":"idle"}})", R"({"Error":"boom"})"}) {
    auto back = json::read<core::SandboxStatus>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(json::write(*back), text);
  }
}

TEST(StatusRecords, StatusResponseKeyOrderAndOmissions) {
  // Members not assigned here show their defaults in the first text: runtime_status is
  // unavailable, ollama is not connected and update_available is null.
  core::StatusResponse s;
  s.engine_status = core::DaemonStatus::Running;
  s.engine_available = true;
  s.host_engine_available = true;
  s.workspace_dir = "/w";
  s.app_version = "1.2.3";
  EXPECT_EQ(json::write(s),
            R"({"sandboxes":[],"engine_status":"Running","engine_available":true,)"
            R"("host_engine_available":true,"runtime_status":"unavailable",)"
            R"("ollama":{"connected":false,"version":null},"update_available":null,)"
            R"("workspace_dir":"/w","app_version":"1.2.3"})");
  // Once set, the optional keys appear at fixed places and not in order of assignment:
  // runtime_status_detail follows runtime_status, and app_version stays last. Before that they
  // were absent, while the empty notes inside the update is written as null.
  s.runtime_status = "failed";
  s.runtime_status_detail = "checksum mismatch";
  s.update_available = core::UpdateInfo{"2.0", std::nullopt, "2026-12-01"};
  s.installation_id = "0f8b";
  s.approval_gate_mode = "enforce";
  EXPECT_EQ(
      json::write(s),
      R"({"sandboxes":[],"engine_status":"Running","engine_available":true,)"
      R"("host_engine_available":true,"runtime_status":"failed",)"
      R"("runtime_status_detail":"checksum mismatch","ollama":{"connected":false,"version":null},)"
      R"("update_available":{"version":"2.0","notes":null,"date":"2026-12-01"},)"
      R"("workspace_dir":"/w","installation_id":"0f8b","approval_gate_mode":"enforce",)"
      R"("app_version":"1.2.3"})");
}

TEST(StatusRecords, PreflightForms) {
  core::PreflightResponse empty;
  core::PreflightResponse full{
      true,
      {core::SiloRoutingMode::TaluvoCloud, core::SiloRoutingMode::Ollama},
      core::SiloRoutingMode::Ollama,
      {core::ActionablePath::ProvideProviderKey, core::ActionablePath::InstallOmlxModel}};
  struct Case {
    std::string written;
    const char* json;
  };
  // PreflightStatusResponse puts the preflight keys at its own top level, while CreateError nests
  // them under preflight. Emptiness differs too: an empty omlx_url drops its key, an empty
  // preflight is written as null.
  const Case cases[] = {
      {json::write(empty),
       R"({"ready":false,"available_routes":[],"preferred_route":null,"actionable_paths":[]})"},
      {json::write(full),
       R"({"ready":true,"available_routes":["TaluvoCloud","Ollama"],"preferred_route":"Ollama",)"
       R"("actionable_paths":["ProvideProviderKey","InstallOmlxModel"]})"},
      {json::write(core::PreflightStatusResponse{empty, false, std::nullopt}),
       R"({"ready":false,"available_routes":[],"preferred_route":null,"actionable_paths":[],)"
       R"("omlx_available":false})"},
      {json::write(core::PreflightStatusResponse{full, true, "http://127.0.0.1:8000"}),
       R"({"ready":true,"available_routes":["TaluvoCloud","Ollama"],"preferred_route":"Ollama",)"
       R"("actionable_paths":["ProvideProviderKey","InstallOmlxModel"],"omlx_available":true,)"
       R"("omlx_url":"http://127.0.0.1:8000"})"},
      {json::write(core::CreateError{"no route", std::nullopt}),
       R"({"error":"no route","preflight":null})"},
      {json::write(core::CreateError{"no route", empty}),
       R"({"error":"no route","preflight":{"ready":false,"available_routes":[],)"
       R"("preferred_route":null,"actionable_paths":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
  // Row 3 is the status response with omlx_url present, so reading it must gather the preflight
  // keys from the top level. The index ties this check to the table's order.
  auto back = json::read<core::PreflightStatusResponse>(cases[3].json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(json::write(*back), cases[3].json);
}

TEST(RuntimeTypesJson, Spellings) {
  EXPECT_EQ(json::write(core::SiloRoutingMode::TaluvoCloud), R"("TaluvoCloud")");
  EXPECT_EQ(json::read<core::SiloRoutingMode>(R"("TaluvoCloud")").value(),
            core::SiloRoutingMode::TaluvoCloud);
  // A variant without data is also accepted as an object with the variant's name as key and null
  // as value.
  EXPECT_EQ(json::read<core::SiloRoutingMode>(R"({"Ollama":null})").value(),
            core::SiloRoutingMode::Ollama);
  // Spelling is case-sensitive. The error points at the end of the string, column 13: eleven
  // letters and two quotes.
  EXPECT_EQ(json::read<core::SiloRoutingMode>(R"("taluvocloud")").error().to_string(),
            "unknown variant `taluvocloud`, expected one of `TaluvoCloud`, `DirectAnthropic`, "
            "`DirectOpenAI`, `DirectGoogle`, `DirectOpenRouter`, `Ollama`, `Omlx`, `Unknown` at "
            "line 1 column 13");
  // Hyphenated spellings, like the direct-openai that the capability report carries as text, are
  // not accepted for the enum in JSON.
  EXPECT_FALSE(json::read<core::SiloRoutingMode>(R"("direct-anthropic")"));
  // Docker is accepted on input but becomes HostProcess, so this value does not come back out as
  // it went in.
  EXPECT_EQ(json::write(json::read<core::EngineType>(R"("Docker")").value()), R"("HostProcess")");
  EXPECT_TRUE(json::read<core::EngineType>(R"({"HostProcess":null})"));
  // The message member leaves out the line and column that to_string adds. With two variants the
  // text joins them with "or" where a longer list says "one of".
  EXPECT_EQ(json::read<core::EngineType>(R"("Podman")").error().message,
            "unknown variant `Podman`, expected `Docker` or `HostProcess`");
  EXPECT_EQ(json::read<core::SupervisorProbe>(R"("AcpIdentity")").value(),
            core::SupervisorProbe::AcpIdentity);
  EXPECT_EQ(json::read<core::SupervisorProbe>(R"("acp")").error().message,
            "unknown variant `acp`, expected `HealthJson` or `AcpIdentity`");
  EXPECT_EQ(json::write(core::SandboxPosture::Off), R"("Off")");
  EXPECT_EQ(json::write(std::optional<core::SiloRoutingMode>{}), "null");
}

}  // namespace
