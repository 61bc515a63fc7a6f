/*
 * Answers the controller's management calls for silos: settings, chats, creation, run state, trash
 * and restore. A slot copies what it needs out of its reference arguments, picks a context and
 * passes both on to the function or port that does the work; helper coroutines cover the cases
 * that need several awaited steps or an error turned into text. The two objects at the end fill in
 * missing context defaults when built. The management one also reads the current orchestrator
 * handle from a shared slot for each context it makes, and takes its provider keys after
 * construction, since the constructor drops those that came with the context.
 */
#include "taluvo/silo_lifecycle/management_ops.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/silo_lifecycle/agent_settings.hpp"
#include "taluvo/silo_lifecycle/create.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/gateway_settings.hpp"
#include "taluvo/silo_lifecycle/llm_endpoints.hpp"
#include "taluvo/silo_lifecycle/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"
#include "taluvo/silo_lifecycle/runtime_control.hpp"
#include "taluvo/silo_lifecycle/sandbox_settings.hpp"
#include "taluvo/silo_lifecycle/session_history.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"
#include "taluvo/silo_lifecycle/silo_config.hpp"
#include "taluvo/silo_lifecycle/silo_restore.hpp"
#include "taluvo/silo_lifecycle/silo_teardown.hpp"

namespace taluvo::silo_lifecycle {

namespace cs = core::silo_controller;
using detail::LifecycleOpsBase;

namespace {

// Fills in only what the caller left out, so a given address, secret store or settings object is
// kept. The endpoint and server code dereferences mcp_secrets without a check, which makes this
// step a precondition for using a context there.
LifecycleContext prepared(LifecycleContext ctx) {
  if (ctx.omlx_base_url.empty()) ctx.omlx_base_url = std::string(DEFAULT_OMLX_BASE_URL);
  if (!ctx.mcp_secrets)
    ctx.mcp_secrets =
        std::make_shared<core::mcp_secrets::KeychainMcpSecretStore>(ctx.data_dir.string());
  if (!ctx.settings) ctx.settings = std::make_shared<LifecycleSettings>();
  return ctx;
}

// The controller's results carry errors as plain text, so the kind held by a LifecycleError ends
// here. The compile-time branch is needed because a void result has no value to move out.
template <class T>
cs::Result<T> as_text(LifecycleResult<T> r) {
  if (!r) return std::unexpected(r.error().to_string());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Takes the operation by value, so it lives in this coroutine's frame until it has finished and
// its error has been turned into text.
template <class T>
base::Awaitable<cs::Result<T>> texted(base::Awaitable<LifecycleResult<T>> op) {
  co_return as_text(co_await std::move(op));
}

// The port's answer as the slot's type.
template <class To, class From>
base::Awaitable<To> converted(base::Awaitable<From> op) {
  // The change of type happens at this return, where the awaited From is turned into To.
  co_return co_await std::move(op);
}

// Wraps an answer that is already known in an awaitable. The value is moved into the coroutine's
// frame, so it outlives the slot call that produced it.
template <class T>
base::Awaitable<T> ready(T value) {
  co_return std::move(value);
}

// Deletion to the trash, then the cleanup of the silo's settings on success.
base::Awaitable<LifecycleResult<std::string>> delete_to_trash(
    LifecycleContext ctx, std::string typed, std::vector<base::json::Value> agents) {
  // The stored name is looked up before the delete, while the silo is still there to be matched.
  // The cleanup needs it because settings and secrets are filed under that name, which may differ
  // from the typed one.
  auto canon = [&ctx, typed] { return canonical_silo_name(ctx, typed); };
  auto stored = co_await base::blocking(std::move(canon));
  // The request gets its own copy of ctx, since the cleanup further down still needs the data
  // directory and the secret store.
  DeleteRequest request{typed, std::move(agents), ctx, ctx.provider_keys};
  auto op31 = run_silo_delete(std::move(request));
  auto entry = co_await std::move(op31);
  // After a failed delete the silo may still be in place and need its settings, so the cleanup is
  // skipped. Problems inside the cleanup are only logged, so the entry is returned whether or not
  // everything was cleared.
  if (entry) {
    auto op32 = cleanup_silo_on_delete(ctx.data_dir, stored, ctx.mcp_secrets, shared_reload_slot());
    co_await std::move(op32);
  }
  co_return entry;
}

// For callers with no use for the trash entry. The silo still goes to the trash, recorded with an
// empty agent list; only the entry is left out of the answer.
base::Awaitable<cs::Result<void>> delete_dropping_entry(LifecycleContext ctx, std::string silo) {
  auto op = delete_to_trash(std::move(ctx), std::move(silo), {});
  auto entry = co_await std::move(op);
  if (!entry) co_return std::unexpected(entry.error().to_string());
  co_return cs::Result<void>{};
}

base::Awaitable<cs::Result<core::agent_settings::SettingsView>> save_agent_settings_of(
    LifecycleContext ctx, std::string typed, core::agent_settings::SettingsUpdate update) {
  auto canon = [&ctx, typed] { return canonical_silo_name(ctx, typed); };
  // The job refers to ctx in this frame, so it must be finished before ctx is moved into the save
  // below. Saving under the canonical name makes differently typed forms of a name reach the same
  // settings.
  auto canonical = co_await base::blocking(std::move(canon));
  auto op = silo_lifecycle::agent_settings::save(std::move(ctx), std::move(canonical),
                                                 std::move(update), shared_reload_slot());
  co_return co_await std::move(op);
}

// Everything the journal lookup needs is moved or copied into the job, so the job depends on
// nothing in this frame while it runs.
base::Awaitable<cs::Result<core::silo_creation::CreationReceipt>> inspect_creation_of(
    LifecycleContext ctx, std::string name, core::silo_creation::CreationId creation_id) {
  auto job = [ctx = std::move(ctx), name = std::move(name), creation_id] {
    return core::silo_creation::journal::inspect_creation(ctx.workspace_dir, ctx.data_dir, name,
                                                          creation_id);
  };
  co_return co_await base::blocking(std::move(job));
}

// The port's typed error becomes text here, because the slot's result has room for nothing else; a
// good outcome is moved through unchanged.
base::Awaitable<cs::Result<core::SiloPromptOutcome>> prompt_of(LifecycleContext ctx,
                                                               core::SiloId silo,
                                                               core::SiloPromptRequest request) {
  auto op = prompt_port()->prompt(std::move(ctx), std::move(silo), std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(answer.error().to_string());
  co_return std::move(*answer);
}

base::Awaitable<std::expected<cs::SiloRestoreOutcome, core::silo_trash::SiloTrashError>>
restore_from_trash(LifecycleContext ctx, std::string entry, std::optional<std::string> target) {
  auto keys = ctx.provider_keys;
  // The agent records kept with the entry travel back with the silo; a finished restore
  // releases the entry, so they are read first.
  auto read = [ws = ctx.workspace_dir, data = ctx.data_dir, entry] {
    return core::silo_trash::ops::read_entry(ws, data, entry);
  };
  std::vector<base::json::Value> agents;
  // The id is checked before it is used to read the trash. If the check fails, the read is skipped
  // and the answer of restore_silo decides the result.
  if (core::silo_trash::validate_entry_id(entry)) {
    auto manifest = co_await base::blocking(std::move(read));
    // An unreadable manifest does not stop the restore; the outcome then carries an empty agent
    // list.
    if (manifest) agents = std::move(manifest->agents);
  }
  auto op = restore_silo(ctx, entry, std::move(target), std::move(keys));
  auto restored = co_await std::move(op);
  // The agent records are handed back only with a finished restore; on failure they are dropped
  // and just the error is returned.
  if (!restored) co_return std::unexpected(restored.error());
  cs::SiloRestoreOutcome out{*restored, std::move(agents)};
  co_return out;
}

}  // namespace

// A slot takes its silo and names by reference, and a caller may await the slot's awaitable
// after they are gone (returned from a lambda, say). So every slot reads its arguments before
// it returns and hands coroutines only copies: none of the slots below is itself a coroutine.

// ----- gateway settings -----------------------------------------------------------------------

base::Awaitable<cs::Result<core::gateway_setting::GatewaySettingView>>
LifecycleOpsBase::get_tenant_gateway_setting() {
  return gateway_settings::get_tenant(stored_context());
}
base::Awaitable<cs::Result<core::gateway_setting::GatewaySettingView>>
LifecycleOpsBase::set_tenant_gateway_setting(std::optional<bool> enabled) {
  // enabled has three states, on, off and absent. It is passed on as it is, so that absent is not
  // mistaken for off.
  return gateway_settings::set_tenant(stored_context(), enabled);
}
base::Awaitable<cs::Result<core::gateway_setting::GatewaySettingView>>
LifecycleOpsBase::get_silo_gateway_setting(const core::SiloId& silo) {
  return gateway_settings::get_silo(stored_context(), silo.as_str());
}
base::Awaitable<cs::Result<core::gateway_setting::GatewaySettingView>>
LifecycleOpsBase::set_silo_gateway_setting(const core::SiloId& silo, std::optional<bool> enabled) {
  return gateway_settings::set_silo(stored_context(), silo.as_str(), enabled);
}
base::Awaitable<cs::Result<core::gateway_setting::GatewaySettingView>>
LifecycleOpsBase::delete_silo_gateway_setting(const core::SiloId& silo) {
  return gateway_settings::delete_silo(stored_context(), silo.as_str());
}

// ----- turns and chats ------------------------------------------------------------------------

base::Awaitable<cs::Result<base::BroadcastReceiver<core::ChatEvent>>> LifecycleOpsBase::watch_chat(
    const core::SiloId& silo) {
  // Subscribes through the same port call as watch_chat_with_current but keeps only the event
  // stream. The subscription is made when the slot is called and not when its result is awaited,
  // so a caller that awaits late is already subscribed.
  auto watch = prompt_port()->subscribe_with_current(silo);
  if (!watch)
    return ready(
        cs::Result<base::BroadcastReceiver<core::ChatEvent>>(std::unexpected(watch.error())));
  return ready(cs::Result<base::BroadcastReceiver<core::ChatEvent>>(std::move(watch->events)));
}
base::Awaitable<std::optional<core::ChatEvent>> LifecycleOpsBase::current_turn(
    const core::SiloId& silo) {
  // The port is asked at once, so the answer is the turn as of this call, even if the awaitable is
  // awaited much later.
  return ready(prompt_port()->current_started(silo));
}
base::Awaitable<std::vector<core::ChatEvent>> LifecycleOpsBase::current_turns(
    const core::SiloId& silo) {
  return ready(prompt_port()->current_turns(silo));
}
base::Awaitable<cs::Result<cs::ChatWatch>> LifecycleOpsBase::watch_chat_with_current(
    const core::SiloId& silo) {
  // One port call gives both the stream and the current turn. Asking for them separately would
  // leave a gap in which a turn could start or end.
  return ready(prompt_port()->subscribe_with_current(silo));
}

base::Awaitable<std::expected<std::vector<core::SessionSummary>, core::SessionHistoryError>>
LifecycleOpsBase::list_sessions(const core::SiloId& silo) {
  return session_history::list_sessions(call_context(), silo.as_str());
}
base::Awaitable<std::expected<core::SessionTranscript, core::SessionHistoryError>>
LifecycleOpsBase::session_transcript(const core::SiloId& silo, std::string_view session_id,
                                     std::size_t limit) {
  return session_history::session_transcript(call_context(), silo.as_str(), std::string(session_id),
                                             limit);
}
base::Awaitable<std::expected<std::optional<std::string>, core::SessionHistoryError>>
LifecycleOpsBase::thread_session(const core::SiloId& silo, std::string_view thread_id) {
  using R = std::expected<std::optional<std::string>, core::SessionHistoryError>;
  // The port's result is of another type than the slot's, so converted adapts it once the port has
  // answered.
  return converted<R>(
      prompt_port()->browser_thread_session(call_context().data_dir, silo, std::string(thread_id)));
}

base::Awaitable<std::expected<cs::ChatTurnStream, core::ChatError>> LifecycleOpsBase::start_chat(
    const core::SiloId& silo, core::ChatRequest request) {
  return prompt_port()->start_browser_chat(call_context(), silo, std::move(request));
}
base::Awaitable<std::expected<bool, core::ChatError>> LifecycleOpsBase::cancel_chat(
    const core::SiloId& silo, std::string_view turn_id) {
  using R = std::expected<bool, core::ChatError>;
  return converted<R>(prompt_port()->cancel_browser_chat(silo, std::string(turn_id)));
}

// ----- settings -------------------------------------------------------------------------------

base::Awaitable<cs::Result<core::agent_settings::SettingsView>> LifecycleOpsBase::agent_settings(
    const core::SiloId& silo) {
  return silo_lifecycle::agent_settings::read(call_context(), silo.as_str());
}
base::Awaitable<cs::Result<core::sandbox_settings::SandboxView>> LifecycleOpsBase::sandbox_settings(
    const core::SiloId& silo) {
  return silo_lifecycle::sandbox_settings::read(call_context(), silo.as_str());
}
base::Awaitable<cs::Result<core::sandbox_settings::SandboxView>>
LifecycleOpsBase::save_sandbox_settings(const core::SiloId& silo,
                                        core::sandbox_settings::SandboxUpdate update) {
  return silo_lifecycle::sandbox_settings::save(call_context(), silo.as_str(), std::move(update));
}
base::Awaitable<cs::Result<core::agent_settings::SettingsView>>
LifecycleOpsBase::save_agent_settings(const core::SiloId& silo,
                                      core::agent_settings::SettingsUpdate update) {
  // Goes through a helper coroutine because the canonical name has to be awaited first, and a slot
  // must not be a coroutine itself.
  return save_agent_settings_of(call_context(), silo.as_str(), std::move(update));
}

base::Awaitable<cs::Result<core::llm_endpoint::FolderLlmEndpointView>>
LifecycleOpsBase::get_silo_llm_endpoint(const core::SiloId& silo) {
  return llm_endpoints::get_silo(stored_context(), silo.as_str());
}
base::Awaitable<cs::Result<core::llm_endpoint::FolderLlmEndpointView>>
LifecycleOpsBase::save_silo_llm_endpoint(
    const core::SiloId& silo, core::llm_endpoint::FolderLlmEndpointUpsertRequest request) {
  // The reload slot is passed along so that the gateway can be synced after the save; the server
  // changes below hand over shared_reload_slot() in the same way.
  return llm_endpoints::save_silo(stored_context(), silo.as_str(), std::move(request),
                                  shared_reload_slot());
}
base::Awaitable<cs::Result<core::llm_endpoint::FolderLlmEndpointView>>
LifecycleOpsBase::delete_silo_llm_endpoint(const core::SiloId& silo) {
  return llm_endpoints::delete_silo(stored_context(), silo.as_str(), shared_reload_slot());
}

base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::list_silo_mcp_servers(const core::SiloId& silo) {
  return mcp_servers::list_silo(stored_context(), silo.as_str());
}
base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::upsert_silo_mcp_server(const core::SiloId& silo,
                                         core::mcp_servers::McpServerUpsertRequest request) {
  return mcp_servers::upsert_silo(stored_context(), silo.as_str(), std::move(request),
                                  shared_reload_slot());
}
base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::remove_silo_mcp_server(const core::SiloId& silo, std::string_view server_name) {
  return mcp_servers::remove_silo(stored_context(), silo.as_str(), std::string(server_name),
                                  shared_reload_slot());
}
base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::list_profile_mcp_servers(std::string_view profile) {
  return mcp_servers::list_profile(stored_context(), std::string(profile));
}
base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::upsert_profile_mcp_server(std::string_view profile,
                                            core::mcp_servers::McpServerUpsertRequest request) {
  return mcp_servers::upsert_profile(stored_context(), std::string(profile), std::move(request),
                                     shared_reload_slot());
}
base::Awaitable<cs::Result<core::mcp_servers::McpServerListView>>
LifecycleOpsBase::remove_profile_mcp_server(std::string_view profile,
                                            std::string_view server_name) {
  return mcp_servers::remove_profile(stored_context(), std::string(profile),
                                     std::string(server_name), shared_reload_slot());
}

base::Awaitable<cs::Result<void>> LifecycleOpsBase::set_silo_config(
    const core::SiloId& silo, std::optional<std::string_view> profile,
    std::optional<std::string_view> routing_mode, std::optional<std::string_view> inference_model,
    std::optional<bool> developer_shell) {
  // A field that was not given stays absent in the change, which keeps it apart from an empty text
  // or false. Passing only developer_shell = false, for example, gives three absent texts and one
  // explicit false.
  SiloConfigChange change;
  if (profile) change.profile = std::string(*profile);
  if (routing_mode) change.routing_mode = std::string(*routing_mode);
  if (inference_model) change.inference_model = std::string(*inference_model);
  change.developer_shell = developer_shell;
  return silo_lifecycle::set_silo_config(call_context(), silo.as_str(), std::move(change));
}

base::Awaitable<cs::Result<cs::GooseRepairOutcome>> LifecycleOpsBase::repair_goose_runtime() {
  return texted(silo_lifecycle::repair_goose_runtime(call_context()));
}

// ----- creation -------------------------------------------------------------------------------

base::Awaitable<cs::Result<void>> LifecycleOpsBase::create_silo(
    const core::SiloId& silo, std::optional<std::string_view> engine,
    std::optional<std::string_view> runtime, std::optional<core::SiloRoutingMode> routing_mode,
    std::optional<bool> host_tools, std::optional<core::GoogleWorkspaceOptIn> google_workspace) {
  // Takes the same path as the variant with grants, with an empty list, so both ways of creating a
  // silo behave alike.
  return create_silo_with_grants(silo, engine, runtime, routing_mode, host_tools,
                                 std::move(google_workspace), {});
}
base::Awaitable<cs::Result<void>> LifecycleOpsBase::create_silo_with_grants(
    const core::SiloId& silo, std::optional<std::string_view> engine,
    std::optional<std::string_view> runtime, std::optional<core::SiloRoutingMode> routing_mode,
    std::optional<bool> host_tools, std::optional<core::GoogleWorkspaceOptIn> google_workspace,
    std::vector<std::string> grants) {
  // Collects the arguments into a request that owns its texts. The views passed in may be gone by
  // the time the creation runs, and absent options stay absent in the request.
  SiloScaffolding::DirectRequest request;
  request.name = silo.as_str();
  if (engine) request.engine = std::string(*engine);
  if (runtime) request.runtime = std::string(*runtime);
  request.routing_mode = routing_mode;
  request.host_tools = host_tools;
  request.google_workspace = std::move(google_workspace);
  request.grants = std::move(grants);
  auto ctx = call_context();
  // Copied out before ctx is moved. Function arguments are evaluated in no fixed order, so reading
  // ctx.scaffolding next to std::move(ctx) in one call could find it already emptied.
  auto scaffolding = ctx.scaffolding;
  return texted(silo_lifecycle::create_silo_with_grants(std::move(ctx), std::move(scaffolding),
                                                        std::move(request)));
}
base::Awaitable<cs::Result<core::silo_creation::CreationReceipt>>
LifecycleOpsBase::create_silo_intent(core::silo_creation::CreationIntent intent) {
  auto ctx = call_context();
  // Taken out before the move for the same reason as in the direct creation above.
  auto scaffolding = ctx.scaffolding;
  return silo_lifecycle::create_silo_intent(std::move(ctx), std::move(scaffolding),
                                            std::move(intent));
}
base::Awaitable<cs::Result<core::silo_creation::CreationReceipt>>
LifecycleOpsBase::inspect_creation(const core::SiloId& silo,
                                   core::silo_creation::CreationId creation_id) {
  // The journal is read from disk, so the helper does the lookup in a blocking job.
  return inspect_creation_of(call_context(), silo.as_str(), creation_id);
}

// ----- run state ------------------------------------------------------------------------------

base::Awaitable<cs::Result<core::SiloPromptOutcome>> LifecycleOpsBase::prompt_silo(
    const core::SiloId& silo, core::SiloPromptRequest request) {
  return prompt_of(call_context(), silo, std::move(request));
}
base::Awaitable<cs::Result<void>> LifecycleOpsBase::start_silo(const core::SiloId& silo) {
  return texted(silo_lifecycle::start_silo(call_context(), silo.as_str()));
}
base::Awaitable<cs::Result<void>> LifecycleOpsBase::stop_silo(const core::SiloId& silo) {
  return texted(silo_lifecycle::stop_silo(call_context(), silo.as_str()));
}
base::Awaitable<cs::Result<void>> LifecycleOpsBase::delete_silo(const core::SiloId& silo) {
  return delete_dropping_entry(call_context(), silo.as_str());
}
base::Awaitable<cs::Result<std::string>> LifecycleOpsBase::delete_silo_to_trash(
    const core::SiloId& silo, std::vector<base::json::Value> agents) {
  // Unlike delete_silo, this keeps the agent records with the trash entry, from which
  // restore_from_trash later reads them, and returns the entry to the caller.
  return texted(delete_to_trash(call_context(), silo.as_str(), std::move(agents)));
}
base::Awaitable<std::optional<std::string>> LifecycleOpsBase::resolve_gateway_token(
    const core::SiloId& silo) {
  return proxy_gateway_token(call_context(), silo.as_str());
}
base::Awaitable<std::expected<cs::SiloRestoreOutcome, core::silo_trash::SiloTrashError>>
LifecycleOpsBase::restore_silo_from_trash(std::string_view entry_id,
                                          std::optional<std::string_view> new_name) {
  // An absent new name is passed on as absent and not as an empty name.
  std::optional<std::string> target;
  if (new_name) target = std::string(*new_name);
  return restore_from_trash(call_context(), std::string(entry_id), std::move(target));
}
base::Awaitable<std::expected<std::uint64_t, core::silo_trash::SiloTrashError>>
LifecycleOpsBase::purge_silo_trash(std::filesystem::path workspace_root,
                                   std::filesystem::path metadata_root) {
  // Both roots come from the caller; only the provider keys are taken from the stored context.
  return purge_trash(std::move(workspace_root), std::move(metadata_root),
                     stored_context().provider_keys);
}

// ----- the two objects ------------------------------------------------------------------------

SiloLifecycleOpsImpl::SiloLifecycleOpsImpl(LifecycleContext ctx) : ctx_(prepared(std::move(ctx))) {
  // This object works without provider keys, even if the context passed in had some.
  ctx_.provider_keys.reset();
}

base::Awaitable<cs::Result<core::SiloCapabilityReport>> SiloLifecycleOpsImpl::get_silo_capabilities(
    const core::SiloId& silo) {
  return prompt_port()->probe_capabilities(call_context(), silo);
}

ManagementSiloLifecycleOpsImpl::ManagementSiloLifecycleOpsImpl(
    LifecycleContext ctx, std::shared_ptr<OrchestratorSlot> slot)
    : ctx_(prepared(std::move(ctx))), slot_(std::move(slot)) {
  // The handle belongs in the slot. One kept in ctx_ would hold on to an orchestrator that the
  // slot may since have replaced.
  ctx_.orchestrator.reset();
  ctx_.provider_keys.reset();
  // A null slot is replaced by a fresh one, so lifecycle_context can lock its mutex without a null
  // check. Until a handle is put there, contexts are made without an orchestrator.
  if (!slot_) slot_ = std::make_shared<OrchestratorSlot>();
}

// Works only on an rvalue and hands the object back by move, so it can be chained onto the
// construction. Keys have to be given this way, because the constructor clears the ones in its
// context.
ManagementSiloLifecycleOpsImpl ManagementSiloLifecycleOpsImpl::with_provider_keys(
    std::shared_ptr<core::ProviderKeyStore> store) && {
  ctx_.provider_keys = std::move(store);
  return std::move(*this);
}

// Makes a separate context for each call, holding the handle the slot has at that moment. An
// operation already running keeps its copy and does not see a later change of the slot.
LifecycleContext ManagementSiloLifecycleOpsImpl::lifecycle_context() const {
  std::optional<orchestrator::OrchestratorHandle> handle;
  {
    // The lock covers only the copy of the handle. The rest of the context is copied after it is
    // released, so other users of the slot do not wait for that.
    std::lock_guard lock(slot_->mutex);
    handle = slot_->handle;
  }
  LifecycleContext ctx = ctx_;
  ctx.orchestrator = std::move(handle);
  return ctx;
}

// Checks the name for a silo about to be created and turns a refusal into a runtime error with a
// readable text. A disk failure during the check is told apart first, because it says nothing
// about the name itself.
LifecycleResult<void> validate_new_name(const fs::path& workspace, std::string_view name) {
  auto checked = core::validate_new_silo_name(workspace, name);
  if (checked) return {};
  if (auto* io = std::get_if<core::IoError>(&checked.error().error))
    return std::unexpected(LifecycleError::runtime(io->to_string()));
  // std::get throws when the variant holds another type, so the error must be one of the two types
  // tried here. A third alternative would need its own branch above.
  const auto& refusal = std::get<core::SiloNewNameInvalidError>(checked.error().error);
  using K = core::SiloNewNameInvalidError::Kind;
  switch (refusal.kind) {
    case K::InvalidName:
      // name_error is dereferenced unchecked, so it must be set whenever the kind is InvalidName.
      return std::unexpected(LifecycleError::runtime(refusal.name_error->to_string()));
    case K::Reserved:
      return std::unexpected(
          LifecycleError::runtime("Silo name '" + refusal.requested + "' is reserved"));
    case K::Conflict:
      // Both names are shown because they can differ: a request for "Notes" refused over an
      // existing "notes" reads "Silo 'Notes' already exists (conflicts with 'notes')".
      return std::unexpected(LifecycleError::runtime("Silo '" + refusal.requested +
                                                     "' already exists (conflicts with '" +
                                                     refusal.existing + "')"));
  }
  // Reached only by a kind without a case above, so a newly added kind still gives an error and
  // not a success.
  return std::unexpected(LifecycleError::runtime(refusal.to_string()));
}

}  // namespace taluvo::silo_lifecycle
