/*
 * Gives each silo operation below a fixed answer, so that a call a test did not expect comes back
 * as an ordinary failure. The shape of the answer follows the return type: a Result carries the
 * string "unsupported", the session, chat and trash calls carry their own error types, and the
 * calls with no error channel answer with nullopt or an empty vector. The class holds no state and
 * its methods do not call one another, so they can be called in any order and overriding one
 * changes no other.
 */
#pragma once

// A SiloLifecycleOps whose every operation refuses; tests override the few they drive.

#include "taluvo/core/creation/silo_lifecycle_ops.hpp"

namespace taluvo::management_server::testing {

using namespace taluvo::core;
using namespace taluvo::core::silo_controller;

// The bodies ignore their arguments, so the answer is the same for any silo. An override that
// suspends has more to mind: a `const SiloId&` or string_view parameter is kept in the coroutine
// as a reference or view, so the caller's object must outlive the await, while parameters taken by
// value live in the coroutine itself.
class RefusingOps : public SiloLifecycleOps {
 public:
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> get_tenant_gateway_setting()
      override {
    // The co_return is what makes this body a coroutine; there is nothing to await, so the refusal
    // is ready as soon as the body runs.
    co_return std::unexpected(std::string("unsupported"));
  }
  // nullopt, true and false are refused alike, and nothing is stored for a later get to return.
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_tenant_gateway_setting(
      std::optional<bool>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> get_silo_gateway_setting(
      const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> set_silo_gateway_setting(
      const SiloId&, std::optional<bool>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<gateway_setting::GatewaySettingView>> delete_silo_gateway_setting(
      const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // Fails before any receiver exists, so a caller has no stream to wait on.
  base::Awaitable<Result<base::BroadcastReceiver<ChatEvent>>> watch_chat(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<std::optional<ChatEvent>> current_turn(const SiloId&) override {
    // There is no error to return here, so the refusal looks just like a silo with no current
    // turn. A test that must tell the two apart has to override this.
    co_return std::nullopt;
  }
  base::Awaitable<std::vector<ChatEvent>> current_turns(const SiloId&) override {
    // Empty for the same reason as current_turn: the return type can only say that there are no
    // turns.
    co_return std::vector<ChatEvent>{};
  }
  // Does not combine watch_chat and current_turn, so a test that overrides those two still gets a
  // refusal here until it overrides this as well.
  base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<std::expected<std::vector<SessionSummary>, SessionHistoryError>> list_sessions(
      const SiloId&) override {
    // An error and not an empty list, which the caller would take as a successful answer with no
    // sessions.
    co_return std::unexpected(SessionHistoryError::failed("unsupported"));
  }
  base::Awaitable<std::expected<SessionTranscript, SessionHistoryError>> session_transcript(
      const SiloId&, std::string_view, std::size_t) override {
    co_return std::unexpected(SessionHistoryError::failed("unsupported"));
  }
  base::Awaitable<std::expected<std::optional<std::string>, SessionHistoryError>> thread_session(
      const SiloId&, std::string_view) override {
    // Three outcomes are possible here: an error, a success holding nullopt and a success holding
    // a string. The explicit unexpected picks the first; a bare nullopt would pick the second.
    co_return std::unexpected(SessionHistoryError::failed("unsupported"));
  }
  base::Awaitable<std::expected<ChatTurnStream, ChatError>> start_chat(const SiloId&,
                                                                       ChatRequest) override {
    // Chat callers get a ChatError with a kind, so code that branches on the kind takes its
    // Infrastructure path.
    co_return std::unexpected(ChatError::make(ChatErrorKind::Infrastructure, "unsupported"));
  }
  // An override should mind that testing the expected itself asks whether the call succeeded, not
  // what the bool says: an expected holding false still tests true.
  base::Awaitable<std::expected<bool, ChatError>> cancel_chat(const SiloId&,
                                                              std::string_view) override {
    co_return std::unexpected(ChatError::make(ChatErrorKind::Infrastructure, "unsupported"));
  }
  base::Awaitable<Result<agent_settings::SettingsView>> agent_settings(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<sandbox_settings::SandboxView>> sandbox_settings(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // The update is dropped, so a following sandbox_settings call refuses just as it did before.
  base::Awaitable<Result<sandbox_settings::SandboxView>> save_sandbox_settings(
      const SiloId&, sandbox_settings::SandboxUpdate) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<agent_settings::SettingsView>> save_agent_settings(
      const SiloId&, agent_settings::SettingsUpdate) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> get_silo_llm_endpoint(
      const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> save_silo_llm_endpoint(
      const SiloId&, llm_endpoint::FolderLlmEndpointUpsertRequest) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<llm_endpoint::FolderLlmEndpointView>> delete_silo_llm_endpoint(
      const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // The silo and profile variants of the server list are separate methods with separate refusals;
  // overriding one set leaves the other refusing.
  base::Awaitable<Result<mcp_servers::McpServerListView>> list_silo_mcp_servers(
      const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_silo_mcp_server(
      const SiloId&, mcp_servers::McpServerUpsertRequest) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> remove_silo_mcp_server(
      const SiloId&, std::string_view) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> list_profile_mcp_servers(
      std::string_view) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> upsert_profile_mcp_server(
      std::string_view, mcp_servers::McpServerUpsertRequest) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<mcp_servers::McpServerListView>> remove_profile_mcp_server(
      std::string_view, std::string_view) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // The three string_view options have the same type, so the compiler will not notice if an
  // override names them in the wrong order.
  base::Awaitable<Result<void>> set_silo_config(const SiloId&, std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<bool>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<GooseRepairOutcome>> repair_goose_runtime() override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // The ways to create a silo do not forward to each other here. A test must override the very one
  // its code calls: with only create_silo overridden, create_silo_with_grants and
  // create_silo_intent still refuse.
  base::Awaitable<Result<void>> create_silo(const SiloId&, std::optional<std::string_view>,
                                            std::optional<std::string_view>,
                                            std::optional<SiloRoutingMode>, std::optional<bool>,
                                            std::optional<GoogleWorkspaceOptIn>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<void>> create_silo_with_grants(
      const SiloId&, std::optional<std::string_view>, std::optional<std::string_view>,
      std::optional<SiloRoutingMode>, std::optional<bool>, std::optional<GoogleWorkspaceOptIn>,
      std::vector<std::string>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<silo_creation::CreationReceipt>> create_silo_intent(
      silo_creation::CreationIntent) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<silo_creation::CreationReceipt>> inspect_creation(
      const SiloId&, silo_creation::CreationId) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<SiloPromptOutcome>> prompt_silo(const SiloId&,
                                                         SiloPromptRequest) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  // Result<void> has no value to look at, so the refusal shows only if the caller checks the
  // result.
  base::Awaitable<Result<void>> start_silo(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<void>> stop_silo(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<void>> delete_silo(const SiloId&) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId&, std::vector<base::json::Value>) override {
    co_return std::unexpected(std::string("unsupported"));
  }
  base::Awaitable<std::optional<std::string>> resolve_gateway_token(const SiloId&) override {
    // As with current_turn, the caller sees a missing token and not a failure.
    co_return std::nullopt;
  }
  base::Awaitable<std::expected<SiloRestoreOutcome, silo_trash::SiloTrashError>>
  restore_silo_from_trash(std::string_view, std::optional<std::string_view>) override {
    // Restore and purge return the same error, so a test cannot tell from the error alone which of
    // them was reached.
    co_return std::unexpected(silo_trash::SiloTrashError::io("fake", "unsupported"));
  }
  // Neither path is touched, so files a test put there stay. The answer is an error because a
  // count of 0 would read as a purge that succeeded.
  base::Awaitable<std::expected<std::uint64_t, silo_trash::SiloTrashError>> purge_silo_trash(
      std::filesystem::path, std::filesystem::path) override {
    co_return std::unexpected(silo_trash::SiloTrashError::io("fake", "unsupported"));
  }
};

}  // namespace taluvo::management_server::testing
