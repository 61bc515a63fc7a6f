/*
 * Lists, adds, changes and removes the MCP servers stored for a silo or a profile, syncs stored
 * settings to the gateway, and clears the settings of a deleted silo. A write settles the name,
 * takes the scope's lock, runs the change in a blocking job, syncs the gateway and answers with a
 * new listing. Server lists and their secrets are stored apart, and secret refs are derived from a
 * server's spec, so the order of reading, clearing and writing matters. A failed sync is only
 * logged, because the saved setting stands without it.
 */
#include "taluvo/silo_lifecycle/mcp_servers.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/gateway_settings.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace ms = core::mcp_servers;

// Resolves the state for all known silos afresh and hands it to the slot, so the caller need not
// say what changed and may repeat the call. It returns nothing: the setting is already saved, and
// a gateway that cannot be updated is a matter for the log.
base::Awaitable<void> sync_gateway_mcp_servers(
    std::filesystem::path data_dir, std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot) {
  auto port = gateway_port();
  // The silos are listed inside the job as well, so the list is as recent as the state resolved
  // from it.
  auto resolve = [port, data_dir, secrets] {
    return port->resolve_gateway_mcp_state(data_dir, *secrets, known_silos(data_dir));
  };
  auto state = co_await base::blocking(std::move(resolve));
  // Without a state there is nothing to send, so the slot is not called.
  if (!state) {
    log::warn(MCP_TARGET, "added MCP servers saved; gateway not yet updated: {}",
              state.error().to_string());
    co_return;
  }
  auto op60 = slot->sync_mcp_servers(std::move(*state));
  auto outcome = co_await std::move(op60);
  if (outcome)
    log::info(MCP_TARGET, "added MCP servers synced to the gateway: {}", to_string(*outcome));
  else
    log::warn(MCP_TARGET, "added MCP servers saved; gateway not yet updated: {}",
              outcome.error().to_string());
}

base::Awaitable<void> sync_gateway_llm_endpoints(
    std::filesystem::path data_dir, std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot) {
  auto port = gateway_port();
  auto resolve = [port, data_dir, secrets] {
    // Keeps a save or delete from changing a setting or its key while the state is put together.
    // The lock ends with the job, so writers do not wait for the gateway. A caller must not hold
    // it exclusively while awaiting this function, or neither side could go on.
    std::shared_lock lock(endpoint_settings_lock());
    return port->resolve_gateway_llm_state(data_dir, *secrets, known_silos(data_dir));
  };
  auto state = co_await base::blocking(std::move(resolve));
  if (!state) {
    log::warn(LLM_TARGET, "Folder inference endpoint saved; gateway not yet updated: {}",
              state.error());
    co_return;
  }
  auto op61 = slot->sync_llm_endpoints(std::move(*state));
  auto outcome = co_await std::move(op61);
  if (outcome)
    log::info(LLM_TARGET, "Folder inference endpoints synced to the gateway: {}",
              to_string(*outcome));
  else
    log::warn(LLM_TARGET, "Folder inference endpoint saved; gateway not yet updated: {}",
              outcome.error().to_string());
}

// Runs three steps: servers, endpoint, gateway setting. Each takes the silo's lock afresh and logs
// its own failures, so a failed step does not keep the next from running. silo must be the stored
// name, since files, secrets and locks are found by it.
base::Awaitable<void> cleanup_silo_on_delete(
    std::filesystem::path data_dir, std::string silo,
    std::shared_ptr<core::mcp_secrets::McpSecretStore> secrets,
    std::shared_ptr<GatewayReloadSlot> slot) {
  auto servers_job = [data_dir, silo, secrets] {
    auto lock = settings_write_lock(data_dir, ScopeKind::Silo, silo);
    std::lock_guard guard(*lock);
    auto list = ms::storage::read_silo_servers(data_dir, silo);
    if (!list) {
      log::warn(MCP_TARGET, "added MCP servers of deleted silo {} unreadable: {}", silo,
                list.error().to_string());
    } else {
      // The secrets have to be cleared before the list is removed, because their refs are built
      // from the stored specs. If the list cannot be read, the refs are unknown and only the
      // removal below is tried.
      ms::McpSecretScope scope = ms::SiloScope{silo};
      for (const auto& spec : *list) {
        for (const auto& ref : ms::secret_refs_for_spec(scope, spec)) {
          if (auto cleared = secrets->clear(ref); !cleared)
            log::warn(MCP_TARGET, "secret of deleted silo {} not cleared: {}", silo,
                      cleared.error().to_string());
        }
      }
    }
    if (auto removed = ms::storage::remove_silo_servers(data_dir, silo); !removed)
      log::warn(MCP_TARGET, "added MCP servers of deleted silo {} not removed: {}", silo,
                removed.error().to_string());
  };
  co_await base::blocking(std::move(servers_job));
  auto op62 = sync_gateway_mcp_servers(data_dir, secrets, slot);
  co_await std::move(op62);

  auto endpoint_job = [data_dir, silo, secrets] {
    auto lock = settings_write_lock(data_dir, ScopeKind::Silo, silo);
    std::lock_guard guard(*lock);
    // The settings lock comes first and the endpoint lock second, as in the endpoint's save and
    // delete. The opposite order could leave two writers waiting for each other.
    std::unique_lock endpoints(endpoint_settings_lock());
    auto removed = core::llm_endpoint::storage::delete_silo_llm_endpoint(data_dir, silo);
    if (!removed) {
      log::warn(LLM_TARGET, "inference endpoint of deleted silo {} not removed: {}", silo,
                removed.error().to_string());
      // The key is kept as long as its setting could not be removed, so the two stay a pair.
      return;
    }
    if (auto cleared = secrets->clear(core::llm_endpoint::llm_endpoint_secret_ref(silo)); !cleared)
      log::warn(LLM_TARGET, "inference endpoint of deleted silo {} not removed: {}", silo,
                cleared.error().to_string());
  };
  co_await base::blocking(std::move(endpoint_job));
  auto op63 = sync_gateway_llm_endpoints(data_dir, secrets, slot);
  co_await std::move(op63);

  auto gateway_job = [data_dir, silo] {
    auto lock = settings_write_lock(data_dir, ScopeKind::Silo, silo);
    std::lock_guard guard(*lock);
    return core::gateway_setting::storage::delete_folder_gateway_setting(data_dir, silo);
  };
  auto deleted = co_await base::blocking(std::move(gateway_job));
  // A waiter on the shared gateway slot is woken only if the setting was removed; otherwise
  // nothing has changed for it.
  if (deleted)
    shared_gateway_runtime_slot().changed.notify_one();
  else
    log::warn(GATEWAY_TARGET, "gateway setting of deleted silo {} not removed: {}", silo,
              deleted.error().to_string());
}

namespace mcp_servers {

namespace {

using core::mcp_servers::McpSecretRef;
using core::mcp_servers::McpSecretScope;
using core::mcp_servers::McpServerSpec;
using core::mcp_servers::McpServerSummary;
using SecretStore = core::mcp_secrets::McpSecretStore;

// The prefix sets a failing secret store apart from "invalid: " and "not_found: " answers, which
// are about the request.
std::string unavailable(const core::mcp_secrets::McpSecretError& e) {
  return "unavailable: secret store unavailable: " + e.to_string();
}

// Tells whether a server now points somewhere else. Only the transport, the command and arguments,
// or the remote transport kind and URL count. The same command going from arguments {"a"} to {"b"}
// is a change; a difference in any other part of the spec is not.
bool target_changed(const McpServerSpec& a, const McpServerSpec& b) {
  if (a.transport.index() != b.transport.index()) return true;
  if (auto* sa = std::get_if<ms::StdioTransport>(&a.transport)) {
    // The equal index checked above guarantees that b holds the same alternative, so this get
    // cannot throw.
    const auto& sb = std::get<ms::StdioTransport>(b.transport);
    return sa->command != sb.command || sa->args != sb.args;
  }
  const auto& ra = std::get<ms::RemoteTransport>(a.transport);
  const auto& rb = std::get<ms::RemoteTransport>(b.transport);
  return ra.transport.index() != rb.transport.index() || ra.url != rb.url;
}

bool uses_key(const McpServerSpec& spec, const std::string& key) {
  auto keys = spec.secret_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Builds one row of a listing. It names the secret keys that have a value and leaves the values
// out.
McpServerSummary summarise(SecretStore& secrets, const McpSecretScope& scope,
                           const McpServerSpec& spec, std::optional<std::string> inherited,
                           bool gateway_enabled) {
  McpServerSummary out;
  for (const auto& ref : ms::secret_refs_for_spec(scope, spec)) {
    auto got = secrets.get(ref);
    // One unreadable secret does not fail the listing. Its key counts as not set, which also feeds
    // has_secret and through it needs_gateway.
    if (!got) {
      log::warn(MCP_TARGET, "secret {} of added MCP server {} unreadable; shown as not set: {}",
                ref.key, spec.name, got.error().to_string());
      continue;
    }
    if (*got) out.secret_keys_set.push_back(ref.key);
  }
  out.has_secret = !out.secret_keys_set.empty();
  out.unsandboxed_host = std::holds_alternative<ms::StdioTransport>(spec.transport);
  // With the gateway on there is nothing to ask for. With it off the spec decides, given whether
  // any secret is set.
  out.needs_gateway = gateway_enabled ? false : spec.needs_gateway_when_off(out.has_secret);
  out.spec = spec;
  out.inherited_from_profile = std::move(inherited);
  return out;
}

View make_view(McpSecretScope scope, std::vector<McpServerSummary> servers) {
  return View{std::move(scope), std::move(servers), ms::starter_mcp_servers(),
              std::string(ms::kUnsandboxedStdioNotice)};
}

// Lists the profile's servers first and the silo's own after them. An own server hides a profile
// server of the same name: with a and b in the profile and b and c in the silo, the result is a as
// inherited, then b and c as the silo's own. A failed read of a list or setting fails the whole
// listing.
Result<View> list_silo_blocking(const LifecycleContext& ctx, const std::string& silo) {
  auto profile = ms::silo_config_profile(ctx.data_dir, silo);
  if (!profile) return std::unexpected(profile.error().to_string());
  auto inherited = ms::storage::read_profile_servers(ctx.data_dir, *profile);
  if (!inherited) return std::unexpected(inherited.error().to_string());
  auto own = ms::storage::read_silo_servers(ctx.data_dir, silo);
  if (!own) return std::unexpected(own.error().to_string());
  auto gateway = core::gateway_setting::storage::resolve_folder_gateway_setting(ctx.data_dir, silo);
  if (!gateway) return std::unexpected(gateway.error().to_string());
  std::vector<McpServerSummary> servers;
  // Secrets are filed by scope, so those of an inherited server are looked up under the profile
  // and not under the silo.
  McpSecretScope profile_scope = ms::ProfileScope{*profile};
  McpSecretScope silo_scope = ms::SiloScope{silo};
  for (const auto& spec : *inherited) {
    bool shadowed = std::any_of(own->begin(), own->end(),
                                [&](const McpServerSpec& s) { return s.name == spec.name; });
    if (!shadowed)
      servers.push_back(summarise(*ctx.mcp_secrets, profile_scope, spec, *profile, gateway->first));
  }
  for (const auto& spec : *own)
    servers.push_back(summarise(*ctx.mcp_secrets, silo_scope, spec, std::nullopt, gateway->first));
  return make_view(silo_scope, std::move(servers));
}

Result<View> list_profile_blocking(const LifecycleContext& ctx, const std::string& profile) {
  auto tenant = core::gateway_setting::storage::read_tenant_gateway_setting(ctx.data_dir);
  if (!tenant) return std::unexpected(tenant.error().to_string());
  // A profile is not tied to one silo, so only the tenant's setting goes into the resolver and the
  // other three inputs stay empty.
  bool enabled = core::gateway_setting::resolve_gateway_setting(std::nullopt, std::nullopt, *tenant,
                                                                std::nullopt)
                     .first;
  auto list = ms::storage::read_profile_servers(ctx.data_dir, profile);
  if (!list) return std::unexpected(list.error().to_string());
  McpSecretScope scope = ms::ProfileScope{profile};
  std::vector<McpServerSummary> servers;
  for (const auto& spec : *list)
    servers.push_back(summarise(*ctx.mcp_secrets, scope, spec, std::nullopt, enabled));
  return make_view(scope, std::move(servers));
}

// Profile names follow the same rule as silo names. The callers check here before the name is used
// to find a list, a lock or a secret.
Result<std::string> check_profile(std::string_view profile) {
  if (!core::is_valid_silo_name(profile))
    return std::unexpected(std::string("invalid: profile name"));
  return std::string(profile);
}

// Stands for one server list, a silo's or a profile's, and sends each storage call to the matching
// function, so that upsert and remove are written once for both. name must already be resolved or
// checked, as it is used here without a further look.
struct Scope {
  bool silo = true;
  std::string name;
  McpSecretScope secret_scope() const {
    return silo ? McpSecretScope{ms::SiloScope{name}} : McpSecretScope{ms::ProfileScope{name}};
  }
  ms::McpResult<std::vector<McpServerSpec>> read(const fs::path& data) const {
    return silo ? ms::storage::read_silo_servers(data, name)
                : ms::storage::read_profile_servers(data, name);
  }
  ms::McpResult<void> check(const fs::path& data, const std::vector<McpServerSpec>& list) const {
    return silo ? ms::storage::check_silo_servers(data, name, list)
                : ms::storage::check_profile_servers(data, name, list);
  }
  ms::McpResult<void> write(const fs::path& data, const std::vector<McpServerSpec>& list) const {
    return silo ? ms::storage::write_silo_servers(data, name, list)
                : ms::storage::write_profile_servers(data, name, list);
  }
};

// The read-change-write of an upsert under the scope's lock. Secrets the change makes stale are
// cleared only once the new list and the new secrets are in place, so a failure part-way leaves
// the previous server working.
Result<void> upsert_blocking(const LifecycleContext& ctx, const Scope& scope,
                             const Request& request) {
  // The name was resolved before the lock was taken, so the silo may have gone since; without this
  // test a list could be written for it.
  if (scope.silo) {
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the silo's folder counts as not
    // found. On an error the status is not a directory either, which is why ec need not be read.
    if (!fs::is_directory(fs::symlink_status(ctx.workspace_dir / "silos" / scope.name, ec)))
      return std::unexpected(std::string("not_found: silo_not_found"));
  }
  auto list = scope.read(ctx.data_dir);
  if (!list) return std::unexpected(list.error().to_string());
  // Kept to put the file back if storing a secret fails further down.
  const auto untouched = *list;
  std::optional<McpServerSpec> old;
  auto next = *list;
  // A server with the same name is replaced where it stands, which keeps the order of the list; a
  // new name goes to the end.
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const McpServerSpec& s) { return s.name == request.spec.name; });
  if (it != next.end()) {
    old = *it;
    *it = request.spec;
  } else {
    next.push_back(request.spec);
  }
  // The whole new list is checked while no file or secret has been touched, so a refusal needs no
  // undoing.
  if (auto checked = scope.check(ctx.data_dir, next); !checked)
    return std::unexpected(checked.error().to_string());
  bool changed = old && target_changed(*old, request.spec);
  auto sscope = scope.secret_scope();
  auto& secrets = *ctx.mcp_secrets;
  // A trial read whose values are thrown away. A secret store that cannot be read ends the call
  // here, before any change.
  for (const auto& ref : ms::secret_refs_for_spec(sscope, request.spec)) {
    if (auto got = secrets.get(ref); !got) return std::unexpected(unavailable(got.error()));
  }
  // For a new server the request's own spec stands in, so clear_secrets also reaches a value left
  // in the store under the same server name and key.
  const McpServerSpec& previous = old ? *old : request.spec;
  std::vector<McpSecretRef> stale;
  for (const auto& ref : ms::secret_refs_for_spec(sscope, previous)) {
    bool listed = std::find(request.clear_secrets.begin(), request.clear_secrets.end(), ref.key) !=
                  request.clear_secrets.end();
    if (listed && uses_key(request.spec, ref.key)) {
      // The caller wants this secret of the new server gone: do it before anything is written.
      if (auto cleared = secrets.clear(ref); !cleared)
        return std::unexpected(unavailable(cleared.error()));
    } else if (changed || listed || !uses_key(request.spec, ref.key)) {
      stale.push_back(ref);
    }
  }
  if (auto written = scope.write(ctx.data_dir, next); !written)
    return std::unexpected(written.error().to_string());
  std::vector<McpSecretRef> stored;
  for (const auto& ref : ms::secret_refs_for_spec(sscope, request.spec)) {
    auto value = request.secrets.find(ref.key);
    // A key used by the spec but given no value in the request is skipped here; it is not an
    // error.
    if (value == request.secrets.end()) continue;
    auto put = secrets.store(ref, value->second);
    if (put) {
      stored.push_back(ref);
      continue;
    }
    // Undoes a half-finished save. With values for A and B where storing B fails, stored holds
    // only A: A is cleared, and the file goes back to its old list.
    for (const auto& s : stored) {
      // A key that the old entry also uses, with the same target, is not cleared, because the
      // restored entry would be left without a secret it needs.
      bool old_used = old && !changed && uses_key(*old, s.key);
      if (old_used) continue;
      if (auto cleared = secrets.clear(s); !cleared)
        log::warn(MCP_TARGET, "secret stored before a failed secret store not cleared: {}",
                  cleared.error().to_string());
    }
    if (auto restored = scope.write(ctx.data_dir, untouched); !restored)
      log::warn(MCP_TARGET, "added MCP server file not restored after a failed secret store: {}",
                restored.error().to_string());
    // The caller gets the store error that began the rollback; trouble in the rollback itself is
    // only logged.
    return std::unexpected(unavailable(put.error()));
  }
  for (const auto& ref : stale) {
    // A stale secret no server uses any more; one left behind is harmless and only logged.
    if (auto cleared = secrets.clear(ref); !cleared)
      log::warn(MCP_TARGET, "stale secret {} of added MCP server {} not cleared: {}", ref.key,
                ref.server, cleared.error().to_string());
  }
  return {};
}

// Clears the secrets before the entry is dropped from the file. If a clear fails, the entry is
// still listed, so a second try can derive the same refs. Only this scope's own list is searched,
// so a server that a silo inherits is not found through the silo.
Result<void> remove_blocking(const LifecycleContext& ctx, const Scope& scope,
                             const std::string& server) {
  auto list = scope.read(ctx.data_dir);
  if (!list) return std::unexpected(list.error().to_string());
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const McpServerSpec& s) { return s.name == server; });
  if (it == list->end())
    return std::unexpected("not_found: no added MCP server named '" + server + "'");
  // Copied before the erase, which makes the iterator invalid; the secret refs are built from the
  // copy.
  McpServerSpec removed = *it;
  list->erase(it);
  auto& secrets = *ctx.mcp_secrets;
  // All secrets are read before the first one is cleared, so a store that cannot be read stops the
  // removal with nothing changed. Refs without a value are left out.
  std::vector<McpSecretRef> present;
  for (const auto& ref : ms::secret_refs_for_spec(scope.secret_scope(), removed)) {
    auto got = secrets.get(ref);
    if (!got) return std::unexpected(unavailable(got.error()));
    if (*got) present.push_back(ref);
  }
  for (const auto& ref : present) {
    if (auto cleared = secrets.clear(ref); !cleared)
      return std::unexpected(unavailable(cleared.error()));
  }
  if (auto written = scope.write(ctx.data_dir, *list); !written)
    return std::unexpected(written.error().to_string());
  return {};
}

// Takes no scope lock, so write_op can await it while it still holds that lock.
base::Awaitable<Result<View>> listing(LifecycleContext ctx, Scope scope) {
  auto job = [&ctx, scope] {
    return scope.silo ? list_silo_blocking(ctx, scope.name)
                      : list_profile_blocking(ctx, scope.name);
  };
  co_return co_await base::blocking(std::move(job));
}

// The common course of the four write operations. body runs with the lock already held and must
// not take it again. If it fails, its error is returned without a sync or a listing, and the lock
// is released.
base::Awaitable<Result<View>> write_op(LifecycleContext ctx, Scope scope,
                                       std::function<Result<void>()> body,
                                       std::shared_ptr<GatewayReloadSlot> slot) {
  // The scope's lock is held across the change and the gateway sync.
  auto lock = settings_write_lock(ctx.data_dir, scope.silo ? ScopeKind::Silo : ScopeKind::Profile,
                                  scope.name);
  // Waiting for the lock can block, so it is done in a blocking job. The lock is then held across
  // several awaits and may be released on another thread than the one that took it, which
  // ScopeLock has to allow.
  auto take = [lock] { lock->lock(); };
  co_await base::blocking(std::move(take));
  // Created only once the lock is held, so every later exit, an exception included, releases it
  // exactly once. Its shared pointer keeps the lock alive until then.
  struct Unlock {
    std::shared_ptr<ScopeLock> m;
    ~Unlock() { m->unlock(); }
  } unlock{lock};
  auto done = co_await base::blocking(std::move(body));
  if (!done) co_return std::unexpected(done.error());
  auto op64 = sync_gateway_mcp_servers(ctx.data_dir, ctx.mcp_secrets, slot);
  co_await std::move(op64);
  auto op65 = listing(ctx, scope);
  co_return co_await std::move(op65);
}

}  // namespace

base::Awaitable<Result<View>> list_silo(LifecycleContext ctx, std::string silo) {
  // The typed name is turned into the stored one before a Scope is made, because lists and secrets
  // are found by that name.
  auto resolve = [ws = ctx.workspace_dir, silo] {
    return gateway_settings::resolve_settings_name(ws, silo);
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  auto op66 = listing(ctx, Scope{true, *name});
  co_return co_await std::move(op66);
}

base::Awaitable<Result<View>> list_profile(LifecycleContext ctx, std::string profile) {
  // This check looks only at the text of the name, so it needs no blocking job.
  auto name = check_profile(profile);
  if (!name) co_return std::unexpected(name.error());
  auto op67 = listing(ctx, Scope{false, *name});
  co_return co_await std::move(op67);
}

base::Awaitable<Result<View>> upsert_silo(LifecycleContext ctx, std::string silo, Request request,
                                          std::shared_ptr<GatewayReloadSlot> slot) {
  auto resolve = [ws = ctx.workspace_dir, silo] {
    return gateway_settings::resolve_settings_name(ws, silo);
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  // Validated before write_op takes the lock, so a bad request does not keep other writers
  // waiting.
  if (auto valid = ms::validate_mcp_server_upsert(request); !valid)
    co_return std::unexpected(valid.error().to_string());
  Scope scope{true, *name};
  // ctx is captured by reference and stays alive because this coroutine awaits write_op, which
  // works on a copy of its own. The scope and the request are copied into the body.
  std::function<Result<void>()> body = [&ctx, scope, request] {
    return upsert_blocking(ctx, scope, request);
  };
  auto op68 = write_op(ctx, scope, std::move(body), std::move(slot));
  co_return co_await std::move(op68);
}

base::Awaitable<Result<View>> upsert_profile(LifecycleContext ctx, std::string profile,
                                             Request request,
                                             std::shared_ptr<GatewayReloadSlot> slot) {
  // A profile's name is tested only for its form; upsert_blocking looks for a folder only when the
  // scope is a silo.
  auto name = check_profile(profile);
  if (!name) co_return std::unexpected(name.error());
  if (auto valid = ms::validate_mcp_server_upsert(request); !valid)
    co_return std::unexpected(valid.error().to_string());
  Scope scope{false, *name};
  std::function<Result<void>()> body = [&ctx, scope, request] {
    return upsert_blocking(ctx, scope, request);
  };
  auto op69 = write_op(ctx, scope, std::move(body), std::move(slot));
  co_return co_await std::move(op69);
}

base::Awaitable<Result<View>> remove_silo(LifecycleContext ctx, std::string silo,
                                          std::string server,
                                          std::shared_ptr<GatewayReloadSlot> slot) {
  auto resolve = [ws = ctx.workspace_dir, silo] {
    return gateway_settings::resolve_settings_name(ws, silo);
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  Scope scope{true, *name};
  // server is passed on as given. A name that matches nothing ends in the "not_found: " answer of
  // remove_blocking.
  std::function<Result<void>()> body = [&ctx, scope, server] {
    return remove_blocking(ctx, scope, server);
  };
  auto op70 = write_op(ctx, scope, std::move(body), std::move(slot));
  co_return co_await std::move(op70);
}

base::Awaitable<Result<View>> remove_profile(LifecycleContext ctx, std::string profile,
                                             std::string server,
                                             std::shared_ptr<GatewayReloadSlot> slot) {
  auto name = check_profile(profile);
  if (!name) co_return std::unexpected(name.error());
  // Silo listings read the profile's list anew each time, so a server removed here is also gone
  // from the next listing of a silo that inherited it.
  Scope scope{false, *name};
  std::function<Result<void>()> body = [&ctx, scope, server] {
    return remove_blocking(ctx, scope, server);
  };
  auto op71 = write_op(ctx, scope, std::move(body), std::move(slot));
  co_return co_await std::move(op71);
}

}  // namespace mcp_servers

}  // namespace taluvo::silo_lifecycle
