/*
 * Starts the services that depend on the runtime, once the app has launched. When runtime work is
 * pending, a task first obtains, unpacks and checks the bundle and spawns the orchestrator;
 * otherwise the check runs directly and the existing handle is used. Both routes recover the trash
 * and then join in one shared sequence of reconcile, proxies, channels, retention, autostart and
 * MCP. Progress and failures are reported through the shared RuntimeState, and slow file work goes
 * through base::blocking.
 */
#include "taluvo/app_shell/runtime_services.hpp"

#include <cmath>

#include "taluvo/app_shell/toggle.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/credentials/runtime_entitlements.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"

namespace taluvo::app_shell::runtime_services {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::runtime_services";
constexpr std::string_view kTrashTarget = "silo_lifecycle::runtime_services::silo_trash_retention";
// 28 days: 28 × 86,400,000 ms. The value is above the 32-bit signed maximum of 2,147,483,647, so
// it has to stay a 64-bit integer.
constexpr std::int64_t kRetentionMs = 2'419'200'000;
constexpr std::chrono::seconds kRetentionPeriod{86'400};

std::int64_t now_ms(base::time::Clock& clock) {
  return base::time::unix_millis(clock.now());
}

// Only a definite Missing result stops the launch, and it also sets the "failed" status, so
// callers just return on false. An Indeterminate result is logged and counts as a pass.
bool entitlement_preflight(const fs::path& data_dir, RuntimeState& state) {
  auto check = core::check_node_entitlements(data_dir / "runtime" / "node");
  if (std::holds_alternative<core::EntitlementCheck::Entitled>(check.value)) {
    base::log::info(kTarget, "runtime entitlement preflight: runtime/node carries allow-jit ✓");
    return true;
  }
  if (auto* m = std::get_if<core::EntitlementCheck::Missing>(&check.value)) {
    base::log::error(kTarget, "runtime entitlement preflight FAILED: {} — refusing to start silos",
                     m->message);
    set_runtime_status(state, "failed", m->message);
    return false;
  }
  base::log::info(kTarget, "runtime entitlement preflight skipped: {}",
                  std::get<core::EntitlementCheck::Indeterminate>(check.value).message);
  return true;
}

void purge_expired_trash(const fs::path& workspace, const fs::path& data, std::int64_t now,
                         core::ProviderKeyStore* keys) {
  // The test comes before the subtraction because signed overflow is undefined. A now of
  // 2,419,200,005 gives a cutoff of 5, while a now within 28 days of the smallest value is clamped
  // to that smallest value.
  std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + kRetentionMs
                            ? std::numeric_limits<std::int64_t>::min()
                            : now - kRetentionMs;
  auto n = core::silo_trash::ops::purge_entries(workspace, data, false, cutoff, keys);
  if (!n)
    base::log::warn(kTrashTarget, "silo trash retention purge failed: {}", n.error().to_string());
  else if (*n > 0)
    base::log::info(kTrashTarget, "silo trash retention purged {} entries", *n);
}

// Steps shared by the services task and the end of the runtime setup task, from the
// orchestrator reconcile on.
base::Awaitable<void> run_service_sequence(RuntimeServicesContext ctx,
                                           std::optional<orchestrator::OrchestratorHandle> handle,
                                           bool after_setup) {
  auto& ports = *ctx.app->services.runtime_services;
  // A failed reconcile is only logged, and priming and channels still run. Without a handle those
  // two are skipped, but retention, autostart and MCP setup below go ahead.
  if (handle) {
    auto r = co_await handle->reconcile();
    if (r && after_setup)
      base::log::info(kTarget, "post-extraction reconcile complete");
    else if (r)
      base::log::info(kTarget, "initial orchestrator reconcile complete");
    else if (after_setup)
      base::log::warn(kTarget, "post-extraction reconcile failed: {}", r.error().to_string());
    else
      base::log::warn(kTarget, "initial orchestrator reconcile failed: {}", r.error().to_string());
    // Only needed after setup: run_services read its handle from this same state. The block ends
    // before the awaits below, so the mutex is not held across a suspension.
    if (after_setup) {
      // The priming and the channels find the orchestrator through the runtime state.
      std::lock_guard lock(ctx.runtime_state->mutex);
      ctx.runtime_state->orchestrator = handle;
    }
    auto priming = ports.prime_proxies(ctx);
    co_await std::move(priming);
    auto channels = ports.start_channels(ctx);
    co_await std::move(channels);
  } else {
    base::log::info(kTarget,
                    "google chat: no orchestrator handle available yet — skipping bindings for "
                    "this run");
    base::log::info(kTarget,
                    "workspace events: no orchestrator handle available yet — skipping ingress "
                    "                     for this run");
  }
  if (after_setup) {
    // Probed before the lock is taken, to keep the mutex for the assignments alone. Status,
    // detail, readiness and handle then change together for a reader that holds the mutex, and
    // changed() is called while it is still held.
    bool ready = std::holds_alternative<core::RuntimeBundleStatus::Ready>(
        core::probe(ctx.data_dir, core::EXPECTED_RUNTIME_VERSION).value);
    std::lock_guard lock(ctx.runtime_state->mutex);
    ctx.runtime_state->status = "ready";
    ctx.runtime_state->detail.reset();
    ctx.runtime_state->runtime_ready = ready;
    ctx.runtime_state->orchestrator = handle;
    ctx.runtime_state->changed();
  }
  spawn_trash_retention(ctx.app, ctx.workspace_dir, ctx.data_dir, ctx.shutdown);
  spawn_launch_autostart(ctx, handle);
  auto mcp = ports.mcp_setup(ctx, after_setup);
  co_await std::move(mcp);
}

// Trash recovery is awaited first, so it has finished before the orchestrator reconciles.
base::Awaitable<void> run_services(RuntimeServicesContext ctx) {
  auto handle = ctx.runtime_state->handle();
  auto recovery = run_launch_trash_recovery(ctx.workspace_dir, ctx.data_dir);
  co_await std::move(recovery);
  auto sequence = run_service_sequence(std::move(ctx), std::move(handle), false);
  co_await std::move(sequence);
}

// Shared by the three ways a download can end early: no manifest, no bundle entry in it, or a
// failed artifact. The caller must return afterwards, since this only logs and sets the status.
void download_failed(RuntimeState& state, const core::DownloadError& e) {
  base::log::error(kTarget,
                   "runtime bundle download failed: {} — the app has no host engine support",
                   e.to_string());
  set_runtime_status(state, "failed", "Could not download the runtime: " + e.to_string());
}

// Each stage needs the one before it: bundle, extraction, entitlement check, orchestrator, trash
// recovery, service sequence. A failure up to the check leaves the status at "failed" and returns,
// so no orchestrator is spawned and the service sequence does not run.
base::Awaitable<void> run_runtime_setup(RuntimeServicesContext ctx,
                                        app_bootstrap::RuntimeBootstrap bootstrap) {
  // Used only until ctx is moved into the sequence at the end.
  auto& state = *ctx.runtime_state;
  fs::path bundle;
  if (bootstrap.cached_bundle) {
    bundle = *bootstrap.cached_bundle;
  } else {
    net::RemoteClient client({.connect_timeout = std::chrono::seconds(30),
                              .total_timeout = std::chrono::milliseconds(0),
                              .low_speed_time = std::chrono::seconds(60)});
    base::log::info(kTarget,
                    "no cached runtime bundle — downloading the runtime for this app version");
    set_runtime_status(state, "downloading", "Starting download…");
    auto manifest = co_await core::fetch_release_manifest(client);
    if (!manifest) {
      download_failed(state, manifest.error());
      co_return;
    }
    if (!manifest->runtime_bundle) {
      download_failed(state, core::DownloadError::missing_entry("runtime_bundle"));
      co_return;
    }
    auto entry = *manifest->runtime_bundle;
    // Held by shared pointer so that copies of the callback compare against the same last
    // percentage.
    auto progress = std::make_shared<DownloadProgress>(ctx.runtime_state);
    core::ArtifactProgress on_progress =
        [progress](std::uint64_t r, std::optional<std::uint64_t> t) { (*progress)(r, t); };
    auto downloading = core::download_artifact(
        ctx.data_dir, std::string(core::kRuntimeBundleFile), manifest->version, on_progress,
        core::signing_key_for(core::runtime_bundle_signing_keys(), entry.signature.value_or("")),
        client, entry);
    auto got = co_await std::move(downloading);
    if (!got) {
      download_failed(state, got.error());
      co_return;
    }
    base::log::info(kTarget, "runtime bundle downloaded to {}", got->string());
    if (entry.signature) keep_bundle_signature(*got, *entry.signature);
    bundle = *got;
  }
  auto data_dir = ctx.data_dir;
  // Captures its own copies of the paths because it runs through base::blocking. The baseline is
  // written only after a successful extraction, and before the orchestrator is spawned.
  auto unpack = [bundle, data_dir]() -> std::expected<void, std::string> {
    auto r = core::extract_runtime_bundle(bundle, data_dir);
    if (!r) return std::unexpected(r.error().to_string());
    write_runtime_integrity_baseline(data_dir);
    return {};
  };
  auto unpacking = base::blocking(std::move(unpack));
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) {
    base::log::error(kTarget, "runtime bundle extraction failed: {}", unpacked.error());
    set_runtime_status(state, "failed", "Could not unpack the runtime: " + unpacked.error());
    co_return;
  }
  base::log::info(kTarget, "runtime bundle extraction complete (async)");
  auto preflight = [data_dir, rs = ctx.runtime_state] {
    return entitlement_preflight(data_dir, *rs);
  };
  auto checking = base::blocking(std::move(preflight));
  // The preflight has already set the status and its message, so there is nothing more to report
  // here.
  if (!co_await std::move(checking)) co_return;
  auto handle =
      ctx.app->services.orchestrator->spawn_host_orchestrator(ctx.data_dir, ctx.workspace_dir);
  auto recovery = run_launch_trash_recovery(ctx.workspace_dir, ctx.data_dir);
  co_await std::move(recovery);
  auto sequence = run_service_sequence(std::move(ctx), std::move(handle), true);
  co_await std::move(sequence);
}

}  // namespace

// Without a usable total there is no percentage, so the earlier status text stays. For 52,428,800
// of 209,715,200 bytes the result is 5,242,880,000 / 209,715,200 = 25, shown as "25% of 200 MB".
// The multiplication saturates instead of wrapping for huge counts.
void DownloadProgress::operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return;
  std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  std::uint64_t percent = scaled / *total;
  // The exchange stores the new percentage and returns the previous one, so many small chunks
  // within one percent cause a single status update.
  if (last_.exchange(percent) == percent) return;
  auto mb = std::llround(static_cast<double>(*total) / 1048576.0);
  set_runtime_status(
      *state_, "downloading",
      "Downloading runtime — " + std::to_string(percent) + "% of " + std::to_string(mb) + " MB");
}

// Returns silently unless both files are regular files; the error_code overloads keep a filesystem
// error from throwing. A failed write is only a warning, so the extraction still counts as
// successful.
void write_runtime_integrity_baseline(const fs::path& data_dir) {
  auto node = data_dir / "runtime" / "node";
  auto openclaw = data_dir / "runtime" / "node_modules" / ".bin" / "openclaw";
  std::error_code ec;
  if (!fs::is_regular_file(node, ec) || !fs::is_regular_file(openclaw, ec)) return;
  if (auto r = process_manager::integrity::write_baseline(data_dir, node, openclaw); r)
    base::log::info("silo_lifecycle", "integrity baseline written for newly extracted runtime");
  else
    base::log::warn("silo_lifecycle",
                    "failed to write integrity baseline after runtime extraction: {}", r.error());
}

// The suffix is appended to the whole name, so a.tar gets a.tar.minisig beside it. Text that does
// not decode writes nothing, and a failed write does not stop the setup.
void keep_bundle_signature(const fs::path& bundle, std::string_view signature_base64) {
  auto decoded = base::encoding::base64_decode(signature_base64);
  if (!decoded) return;
  if (auto w = base::files::write_file_atomic(fs::path(bundle.string() + ".minisig"), *decoded); !w)
    base::log::warn(kTarget, "could not keep the runtime bundle's signature: {}",
                    w.error().to_string());
}

void launch_runtime_services(RuntimeServicesContext ctx,
                             app_bootstrap::RuntimeBootstrap bootstrap) {
  // Copied because ctx is moved into the spawned task below.
  auto app = ctx.app;
  // Channel telemetry goes to this launch's traces writer (the full start and the switch-on
  // both come through here).
  toggle::bind_workspace_events_telemetry(app);
  app->services.runtime_services->start_otlp_receiver(ctx);
  // The receiver is already started on both routes. The setup route does its own preflight after
  // extraction, since the files to check may not be there yet.
  if (bootstrap.runtime_work_pending) {
    app->spawn(run_runtime_setup(std::move(ctx), std::move(bootstrap)));
    return;
  }
  if (!entitlement_preflight(ctx.data_dir, *ctx.runtime_state)) return;
  app->spawn(run_services(std::move(ctx)));
}

// Recovery runs before the purge, and the purge runs even if recovery reports an error. Exceptions
// are caught here as well, so trash trouble does not stop the services that the callers start
// next.
base::Awaitable<void> run_launch_trash_recovery(fs::path workspace_dir, fs::path data_dir) {
  auto now = now_ms(*base::time::system_clock());
  try {
    auto recover = [workspace_dir, data_dir, now] {
      core::SystemProviderKeys keys;
      if (auto r = core::silo_trash::recovery::recover_entries(workspace_dir, data_dir, &keys); !r)
        base::log::warn(kTrashTarget, "silo trash recovery failed: {}", r.error().to_string());
      purge_expired_trash(workspace_dir, data_dir, now, &keys);
    };
    auto recovering = base::blocking(std::move(recover));
    co_await std::move(recovering);
  } catch (const std::exception& e) {
    base::log::warn(kTrashTarget, "silo trash retention task failed: {}", e.what());
  }
}

void spawn_trash_retention(const AppHandle& app, fs::path workspace_dir, fs::path data_dir,
                           base::CancellationToken token) {
  // The lambda captures nothing and takes everything as parameters: those are kept in the
  // coroutine frame, while captures would die with the temporary lambda at the end of this
  // statement.
  app->spawn([](AppHandle a, fs::path workspace, fs::path data,
                base::CancellationToken stop) -> base::Awaitable<void> {
    auto& clock = *a->clock;
    auto spawn_steady = clock.steady_now();
    auto spawn_wall = now_ms(clock);
    auto keys = std::make_shared<core::SystemProviderKeys>();
    // The first tick is a full day away because the launch recovery has already purged once. If
    // the task wakes 3.5 days after the spawn, next moves on to day 4 and one purge runs.
    auto next = spawn_steady + kRetentionPeriod;
    for (;;) {
      auto sleep = clock.sleep_until(next);
      auto woke = co_await base::until_cancelled(stop, std::move(sleep));
      // Checked both ways, so a cancellation that arrives just as the sleep ends still stops the
      // loop before another purge.
      if (!woke || stop.is_cancelled()) co_return;
      // Missed ticks are skipped, not made up in a burst.
      while (next <= clock.steady_now()) next += kRetentionPeriod;
      // Steady time since the spawn gives a lower bound for the wall time. With a spawn at
      // 1,000,000 ms and one day elapsed, a clock set back to 500,000 still yields 87,400,000.
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - spawn_steady)
              .count();
      // A wall clock set back must not postpone the purge.
      auto now = std::max(now_ms(clock), spawn_wall + elapsed);
      try {
        auto purge = [workspace, data, now, keys] {
          purge_expired_trash(workspace, data, now, keys.get());
        };
        auto purging = base::blocking(std::move(purge));
        co_await std::move(purging);
      } catch (const std::exception& e) {
        // Caught inside the loop, so one failed purge is logged and the next tick tries again.
        base::log::warn(kTrashTarget, "silo trash retention task failed: {}", e.what());
      }
    }
  }(app, std::move(workspace_dir), std::move(data_dir), std::move(token)));
}

}  // namespace taluvo::app_shell::runtime_services
