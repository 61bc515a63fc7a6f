#pragma once

// Spawning a host process from its launch recipe, the exit monitor that restarts a crashed agent
// from that recipe, and the sliding-window limit that turns repeated crashes into a crash loop.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/errors.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace taluvo::process_manager {

inline constexpr rlim_t kChildOpenFileLimit = 4096;

// A freshly spawned child: stdin, stdout and stderr are pipes; the child is killed when the
// handle goes without having been waited for.
struct SpawnedProcess {
  std::shared_ptr<base::process::Child> child;
  std::uint32_t pid = 0;
  std::uint64_t birth_time = 0;  // never 0
};

// Cleared environment (exactly `env_vars`, later duplicates win), cwd `silo_path`, own session,
// RLIMIT_NOFILE 4096, confined by the recipe's Landlock ruleset when it has one. Fails with the
// documented runtime texts; never leaves an untracked child. When the child died before it could
// be tracked, `exited_early` (if given) receives its wait status.
std::expected<SpawnedProcess, core::AppError> spawn_from_config(
    const SessionLaunchConfig& config, std::optional<int>* exited_early = nullptr);

// Sliding-window restart limiter owned by one exit monitor.
struct RestartTracker {
  std::deque<std::chrono::steady_clock::time_point> restarts;
  std::chrono::steady_clock::duration window = std::chrono::seconds(300);
  std::uint32_t max_restarts = 3;
  // What the forms without an explicit time read.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// Grants and records a restart unless `max_restarts` were granted within the window.
bool can_restart(RestartTracker& tracker);
bool can_restart(RestartTracker& tracker, std::chrono::steady_clock::time_point now);
std::uint32_t restart_count(const RestartTracker& tracker);
std::uint32_t restart_count(const RestartTracker& tracker,
                            std::chrono::steady_clock::time_point now);

// "exit status unavailable", "signal {}" or "exit code {}" for a raw wait status.
std::string sanitized_exit_status(int raw_status);
// -1 for a signal, else the exit code.
int monitor_exit_code(int raw_status);

// Called by the monitor when the restart limit is reached, with the silo name, the restarts
// inside the window and the window in seconds (the CrashLoop pause reason).
using PauseNotifier = std::shared_ptr<std::function<void(
    const std::string& silo_id, std::uint32_t count, std::uint64_t window_seconds)>>;

// Best effort: offers a lifecycle event ("HostProcess") without waiting; a refusal is logged.
void emit_lifecycle_event(const std::optional<core::TelemetryWriter>& sender,
                          std::string_view silo_id, std::string_view event_type,
                          const nlohmann::ordered_json& detail);

struct ExitMonitorArgs {
  std::string silo_id;
  SpawnedProcess process;
  base::UniqueFd stdin_pipe;  // held open, never written
  SessionLaunchConfig config;
  std::filesystem::path db_path;  // logs go to <dir of db_path>/logs/<silo>
  RestartTracker tracker;
  PauseNotifier pause_notifier;
  std::optional<core::TelemetryWriter> telemetry;
  // Test seam: runs after a respawned child exists and before its row replaces the old one.
  std::function<void()> before_record_swap;
};

// Starts the detached monitor task on `executor` and returns at once. The child's stdout and
// stderr must already be with log capture.
void start_exit_monitor(boost::asio::any_io_executor executor, ExitMonitorArgs args);

// The log folder of a silo: logs/<silo> next to processes.db.
std::filesystem::path silo_log_dir(const std::filesystem::path& db_path, std::string_view silo_id);

}  // namespace taluvo::process_manager
