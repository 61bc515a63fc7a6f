/*
 * Brings a silo back from Trash and empties the Trash. restore_silo checks the entry id, runs
 * restore_blocking as a blocking job and then reconciles the orchestrator if the job's flag asks
 * for it. restore_blocking picks the name from the manifest's state, checks that it is free,
 * reserves the settings and moves the entry back. Both public coroutines turn exceptions into a
 * TrashError inside the job, so callers see one kind of error.
 */
#include "taluvo/silo_lifecycle/silo_restore.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "agent_rebind.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace st = core::silo_trash;
using TK = TrashError::Kind;

namespace {

// Reports the state that was found next to the one a restore wants, so the message can show both.
TrashError wrong_state(const std::string& entry, st::TrashState state) {
  TrashError e = TrashError::make(TK::WrongState, entry, std::string(st::display_name(state)));
  e.expected = "trashed";
  return e;
}

// A failed reconcile is logged and dropped, since the restore's own result is already settled.
base::Awaitable<void> reconcile_after_restore(const orchestrator::OrchestratorHandle& orch) {
  auto reconciled = co_await orch.reconcile();
  if (!reconciled)
    log::warn(TARGET, "restore_silo: reconcile failed: {}", reconciled.error().to_string());
}

}  // namespace

// The bool tells restore_silo whether to reconcile and is separate from success: an entry found in
// state Restored sets it even when a later step fails. `keys` is a plain pointer, which the
// caller's shared_ptr keeps alive during the call.
std::pair<bool, std::expected<std::string, TrashError>> restore_blocking(
    const fs::path& workspace, const fs::path& data_dir, const std::string& entry,
    const std::optional<std::string>& target, core::ProviderKeyStore* keys) {
  auto manifest = st::ops::read_entry(workspace, data_dir, entry);
  if (!manifest) return {false, std::unexpected(manifest.error())};
  std::string name;
  bool changed = false;
  switch (manifest->state) {
    // An entry in the middle of another move is refused before anything on disk is touched.
    case st::TrashState::Moving:
    case st::TrashState::Restoring:
      return {false, std::unexpected(wrong_state(entry, manifest->state))};
    // An earlier restore already settled the name, so this call may only carry on under that one.
    // With original name "a" and target name "b", a call for "b" or without a target goes on,
    // while a call for "a" gets WrongState.
    case st::TrashState::Restored: {
      name = manifest->target_name.value_or(manifest->original_name);
      if (target && *target != name)
        return {false, std::unexpected(wrong_state(entry, manifest->state))};
      // The name comes from the manifest here and is joined into paths below, so it is checked
      // again. validate_new_silo_name is not used, as it can report a conflict and this silo may
      // already be in place.
      if (!core::is_valid_silo_name(name) || core::is_reserved_silo_name(name))
        return {false, std::unexpected(TrashError::make(TK::InvalidSiloName, name))};
      changed = true;
      break;
    }
    case st::TrashState::Trashed: {
      name = target.value_or(manifest->original_name);
      auto valid = core::validate_new_silo_name(workspace, name);
      if (!valid) {
        // The error is a variant, so the I/O case is taken out first: std::get on the wrong
        // alternative would throw. A conflict then becomes NameTaken and other refusals become
        // InvalidSiloName.
        if (auto* io = std::get_if<core::IoError>(&valid.error().error))
          return {false, std::unexpected(TrashError::io("check restore target", io->to_string()))};
        const auto& refusal = std::get<core::SiloNewNameInvalidError>(valid.error().error);
        if (refusal.kind == core::SiloNewNameInvalidError::Kind::Conflict)
          return {false, std::unexpected(TrashError::make(TK::NameTaken, name))};
        return {false, std::unexpected(TrashError::make(TK::InvalidSiloName, name))};
      }
      auto paths = st::TrashPaths::create(workspace, data_dir);
      if (!paths) return {false, std::unexpected(paths.error())};
      auto live = paths->live(name, manifest->stage_id);
      if (!live) return {false, std::unexpected(live.error())};
      // A valid name can still have a leftover at one of these live paths, for example metadata
      // without a workspace folder. symlink_status does not follow links, so a dangling link also
      // counts as taken.
      for (st::TrashStep step :
           {st::TrashStep::Workspace, st::TrashStep::WorkspaceStage, st::TrashStep::Metadata}) {
        auto p = st::live_half_path(*live, step);
        if (!p) continue;
        std::error_code ec;
        auto status = fs::symlink_status(*p, ec);
        if (!ec && fs::exists(status))
          return {false, std::unexpected(TrashError::make(TK::NameTaken, name))};
      }
      break;
    }
  }
  // The reservation is a local that lives until the function returns, so it covers both the move
  // and the agent rebind.
  auto meta = data_dir / "silo_metadata" / name;
  auto reserved = core::agent_settings::reserve_with_agent(meta, meta);
  if (!reserved) return {changed, std::unexpected(TrashError::io("reservation", reserved.error()))};
  auto restored = st::ops::restore_entry(workspace, data_dir, entry, name, keys);
  if (!restored.outcome) return {changed, std::unexpected(restored.outcome.error())};
  // An entry that returns under its original name needs no rebind, because its agent record
  // already names it.
  if (name != manifest->original_name)
    rebind_local_agents(data_dir, manifest->original_name, name, TARGET);
  return {true, name};
}

base::Awaitable<std::expected<std::string, TrashError>> restore_silo(
    LifecycleContext ctx, std::string entry, std::optional<std::string> target,
    std::shared_ptr<core::ProviderKeyStore> keys) {
  // The id is checked before the job starts, ahead of its use to look up an entry on disk.
  if (auto valid = st::validate_entry_id(entry); !valid) co_return std::unexpected(valid.error());
  auto job = [ws = ctx.workspace_dir, data = ctx.data_dir, entry, target,
              keys]() -> std::pair<bool, std::expected<std::string, TrashError>> {
    try {
      return restore_blocking(ws, data, entry, target, keys.get());
    } catch (const std::exception& e) {
      return {false, std::unexpected(TrashError::io("restore task", e.what()))};
    }
  };
  auto result = co_await base::blocking(std::move(job));
  bool changed = result.first;
  std::expected<std::string, TrashError> outcome = std::move(result.second);
  if (changed && ctx.orchestrator) co_await reconcile_after_restore(*ctx.orchestrator);
  co_return outcome;
}

// Holds the key store by shared_ptr inside the job, so the store outlives the purge even if the
// caller lets go of it.
base::Awaitable<std::expected<std::uint64_t, TrashError>> purge_trash(
    fs::path workspace, fs::path data_dir, std::shared_ptr<core::ProviderKeyStore> keys) {
  auto job = [workspace = std::move(workspace), data_dir = std::move(data_dir),
              keys]() -> std::expected<std::uint64_t, TrashError> {
    try {
      return st::ops::purge_entries(workspace, data_dir, true, 0, keys.get());
    } catch (const std::exception& e) {
      return std::unexpected(TrashError::io("purge task", e.what()));
    }
  };
  co_return co_await base::blocking(std::move(job));
}

}  // namespace taluvo::silo_lifecycle
