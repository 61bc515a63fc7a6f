/*
 * Implements the slots shared by both lifecycle objects once, in an abstract base, and leaves two
 * protected hooks for the derived classes to fill. A slot that may need the orchestrator works on
 * a context returned by value from `call_context`, and the others read the one behind
 * `stored_context`. In `SiloLifecycleOpsImpl` both hooks lead to the same fixed context. In
 * `ManagementSiloLifecycleOpsImpl` they differ: the stored context has no orchestrator, and the
 * current handle comes from a mutex-guarded slot shared with the application. That object is given
 * its key store by consuming it through `with_provider_keys`, so this step comes before the object
 * is handed out.
 */
#pragma once

// The two implementations of the silo lifecycle interface. `SiloLifecycleOpsImpl` runs on one
// complete context and never touches provider keys (the host MCP server and prompt turns
// build it); `ManagementSiloLifecycleOpsImpl` backs the management API: it takes the
// orchestrator handle the application holds at each call and, once given a key store, moves,
// parks and clears provider keys.

#include <memory>
#include <mutex>
#include <optional>

#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

// The application's current orchestrator handle, filled when it starts and emptied when it
// stops.
struct OrchestratorSlot {
  // Guards `handle`. Hold it only to copy or replace the handle: a coroutine that suspends with it
  // locked may resume on another thread, and a std::mutex must be unlocked by the thread that
  // locked it.
  std::mutex mutex;
  // Has the same optional type as `LifecycleContext::orchestrator`, so an empty slot carries over
  // directly as a context without an orchestrator.
  std::optional<orchestrator::OrchestratorHandle> handle;
};

namespace detail {

// Runs every slot's body; the two objects differ in which context a slot gets and in rename,
// capabilities and provider keys.
class LifecycleOpsBase : public core::silo_controller::SiloLifecycleOps {
 public:
  // The interface's result template, separate from the `LifecycleResult` that the free functions
  // of this namespace return.
  template <class T>
  using Result = core::silo_controller::Result<T>;
  using Ops = core::silo_controller::SiloLifecycleOps;

  base::Awaitable<Result<core::gateway_setting::GatewaySettingView>> get_tenant_gateway_setting()
      override;
  // `enabled` has three states: on, off and absent. Test `has_value()` first, because an optional
  // holding false still converts to true.
  base::Awaitable<Result<core::gateway_setting::GatewaySettingView>> set_tenant_gateway_setting(
      std::optional<bool> enabled) override;
  // `silo` is a reference, and a coroutine does not copy what a reference parameter refers to. The
  // caller has to keep the id alive until the awaitable completes; the same holds for the
  // string_view parameters below.
  base::Awaitable<Result<core::gateway_setting::GatewaySettingView>> get_silo_gateway_setting(
      const core::SiloId& silo) override;
  base::Awaitable<Result<core::gateway_setting::GatewaySettingView>> set_silo_gateway_setting(
      const core::SiloId& silo, std::optional<bool> enabled) override;
  base::Awaitable<Result<core::gateway_setting::GatewaySettingView>> delete_silo_gateway_setting(
      const core::SiloId& silo) override;

  base::Awaitable<Result<base::BroadcastReceiver<core::ChatEvent>>> watch_chat(
      const core::SiloId& silo) override;
  // With no error channel, an empty answer is the sole way to signal that there is nothing to
  // return.
  base::Awaitable<std::optional<core::ChatEvent>> current_turn(const core::SiloId& silo) override;
  base::Awaitable<std::vector<core::ChatEvent>> current_turns(const core::SiloId& silo) override;
  // Subscribing and reading the current turn in two calls leaves a gap in which the turn can move
  // on; this slot answers with both in one `ChatWatch`.
  base::Awaitable<Result<core::silo_controller::ChatWatch>> watch_chat_with_current(
      const core::SiloId& silo) override;

  base::Awaitable<std::expected<std::vector<core::SessionSummary>, core::SessionHistoryError>>
  list_sessions(const core::SiloId& silo) override;
  base::Awaitable<std::expected<core::SessionTranscript, core::SessionHistoryError>>
  session_transcript(const core::SiloId& silo, std::string_view session_id,
                     std::size_t limit) override;
  // Has three outcomes: an error, success without a session, and success with an id. A successful
  // result may still hold an empty optional, so check both levels before reading the id.
  base::Awaitable<std::expected<std::optional<std::string>, core::SessionHistoryError>>
  thread_session(const core::SiloId& silo, std::string_view thread_id) override;

  base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>> start_chat(
      const core::SiloId& silo, core::ChatRequest request) override;
  // Testing the returned expected only tells whether the call failed: one that holds false still
  // converts to true, so read the contained bool as well.
  base::Awaitable<std::expected<bool, core::ChatError>> cancel_chat(
      const core::SiloId& silo, std::string_view turn_id) override;

  base::Awaitable<Result<core::agent_settings::SettingsView>> agent_settings(
      const core::SiloId& silo) override;
  base::Awaitable<Result<core::sandbox_settings::SandboxView>> sandbox_settings(
      const core::SiloId& silo) override;
  base::Awaitable<Result<core::sandbox_settings::SandboxView>> save_sandbox_settings(
      const core::SiloId& silo, core::sandbox_settings::SandboxUpdate update) override;
  base::Awaitable<Result<core::agent_settings::SettingsView>> save_agent_settings(
      const core::SiloId& silo, core::agent_settings::SettingsUpdate update) override;

  base::Awaitable<Result<core::llm_endpoint::FolderLlmEndpointView>> get_silo_llm_endpoint(
      const core::SiloId& silo) override;
  // `llm_endpoints::save_silo` also wants a `GatewayReloadSlot`, which this signature does not
  // carry, so the body has to supply it.
  base::Awaitable<Result<core::llm_endpoint::FolderLlmEndpointView>> save_silo_llm_endpoint(
      const core::SiloId& silo,
      core::llm_endpoint::FolderLlmEndpointUpsertRequest request) override;
  base::Awaitable<Result<core::llm_endpoint::FolderLlmEndpointView>> delete_silo_llm_endpoint(
      const core::SiloId& silo) override;

  base::Awaitable<Result<core::mcp_servers::McpServerListView>> list_silo_mcp_servers(
      const core::SiloId& silo) override;
  base::Awaitable<Result<core::mcp_servers::McpServerListView>> upsert_silo_mcp_server(
      const core::SiloId& silo, core::mcp_servers::McpServerUpsertRequest request) override;
  base::Awaitable<Result<core::mcp_servers::McpServerListView>> remove_silo_mcp_server(
      const core::SiloId& silo, std::string_view server_name) override;
  base::Awaitable<Result<core::mcp_servers::McpServerListView>> list_profile_mcp_servers(
      std::string_view profile) override;
  base::Awaitable<Result<core::mcp_servers::McpServerListView>> upsert_profile_mcp_server(
      std::string_view profile, core::mcp_servers::McpServerUpsertRequest request) override;
  base::Awaitable<Result<core::mcp_servers::McpServerListView>> remove_profile_mcp_server(
      std::string_view profile, std::string_view server_name) override;

  // Absent differs from empty or false in each optional here: a `profile` of "" is a given value,
  // while nullopt means none was passed.
  base::Awaitable<Result<void>> set_silo_config(const core::SiloId& silo,
                                                std::optional<std::string_view> profile,
                                                std::optional<std::string_view> routing_mode,
                                                std::optional<std::string_view> inference_model,
                                                std::optional<bool> developer_shell) override;
  base::Awaitable<Result<core::silo_controller::GooseRepairOutcome>> repair_goose_runtime()
      override;

  base::Awaitable<Result<void>> create_silo(
      const core::SiloId& silo, std::optional<std::string_view> engine,
      std::optional<std::string_view> runtime, std::optional<core::SiloRoutingMode> routing_mode,
      std::optional<bool> host_tools,
      std::optional<core::GoogleWorkspaceOptIn> google_workspace) override;
  // Takes the parameters of `create_silo` plus the grants, which are passed by value and so do not
  // depend on the caller's list.
  base::Awaitable<Result<void>> create_silo_with_grants(
      const core::SiloId& silo, std::optional<std::string_view> engine,
      std::optional<std::string_view> runtime, std::optional<core::SiloRoutingMode> routing_mode,
      std::optional<bool> host_tools, std::optional<core::GoogleWorkspaceOptIn> google_workspace,
      std::vector<std::string> grants) override;
  base::Awaitable<Result<core::silo_creation::CreationReceipt>> create_silo_intent(
      core::silo_creation::CreationIntent intent) override;
  // Takes the creation id beside the name, so the question concerns one particular creation and
  // not just whichever silo bears that name.
  base::Awaitable<Result<core::silo_creation::CreationReceipt>> inspect_creation(
      const core::SiloId& silo, core::silo_creation::CreationId creation_id) override;

  base::Awaitable<Result<core::SiloPromptOutcome>> prompt_silo(
      const core::SiloId& silo, core::SiloPromptRequest request) override;
  // This member hides the namespace's free `start_silo` inside the class, as `stop_silo` does its
  // namesake. A body that means the free function must qualify the call, since unqualified lookup
  // stops at the member.
  base::Awaitable<Result<void>> start_silo(const core::SiloId& silo) override;
  base::Awaitable<Result<void>> stop_silo(const core::SiloId& silo) override;
  base::Awaitable<Result<void>> delete_silo(const core::SiloId& silo) override;
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const core::SiloId& silo, std::vector<base::json::Value> agents) override;
  // Returns an optional without an error, so a caller cannot tell a failed lookup from a missing
  // token.
  base::Awaitable<std::optional<std::string>> resolve_gateway_token(
      const core::SiloId& silo) override;
  base::Awaitable<
      std::expected<core::silo_controller::SiloRestoreOutcome, core::silo_trash::SiloTrashError>>
  restore_silo_from_trash(std::string_view entry_id,
                          std::optional<std::string_view> new_name) override;
  // Both roots come from the caller by value, although a context has a workspace directory of its
  // own.
  base::Awaitable<std::expected<std::uint64_t, core::silo_trash::SiloTrashError>> purge_silo_trash(
      std::filesystem::path workspace_root, std::filesystem::path metadata_root) override;

 protected:
  // The context of slots that may need the orchestrator.
  virtual LifecycleContext call_context() const = 0;
  // The context of the other slots.
  virtual const LifecycleContext& stored_context() const = 0;
};

}  // namespace detail

// The orchestrator is whatever `ctx` held at construction: an object built before a handle exists
// does not pick one up later.
class SiloLifecycleOpsImpl final : public detail::LifecycleOpsBase {
 public:
  // Its provider key store stays absent whatever `ctx` carries.
  explicit SiloLifecycleOpsImpl(LifecycleContext ctx);

  base::Awaitable<Result<core::SiloCapabilityReport>> get_silo_capabilities(
      const core::SiloId& silo) override;

 protected:
  // Returns a copy that a coroutine can keep across suspensions; its shared_ptr members still
  // point to the same registries and stores.
  LifecycleContext call_context() const override { return ctx_; }
  const LifecycleContext& stored_context() const override { return ctx_; }

 private:
  LifecycleContext ctx_;
};

// Use this one where the orchestrator may come and go during the object's lifetime, because the
// handle is looked up per call and not captured at construction.
class ManagementSiloLifecycleOpsImpl final : public detail::LifecycleOpsBase {
 public:
  // The context's orchestrator and provider key store are dropped: the slot and
  // with_provider_keys supply them.
  ManagementSiloLifecycleOpsImpl(LifecycleContext ctx, std::shared_ptr<OrchestratorSlot> slot);
  // Callable only on an rvalue, as in constructing the object and chaining this call; a named
  // object needs std::move and should then be replaced by the returned one.
  ManagementSiloLifecycleOpsImpl with_provider_keys(
      std::shared_ptr<core::ProviderKeyStore> store) &&;

  // The result is a snapshot: a handle that enters or leaves the slot afterwards does not change a
  // context already returned. Take it once per operation so that all its steps see the same
  // orchestrator.
  LifecycleContext lifecycle_context() const;

  base::Awaitable<
      std::expected<core::silo_rename::SiloRenameOutcome, core::silo_rename::SiloRenameError>>
  rename_silo(std::string_view current_name, std::string_view new_name) override;

 protected:
  LifecycleContext call_context() const override { return lifecycle_context(); }
  // The orchestrator is absent in this context even while the application holds one, so a slot
  // that starts to need it must switch to `call_context`.
  const LifecycleContext& stored_context() const override { return ctx_; }

 private:
  LifecycleContext ctx_;
  // Shared ownership keeps the slot and its mutex alive for as long as this object exists, even if
  // the application releases its own pointer first.
  std::shared_ptr<OrchestratorSlot> slot_;
};

// The new-name check of creation, with the lifecycle's texts. Blocking.
LifecycleResult<void> validate_new_name(const fs::path& workspace, std::string_view name);

}  // namespace taluvo::silo_lifecycle
