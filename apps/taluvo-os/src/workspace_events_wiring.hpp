#pragma once
// The Workspace Events ingress in the running application: its start at each launch of the
// runtime services, and the silo it serves for the launch autostart.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::app {

// Starts the ingress for the silo that owns the Workspace account (or logs why not) and keeps
// what it started until the application shuts down; its generation's token stops it.
base::Awaitable<void> start_workspace_events(const silo_lifecycle::RuntimeServicesContext& ctx,
                                             orchestrator::OrchestratorHandle handle);

// The ingress target's silo among `known`, for the launch autostart. Blocking.
std::optional<std::string> workspace_events_autostart_silo(const std::filesystem::path& data_dir,
                                                           const std::vector<std::string>& known);

}  // namespace taluvo::app
