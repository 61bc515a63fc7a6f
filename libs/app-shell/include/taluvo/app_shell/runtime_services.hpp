#pragma once
// The long-running services that depend on the agent runtime: the runtime setup task (download,
// unpack, baseline, orchestrator) or the services task (trash recovery, reconcile, proxies,
// channels, trash retention, autostart, MCP set-up).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/app_shell/app_bootstrap.hpp"

namespace taluvo::app_shell::runtime_services {

// Returns at once; the task it spawns owns the context.
void launch_runtime_services(RuntimeServicesContext ctx, app_bootstrap::RuntimeBootstrap bootstrap);

// The progress callback of the bundle download: at most one status write per whole percent.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}
  void operator()(std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  std::shared_ptr<RuntimeState> state_;
  std::atomic<std::uint64_t> last_{UINT64_MAX};
};

// Writes the integrity baseline when both runtime binaries are there. Blocking.
void write_runtime_integrity_baseline(const std::filesystem::path& data_dir);

// Keeps the downloaded bundle's signature beside it, so a cached copy is checked before it is
// unpacked again. Blocking.
void keep_bundle_signature(const std::filesystem::path& bundle, std::string_view signature_base64);

// Trash: recovery of interrupted moves and purge of expired entries at launch, and the loop
// that purges every day until the token is cancelled.
base::Awaitable<void> run_launch_trash_recovery(std::filesystem::path workspace_dir,
                                                std::filesystem::path data_dir);
void spawn_trash_retention(const AppHandle& app, std::filesystem::path workspace_dir,
                           std::filesystem::path data_dir, base::CancellationToken token);

// Launch autostart: once the runtime is ready, every silo a chat channel is bound to that is not
// running is started, one at a time.
void spawn_launch_autostart(const RuntimeServicesContext& ctx,
                            std::optional<orchestrator::OrchestratorHandle> handle);
std::vector<std::string> bound_silos(const AutostartBindings& b);

}  // namespace taluvo::app_shell::runtime_services
