/*
 * Renames a silo's files, points its agent record at the new name and lets the orchestrator
 * reconcile. rename_silo hands copied names to rename_in, whose job does the file work first and
 * the agent rebind after it, so a rename that failed leaves the record alone. A failure of the
 * file work reaches the caller, while trouble with the agent record or the reconcile is logged and
 * the rename still counts as done.
 */
#include "taluvo/core/creation/silo_rename.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_rebind.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/local_state.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace sr = core::silo_rename;

constexpr std::string_view kRenameTarget = "silo_lifecycle::silo_lifecycle::silo_rename";

void rebind_local_agents(const std::filesystem::path& data_dir, std::string_view from,
                         std::string_view to, std::string_view log_target) {
  auto lock = core::silo_creation::local_state::lock_agent_store();
  if (!lock) {
    log::warn(log_target, "agent record of '{}' still names '{}': {}", to, from, lock.error());
    return;
  }
  if (auto r = core::rebind_silo_folder_sync(data_dir, from, to); !r)
    log::warn(log_target, "agent record of '{}' still names '{}': {}", to, from,
              r.error().to_string());
}

namespace {

base::Awaitable<std::expected<sr::SiloRenameOutcome, sr::SiloRenameError>> rename_in(
    LifecycleContext ctx, std::string from, std::string to) {
  // The job owns copies of the context and both names. The catch below still needs `from` for its
  // error, so it must not be moved in here.
  auto job = [ctx, from, to] {
    auto renamed =
        sr::rename_silo_files(ctx.workspace_dir, ctx.data_dir, from, to, ctx.provider_keys.get());
    if (renamed) rebind_local_agents(ctx.data_dir, from, to, kRenameTarget);
    return renamed;
  };
  // This value is a filler: the await replaces it, or the catch returns another error.
  std::expected<sr::SiloRenameOutcome, sr::SiloRenameError> outcome =
      std::unexpected(sr::SiloRenameError::unavailable(""));
  try {
    outcome = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        sr::SiloRenameError::failed_before_move(from, "rename task", e.what()));
  }
  // Without a handle there is nothing to reconcile.
  if (outcome && ctx.orchestrator) {
    if (auto reconciled = co_await ctx.orchestrator->reconcile(); !reconciled)
      log::warn(kRenameTarget, "rename_silo: reconcile failed: {}", reconciled.error().to_string());
  }
  co_return outcome;
}

}  // namespace

// The names are views a caller may drop before awaiting: they are copied before returning.
base::Awaitable<std::expected<sr::SiloRenameOutcome, sr::SiloRenameError>>
ManagementSiloLifecycleOpsImpl::rename_silo(std::string_view current_name,
                                            std::string_view new_name) {
  return rename_in(lifecycle_context(), std::string(current_name), std::string(new_name));
}

}  // namespace taluvo::silo_lifecycle
