#include "taluvo/core/creation/silo_rename.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/base/log.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace sr = core::silo_rename;

namespace {

base::Awaitable<std::expected<sr::SiloRenameOutcome, sr::SiloRenameError>> rename_in(
    LifecycleContext ctx, std::string from, std::string to) {
  auto job = [ctx, from, to] {
    return sr::rename_silo_files(ctx.workspace_dir, ctx.data_dir, from, to,
                                 ctx.provider_keys.get());
  };
  std::expected<sr::SiloRenameOutcome, sr::SiloRenameError> outcome =
      std::unexpected(sr::SiloRenameError::unavailable(""));
  try {
    outcome = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        sr::SiloRenameError::failed_before_move(from, "rename task", e.what()));
  }
  if (outcome && ctx.orchestrator) {
    if (auto reconciled = co_await ctx.orchestrator->reconcile(); !reconciled)
      log::warn("silo_lifecycle::silo_lifecycle::silo_rename", "rename_silo: reconcile failed: {}",
                reconciled.error().to_string());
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
