/*
 * Reads and saves the sandbox posture of one silo, pairing the stored choice with what its process
 * reports. Both entry points resolve the typed name, check the journal and folder, fetch the
 * orchestrator record and build a View from those parts, with the file work done inside
 * base::blocking jobs. Saving fetches the record a second time after it takes the settings
 * reservation, so the state it judges was read while the reservation was held. Error texts start
 * with a class such as "invalid:", "conflict:" or "not_found:" where one applies.
 */
#include "taluvo/silo_lifecycle/sandbox_settings.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"

namespace taluvo::silo_lifecycle::sandbox_settings {

namespace {

namespace ss = core::sandbox_settings;
using orchestrator::SiloRuntime;
using orchestrator::SiloStatus;

constexpr std::string_view UNSUPPORTED =
    "Sandbox settings require a host Goose silo on macOS or Linux";

// A name that matches nothing comes back as typed instead of failing, which leaves file_checks to
// tell an unfinished creation from a silo that does not exist.
Result<std::string> resolve(const fs::path& workspace, std::string_view typed) {
  auto resolved = core::resolve_silo_name(workspace, typed);
  if (resolved) return *resolved;
  using K = core::SiloResolveError::Kind;
  switch (resolved.error().kind) {
    case K::NotFound:
      return std::string(typed);
    case K::InvalidName:
      return std::unexpected(std::string("invalid: silo name"));
    case K::Ambiguous:
      return std::unexpected("conflict: " + resolved.error().to_string());
    case K::Inventory:
      return std::unexpected(resolved.error().io->to_string());
  }
  return std::string(typed);
}

// The order matters: the name is validated before it becomes part of a path, and the journal is
// asked before the folder, so an unfinished creation reads as a conflict even when its folder is
// not there yet.
Result<void> file_checks(const LifecycleContext& ctx, const std::string& silo) {
  if (!core::is_valid_silo_name(silo)) return std::unexpected(std::string("invalid: silo name"));
  if (auto ready =
          core::silo_creation::journal::ensure_published(ctx.workspace_dir, ctx.data_dir, silo);
      !ready) {
    if (ready.error().starts_with("creation_incomplete:"))
      return std::unexpected(std::string("conflict: creation_incomplete"));
    return std::unexpected(ready.error());
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the silo folder counts as not
  // found even if it leads to a directory. A failed lookup ends the same way, because its file
  // type is not a directory.
  if (!fs::is_directory(fs::symlink_status(ctx.workspace_dir / "silos" / silo, ec)))
    return std::unexpected(std::string("not_found: silo_not_found"));
  return {};
}

// ctx is held by reference across suspensions, so the caller must keep it alive until the result
// arrives; read and save do so by awaiting this from the frame that owns their copy.
base::Awaitable<Result<SiloRuntime>> silo_state(const LifecycleContext& ctx, std::string silo) {
  auto checks = [&ctx, silo] { return file_checks(ctx, silo); };
  if (auto ok = co_await base::blocking(std::move(checks)); !ok)
    co_return std::unexpected(ok.error());
  if (!ctx.orchestrator) co_return std::unexpected(std::string("Orchestrator not available"));
  auto op = ctx.orchestrator->get_status(silo);
  auto status = co_await std::move(op);
  if (!status) co_return std::unexpected(std::string("cannot read silo state"));
  // The status has two layers: an error means the orchestrator could not answer, while an empty
  // optional means it answered and has no such silo.
  if (!*status) co_return std::unexpected(std::string("not_found: silo_not_found"));
  co_return std::move(**status);
}

// Reads the runtime marker from disk on each call, so it belongs inside a blocking job.
bool supported(const LifecycleContext& ctx, const std::string& silo) {
  return orchestrator::read_agent_runtime(ctx.data_dir, ctx.workspace_dir / "silos" / silo) ==
         core::AgentRuntime::Goose;
}

// Any failed read of the stored side fails the whole view, so a caller does not get a posture
// without its revision.
Result<View> view(const LifecycleContext& ctx, const std::string& silo, const SiloRuntime& record) {
  auto runtime = core::resolve_folder_runtime(ctx.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto meta = core::folder_metadata_dir(ctx.data_dir, silo);
  if (!meta) return std::unexpected(meta.error().to_string());
  auto stored = ss::read_with_agent(*meta, settings_dir_of(*runtime));
  if (!stored) return std::unexpected(stored.error());
  View v;
  v.silo_name = silo;
  v.revision = stored->revision;
  v.desired = stored->posture;
  v.supported = supported(ctx, silo);
  SandboxProcessState evidence;
  if (ctx.sandbox_process)
    evidence = ctx.sandbox_process(ctx.data_dir, ctx.workspace_dir / "silos" / silo, silo);
  // A record that carries a since value counts as unconfirmed, and then none of the branches below
  // turns can_save on.
  bool confirmed = !record.since.has_value();
  using A = ss::SandboxActivation;
  const auto& st = record.status;
  if (st.is<SiloStatus::Running>()) {
    if (v.supported && confirmed && evidence.kind == SandboxProcessState::Kind::Ready) {
      // The effective posture is derived from the strategy in use: Null means Off, anything else
      // means Enforce. With Enforce stored and a Null strategy, effective is Off and the
      // activation becomes RestartRequired.
      bool null = evidence.evidence.strategy == ss::SandboxStrategy::Null;
      v.effective = null ? ss::Posture::Off : ss::Posture::Enforce;
      if (evidence.evidence.requested && null)
        v.effective_reason = ss::EffectiveReason::DebugOverride;
      v.activation = v.desired == *v.effective ? A::Active : A::RestartRequired;
      v.can_save = true;
      // Rule by rule what this process's sandbox holds on this machine, misses included.
      v.rules = evidence.evidence.rules;
    } else {
      // Without ready evidence the effective posture stays unset, yet a supported and confirmed
      // silo can still be saved, since that changes the stored choice and not the process.
      v.activation = A::Unknown;
      v.can_save = v.supported && confirmed;
    }
  } else if (st.is<SiloStatus::Paused>() || st.is<SiloStatus::Stopped>() ||
             st.is<SiloStatus::Failed>()) {
    // An inactive status is not enough by itself: the probe must also report that no process runs
    // before the stored posture is promised for the next start.
    if (evidence.kind == SandboxProcessState::Kind::NotRunning) {
      v.activation = A::NextStart;
      v.can_save = v.supported && confirmed;
    } else {
      v.activation = A::Unknown;
    }
  } else {
    v.activation = A::Unknown;
  }
  // Lack of support is tested first, because waiting, as the other refusal advises, would not help
  // such a silo.
  if (!v.supported)
    v.refusal = "Sandbox settings require a host Goose silo on macOS or Linux.";
  else if (!v.can_save)
    v.refusal =
        "Wait for the lifecycle operation to finish; inactive process state must be confirmed.";
  return v;
}

}  // namespace

// Reading takes no settings lock: its inputs are written atomically, and a save checks the
// revision the reader saw, so a polling view never makes a start fail as busy.
base::Awaitable<Result<View>> read(LifecycleContext ctx, std::string silo) {
  auto resolve_job = [ws = ctx.workspace_dir, silo] { return resolve(ws, silo); };
  auto name = co_await base::blocking(std::move(resolve_job));
  if (!name) co_return std::unexpected(name.error());
  auto state_op = silo_state(ctx, *name);
  auto record = co_await std::move(state_op);
  if (!record) co_return std::unexpected(record.error());
  // ctx is a by-value parameter stored in this coroutine's frame, so the captured reference holds
  // while the coroutine waits for the job.
  auto compose = [&ctx, n = *name, r = *record] { return view(ctx, n, r); };
  co_return co_await base::blocking(std::move(compose));
}

// The first state check and the support check turn away hopeless requests before the reservation
// is taken; the decisive checks are repeated afterwards.
base::Awaitable<Result<View>> save(LifecycleContext ctx, std::string silo,
                                   ss::SandboxUpdate update) {
  auto resolve_job = [ws = ctx.workspace_dir, silo] { return resolve(ws, silo); };
  auto name = co_await base::blocking(std::move(resolve_job));
  if (!name) co_return std::unexpected(name.error());
  auto first_op = silo_state(ctx, *name);
  if (auto first = co_await std::move(first_op); !first) co_return std::unexpected(first.error());
  auto supported_job = [&ctx, n = *name] { return supported(ctx, n); };
  if (!co_await base::blocking(std::move(supported_job)))
    co_return std::unexpected("invalid: " + std::string(UNSUPPORTED));
  auto reserve = [&ctx, n = *name] { return reservation(ctx, n); };
  auto held = co_await base::blocking(std::move(reserve));
  if (!held) co_return std::unexpected(held.error());
  // The silo may have changed state while the reservation was being obtained, so the earlier
  // record is not reused.
  auto again_op = silo_state(ctx, *name);
  auto record = co_await std::move(again_op);
  if (!record) co_return std::unexpected(record.error());
  // The raw pointer refers to held, which stays in this frame until the coroutine ends and so
  // outlives the awaited job.
  auto commit = [&ctx, n = *name, r = *record, update, reservation = &*held]() -> Result<View> {
    auto before = view(ctx, n, r);
    if (!before) return std::unexpected(before.error());
    if (!before->supported) return std::unexpected("invalid: " + std::string(UNSUPPORTED));
    if (!before->can_save)
      return std::unexpected(std::string("conflict: lifecycle_busy_or_unverified"));
    auto committed = reservation->commit_sandbox(update);
    if (!committed) return std::unexpected(committed.error());
    // The same record serves both views, but posture and process evidence are read anew. Turning
    // Enforce off on a running, sandboxed silo gives desired Off, effective Enforce and
    // RestartRequired.
    auto after = view(ctx, n, r);
    // The commit has already succeeded here, so a failed re-read must not look like a failed save;
    // the caller is told to reload instead.
    if (!after) return std::unexpected(std::string("commit_outcome_unknown: reload Sandbox"));
    return after;
  };
  co_return co_await base::blocking(std::move(commit));
}

}  // namespace taluvo::silo_lifecycle::sandbox_settings
