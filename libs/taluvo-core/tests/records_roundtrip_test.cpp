// Every record of the API contract reads back from the exact text it writes.

#include <gtest/gtest.h>

#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/capability_report.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/events.hpp"
#include "taluvo/core/records/control_plane_contract/outside_sessions.hpp"
#include "taluvo/core/records/control_plane_contract/silo_config.hpp"
#include "taluvo/core/records/control_plane_contract/silo_rename.hpp"
#include "taluvo/core/records/control_plane_contract/silo_trash.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/core/records/session_history.hpp"
#include "taluvo/core/records/types.hpp"

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

// T cannot be deduced from the text and must be named at the call. The text has to be in the
// writer's own form, with its key order and no blanks, or the comparison fails although the record
// was read correctly.
template <class T>
void round_trip(std::string_view text) {
  auto r = json::read<T>(text);
  // A fatal assertion leaves just this helper, so after one bad record the caller still goes on to
  // the next ones.
  ASSERT_TRUE(r) << text << ": " << r.error().to_string_with_path();
  // Comparing text needs no equality operator on the records, and it catches a member that the
  // reader drops as well as one that the writer adds.
  EXPECT_EQ(json::write(*r), text);
}

TEST(RecordsRoundTrip, AllRecords) {
  // An id is a bare JSON string, not an object with one member.
  round_trip<core::SiloId>(R"("alpha")");
  round_trip<core::HarnessAgentRecord>(
      R"({"parent":"p","name":"a","harness":"copilot","folder":"/f","created_at_ms":9})");
  round_trip<core::ChatRequest>(R"({"prompt":"p","thread_id":"th","turn_id":"t","mode":"resume"})");
  // The members of the terminal outcome sit beside version and turn_id in one flat object, with
  // type telling which kind of event it is.
  round_trip<core::ChatEvent>(
      R"({"version":1,"turn_id":"t","type":"terminal","outcome":"failed","continuation_available":true,"message":"m"})");
  round_trip<core::ChatError>(R"({"kind":"storage","message":"disk full"})");
  // message_count is left out on purpose: an absent optional must stay absent and not come back as
  // null.
  round_trip<core::SessionSummary>(R"({"id":"s","title":"t","updated_at":"u","named":true})");
  round_trip<core::ThreadSession>(R"({"session_id":"s"})");
  // The status is a one-key object whose key names the variant. The null members must be written
  // out here, unlike the omitted optional in the session summary above.
  round_trip<core::SandboxInfo>(
      R"({"name":"a","status":{"Error":"x"},"instance_id":null,"health":"failed","uptime_secs":null,"dashboard_url":null,"engine":"host","developer_shell":true,"capabilities":{"has_runtime":false,"can_delete":true,"can_open_dashboard":false}})");
  // Enum spellings differ from field to field, "Unavailable" next to "ready", so one common case
  // rule would break this record. Empty lists and null are kept as well.
  round_trip<core::StatusResponse>(
      R"({"sandboxes":[],"engine_status":"Unavailable","engine_available":false,"host_engine_available":true,"runtime_status":"ready","ollama":{"connected":true,"version":"0.5"},"update_available":null,"workspace_dir":"/w","installation_id":"i","app_version":"1"})");
  // The preflight report is nested, and its lists hold enum names that must keep their capitals.
  round_trip<core::CreateError>(
      R"({"error":"e","preflight":{"ready":true,"available_routes":["Omlx"],"preferred_route":"Omlx","actionable_paths":["StartOllama"]}})");
  round_trip<core::SiloRequest>(
      R"({"name":"a","engine":"host","cloud":false,"runtime":"goose","host_tools":true})");
  round_trip<core::SiloPromptRequest>(
      R"({"prompt":"p","thread_id":"t","caller":"c","inactivity_timeout_seconds":5})");
  round_trip<core::ConfigureProviderRequest>(
      R"({"name":"a","provider":"anthropic","api_key":"k"})");
  round_trip<core::SiloConfigRequest>(
      R"({"name":"a","profile":"p","routing_mode":"ollama","inference_model":"m","developer_shell":false})");
  // A null routing_mode stands beside a set inference_model, so the two are carried independently
  // of each other.
  round_trip<core::SiloCapabilityReport>(
      R"({"silo":"a","running":false,"profile":"p","sandbox_posture":"Off","host_tools":false,"developer_shell":true,"may_delegate":true,"routing_mode":null,"inference_model":"m","timestamp":"2026-01-01T00:00:00Z","tools_absent_reason":"silo is stopped"})");
  round_trip<core::SiloTrashEntry>(
      R"({"id":"e","original_name":"a","deleted_at_ms":1,"days_left":2})");
  // The empty list has to be written as [], not dropped.
  round_trip<core::RestoreSiloTrashResponse>(R"({"id":"e","name":"a","skipped_agents":[]})");
  round_trip<core::RenameSiloResponse>(R"({"old_name":"a","name":"b","repointed_agents":["x"]})");
  round_trip<core::ConnectOutsideSessionRequest>(
      R"({"name":"bob","client":"codex","create_if_missing":true})");
  round_trip<core::ConnectOutsideSessionResponse>(
      R"({"session":{"name":"bob","connected":false},"key_path":"/k","env_var":"TALUVO_AGENT_NAME","client_updated":"codex"})");
  // Read through the whole variant, so the type tag must select the right alternative. This event
  // has a title, which comes before version when present.
  round_trip<core::PageEventsServerMessage>(
      R"({"type":"terminal_state","event":{"title":"t","version":1,"terminal_id":"x","state":"unknown","pending_messages":3},"generation":1})");
  // The client variant must be writable too, and unsubscribing carries no generation.
  round_trip<core::PageEventsClientMessage>(
      R"({"type":"unsubscribe_terminal","terminal_id":"t1"})");
  // Zero and null must stay apart: exit_code 0 is a real value here, while the terminal nested in
  // the agent response below has null. The empty title is likewise kept as a string, unlike the
  // null name.
  round_trip<core::TerminalSummary>(
      R"({"id":"t","name":null,"program":"goose","argv":[],"cwd":"/","state":"unknown","cols":0,"rows":0,"title":"","parent":null,"exit_code":0})");
  // A width without a height is valid, and the writer must not invent the other one.
  round_trip<core::CreateShellRequest>(R"({"silo":"a","cols":80})");
  round_trip<core::TerminalEndingResponse>(
      R"({"terminal_id":"t","exit_code":2,"reason":"killed","output":""})");
  round_trip<core::TerminalErrorResponse>(
      R"({"error":"daemon_down","message":"m","start_command":"kc start","session":"s"})");
  // The value is free-form JSON, so nested objects and arrays have to come through unchanged.
  round_trip<core::LayoutDocResponse>(R"({"value":{"panes":[1,2]},"version":3})");
  round_trip<core::HarnessDetection>(
      R"({"harness":"goose","found":true,"path":"/bin/goose","version":"1.0"})");
  round_trip<core::CreateHarnessAgentRequest>(
      R"({"view":"chat","name":"n","harness":"codex","rows":10,"silo":"a","create_folder":true})");
  // Two nested records share one response. The agent and its terminal are written in full, with
  // the outcome and note after them.
  round_trip<core::HarnessAgentOpenResponse>(
      R"({"agent":{"name":"a","folder":"/f","terminal_id":"t","created_at_ms":1,"live":true},"terminal":{"id":"t","name":"a","program":"codex","argv":["codex"],"cwd":"/f","state":"live","cols":80,"rows":24,"title":"","parent":null,"exit_code":null},"outcome":"resumed","note":"n"})");
  // The null idle_ms must survive inside a list element, not just at the top level.
  round_trip<core::AgentMemoryResponse>(
      R"({"pressure":"critical","agents":[{"name":"a","silo":"s","memory_bytes":1,"idle_ms":null}]})");
}

}  // namespace
