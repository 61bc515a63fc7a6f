/*
 * Decides whether a silo's folder runs under gateway rules, and reads, saves and deletes the
 * inference endpoint a silo uses. Each endpoint operation does its disk and secret-store work in
 * blocking jobs, starting by turning the typed name into the stored one. Writers take the silo's
 * settings lock first and the endpoint lock second, so that a setting and its API key change as a
 * pair. The gateway is synced only after those locks are released, because the sync takes the
 * endpoint lock itself. Save and delete then answer with a freshly read view.
 */
#include "taluvo/silo_lifecycle/llm_endpoints.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/silo_lifecycle/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle {

namespace {
constexpr std::string_view OTHER_ROOM =
    "running under different gateway rules in another room; stop it there first";
}

// An unreadable setting is an error and not a silent "off", so a silo does not start under a
// guessed rule. Only the flag, the first half of the resolved pair, is passed on.
LifecycleResult<bool> folder_gateway_enabled(const fs::path& data_dir, std::string_view silo) {
  auto resolved = core::gateway_setting::storage::resolve_folder_gateway_setting(data_dir, silo);
  if (!resolved)
    return std::unexpected(
        LifecycleError::config("the gateway setting cannot be read, so '" + std::string(silo) +
                               "' will not start: " + resolved.error().to_string()));
  return resolved->first;
}

// Settles the on/off rule a start will run under and returns it. With key_live, the setting is
// checked against the registry, and the mode the registry gives for the silo's start, if it has
// one, wins over the setting just read. Without it, the setting is registered under the silo's
// caller key. In both branches a truthy answer from the registry means a clash and refuses the
// start.
LifecycleResult<bool> register_gateway_mode(const fs::path& data_dir, std::string_view silo,
                                            bool key_live) {
  auto enabled = folder_gateway_enabled(data_dir, silo);
  if (!enabled) return std::unexpected(enabled.error());
  auto& registry = mcp_server::key_registry();
  if (key_live) {
    if (registry.check_silo_gateway_mode(silo, *enabled))
      return std::unexpected(LifecycleError::runtime(std::string(OTHER_ROOM)));
    return registry.silo_start_gateway_mode(silo).value_or(*enabled);
  }
  if (registry.register_caller_gateway_mode(mcp_server::CallerModeKey::for_silo(silo), *enabled))
    return std::unexpected(LifecycleError::runtime(std::string(OTHER_ROOM)));
  return *enabled;
}

namespace llm_endpoints {

namespace le = core::llm_endpoint;
using K = le::LlmEndpointError::Kind;

namespace {

std::string shown(const le::LlmEndpointError& e) {
  switch (e.kind()) {
    case K::InvalidSilo:
    case K::InvalidUrl:
    case K::InvalidOverride:
    case K::InvalidSecret:
      return "invalid: " + e.to_string();
    default:
      return e.to_string();
  }
}

// Gives the failure kinds a prefix that a reader of the text can tell apart; a failed inventory
// read keeps its plain I/O text. name_error and io are dereferenced unchecked, so each must be set
// for its kind.
Result<std::string> resolve(const fs::path& workspace, std::string_view typed) {
  auto resolved = core::resolve_silo_name(workspace, typed);
  if (resolved) return *resolved;
  using RK = core::SiloResolveError::Kind;
  switch (resolved.error().kind) {
    case RK::InvalidName:
      return std::unexpected("invalid: " + resolved.error().name_error->to_string());
    case RK::NotFound:
      return std::unexpected(std::string("not_found: silo_not_found"));
    case RK::Ambiguous:
      return std::unexpected("conflict: " + resolved.error().to_string());
    case RK::Inventory:
      return std::unexpected(resolved.error().io->to_string());
  }
  return std::unexpected(resolved.error().to_string());
}

Result<View> view(const LifecycleContext& ctx, const std::string& silo) {
  auto config = le::storage::read_silo_llm_endpoint(ctx.data_dir, silo);
  if (!config) return std::unexpected(shown(config.error()));
  auto key = ctx.mcp_secrets->get(le::llm_endpoint_secret_ref(silo));
  if (!key) return std::unexpected("secret store: " + key.error().to_string());
  // The view is built from a flag saying whether a key exists; the key's value is not handed over.
  auto built = le::build_llm_endpoint_view(*config, key->has_value());
  if (!built) return std::unexpected(shown(built.error()));
  auto folder = ctx.workspace_dir / "silos" / silo;
  bool goose = orchestrator::read_agent_runtime(ctx.data_dir, folder) == core::AgentRuntime::Goose;
  auto runtime = core::resolve_folder_runtime(ctx.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto stored = read_stored_settings(*runtime);
  if (!stored) return std::unexpected(stored.error());
  // A mode found in the stored settings wins; the orchestrator is asked only when there is none.
  auto route = envelope_routing_mode(*stored);
  if (!route)
    route =
        orchestrator::silo_routing_mode(ctx.data_dir, folder, orchestrator::no_active_settings());
  // The endpoint takes effect only for the Goose runtime routed to Omlx. With any other runtime or
  // mode it is still stored and shown, but marked as not applying.
  built->applies = goose && *route == core::SiloRoutingMode::Omlx;
  return *built;
}

// Writes the setting, then the key, and undoes the first when the second fails. name_out stays
// empty until the name has been confirmed under the lock, which is how save_silo knows whether a
// sync is due.
Result<void> save_blocking(const LifecycleContext& ctx, const std::string& typed,
                           const le::FolderLlmEndpointUpsertRequest& request,
                           std::string& name_out) {
  auto config = le::validate_endpoint_upsert(request);
  if (!config) return std::unexpected(shown(config.error()));
  auto name = resolve(ctx.workspace_dir, typed);
  if (!name) return std::unexpected(name.error());
  auto lock = settings_write_lock(ctx.data_dir, ScopeKind::Silo, *name);
  std::lock_guard guard(*lock);
  // The lock is chosen by name, so the name has to be resolved before the lock can be taken.
  // Resolving again under it catches a change made while waiting: if the typed text gave "notes"
  // before and "notes-2" now, the save ends in a conflict with nothing written.
  auto again = resolve(ctx.workspace_dir, typed);
  if (!again) return std::unexpected(again.error());
  if (*again != *name) return std::unexpected(std::string("conflict: silo changed while saving"));
  name_out = *name;
  auto path = le::storage::silo_llm_endpoint_path(ctx.data_dir, *name);
  if (!path) return std::unexpected(shown(path.error()));
  std::unique_lock endpoints(endpoint_settings_lock());
  // The raw content is kept so that a rollback puts back what was there, or removes the file if
  // there was none.
  auto previous = le::storage::read_silo_llm_endpoint_raw(ctx.data_dir, *name);
  if (!previous)
    return std::unexpected("endpoint setting unreadable: " + previous.error().to_string());
  if (auto written = le::storage::write_silo_llm_endpoint(ctx.data_dir, *name, *config); !written)
    return std::unexpected(shown(written.error()));
  auto ref = le::llm_endpoint_secret_ref(*name);
  std::expected<void, core::mcp_secrets::McpSecretError> keyed{};
  // A new key wins over a request to clear. With neither, keyed keeps its initial success value
  // and the stored key is not touched.
  if (request.api_key)
    keyed = ctx.mcp_secrets->store(ref, *request.api_key);
  else if (request.clear_api_key)
    keyed = ctx.mcp_secrets->clear(ref);
  if (keyed) return {};
  std::string error = "secret store: " + keyed.error().to_string();
  std::expected<void, std::string> restored{};
  if (*previous) {
    if (auto put = base::files::write_file_atomic(*path, **previous); !put)
      restored = std::unexpected(put.error().to_string());
  } else {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) restored = std::unexpected(ec.message());
  }
  if (!restored)
    return std::unexpected(
        error + "; the previous endpoint setting could not be restored: " + restored.error());
  return std::unexpected(error);
}

}  // namespace

base::Awaitable<Result<View>> get_silo(LifecycleContext ctx, std::string silo) {
  auto job = [&ctx, silo]() -> Result<View> {
    auto name = resolve(ctx.workspace_dir, silo);
    if (!name) return std::unexpected(name.error());
    // Keeps a writer from changing the setting or the key between the reads that make up the view.
    std::shared_lock endpoints(endpoint_settings_lock());
    return view(ctx, *name);
  };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<Result<View>> save_silo(LifecycleContext ctx, std::string silo,
                                        le::FolderLlmEndpointUpsertRequest request,
                                        std::shared_ptr<GatewayReloadSlot> slot) {
  auto job = [&ctx, silo, request]() -> std::pair<Result<void>, std::string> {
    std::string name;
    auto r = save_blocking(ctx, silo, request, name);
    return {std::move(r), name};
  };
  auto [saved, name] = co_await base::blocking(std::move(job));
  // A confirmed name is enough for a sync, even when the save failed: the file may have been
  // written and put back by then. The job has ended, so its locks are free for the sync to take.
  if (!name.empty()) {
    auto sync = sync_gateway_llm_endpoints(ctx.data_dir, ctx.mcp_secrets, slot);
    co_await std::move(sync);
  }
  if (!saved) co_return std::unexpected(saved.error());
  auto read = [&ctx, name = name] { return view(ctx, name); };
  co_return co_await base::blocking(std::move(read));
}

base::Awaitable<Result<View>> delete_silo(LifecycleContext ctx, std::string silo,
                                          std::shared_ptr<GatewayReloadSlot> slot) {
  auto job = [&ctx, silo]() -> Result<std::string> {
    auto name = resolve(ctx.workspace_dir, silo);
    if (!name) return std::unexpected(name.error());
    auto lock = settings_write_lock(ctx.data_dir, ScopeKind::Silo, *name);
    std::lock_guard guard(*lock);
    std::unique_lock endpoints(endpoint_settings_lock());
    // The key goes first. If clearing it fails, the setting is still in place and the delete can
    // be run again.
    if (auto cleared = ctx.mcp_secrets->clear(le::llm_endpoint_secret_ref(*name)); !cleared)
      return std::unexpected("secret store: " + cleared.error().to_string());
    if (auto removed = le::storage::delete_silo_llm_endpoint(ctx.data_dir, *name); !removed)
      return std::unexpected(shown(removed.error()));
    return *name;
  };
  auto name = co_await base::blocking(std::move(job));
  if (!name) co_return std::unexpected(name.error());
  // Problems in the sync are only logged, so they do not turn a finished delete into an error.
  auto op30 = sync_gateway_llm_endpoints(ctx.data_dir, ctx.mcp_secrets, slot);
  co_await std::move(op30);
  auto read = [&ctx, n = *name] { return view(ctx, n); };
  co_return co_await base::blocking(std::move(read));
}

}  // namespace llm_endpoints

}  // namespace taluvo::silo_lifecycle
