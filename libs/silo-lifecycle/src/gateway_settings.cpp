/*
 * Reads and changes the gateway setting for the tenant or for one silo, and answers with a view of
 * the stored value, the effective value and its source. The public coroutines hand file work to
 * base::blocking. A change goes through three steps in order: write or delete, signal the shared
 * runtime slot, then read the view back. Silo names are resolved first, and errors travel as text.
 */
#include "taluvo/silo_lifecycle/gateway_settings.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle::gateway_settings {

namespace gs = core::gateway_setting::storage;

// Turns what was typed into a silo name, or into an error whose prefix tells the kind: an unknown
// silo gives "not_found: silo_not_found", an ambiguous one starts with "conflict: ".
Result<std::string> resolve_settings_name(const fs::path& workspace, std::string_view typed) {
  auto resolved = core::resolve_silo_name(workspace, typed);
  if (resolved) return *resolved;
  using K = core::SiloResolveError::Kind;
  switch (resolved.error().kind) {
    case K::InvalidName:
      return std::unexpected(std::string("invalid: silo name"));
    case K::NotFound:
      return std::unexpected(std::string("not_found: silo_not_found"));
    case K::Ambiguous:
      return std::unexpected("conflict: " + resolved.error().to_string());
    case K::Inventory:
      // Passes the I/O error on without a prefix; this kind must come with io set, as it is
      // dereferenced here.
      return std::unexpected(resolved.error().io->to_string());
  }
  return std::unexpected(resolved.error().to_string());
}

namespace {

Result<View> tenant_view(const fs::path& data_dir) {
  auto tenant = gs::read_tenant_gateway_setting(data_dir);
  if (!tenant) return std::unexpected(tenant.error().to_string());
  // Only the tenant value is supplied; the other inputs stay empty, so no silo setting can affect
  // this view.
  auto [effective, source] = core::gateway_setting::resolve_gateway_setting(
      std::nullopt, std::nullopt, *tenant, std::nullopt);
  return View{*tenant, effective, source};
}

Result<View> silo_view(const LifecycleContext& ctx, std::string_view typed) {
  auto name = resolve_settings_name(ctx.workspace_dir, typed);
  if (!name) return std::unexpected(name.error());
  auto folder = gs::read_folder_gateway_setting(ctx.data_dir, *name);
  if (!folder) return std::unexpected(folder.error().to_string());
  auto resolved = gs::resolve_folder_gateway_setting(ctx.data_dir, *name);
  if (!resolved) return std::unexpected(resolved.error().to_string());
  // The first field is the silo's own stored value, the other two are what applies after
  // resolution, so they may differ.
  return View{*folder, resolved->first, resolved->second};
}

// Write or removal under the silo scope's lock, the name checked again under it.
Result<std::string> change_silo(const LifecycleContext& ctx, std::string_view typed,
                                std::optional<std::optional<bool>> write) {
  // The outer optional of `write` picks the action: empty deletes the setting, while a present
  // outer with an empty inner writes an unset value. The lock is chosen by name, so the name must
  // be resolved once before locking.
  auto name = resolve_settings_name(ctx.workspace_dir, typed);
  if (!name) return std::unexpected(name.error());
  auto lock = settings_write_lock(ctx.data_dir, ScopeKind::Silo, *name);
  std::lock_guard guard(*lock);
  auto again = resolve_settings_name(ctx.workspace_dir, typed);
  if (!again) return std::unexpected(again.error());
  // If the typed text meant one silo before the wait and another after it, the lock held belongs
  // to the first, so nothing is written.
  if (*again != *name) return std::unexpected(std::string("conflict: silo changed while saving"));
  auto done = write ? gs::write_folder_gateway_setting(ctx.data_dir, *name, *write)
                    : gs::delete_folder_gateway_setting(ctx.data_dir, *name);
  if (!done) return std::unexpected(done.error().to_string());
  return *name;
}

}  // namespace

base::Awaitable<Result<View>> get_tenant(LifecycleContext ctx) {
  auto job = [data = ctx.data_dir] { return tenant_view(data); };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<Result<View>> set_tenant(LifecycleContext ctx, std::optional<bool> value) {
  auto job = [data = ctx.data_dir, value]() -> Result<void> {
    auto written = gs::write_tenant_gateway_setting(data, value);
    if (!written) return std::unexpected(written.error().to_string());
    return {};
  };
  auto written = co_await base::blocking(std::move(job));
  if (!written) co_return std::unexpected(written.error());
  // Signalled only after a successful write, so a woken reader does not run ahead of the change.
  shared_gateway_runtime_slot().changed.notify_one();
  auto op1 = get_tenant(std::move(ctx));
  co_return co_await std::move(op1);
}

base::Awaitable<Result<View>> get_silo(LifecycleContext ctx, std::string silo) {
  // The job borrows ctx from this coroutine's frame, which has to stay alive until the job ends.
  auto job = [&ctx, silo] { return silo_view(ctx, silo); };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<Result<View>> set_silo(LifecycleContext ctx, std::string silo,
                                       std::optional<bool> value) {
  // An empty `value` still fills the outer optional, so it is written and not taken as a delete.
  auto job = [&ctx, silo, value] { return change_silo(ctx, silo, value); };
  auto name = co_await base::blocking(std::move(job));
  if (!name) co_return std::unexpected(name.error());
  shared_gateway_runtime_slot().changed.notify_one();
  // Uses the resolved name, not the typed text, so the view belongs to the silo that was changed.
  auto op2 = get_silo(std::move(ctx), *name);
  co_return co_await std::move(op2);
}

base::Awaitable<Result<View>> delete_silo(LifecycleContext ctx, std::string silo) {
  // nullopt empties the outer optional here, which selects removal.
  auto job = [&ctx, silo] { return change_silo(ctx, silo, std::nullopt); };
  auto name = co_await base::blocking(std::move(job));
  if (!name) co_return std::unexpected(name.error());
  shared_gateway_runtime_slot().changed.notify_one();
  // ctx may be moved only now, because the finished job held a reference to it.
  auto op3 = get_silo(std::move(ctx), *name);
  co_return co_await std::move(op3);
}

}  // namespace taluvo::silo_lifecycle::gateway_settings
