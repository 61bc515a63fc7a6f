#pragma once

// The one interface through which the rest of the system drives silos. Two implementations
// (the management side and the prompt/MCP side) share it; callers hold it boxed and never
// know which one they have. Every operation is asynchronous and safe to call concurrently;
// arguments passed by view are used only for the duration of the call, records by value are
// owned by the operation. Errors are texts led by the code words callers map to statuses,
// except where a typed error is named.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/creation/silo_rename.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/capability_report.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/session_history.hpp"
#include "taluvo/core/records/types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"

namespace taluvo::core::silo_controller {

using core::GoogleWorkspaceOptIn;

struct GooseRepairOutcome {
  std::string hash;
  std::vector<std::string> goose_silos;
  std::optional<std::string> previous_hash;
  bool repaired = false;
};

// A restored silo's name and the harness agent records kept with its trash entry.
struct SiloRestoreOutcome {
  std::string name;
  std::vector<base::json::Value> agents;
};

// The current turns and a subscription taken together, so no event falls between them.
struct ChatWatch {
  std::vector<ChatEvent> current;
  base::BroadcastReceiver<ChatEvent> events;
};

// What an admitted chat turn hands its caller: the turn's events (a bounded queue filled by the
// turn runner), the slot the runner stores the turn's last event in (empty at first), and the
// turn's cancel token. A caller that stops reading cancels the token, so a dropped stream ends
// its turn.
struct ChatTurnStream {
  base::Receiver<ChatEvent> events;
  base::WatchReceiver<std::optional<ChatEvent>> final_event;
  base::CancellationToken cancel;
};

template <class T>
using Result = std::expected<T, std::string>;

class SiloLifecycleOps {
 public:
  virtual ~SiloLifecycleOps() = default;

  virtual base::Awaitable<Result<gateway_setting::GatewaySettingView>>
  get_tenant_gateway_setting() = 0;
  virtual base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_tenant_gateway_setting(
      std::optional<bool> enabled) = 0;
  virtual base::Awaitable<Result<gateway_setting::GatewaySettingView>> get_silo_gateway_setting(
      const SiloId& silo) = 0;
  virtual base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_silo_gateway_setting(
      const SiloId& silo, std::optional<bool> enabled) = 0;
  virtual base::Awaitable<Result<gateway_setting::GatewaySettingView>> delete_silo_gateway_setting(
      const SiloId& silo) = 0;

  // Default: refused with the unavailable variant.
  virtual base::Awaitable<
      std::expected<silo_rename::SiloRenameOutcome, silo_rename::SiloRenameError>>
  rename_silo(std::string_view current_name, std::string_view new_name);
  // Default: "get_silo_capabilities unavailable".
  virtual base::Awaitable<Result<SiloCapabilityReport>> get_silo_capabilities(const SiloId& silo);

  virtual base::Awaitable<Result<base::BroadcastReceiver<ChatEvent>>> watch_chat(
      const SiloId& silo) = 0;
  virtual base::Awaitable<std::optional<ChatEvent>> current_turn(const SiloId& silo) = 0;
  virtual base::Awaitable<std::vector<ChatEvent>> current_turns(const SiloId& silo) = 0;
  virtual base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId& silo) = 0;

  virtual base::Awaitable<std::expected<std::vector<SessionSummary>, SessionHistoryError>>
  list_sessions(const SiloId& silo) = 0;
  virtual base::Awaitable<std::expected<SessionTranscript, SessionHistoryError>> session_transcript(
      const SiloId& silo, std::string_view session_id, std::size_t limit) = 0;
  virtual base::Awaitable<std::expected<std::optional<std::string>, SessionHistoryError>>
  thread_session(const SiloId& silo, std::string_view thread_id) = 0;

  // Completes once the turn is admitted; the stream ends with the turn's terminal event.
  virtual base::Awaitable<std::expected<ChatTurnStream, ChatError>> start_chat(
      const SiloId& silo, ChatRequest request) = 0;
  virtual base::Awaitable<std::expected<bool, ChatError>> cancel_chat(const SiloId& silo,
                                                                      std::string_view turn_id) = 0;

  virtual base::Awaitable<Result<agent_settings::SettingsView>> agent_settings(
      const SiloId& silo) = 0;
  virtual base::Awaitable<Result<sandbox_settings::SandboxView>> sandbox_settings(
      const SiloId& silo) = 0;
  virtual base::Awaitable<Result<sandbox_settings::SandboxView>> save_sandbox_settings(
      const SiloId& silo, sandbox_settings::SandboxUpdate update) = 0;
  virtual base::Awaitable<Result<agent_settings::SettingsView>> save_agent_settings(
      const SiloId& silo, agent_settings::SettingsUpdate update) = 0;

  virtual base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> get_silo_llm_endpoint(
      const SiloId& silo) = 0;
  virtual base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> save_silo_llm_endpoint(
      const SiloId& silo, llm_endpoint::FolderLlmEndpointUpsertRequest request) = 0;
  virtual base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> delete_silo_llm_endpoint(
      const SiloId& silo) = 0;

  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> list_silo_mcp_servers(
      const SiloId& silo) = 0;
  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_silo_mcp_server(
      const SiloId& silo, mcp_servers::McpServerUpsertRequest request) = 0;
  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> remove_silo_mcp_server(
      const SiloId& silo, std::string_view server_name) = 0;
  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> list_profile_mcp_servers(
      std::string_view profile) = 0;
  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_profile_mcp_server(
      std::string_view profile, mcp_servers::McpServerUpsertRequest request) = 0;
  virtual base::Awaitable<Result<mcp_servers::McpServerListView>> remove_profile_mcp_server(
      std::string_view profile, std::string_view server_name) = 0;

  virtual base::Awaitable<Result<void>> set_silo_config(
      const SiloId& silo, std::optional<std::string_view> profile,
      std::optional<std::string_view> routing_mode, std::optional<std::string_view> inference_model,
      std::optional<bool> developer_shell) = 0;
  virtual base::Awaitable<Result<GooseRepairOutcome>> repair_goose_runtime() = 0;

  virtual base::Awaitable<Result<void>> create_silo(
      const SiloId& silo, std::optional<std::string_view> engine,
      std::optional<std::string_view> runtime, std::optional<SiloRoutingMode> routing_mode,
      std::optional<bool> host_tools, std::optional<GoogleWorkspaceOptIn> google_workspace) = 0;
  virtual base::Awaitable<Result<void>> create_silo_with_grants(
      const SiloId& silo, std::optional<std::string_view> engine,
      std::optional<std::string_view> runtime, std::optional<SiloRoutingMode> routing_mode,
      std::optional<bool> host_tools, std::optional<GoogleWorkspaceOptIn> google_workspace,
      std::vector<std::string> grants) = 0;
  virtual base::Awaitable<Result<silo_creation::CreationReceipt>> create_silo_intent(
      silo_creation::CreationIntent intent) = 0;
  virtual base::Awaitable<Result<silo_creation::CreationReceipt>> inspect_creation(
      const SiloId& silo, silo_creation::CreationId creation_id) = 0;

  virtual base::Awaitable<Result<SiloPromptOutcome>> prompt_silo(const SiloId& silo,
                                                                 SiloPromptRequest request) = 0;
  virtual base::Awaitable<Result<void>> start_silo(const SiloId& silo) = 0;
  virtual base::Awaitable<Result<void>> stop_silo(const SiloId& silo) = 0;
  virtual base::Awaitable<Result<void>> delete_silo(const SiloId& silo) = 0;
  // The new trash entry's id.
  virtual base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId& silo, std::vector<base::json::Value> agents) = 0;
  virtual base::Awaitable<std::optional<std::string>> resolve_gateway_token(const SiloId& silo) = 0;
  virtual base::Awaitable<std::expected<SiloRestoreOutcome, silo_trash::SiloTrashError>>
  restore_silo_from_trash(std::string_view entry_id, std::optional<std::string_view> new_name) = 0;
  // Empties the whole trash; the number of entries removed.
  virtual base::Awaitable<std::expected<std::uint64_t, silo_trash::SiloTrashError>>
  purge_silo_trash(std::filesystem::path workspace_root, std::filesystem::path metadata_root) = 0;
};

}  // namespace taluvo::core::silo_controller
